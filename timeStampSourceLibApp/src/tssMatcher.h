/* The matching of images to the captured triggers that made them.
 *
 * Plain C++: it reads no clock, takes no lock, touches no record and
 * allocates nothing. The pipeline around it feeds it events with their
 * times (microseconds of one monotonic clock) and the pulse current then,
 * and carries out what it decides: the image's stamp, the trigger's enable,
 * the scan requests. One matcher per pipeline, used under its lock.
 *
 * States (the README draws them):
 *   off       acquisition off: nothing captured, the trigger off
 *   learning  the trigger runs; images take captures in order while the
 *             trigger-to-image window is learned
 *   matching  the trigger runs; each image takes the capture whose age lies
 *             in the window
 *   draining  the trigger is stopped; the images still on their way are
 *             marked invalid and counted, until the restart brings it back
 */
#ifndef INC_tssMatcher_H
#define INC_tssMatcher_H

#include <cmath>
#include <cstdint>

#include "tssPulseId.h"
#include "tssPulseTimeline.h"
#include "tssPipelineState.h"

/* Double to int, truncating toward zero; NaN gives 0 and values beyond the
 * range of int saturate, so no input leads to undefined behaviour. */
int tssTruncate(double value);

class tssMatcher {
public:
    enum State { off, learning, matching, draining };
    static constexpr int ringSize = 25;
    static constexpr int learnImages = 8;

    /* What an image gets. */
    struct Image {
        enum Kind {
            stamped,            /* the capture's time stamp */
            invalidOwn,         /* the event's own time stamp, marked invalid */
            invalidOfCapture    /* the capture's time stamp, marked invalid */
        } kind;
        int slot;               /* ring slot whose trigger-to-image time the image ends; -1: none */
        std::uint32_t secPastEpoch, nsec;
    };

    tssMatcher();

    /* Events. nowUs: the clock as the event is handled; pulse IDs are -1
     * when the timing system cannot tell. */
    /* A trigger's capture; returns true when it was refused while
     * acquisition is on (the capture record's VAL). */
    bool capture(std::uint32_t secPastEpoch, std::uint32_t nsec, bool timingFailed, double nowUs);
    Image image(double nowUs, int currentPulseId);
    /* An image with the camera's trigger counter: the triggers the camera
     * received, those it ignored or dropped included, up to and including
     * this image's (any fixed offset will do), modulo 2^counterBits. */
    Image image(double nowUs, int currentPulseId, std::uint32_t counter);
    /* Acquisition requested: on for exactly 1, off for anything else. */
    void acquisition(int requested, double nowUs);
    /* The restart record: brings the trigger back once what was on its way
     * has come (or can no longer come). */
    void restart(double nowUs);
    /* The pipeline wrote the trigger's enable as triggerWanted() asked; the
     * pulse current just before and just after the write. */
    void triggerWritten(bool on, int pulseBefore, int pulseAfter, double nowUs);
    /* Whether the pipeline has a trigger it can stop; without one the
     * images take captures in order, as nothing can be resynchronised. */
    void triggerFound(bool found);
    /* The trigger record was changed by another than the pipeline since the
     * last event (its enable written, the record disabled or processed):
     * which firings reached the camera is no longer known. The pipeline
     * writes the trigger again as triggerWanted() says. */
    void triggerDisturbed(double nowUs);

    /* Whether the camera's counter is used, and its width (16 or 32
     * bits; false for any other). */
    bool setCounter(bool used, int bits);
    bool counterUsed() const { return useCounter; }
    int counterBits() const { return counterWidth; }
    /* Images are matched by the counter: one was seen since acquisition
     * started and a capture whose image is known anchors it. */
    bool counterAnchored() const { return anchored; }
    long counterMatched() const { return matchedByCounter; }
    /* Whether an image with this counter would take a firing beyond those
     * the captures counted (anchored only). */
    bool counterAhead(std::uint32_t counter) const;
    std::uint32_t lastCounter() const { return lastCounterValue; }

    /* Settings, in microseconds; 0 for the window's centre, its half-width
     * or the tolerance: learn, or follow the window. A negative value is
     * refused (false). */
    bool setExpected(double us);
    /* The pulse period, in microseconds (default tss::pulsePeriodUs); one
     * outside tss::usablePulsePeriod is refused (false). */
    bool setPulsePeriod(double us);
    double pulsePeriod() const { return timeline.period(); }
    bool setSpread(double us);
    bool setTolerance(double us);
    double expectedSetting() const { return setExpectedUs; }
    double spreadSetting() const { return setSpreadUs; }
    double toleranceSetting() const { return setToleranceUs; }
    /* Whether the operator's window is in use: false when it disagrees with
     * the trigger-to-image times measured (it is then not used). */
    bool windowSettingUsed() const { return !windowSetRefused; }

    /* What the pipeline carries out. */
    bool triggerWanted() const { return wantTrigger; }
    bool restartPending() const { return state_ == draining; }
    /* The pipeline brings the trigger back itself as soon as the drain is
     * over by its clock: restartDue says whether it is over at nowUs (then
     * restart(nowUs) brings it back); restartDueUs when it will be, if no
     * image comes first, or NaN when the clock cannot tell (the restart
     * record then does). */
    bool restartDue(double nowUs) const { return !std::isnan(restartDueUs()) && drained(nowUs); }
    double restartDueUs() const;
    /* The lost-image values changed since the last call. */
    bool takeLostChanged();
    /* A text to say once, or NULL. */
    const char *takeNotice();

    State state() const { return state_; }
    /* The records' view; tssImageFiducials is written into it directly. */
    TssPipelineState shown;

    /* The ring as held, oldest first, for the report. */
    int held() const { return shown.tssBufferCount; }
    std::uint32_t heldNsec(int i) const { return ring[(shown.tssBufferTail + i) % ringSize].nsec; }
    std::uint32_t heldSec(int i) const { return ring[(shown.tssBufferTail + i) % ringSize].secPastEpoch; }
    double windowCentreUs() const { return centreUs; }
    double windowHalfWidthUs() const { return halfWidthUs(); }
    double captureSpacingUs() const { return spacingUs(); }
    double toleranceUs() const;
    int learnedSamples() const { return samples; }
    bool windowKnown() const { return centreUs > 0; }
    int owedImages() const { return ledgerSure - ledgerImages; }

private:
    struct Capture {
        int pulseId;
        std::uint32_t secPastEpoch, nsec;
        double capturedUs;
        std::uint32_t firing;       /* the trigger's index among the firings counted */
        bool doubtful;              /* a capture failed or repeated a pulse ID in its place */
        bool rebuilt;               /* its time stamp moved along the pulse train from another capture's */
    };

    State state_;
    Capture ring[ringSize];

    /* When the pulses fired: captures and images bound it from above. */
    tssPulseTimeline timeline;

    /* Capture spacing in pulses: the median of the last few leads between
     * consecutive captures of a run. */
    static constexpr int spacingLeads = 5;
    int leads[spacingLeads];
    int leadCount, nextLead;
    int spacing;                    /* 0 while unknown */

    /* The window. */
    double setExpectedUs, setSpreadUs, setToleranceUs;
    double learnedUs, deviationUs;  /* the learned centre (0: none) and the learning's largest deviation */
    double centreUs;                /* the centre in use; 0: none */
    bool windowSetRefused;
    bool windowSetSaid;             /* the refusal of the window set was said */
    bool clockRuns;                 /* the clock moved between the last events */
    bool haveCaptureTime;
    double lastCaptureUs;
    int samples;
    double sampleSum, sampleMin, sampleMax;
    bool verified;                  /* the order of the run's images is known to be right: its first
                                     * image was certainly its first trigger's, or the window was
                                     * learned so and kept */
    bool verifying;                 /* the drain checks a window learned unanchored */
    int noFitStreak;

    /* The current run of the trigger and its ledger: captures of pulses
     * that triggered the camera, and images that came for them. Settled
     * when the run has drained: what never came was lost. */
    bool wantTrigger;
    bool hasTrigger;
    bool running;                   /* the trigger is on */
    int startPulse;                 /* the trigger came back after this pulse; -1: not known */
    int stopPulse, maybePulse;      /* it stopped after stopPulse, or after maybePulse at most */
    bool haveFiring;
    int lastFiring;                 /* the trigger's last firing counted */
    bool startPassed, stopPassed;   /* a capture went past the start, past the stop */
    double stopUs;
    bool ledgerOpen;
    int ledgerSure, ledgerMaybe, ledgerImages;
    bool haveRunCapture;
    int lastRunCapturePulse;
    int runFirstPulse;              /* the run's first capture; -1: none yet */
    bool runFirstTaken;
    bool runUnproven;               /* the run's first capture may hold a later trigger's pulse ID */
    int lastUntakenPulse;
    bool settledShort;              /* the last run gave up on images still owed */

    bool lostChanged;
    const char *notice;

    /* The camera's counter. Firings are numbered as the ledger counts them
     * (wrapping at 2^32); the anchor pairs a counter value with the firing
     * of the image that carried it. */
    bool useCounter;
    int counterWidth;
    std::uint32_t counterMask;
    bool counterSeen;               /* an image carried a counter since acquisition started */
    bool anchored;
    std::uint32_t anchorCounter, anchorFiring;
    std::uint32_t firingCount;      /* the last sure firing's index */
    std::uint32_t lostThrough;      /* every firing up to this one is imaged or counted lost */
    int gapLost;                    /* lost counted from the counter's gaps in this run's ledger */
    bool probing;                   /* the run is one trigger, to anchor the counter */
    bool firstRunOfAcquisition;
    bool captureDoubt;              /* a capture failed or repeated a pulse ID since the last firing */
    bool haveReference;
    Capture reference;              /* the latest capture with a valid pulse ID */
    int owedRepeats;                /* captures still to come at the pulse of the last firing */
    /* Entries one trigger spacing apart, none in doubt, from firing
     * trainFrom up to the newest: a firing gone from a full ring lies on
     * that train. */
    bool trainKnown;
    std::uint32_t trainFrom;
    bool counterSaid;
    bool disturbedSaid;
    bool disturbedDrain;            /* the drain follows another's change of the trigger record */
    long matchedByCounter;
    std::uint32_t lastCounterValue;

    double pulseUs(int pulseId) const;
    void bound(int pulseId, double atUs);
    double spacingUs() const;
    int expectedSpacing() const;
    double halfWidthUs() const;
    double drainUs() const;
    void applyWindow();
    void checkWindowSetting();
    void forgetWindow();
    void noteLead(int lead);
    void countFirings(int pulseId, bool push);
    void countAhead(int pulseId, bool push);
    enum Triggered { notTriggered, maybeTriggered, triggered };
    Triggered triggeredAt(int pulseId);
    void resetRing();
    void remove();
    void resync(int *counter, double nowUs);
    void stop(double nowUs);
    double drainWaitUs() const;
    bool drained(double nowUs) const;
    void settle();
    void startRun();
    void addLost(int count, int pulseId);
    Image inOrder(double nowUs, int currentPulseId);
    Image byTime(double nowUs);
    void countLostByGap(int pulseId);
    bool timed() const;
    Image byCounter(double nowUs, int currentPulseId, std::uint32_t counter);
    void contradiction(double nowUs);
    void pushFiring(int pulseId, std::uint32_t firing);
    void moveAlongTrain(const Capture &from, int pulseId, std::uint32_t *pSec, std::uint32_t *pNsec) const;
    /* The one image a probe's single trigger can bring. */
    bool probeImage() const
    {
        return probing && state_ == draining && ledgerSure == 1 && ledgerMaybe == 0 && shown.tssBufferCount == 1;
    }
    Image takeProbe();
    bool projectTo(std::uint32_t firing, int currentPulseId);
    void anchorAt(std::uint32_t counter, std::uint32_t firing);
};

#endif /* INC_tssMatcher_H */
