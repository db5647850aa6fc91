/* The direct source's check of an image against its camera's readout. */
#include <algorithm>
#include <cmath>

#include "tssReadoutGuard.h"

using namespace tss;

namespace {

/* A pulse read this long after the timeline says it fired, or this many
 * periods before it fires, or a pause this long: the pulse IDs jumped (the
 * timing system restarted) or the clock did, and the timeline starts anew. */
const double timelineJumpUs = 1e6;
const double earlyPulses = 2;
const double timelinePauseUs = 60e6;
/* The ages are kept less the timeline's moves, which are folded back into
 * them before they grow large against the ages. */
const double frameLimitUs = 1e6;
/* An event read a pulse or two ahead of the current pulse was read as the
 * pulse turned; one further ahead is a stale event half a wrap old, or a
 * jump: no age to judge. */
const int eventLeadPulses = 2;
/* Below the learned edge by at least this much, or by one and a half times
 * the ages' spread (their interquartile range) if that is more: closer than
 * this is an IOC's scheduling noise. */
const double minMarginUs = 250.0;
const double spreadMargin = 1.5;
/* The learned edge follows the lower quartile down at once, and up no faster
 * than the ages learned may drift against the timeline: a host that holds
 * every image up for half a second does not make the images after it look
 * early. */
const double edgeRise = tssPulseTimeline::rise;

} // namespace

tssReadoutGuard::tssReadoutGuard()
    : setUs(0), invalid(0), timeline(), ages(), agedUs(), sorted(),
      ageCount(0), nextAge(0), frameUs(0), edgeUs(0), edgeAtUs(0)
{
}

bool tssReadoutGuard::setShortestReadout(double us)
{
    if (!(us >= 0))
        return false;
    setUs = us;
    return true;
}

bool tssReadoutGuard::setPulsePeriod(double us)
{
    if (!usablePulsePeriod(us))
        return false;
    timeline.setPeriod(us);
    return true;
}

void tssReadoutGuard::forget()
{
    timeline.forget();
    ageCount = 0;
    nextAge = 0;
    frameUs = 0;
}

double tssReadoutGuard::learnedAgeUs() const
{
    return learned() ? edgeUs + frameUs : 0;
}

double tssReadoutGuard::marginUs() const
{
    if (!learned())
        return minMarginUs;
    double spread = sorted[3 * learnImages / 4] - sorted[learnImages / 4];
    return std::max(minMarginUs, spreadMargin * spread);
}

double tssReadoutGuard::pulseUs(int pulseId) const
{
    return timeline.pulseUs(pulseId);
}

bool tssReadoutGuard::timelineHolds(int pulseId, double nowUs) const
{
    if (!timeline.known())
        return false;
    double since = timeline.sinceBoundUs(nowUs);
    if (!(since >= 0 && since < timelinePauseUs))
        return false;
    double predicted = pulseUs(pulseId);
    return nowUs - predicted < timelineJumpUs &&
           predicted - nowUs <= earlyPulses * timeline.period() + tssPulseTimeline::rise * since;
}

void tssReadoutGuard::restart(int pulseId, double nowUs)
{
    forget();
    timeline.restart(pulseId, nowUs);
}

/* Pulse pulseId fired at nowUs or before. The ages learned move with the
 * timeline, so that they stay comparable with the next image's: a stalled
 * image, which asks soon after the next event and puts the pulses earlier,
 * makes its followers older, and the ages learned with them. */
void tssReadoutGuard::bound(int pulseId, double nowUs)
{
    frameUs += timeline.bound(pulseId, nowUs);
    if (std::fabs(frameUs) > frameLimitUs) {
        for (int i = 0; i < ageCount; i++) {
            ages[i] += frameUs;
            sorted[i] += frameUs;
        }
        edgeUs += frameUs;
        frameUs = 0;
    }
}

bool tssReadoutGuard::judge(double ageUs, double nowUs) const
{
    /* A readout set is a true trigger-to-image time. The timeline may put
     * the event's pulse up to a period late, the images' phase unseen, and
     * it may have drifted since the last bound. */
    if (setUs > 0)
        return ageUs + timeline.period() + tssPulseTimeline::rise * timeline.sinceBoundUs(nowUs) >= setUs - minMarginUs;
    if (!learned())
        return true;
    /* The ages learned may have drifted since the oldest of them came. */
    double oldestUs = agedUs[nextAge];
    return ageUs + tssPulseTimeline::rise * (nowUs - oldestUs) >= learnedAgeUs() - marginUs();
}

/* Every image's age is learned, a refused one's too: a camera whose readout
 * really became shorter is followed once its new ages fill the lower
 * quartile, while the few of a stall stay below it. */
void tssReadoutGuard::learn(double ageUs, double nowUs)
{
    bool wasLearned = learned();
    int n = ageCount;
    if (wasLearned) {
        double old = ages[nextAge];
        int at = static_cast<int>(std::lower_bound(sorted, sorted + n, old) - sorted);
        std::copy(sorted + at + 1, sorted + n, sorted + at);
        n--;
    }
    double kept = ageUs - frameUs;
    int at = static_cast<int>(std::upper_bound(sorted, sorted + n, kept) - sorted);
    std::copy_backward(sorted + at, sorted + n, sorted + n + 1);
    sorted[at] = kept;
    ages[nextAge] = kept;
    agedUs[nextAge] = nowUs;
    nextAge = (nextAge + 1) % learnImages;
    ageCount = n + 1;
    if (!learned())
        return;
    double quartile = sorted[learnImages / 4];
    edgeUs = wasLearned ? std::min(quartile, edgeUs + edgeRise * (nowUs - edgeAtUs)) : quartile;
    edgeAtUs = nowUs;
}

bool tssReadoutGuard::image(double nowUs, int eventPulseId, int currentPulseId)
{
    if (!validPulseId(eventPulseId) || !validPulseId(currentPulseId) || !std::isfinite(nowUs))
        return true;
    int eventLead = pulsesBetween(eventPulseId, currentPulseId);
    if (eventLead > eventLeadPulses)
        return true;
    /* The event fired before the image asked, whatever the current pulse
     * read. */
    int latest = eventLead > 0 ? eventPulseId : currentPulseId;
    if (!timelineHolds(latest, nowUs))
        restart(latest, nowUs);
    double ageUs = nowUs - pulseUs(eventPulseId);
    bool passed = judge(ageUs, nowUs);
    learn(ageUs, nowUs);
    bound(latest, nowUs);
    if (!passed)
        invalid++;
    return passed;
}
