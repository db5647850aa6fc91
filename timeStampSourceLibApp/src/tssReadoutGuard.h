/* The direct source's check of an image against its camera's readout.
 *
 * The direct source hands an image the time stamp of the latest event of the
 * port's code at the moment the image asks. An image held up until after the
 * next event fired would take that event's pulse ID; if it asks sooner after
 * the event than the camera can read out, it cannot be that event's image,
 * and it is marked invalid instead.
 *
 * Plain C++: it reads no clock, takes no lock, touches no record and
 * allocates nothing. The source hands it, for each image, the clock as the
 * image asks (microseconds of one monotonic clock, read after the pulses)
 * with the event's pulse and the current one; it answers whether the image
 * may carry the event's pulse ID. One guard per port, used under the port's
 * lock.
 *
 * Ages. Every pulse fired at or before the moment an image read it as
 * current, so each image bounds the pulse train's time from above; the
 * lowest bounds, projected along the train and rising slowly to follow the
 * clock's drift, give the time of the event's pulse and so the image's age.
 * A camera's images come at one phase of the pulses, which the bounds cannot
 * see through: an age counts from where the images that asked soonest after
 * their pulse put it, so it may fall short of the true trigger-to-image time
 * by up to one pulse period, by the same for every image of the camera (the
 * ages learned move with the timeline).
 *
 * The shortest readout is learned from the port's recent ages: the lower
 * quartile of the last learnImages, followed down at once and up slowly,
 * and an image is refused below it by a margin of their spread. The images
 * of a stall, few among many, cannot pull it down, nor a host that holds
 * every image up for a while push it up. Or it is set: a readout set is the
 * true shortest trigger-to-image time, and an image is refused only when
 * even the longest age the bounds allow falls short of it, as every image
 * of a camera slower than its trigger spacing does.
 */
#ifndef INC_tssReadoutGuard_H
#define INC_tssReadoutGuard_H

#include "tssPulseId.h"
#include "tssPulseTimeline.h"

class tssReadoutGuard {
public:
    /* The ages the shortest readout is learned from; images pass unchecked
     * until this many have come. */
    static const int learnImages = 32;

    tssReadoutGuard();

    /* One image: nowUs the clock as it asks, after the pulses were read;
     * the pulse of the latest event of the port's code and the current one
     * (any value outside the valid pulse IDs: not known). True: the image
     * may carry the event's pulse ID. */
    bool image(double nowUs, int eventPulseId, int currentPulseId);

    /* The shortest readout, in microseconds; 0: learn it. A negative value
     * (or NaN) is refused (false) and the setting stays. */
    bool setShortestReadout(double us);
    double shortestReadoutSetting() const { return setUs; }

    /* The pulse period, in microseconds (default tss::pulsePeriodUs); one
     * outside tss::usablePulsePeriod is refused (false). */
    bool setPulsePeriod(double us);

    /* What was learned about the port is forgotten (the port's event code
     * changed); the setting stays. */
    void forget();

    /* The learned edge of the ages and the margin below it, in
     * microseconds, once learned; ages as above. */
    bool learned() const { return ageCount == learnImages; }
    double learnedAgeUs() const;
    double marginUs() const;
    unsigned invalidImages() const { return invalid; }

private:
    double setUs;
    unsigned invalid;

    /* When the pulses fired: each image bounds it from above. */
    tssPulseTimeline timeline;

    /* The last learnImages ages, in arrival order (a ring) with the clock
     * as each came, and sorted; each less frameUs, the timeline's moves
     * since: the ages against the timeline as it is now. */
    double ages[learnImages];
    double agedUs[learnImages];
    double sorted[learnImages];
    int ageCount, nextAge;
    double frameUs;
    /* The learned edge, less frameUs, and the clock when it last moved. */
    double edgeUs, edgeAtUs;

    double pulseUs(int pulseId) const;
    bool timelineHolds(int pulseId, double nowUs) const;
    void restart(int pulseId, double nowUs);
    void bound(int pulseId, double nowUs);
    bool judge(double ageUs, double nowUs) const;
    void learn(double ageUs, double nowUs);
};

#endif /* INC_tssReadoutGuard_H */
