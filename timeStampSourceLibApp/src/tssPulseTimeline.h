/* When the accelerator's pulses fired, on the clock of whoever reads them.
 *
 * Whatever reads a pulse as current reads it after the pulse fired: each
 * such reading bounds the pulse train's time from above. The timeline is the
 * lowest bound, projected along the train (one pulse every period, by
 * default 2777.7777 us), and rising slowly between bounds to follow the clock's drift against the
 * timing system. Plain C++: no clock, no lock; its users decide when a
 * reading is too far off the timeline and start it anew. */
#ifndef INC_tssPulseTimeline_H
#define INC_tssPulseTimeline_H

#include <algorithm>

#include "tssPulseId.h"

class tssPulseTimeline {
public:
    /* The rise between bounds, a share of the time gone by: more than any
     * clock's drift against the timing system. */
    static constexpr double rise = 5e-4;

    bool known() const { return isKnown; }
    void forget() { isKnown = false; }

    /* The pulse period in microseconds, positive and finite (its user
     * checks it). */
    void setPeriod(double us) { periodUs = us; }
    double period() const { return periodUs; }

    /* When pulse pulseId fired, by the timeline. */
    double pulseUs(int pulseId) const { return refUs + tss::pulsesBetween(pulseId, refPulse) * periodUs; }

    double sinceBoundUs(double nowUs) const { return nowUs - lastBoundUs; }

    /* The timeline anew: pulse pulseId fired at nowUs. */
    void restart(int pulseId, double nowUs)
    {
        isKnown = true;
        refPulse = pulseId;
        refUs = nowUs;
        lastBoundUs = nowUs;
    }

    /* Pulse pulseId fired at nowUs or before. Returns how much earlier the
     * timeline puts the pulses now than before the bound. */
    double bound(int pulseId, double nowUs)
    {
        double estimate = pulseUs(pulseId);
        double bounded = std::min(nowUs, estimate + rise * (nowUs - lastBoundUs));
        refUs = bounded;
        refPulse = pulseId;
        lastBoundUs = nowUs;
        return estimate - bounded;
    }

private:
    bool isKnown = false;
    int refPulse = 0;
    double refUs = 0;
    double lastBoundUs = 0;
    double periodUs = tss::pulsePeriodUs;
};

#endif /* INC_tssPulseTimeline_H */
