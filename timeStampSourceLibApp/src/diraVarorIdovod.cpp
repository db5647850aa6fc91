/* Image time-stamp pipeline: the timing snapshot, the direct and the
 * pipelined time-stamp sources, and the trigger-time pulse-ID ring with its
 * sub record routines.
 *
 * An IOC has a default pipeline, shared by every port bound to the
 * pipelined source that has no pipeline of its own, and the named pipelines
 * of tssCreatePipeline, each with its own ring, counters, window, trigger
 * record and lock (tssMutex, a member of each). A sub record names its
 * pipelines in its info tag tssPipeline (the default one without it); a
 * capture record that names several feeds its one capture to each.
 *
 * Lock order, fixed for every path in this file:
 *
 *     a record's lock set  ->  one pipeline's tssMutex  ->  that pipeline's
 *                                                          trigger record's lock set
 *
 * Record routines and device support run with their record's lock set held
 * and then take a pipeline's tssMutex; the trigger record's lock set is taken
 * only while its pipeline's tssMutex is held (tssSetTrigger, tssSync). No path
 * holds two pipelines' locks at once: a capture fed to several pipelines
 * takes their locks one after the other. A registration's own lock is never
 * held together with a tssMutex: the refresh releases it before the
 * pipelined source takes one. Hence no trigger record may share a lock set
 * with any record whose routine or device support takes a tssMutex.
 *
 * Images arrive some milliseconds after the trigger that started them, and a
 * camera may have several exposures in flight. The ring keeps the trigger
 * time stamps in between: each trigger appends one capture, each image takes
 * the oldest. 25 entries cover far more frames in flight than any camera
 * running at the beam rate holds, so a full ring means the pipeline has lost
 * step and must resynchronise.
 *
 * Which capture belongs to which image is decided by time wherever the
 * timing can tell. The oldest capture's age is its own trigger-to-image
 * measurement; the captures behind it are younger by their pulse IDs' lead,
 * one pulse every 2777.7777 us, which the timing system itself keeps, so
 * that a capture processed late still has its trigger's age. An image takes
 * the oldest capture whose age lies in the window of trigger-to-image times
 * that the pipeline learned (or an operator set).
 * Order alone cannot do it: after one dropped frame every later image would
 * take the capture of the trigger before its own, with nothing to show for
 * it. Captures older than the window are triggers whose images never came
 * and are counted as lost; an image that fits no capture is marked invalid
 * and the pipeline resynchronises. Until a window is known, or where the
 * clock does not tell captures apart (a manual clock that stands still,
 * captures closer together than any camera can follow), images take the
 * oldest capture in order.
 *
 * A resynchronisation throws the held captures away while some of their
 * images are still on the way. Each image that still arrives is stamped
 * invalid and accounts for one of them; when the trigger comes back, the
 * rest are counted as lost. So the lost count stays the number of frames
 * the camera really dropped, whatever the fault.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <climits>
#include <cstdio>

#include <epicsStdio.h>
#include <epicsMutex.h>
#include <epicsTime.h>
#include <dbAccess.h>
#include <dbScan.h>
#include <dbLock.h>
#include <epicsTimer.h>
#include <epicsThread.h>
#include <registryFunction.h>
#include <subRecord.h>
#include <iocsh.h>
#include <initHooks.h>
#include <dbStaticLib.h>
#include <dbDefs.h>
#include <cantProceed.h>
#include <recGbl.h>
#include <alarm.h>
#include <cstring>
#include <epicsVersion.h>
#include <evrTime.h>
#include <perfMeasure.h>

#include <epicsExport.h>
#include "registerTimeStampSource.h"
#include "tssPipeline.h"
#include "tssCallCheck.h"
#include "epicsMutexIdGuard.h"


namespace {

/* Pulse IDs: the low 17 bits of nsec; valid ones lie below the wrap. */
const epicsUInt32 pulseIdMask = 0x1FFFF;
const int pulseIdWrap = 131040;
const int invalidPulseId = 0x1FFFF;

/* One pulse period at 360 Hz, and the longest trigger-to-image time that is
 * accepted while the trigger runs unless an operator sets another: six
 * periods. */
const double fiducial360Hz = 2777.7777;
const double tolerance = 6 * fiducial360Hz;

const char *const triggerName = "EVR:DEZ1:PM10:EVENT1CTRL.ENAB";

/* Matching by time.
 *
 * The window is learned from the first images after acquisition is switched
 * on, when each image takes the capture of its own trigger: eight of them
 * give a fair mean and spread without holding up a slow camera for long.
 * Unless an operator sets it, the half-width is three times the largest
 * deviation of those images, at least a quarter of the capture spacing
 * (scheduling on a busy IOC moves an image by milliseconds) and at most 0.4
 * of it, so that no two captures ever fit at once. A wider window never
 * gives an image another trigger's capture (the oldest capture fits only
 * its own image, and an image that skips captures is marked invalid), but
 * the wider it is, the more delays look like dropped frames. Captures
 * closer together than 250 us (4 kHz) are faster than any camera served
 * here reads out, and closer than the scheduling noise of an IOC: there the
 * timing cannot tell them apart. */
const int learnImages = 8;
const double minCaptureSpacingUs = 250.0;
const double spreadPerDeviation = 3.0;
const double minSpreadOfSpacing = 0.25;
const double maxSpreadOfSpacing = 0.4;
/* The learned centre follows slow drifts of the readout, a sixteenth of
 * each matched image's deviation at a time. */
const double expectedFollow = 1.0 / 16.0;
/* After this many resynchronisations in a row with no image fitting the
 * window in between, the camera has changed: the window is learned anew. */
const int noFitForget = 3;
/* The capture spacing is the median of the last few intervals, so that one
 * late capture or a pause of the trigger does not move it. */
const int spacingIntervals = 5;
/* A restart waits this long at most for captures whose images already came
 * (a callback thread held up longer is a fault of its own, and the frames
 * behind it are then counted lost). */
const double owedCaptureWaitUs = 1e6;
/* A capture further from the one before than this many capture spacings
 * comes after a trigger that had no capture of its own. */
const double gapOfSpacings = 1.5;
/* An image's capture came at most this long before the image, by the pulses
 * gone by since: a quarter pulse beyond the window's far edge, so that a
 * capture whose measurement began a little late still fits. */
const double pulseAgeMarginUs = 0.25 * fiducial360Hz;
/* Pulses a second: a current pulse further from a capture than that is no
 * measure of its age. */
const int pulsesPerSecond = 360;


#define TSS_RING_SIZE 25

struct TssNode {
    epicsTimeStamp tssTimeStamp;
    perfParm_ts *tssAcquisitionPerf;
    bool unsure;                    /* a trigger went by without a capture just before */
};

/* The state of the matching by time, under the pipeline's lock like the
 * rest. */
struct TssMatch {
    perfParm_ts *clock;             /* started once; ended and calculated to read the clock */
    bool clockRuns;                 /* the last image's measurement took time */
    bool haveLastCapture;
    int lastCapturePulseId;
    bool gapCheck;                  /* the last capture came while the trigger ran on */
    double intervalsUs[spacingIntervals];
    int intervals;                  /* intervals noted, up to spacingIntervals */
    int nextInterval;
    double spacingUs;               /* capture spacing; 0 while unknown */
    double toleranceUs;             /* the late-image tolerance */
    double setExpectedUs;           /* the operator's window, 0: learn */
    double setSpreadUs;
    double learnedExpectedUs;       /* 0 while none is learned */
    double learnedDeviationUs;      /* the learning images' largest deviation */
    double expectedUs;              /* the window's centre in use; 0: none */
    bool windowKnown;               /* a window was in use since acquisition started */
    int learned;                    /* learning samples so far */
    double learnSum, learnMin, learnMax;
    int noFitStreak;
    bool accounting;                /* a resynchronisation threw captures away */
    int discarded;                  /* captures thrown away since the trigger stopped */
    int pending;                    /* captures the last image skipped, not yet counted */
    int pendingPulseId;             /* the last of them */
    int stragglers;                 /* images that still came for them */
    double resyncUs;                /* when the trigger was stopped */
    bool firstAfterRestart;         /* the next capture is the first since the trigger came back */
    int restartPulseId;             /* the pulse current then; -1: not known, restartPulseMoved */
    double restartUs;               /* when the trigger came back */
    bool heldUpCheck;               /* the last image skipped captures */
    double skippedToUs[2];          /* when the capture it took was made: by its own measurement,
                                     * by the oldest capture's and their pulse IDs */
};

/* A pulse fired while the trigger came back. */
const int restartPulseMoved = -2;

/* A pipelined port: one with records attached or that stamped an image. It
 * has a scan list of its own for the records that show the pipeline's
 * values, apart from the port's per-image values, requested on the port's
 * images and whenever the pipeline changes otherwise (captures,
 * resynchronisations, settings). */
struct TssPort {
    adTimeStampSource_p pTss;
    IOSCANPVT scan;
};
const int maxPipelinePorts = 64;

/* Changes other than images are shown by one request of every port's list
 * a little later, at most a hundred times a second: captures come up to the
 * pulse rate, and the records of every port would otherwise be processed
 * on each of them. */
const double refreshDelaySec = 0.01;

/* Named pipelines an IOC may make, and pipelines one sub record may drive
 * (the cameras on one trigger). */
const int maxNamedPipelines = 64;
const int maxTargets = 16;

/* The info tag of a sub record that names its pipelines. */
const char *const pipelineInfoTag = "tssPipeline";

/* Double to int, truncating toward zero; NaN gives 0 and values beyond the
 * range of int saturate, so no input leads to undefined behaviour. */
int tssTruncate(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (value <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(value);
}

inline int pulseIdOf(const epicsTimeStamp &ts)
{
    return static_cast<int>(ts.nsec & pulseIdMask);
}

/* How many pulses later is than earlier, across the wrap of pulse IDs. */
inline int pulsesAfter(int later, int earlier)
{
    return (later + pulseIdWrap - earlier) % pulseIdWrap;
}

/* Refreshes the port's timing snapshot and fills the caller's time stamp with
 * the event receiver's time stamp of the port's event code. Returns the
 * current pulse's ID, as read for the snapshot. */
int TimeStampSourceProcess(adTimeStampSource_p pTss, epicsTimeStamp *pTimeStamp)
{
    epicsMutexIdGuard guard(pTss->lock);
    ErGetTicks(0, &pTss->erTicks);
    evrTimeGet(pTimeStamp, static_cast<unsigned int>(pTss->eventCode));
    evrTimeGetFromPipeline(&pTss->current_timestamp, evrTimeCurrent, pTss->current_modifier_a,
                           NULL, NULL, NULL, NULL);
    pTss->active_timestamp = *pTimeStamp;
    pTss->current_timeslot = static_cast<epicsInt32>(pTss->current_modifier_a[3] >> 29);
    pTss->active_pulseID = static_cast<epicsInt32>(pTimeStamp->nsec & pulseIdMask);
    pTss->current_pulseID = static_cast<epicsInt32>(pTss->current_timestamp.nsec & pulseIdMask);
    pTss->diff_pulseID = pTss->current_pulseID - pTss->active_pulseID;
    __atomic_store_n(&pTss->image_pulseID, pTss->active_pulseID, __ATOMIC_RELAXED);
    return pTss->current_pulseID;
}

} // namespace

/* One pipeline: its lock, ring, counters, window, ports and trigger record.
 * Nothing of it is shared with another pipeline. Every member is read and
 * written with tssMutex held, except the two atomic flags, the name and the
 * trigger's name (fixed when it is made) and what the constructor sets. */
struct tssPipeline : TssPipelineState {
    char name[TSS_NAME_SIZE];               /* empty for the default pipeline */
    char triggerField[PVNAME_STRINGSZ + 8]; /* "<record>.ENAB", or another enumerated field */
    epicsMutexId tssMutex;
    TssNode tssBuffer[TSS_RING_SIZE];
    std::atomic<int> tssTriggerReenablePlease{0};
    DBADDR tssTriggerAddr;
    bool tssTriggerFound = false;
    bool triggerLookedUp = false;
    int stoppedAtPulseId = -1;      /* the current pulse when the pipeline stopped its trigger; -1: none */
    int startedAtPulseId = -1;      /* the current pulse when it started it, until a later capture; -1: none */
    perfParm_ts *eventPerf;
    std::atomic<int> eventPerfFirst{1};
    perfParm_ts *fromTrig2Acq;
    perfParm_ts *tssRestartPerf;
    TssMatch tssMatch;
    TssPort tssPorts[maxPipelinePorts];
    int tssPortCount = 0;
    epicsTimerId tssRefreshTimer = NULL;
    bool tssRefreshPending = false;
    bool tssRefreshStopped = false;         /* the IOC shuts down */

    /* Made once and never freed: ports, records and callbacks keep pointers
     * to it for the life of the IOC. */
    tssPipeline(const char *pipelineName, const char *trigger)
        : TssPipelineState(), tssTriggerAddr(), tssMatch(), tssPorts()
    {
        epicsSnprintf(name, sizeof(name), "%s", pipelineName);
        epicsSnprintf(triggerField, sizeof(triggerField), "%s", trigger);
        tssBufferHead = 0;
        tssBufferTail = 0;
        tssBufferCount = 0;
        tssBufferAcquisitionState = 0;
        tssResyncCount = 0;
        tssInvalidPulseIdCount = 0;
        tssLostImages = 0;
        tssLostPulseId = 131040;
        tssLastPulseId = -1;
        tssImageFiducials = 3;
        tssElapsed = 0;
        tssElapsedMin = 100000;
        tssElapsedMax = 0;
        tssImageInvalidCount = 0;
        tssLateResyncCount = 0;
        tssWindowExpected = 0;
        tssWindowSpread = 0;
        tssLateTolerance = static_cast<int>(tolerance);

        tssMutex = epicsMutexMustCreate();
        /* The default pipeline's measurements keep the names they always
         * had; a named pipeline's carry its name in front. */
        const char *sep = isDefault() ? "" : ":";
        for (int i = 0; i < TSS_RING_SIZE; i++) {
            char measurementName[TSS_NAME_SIZE + 30];
            epicsSnprintf(measurementName, sizeof(measurementName), "%s%sImageAcquisition-%d", name, sep, i);
            tssBuffer[i].tssTimeStamp = epicsTimeStamp();
            tssBuffer[i].tssAcquisitionPerf =
                makePerfMeasure(measurementName, "Time between trigger and image tagging");
        }
        tssRestartPerf = makeNamed("Resync", "Time elapsed after trigger disable");
        fromTrig2Acq = makeNamed("Trig2Acq", "");
        eventPerf = makeNamed("EventIrq", "Time between EVR record callback");
        tssMatch.clock = makeNamed("TssClock", "Pipeline clock: time since the pipeline was made");
        startPerfMeasure(tssMatch.clock);
        tssMatch.toleranceUs = tolerance;
    }
    tssPipeline(const tssPipeline &) = delete;
    tssPipeline &operator=(const tssPipeline &) = delete;

    bool isDefault() const { return name[0] == '\0'; }

    perfParm_ts *makeNamed(const char *measurement, const char *description)
    {
        char measurementName[TSS_NAME_SIZE + 30];
        epicsSnprintf(measurementName, sizeof(measurementName), "%s%s%s", name, isDefault() ? "" : ":",
                      measurement);
        return makePerfMeasure(measurementName, description);
    }

    /* The port's entry, made on its first use; NULL beyond the table, where
     * the port's records show the pipeline's values on its own list, on its
     * images only. */
    TssPort *tssJoin(adTimeStampSource_p pTss)
    {
        for (int i = 0; i < tssPortCount; i++)
            if (tssPorts[i].pTss == pTss)
                return &tssPorts[i];
        if (tssPortCount == maxPipelinePorts)
            return NULL;
        TssPort &port = tssPorts[tssPortCount];
        port.pTss = pTss;
        scanIoInit(&port.scan);
        tssPortCount++;
        return &port;
    }

    /* The lost-image values changed outside an image. */
    void tssRequestSlowScans()
    {
        for (int i = 0; i < tssPortCount; i++)
            scanIoRequest(tssPorts[i].pTss->slowIoScanPvt);
    }

    /* On a timer thread of the library's own rather than a delayed
     * callback: a request that comes due while the IOC shuts down then
     * meets scanIoRequest, which does nothing once scanning has stopped,
     * instead of callback queues that are being taken down. */
    static void tssRefreshNow(void *arg)
    {
        tssPipeline *self = static_cast<tssPipeline *>(arg);
        int n;
        {
            epicsMutexIdGuard guard(self->tssMutex);
            self->tssRefreshPending = false;
            n = self->tssPortCount;
        }
        for (int i = 0; i < n; i++)
            scanIoRequest(self->tssPorts[i].scan);
    }

    /* The pipeline changed other than by an image. The timer is made on
     * the first change after iocInit, not on every one. */
    void tssRefreshSoon()
    {
        if (tssRefreshPending || tssRefreshStopped || !interruptAccept)
            return;
        if (!tssRefreshTimer) {
            static const epicsTimerQueueId queue = epicsTimerQueueAllocate(1, epicsThreadPriorityScanLow);
            tssRefreshTimer = epicsTimerQueueCreateTimer(queue, tssRefreshNow, this);
        }
        tssRefreshPending = true;
        epicsTimerStartDelay(tssRefreshTimer, refreshDelaySec);
    }

    void tssResetRing()
    {
        tssBufferHead = 0;
        tssBufferTail = 0;
        tssBufferCount = 0;
    }

    /* The measurement clock, in microseconds from an arbitrary origin: the
     * clock that the trigger-to-image measurements read, so that waits and
     * measurements agree, also under a test's manual clock. Not on the paths of
     * captures and images. */
    double tssClockUs()
    {
        endPerfMeasure(tssMatch.clock);
        calcPerfMeasure(tssMatch.clock);
        return tssMatch.clock->elapsed_time;
    }

    /* The half-width in use: the operator's, but never so wide that two
     * captures fit at once. */
    double tssSpreadUs()
    {
        const TssMatch &m = tssMatch;
        double widest = maxSpreadOfSpacing * m.spacingUs;
        double wanted = m.setSpreadUs > 0 ? m.setSpreadUs
                                          : std::max(spreadPerDeviation * m.learnedDeviationUs,
                                                     minSpreadOfSpacing * m.spacingUs);
        return std::min(wanted, widest);
    }

    /* Mirrors the half-width in use into the value its records read. */
    void tssShowSpread()
    {
        tssWindowSpread = tssMatch.expectedUs > 0 ? tssTruncate(tssSpreadUs()) : 0;
    }

    /* Puts the operator's and the learned window together into the one in use,
     * and mirrors it into the values the records read. */
    void tssApplyWindow()
    {
        TssMatch &m = tssMatch;
        m.expectedUs = m.setExpectedUs > 0 ? m.setExpectedUs : m.learnedExpectedUs;
        if (m.expectedUs > 0)
            m.windowKnown = true;
        tssWindowExpected = tssTruncate(m.expectedUs);
        tssShowSpread();
    }


    /* Whether the timing tells the captures apart: captures spaced well apart
     * and a measurement clock that runs. */
    bool tssTimed()
    {
        return tssMatch.spacingUs >= minCaptureSpacingUs && tssMatch.clockRuns;
    }

    /* Whether the clock runs and the captures are not known to come too
     * close together: images then come after their captures, also before
     * the spacing is known (the first images after acquisition starts). */
    bool tssClockTells()
    {
        return tssMatch.clockRuns && !(tssMatch.spacingUs > 0 && tssMatch.spacingUs < minCaptureSpacingUs);
    }

    /* How much younger the capture in slot is than the one in slot from, by
     * their pulse IDs. */
    double tssLeadUs(int from, int slot)
    {
        int lead = pulsesAfter(pulseIdOf(tssBuffer[slot].tssTimeStamp), pulseIdOf(tssBuffer[from].tssTimeStamp));
        return lead * fiducial360Hz;
    }

    /* Whether the pulse of the capture in slot went by longer ago than
     * limitUs, by the pulses since: currentPulseId is the pulse current at
     * the image, -1 when not known. A capture's measurement begins when its
     * record runs; a callback thread held up for a while, or behind on
     * every capture by about a trigger spacing, starts it late, and the
     * capture looks younger than it is, young enough to fit the image of a
     * later trigger. The pulses gone by since its own cannot run late. */
    bool tssOlderByPulse(int slot, int currentPulseId, double limitUs)
    {
        if (currentPulseId < 0 || currentPulseId >= pulseIdWrap)
            return false;
        int behind = pulsesAfter(currentPulseId, pulseIdOf(tssBuffer[slot].tssTimeStamp));
        return behind < pulsesPerSecond && behind * fiducial360Hz > limitUs;
    }

    /* Whether images are matched to captures by time. */
    bool tssTimeMode()
    {
        return tssMatch.expectedUs > 0 && tssTimed();
    }

    void tssRestartLearning()
    {
        tssMatch.learned = 0;
    }

    void tssForgetLearned()
    {
        tssMatch.learnedExpectedUs = 0;
        tssMatch.learnedDeviationUs = 0;
        tssMatch.noFitStreak = 0;
        tssRestartLearning();
        tssApplyWindow();
    }

    /* A new start of acquisition: the camera may have changed, and the order of
     * the first images is certain again. */
    void tssStartMatching()
    {
        TssMatch &m = tssMatch;
        m.haveLastCapture = false;
        m.gapCheck = false;
        m.intervals = 0;
        m.nextInterval = 0;
        m.spacingUs = 0;
        m.accounting = false;
        m.discarded = 0;
        m.stragglers = 0;
        m.pending = 0;
        m.windowKnown = false;
        m.firstAfterRestart = false;
        m.heldUpCheck = false;
        tssForgetLearned();
    }

    /* Notes the spacing of the captures, from their pulse IDs; a pause of the
     * trigger of a second or more is no spacing. */
    void tssNoteCapture(int pulseId)
    {
        TssMatch &m = tssMatch;
        int lead = pulsesAfter(pulseId, m.lastCapturePulseId);
        if (m.haveLastCapture && lead > 0 && lead < 360) {
            m.intervalsUs[m.nextInterval] = lead * fiducial360Hz;
            m.nextInterval = (m.nextInterval + 1) % spacingIntervals;
            if (m.intervals < spacingIntervals)
                m.intervals++;
            double sorted[spacingIntervals];
            std::copy(m.intervalsUs, m.intervalsUs + m.intervals, sorted);
            std::nth_element(sorted, sorted + m.intervals / 2, sorted + m.intervals);
            m.spacingUs = sorted[m.intervals / 2];
            tssShowSpread();
        }
        m.lastCapturePulseId = pulseId;
        m.haveLastCapture = true;
    }

    /* Whether the image that takes this capture cannot be trusted with its
     * pulse ID, while the trigger ran on:
     * - a trigger went by without a capture of its own just before this one
     *   (the captures' pulse IDs are further apart than the spacing). A
     *   capture that runs later than the next trigger (a held-up callback
     *   thread, triggers made up late) reads that trigger's pulse ID: then
     *   this capture stands for the trigger before, and the image that takes
     *   it would carry the next trigger's pulse ID. A held-up capture shows
     *   in the next one, which reads the same pulse ID and resynchronises.
     * - this capture ran later after the one before than their pulse IDs are
     *   apart, by more than the window's half-width: its age is short by as
     *   much, so that it could fit the window of a later trigger's image.
     * intervalUs is the time since the capture before ran. */
    bool tssCaptureUnsure(int pulseId, double intervalUs)
    {
        const TssMatch &m = tssMatch;
        if (!m.gapCheck || !m.haveLastCapture || m.spacingUs <= 0)
            return false;
        int lead = pulsesAfter(pulseId, m.lastCapturePulseId);
        double leadUs = lead * fiducial360Hz;
        return leadUs > gapOfSpacings * m.spacingUs || intervalUs - leadUs > tssSpreadUs();
    }

    /* The same for the first capture since the trigger came back, which has
     * no capture before it: the pulse that was current then stands in for
     * one. The first trigger after it fires within one capture spacing; a
     * capture further on ran after a later trigger had fired and holds
     * that one's pulse ID (a trigger made up late, a held-up callback
     * thread), and one that ran later after the restart than its pulse by
     * more than the window's half-width is short of its age by as much.
     * A pulse that fired while the trigger came back leaves it unknown
     * which trigger came first. */
    bool tssFirstCaptureUnsure(int pulseId)
    {
        const TssMatch &m = tssMatch;
        if (m.restartPulseId == restartPulseMoved)
            return true;
        if (m.restartPulseId < 0 || m.spacingUs <= 0)
            return false;
        int lead = pulsesAfter(pulseId, m.restartPulseId);
        double leadUs = lead * fiducial360Hz;
        if (lead == 0 || leadUs > m.spacingUs + fiducial360Hz / 2)
            return true;
        return tssClockUs() - m.restartUs - leadUs > tssSpreadUs();
    }

    /* The next image in order, of age ageUs, while no window is known. The
     * first image after acquisition is switched on, or after a
     * resynchronisation, takes the capture of its own trigger; the images after
     * it agree with it to well within a capture spacing unless a frame went
     * missing, which shifts the next image's age by a whole spacing. Returns
     * false when the image disagrees so: it must not be stamped, and the
     * pipeline resynchronises and learns again. After learnImages images in
     * agreement the window is known. */
    bool tssLearn(double ageUs)
    {
        TssMatch &m = tssMatch;
        if (m.setExpectedUs > 0 || !(ageUs >= 0))
            return true;
        if (m.learned == 0) {
            m.learnSum = 0;
            m.learnMin = ageUs;
            m.learnMax = ageUs;
        }
        double lo = std::min(m.learnMin, ageUs);
        double hi = std::max(m.learnMax, ageUs);
        bool timed = m.spacingUs >= minCaptureSpacingUs && m.clockRuns;
        if (timed && hi - lo >= m.spacingUs / 2) {
            tssRestartLearning();
            return false;
        }
        m.learned++;
        m.learnSum += ageUs;
        m.learnMin = lo;
        m.learnMax = hi;
        if (m.learned < learnImages)
            return true;
        tssRestartLearning();
        if (!timed)
            return true;
        m.learnedExpectedUs = m.learnSum / learnImages;
        m.learnedDeviationUs = std::max(hi - m.learnedExpectedUs, m.learnedExpectedUs - lo);
        m.noFitStreak = 0;
        tssApplyWindow();
        return true;
    }

    /* The trigger came back at a pulse that may or may not have reached the
     * camera: it is stopped again, what was captured meanwhile is thrown
     * away at the restart that brings it back, and the images that come
     * until then are marked invalid. */
    void tssTriggerRetry()
    {
        TssMatch &m = tssMatch;
        tssResyncWith(NULL, 0);
        if (!m.accounting) {
            m.accounting = true;
            m.resyncUs = tssClockUs();
        }
    }

    /* The current pulse's ID; -1 when the timing library cannot tell. */
    int currentPulseId()
    {
        epicsTimeStamp current = {0, 0};
        evrModifier_ta modifiers;
        if (evrTimeGetFromPipeline(&current, evrTimeCurrent, modifiers, NULL, NULL, NULL, NULL) != 0)
            return -1;
        int pulseId = pulseIdOf(current);
        return pulseId < pulseIdWrap ? pulseId : -1;
    }

    /* Writes ENAB of the trigger record and processes it, so that the event
     * receiver applies it. Called with tssMutex held. */
    void tssWriteTrigger(epicsEnum16 enab)
    {
        dbCommon *prec = tssTriggerAddr.precord;
        dbScanLock(prec);
        *static_cast<epicsEnum16 *>(tssTriggerAddr.pfield) = enab;
        prec->proc = 1;
        dbProcess(prec);
        dbScanUnlock(prec);
    }

    /* Without a trigger record there is nothing to write. Switching the
     * trigger on notes the pulse current as it came back (tssMatch's
     * restartPulseId). Returns false when a pipeline of its own could not
     * tell which pulse its trigger came back at: the trigger is then on,
     * and the caller stops it again and has the restart record try anew. */
    bool tssSetTrigger(epicsEnum16 enab)
    {
        if (!tssTriggerFound) {
            if (enab != 0)
                tssMatch.restartPulseId = currentPulseId();
            return true;
        }
        if (isDefault() && enab == 0) {
            tssWriteTrigger(enab);
            return true;
        }
        if (enab == 0) {
            /* The pulses up to the current one may still have started
             * images; their captures, shared with other pipelines, are
             * still this pipeline's (captureIsOwn). */
            stoppedAtPulseId = currentPulseId();
            startedAtPulseId = -1;
            tssWriteTrigger(enab);
            return true;
        }
        /* The captures of the pulses after the one at which the trigger
         * came back are this pipeline's. A pulse that fires while ENAB is
         * written may or may not have reached the camera: then which
         * capture is whose is not known, and the trigger must come back
         * another time. */
        int before = currentPulseId();
        tssWriteTrigger(enab);
        int after = currentPulseId();
        tssMatch.restartPulseId = before == after ? before : restartPulseMoved;
        if (isDefault())
            return true;
        stoppedAtPulseId = -1;
        startedAtPulseId = after;
        return before == after;
    }

    /* Reads the trigger record's ENAB under its lock set, processing the record
     * when asked. Without a trigger record the trigger counts as disabled: the
     * pipeline cannot stop the triggers, and emptying the ring while they go on
     * would hand in-flight images the time stamps of later triggers. */
    bool tssTriggerEnabled(bool process)
    {
        if (!tssTriggerFound)
            return false;
        dbCommon *prec = tssTriggerAddr.precord;
        dbScanLock(prec);
        epicsEnum16 enabled = *static_cast<epicsEnum16 *>(tssTriggerAddr.pfield);
        if (process)
            dbProcess(prec);
        dbScanUnlock(prec);
        return enabled != 0;
    }

    /* Stops the trigger so that no further images start, empties the ring and
     * asks for the trigger to come back; counter counts it. refused is 1 when a
     * capture was refused, whose image will still come. */
    void tssResyncWith(int *counter, int refused)
    {
        TssMatch &m = tssMatch;
        if (tssClockTells() || m.accounting || m.pending > 0) {
            if (!m.accounting || tssTriggerReenablePlease == 0)
                m.resyncUs = tssClockUs();
            m.accounting = true;
            m.discarded += tssBufferCount + refused + m.pending;
            m.pending = 0;
        }
        m.gapCheck = false;
        m.firstAfterRestart = false;
        m.heldUpCheck = false;
        tssSetTrigger(0);
        tssTriggerReenablePlease = 1;
        if (counter)
            (*counter)++;
        tssResetRing();
        tssRestartLearning();
    }

    /* A captured time stamp cannot be used. */
    void tssResync()
    {
        tssResyncWith(&tssResyncCount, 0);
    }

    /* Counts the images missing between this image's capture (pulse ID P) and the
     * newest capture. Called with tssMutex held. */
    void tssCheckPulseId(adTimeStampSource_p pTss, int imagePulseId)
    {
        /* The spacing is refused below 1 where it is written; this keeps the
         * division defined whatever else stores it. */
        if (tssImageFiducials < 1)
            return;
        int newest = pulseIdOf(tssBuffer[(tssBufferHead + TSS_RING_SIZE - 1) % TSS_RING_SIZE].tssTimeStamp);
        int difference = pulsesAfter(newest, imagePulseId);
        if (difference <= tssImageFiducials)
            return;
        int lostImages = (difference - 1) / tssImageFiducials;
        if (lostImages > 0) {
            tssLostImages += lostImages;
            tssLostPulseId = (imagePulseId + lostImages * tssImageFiducials) % pulseIdWrap;
        }
        scanIoRequest(pTss->slowIoScanPvt);
    }

    /* Processes the trigger record once and resynchronises when an image comes
     * later than the tolerance while the trigger runs. Called with tssMutex held;
     * M is the measurement of the image's capture. */
    int tssSync(const perfParm_ts *M)
    {
        if (!tssTriggerEnabled(true))
            return 0;
        if (M->elapsed_time > tssMatch.toleranceUs) {
            tssResyncWith(&tssLateResyncCount, 0);
            return 1;
        }
        return 0;
    }

    /* Ends the measurement that the capture of slot started: the capture's age. */
    double tssAgeUs(int slot)
    {
        perfParm_ts *M = tssBuffer[slot].tssAcquisitionPerf;
        endPerfMeasure(M);
        calcPerfMeasure(M);
        tssMatch.clockRuns = M->elapsed_time > 0;
        return M->elapsed_time;
    }

    /* A measurement ended for a capture that no image took: its interval stays
     * out of the statistics when the slot's next capture is taken. */
    void tssForgetAge(int slot)
    {
        resetPerfMeasure(tssBuffer[slot].tssAcquisitionPerf);
    }

    /* Folds the ended measurement of the consumed slot into the statistics. */
    void tssFold(const perfParm_ts *M)
    {
        tssElapsed = tssTruncate(M->elapsed_time);
        if (static_cast<double>(tssElapsedMin) > M->elapsed_time_min)
            tssElapsedMin = tssTruncate(M->elapsed_time_min);
        if (M->elapsed_time_max > static_cast<double>(tssElapsedMax))
            tssElapsedMax = tssTruncate(M->elapsed_time_max);
    }

    void tssRemoveOldest()
    {
        tssBufferTail = (tssBufferTail + 1) % TSS_RING_SIZE;
        tssBufferCount--;
    }

    /* What an image gets. */
    enum Outcome { outcomeStamped, outcomeInvalid, outcomeInvalidOwn };

    /* The order rule: the image takes the oldest capture. */
    Outcome tssTakeInOrder(adTimeStampSource_p pTss, epicsTimeStamp *pTimeStamp)
    {
        if (tssBufferCount <= 0) {
            /* On a running clock the image's capture always comes first;
             * an image before it means that the captures run late, and the
             * next image would take this one's capture. While the trigger
             * runs the ring has lost step. */
            if (tssClockTells() && tssBufferAcquisitionState == 1 && tssTriggerEnabled(false))
                tssResyncWith(&tssResyncCount, 0);
            return outcomeInvalidOwn;
        }
        TssNode &oldest = tssBuffer[tssBufferTail];
        *pTimeStamp = oldest.tssTimeStamp;
        int P = pulseIdOf(oldest.tssTimeStamp);
        if (P == tssLastPulseId) {
            /* The same trigger twice: the ring has lost step. */
            tssResync();
            tssLastPulseId = invalidPulseId;
            return outcomeInvalid;
        }
        double ageUs = tssAgeUs(tssBufferTail);
        if (!tssLearn(ageUs)) {
            /* This capture is not this image's: a frame went missing. */
            tssForgetAge(tssBufferTail);
            tssResync();
            return outcomeInvalidOwn;
        }
        tssLastPulseId = P;
        perfParm_ts *M = oldest.tssAcquisitionPerf;
        tssFold(M);
        /* Counting the captures between this one and the newest as missing
         * images holds only where one frame at most is in flight. While the
         * window is learned on a running clock, frames in flight are told from
         * missing ones by the learning itself: a dropped frame shifts the
         * images' ages by a whole capture spacing, and the learning refuses
         * the image and resynchronises. */
        if (!tssTimed())
            tssCheckPulseId(pTss, P);
        if (tssSync(M))
            return outcomeInvalid;
        bool unsure = oldest.unsure;
        tssRemoveOldest();
        return unsure ? outcomeInvalidOwn : outcomeStamped;
    }

    /* Counts the captures that the last image skipped as lost. */
    void tssConfirmLost(adTimeStampSource_p pTss)
    {
        TssMatch &m = tssMatch;
        if (m.pending <= 0)
            return;
        tssLostImages += m.pending;
        tssLostPulseId = m.pendingPulseId;
        m.pending = 0;
        scanIoRequest(pTss->slowIoScanPvt);
    }

    /* The time rule: the image takes the oldest capture whose age fits the
     * window, by its measurement and by the pulses gone by since its own;
     * the captures before it are frames that never came. currentPulseId is
     * the pulse current at the image. */
    Outcome tssTakeByTime(adTimeStampSource_p pTss, epicsTimeStamp *pTimeStamp, int currentPulseId)
    {
        TssMatch &m = tssMatch;
        if (tssBufferCount <= 0) {
            /* This image's capture is not there (it comes late, or the image
             * belongs to a trigger whose capture a resynchronisation threw
             * away). While the trigger runs the ring has lost step. */
            if (tssBufferAcquisitionState == 1 && tssTriggerEnabled(false)) {
                tssResyncWith(&tssResyncCount, 0);
                m.noFitStreak++;
            }
            return outcomeInvalidOwn;
        }
        bool enabled = tssTriggerEnabled(true);
        double spread = tssSpreadUs();
        if (m.heldUpCheck) {
            /* The image before this one skipped captures and took a later
             * one. After dropped frames this image is the next trigger's, a
             * capture spacing after the capture taken, at the window's age
             * (the camera's triggers are a spacing apart). Had the image
             * before been held up, this one is the image of the capture it
             * took, and comes at any age from the window's start on. One that
             * comes sooner than the next trigger's image can is not told
             * from a held-up one's follower: marked invalid, and the
             * pipeline resynchronises, as when it finds no capture. */
            m.heldUpCheck = false;
            double nowUs = tssClockUs();
            for (double madeUs : m.skippedToUs) {
                if (nowUs - madeUs < m.spacingUs + m.expectedUs - spread) {
                    if (enabled)
                        tssResyncWith(&tssResyncCount, 0);
                    return outcomeInvalidOwn;
                }
            }
        }
        const int tail = tssBufferTail;
        double oldestAge = tssAgeUs(tail);
        if (enabled && oldestAge > m.toleranceUs) {
            /* As late as that, a dropped frame and a late image look alike:
             * nothing is counted, the discarded captures are accounted for. */
            tssForgetAge(tail);
            tssResyncWith(&tssLateResyncCount, 0);
            return outcomeInvalidOwn;
        }
        int skipped = 0;
        int slot = tail;
        double ageUs = oldestAge;
        const double windowEndUs = m.expectedUs + spread;
        for (; skipped < tssBufferCount; skipped++) {
            slot = (tail + skipped) % TSS_RING_SIZE;
            ageUs = oldestAge - tssLeadUs(tail, slot);
            if (ageUs <= windowEndUs && !tssOlderByPulse(slot, currentPulseId, windowEndUs + pulseAgeMarginUs))
                break;
        }
        if (skipped == tssBufferCount || ageUs < m.expectedUs - spread) {
            /* No capture fits: the image's own is missing or came late. */
            tssForgetAge(tail);
            if (enabled) {
                tssResyncWith(&tssResyncCount, 0);
                if (++m.noFitStreak >= noFitForget && m.setExpectedUs <= 0)
                    tssForgetLearned();
            }
            return outcomeInvalidOwn;
        }
        TssNode &node = tssBuffer[slot];
        int P = pulseIdOf(node.tssTimeStamp);
        /* An image fits: the captures the image before it skipped were frames
         * the camera dropped. */
        tssConfirmLost(pTss);
        if (skipped > 0) {
            /* Most likely the camera dropped the frames of the skipped captures
             * and this image is the next one's. But an image held up by about
             * as many capture spacings looks exactly the same, and would get a
             * later trigger's pulse ID: this image is marked invalid, and the
             * ring stays in step for the images behind it. Which it was, the
             * next image tells: it fits (the frames were dropped and are
             * counted lost) or, right behind a held-up image, finds no capture
             * (and the skipped ones are accounted for with the
             * resynchronisation that follows). */
            tssForgetAge(tail);
            for (int i = 0; i < skipped; i++) {
                m.pending++;
                m.pendingPulseId = pulseIdOf(tssBuffer[tssBufferTail].tssTimeStamp);
                tssRemoveOldest();
            }
            tssLastPulseId = P;
            double nowUs = tssClockUs();
            m.skippedToUs[0] = nowUs - tssAgeUs(slot);
            m.skippedToUs[1] = nowUs - ageUs;
            m.heldUpCheck = true;
            tssFold(node.tssAcquisitionPerf);
            tssRemoveOldest();
            return outcomeInvalidOwn;
        }
        if (P == tssLastPulseId) {
            /* The timing system gave one pulse ID to two triggers. */
            tssForgetAge(tail);
            tssResync();
            tssLastPulseId = invalidPulseId;
            return outcomeInvalidOwn;
        }
        tssLastPulseId = P;
        tssFold(node.tssAcquisitionPerf);
        tssRemoveOldest();
        m.noFitStreak = 0;
        if (node.unsure)
            return outcomeInvalidOwn;
        *pTimeStamp = node.tssTimeStamp;
        if (m.setExpectedUs <= 0 && m.learnedExpectedUs > 0) {
            m.learnedExpectedUs += (ageUs - m.learnedExpectedUs) * expectedFollow;
            tssApplyWindow();
        }
        return outcomeStamped;
    }

    /* iocShutdown destroys the scan lists the refresh requests: no refresh
     * may be pending or running once it has begun. The cancel waits for a
     * refresh that runs, which takes this pipeline's lock: it is called
     * without it. */
    void stopRefresh()
    {
        {
            epicsMutexIdGuard guard(tssMutex);
            tssRefreshStopped = true;
        }
        if (tssRefreshTimer)
            epicsTimerCancel(tssRefreshTimer);
        epicsMutexIdGuard guard(tssMutex);
        tssRefreshPending = false;
    }

    /* iocInit again (unit tests run several IOCs in one process). */
    void resumeRefresh()
    {
        epicsMutexIdGuard guard(tssMutex);
        tssRefreshStopped = false;
        tssRefreshPending = false;
    }

    /* Looks up the trigger record's ENAB, which must be an enumeration:
     * the pipeline writes it as one (16 bits), and any other field would be
     * written wrongly. The default pipeline prints the messages it always
     * has. */
    void lookUpTrigger()
    {
        triggerLookedUp = true;
        tssTriggerFound = false;
        if (dbNameToAddr(triggerField, &tssTriggerAddr) != 0) {
            if (isDefault())
                epicsStdoutPrintf("ERROR: Failed to find EVR trigger ENABLE record\n");
            else
                epicsStdoutPrintf("ERROR: Failed to find EVR trigger ENABLE record %s of pipeline %s\n",
                                  triggerField, name);
            return;
        }
        if ((tssTriggerAddr.field_type != DBF_ENUM && tssTriggerAddr.field_type != DBF_MENU) ||
            tssTriggerAddr.field_size != sizeof(epicsEnum16)) {
            epicsStdoutPrintf("ERROR: EVR trigger ENABLE field %s is of type %s, not an enumerated field "
                              "(DBF_ENUM or DBF_MENU): pipeline %s leaves it alone and cannot stop its trigger\n",
                              triggerField, dbGetFieldTypeString(tssTriggerAddr.field_type),
                              isDefault() ? "(default)" : name);
            return;
        }
        tssTriggerFound = true;
        if (isDefault())
            epicsStdoutPrintf("INFO: Found EVR record\n");
        else
            epicsStdoutPrintf("INFO: Found EVR record %s of pipeline %s\n", triggerField, name);
    }

    /* Captures one trigger time stamp into the ring; timingFailed when the
     * timing library could not give it. Returns 1 when the capture was
     * refused and a resynchronisation begun during acquisition, else 0. */
    int capture(epicsTimeStamp timeStamp, bool timingFailed)
    {
        /* Decided before a timing failure stops the trigger. */
        bool own = captureIsOwn(timingFailed ? -1 : pulseIdOf(timeStamp));
        if (timingFailed) {
            if (!own)
                return 0;
            timeStamp.nsec |= pulseIdMask;
            tssResync();
        }
        if (tssBufferAcquisitionState != 1 || !own)
            return 0;
        if (pulseIdOf(timeStamp) == invalidPulseId) {
            tssInvalidPulseIdCount++;
            tssResyncWith(&tssResyncCount, 1);
            tssRequestSlowScans();
            return 1;
        }
        if (tssTimeMode() && tssMatch.haveLastCapture && pulseIdOf(timeStamp) == tssMatch.lastCapturePulseId) {
            /* The capture before this one read this trigger's pulse ID too: it
             * ran after this trigger had fired (a capture held up for a trigger
             * spacing), so that one of them holds the wrong trigger. */
            tssResyncWith(&tssResyncCount, 1);
            return 1;
        }
        if (tssBufferCount > TSS_RING_SIZE - 1) {
            /* Matched by time, the discarded captures and this one are
             * accounted for when the trigger comes back. */
            bool accounted = tssTimed() || tssMatch.accounting;
            if (!accounted) {
                tssLostImages++;
                tssRequestSlowScans();
            }
            tssResyncWith(&tssResyncCount, accounted ? 1 : 0);
            return 1;
        }
        TssNode &slot = tssBuffer[tssBufferHead];
        slot.tssTimeStamp = timeStamp;
        bool first = tssMatch.firstAfterRestart;
        tssMatch.firstAfterRestart = false;
        slot.unsure = tssTimed() && (first ? tssFirstCaptureUnsure(pulseIdOf(timeStamp))
                                              : tssCaptureUnsure(pulseIdOf(timeStamp), eventPerf->elapsed_time));
        startPerfMeasure(slot.tssAcquisitionPerf);
        startPerfMeasure(fromTrig2Acq);
        tssNoteCapture(pulseIdOf(timeStamp));
        tssMatch.gapCheck = true;
        tssBufferHead = (tssBufferHead + 1) % TSS_RING_SIZE;
        tssBufferCount++;
        return 0;
    }

    /* A named pipeline may share its capture with pipelines on other
     * trigger records: while its own trigger is stopped its camera starts no
     * images, and the captures of later pulses are not its own. Those of
     * the pulses up to the one at which the pipeline stopped it are: their
     * images are on the way, and the resynchronisation accounts for them as
     * for those it threw away. */
    bool captureIsOwn(int pulseId)
    {
        if (isDefault() || !tssTriggerFound)
            return true;
        if (tssTriggerEnabled(false)) {
            /* The pulses up to the one at which the pipeline started its
             * trigger fired while it was stopped: their captures, run
             * after it started, have no image of this camera, and taken
             * they would put every image one trigger behind. */
            if (startedAtPulseId < 0 || pulseId < 0 || pulseId >= pulseIdWrap)
                return true;
            int ahead = pulsesAfter(pulseId, startedAtPulseId);
            if (ahead == 0 || ahead > pulseIdWrap / 2)
                return false;
            startedAtPulseId = -1;
            return true;
        }
        if (stoppedAtPulseId < 0 || pulseId < 0 || pulseId >= pulseIdWrap)
            return false;
        int behind = pulsesAfter(stoppedAtPulseId, pulseId);
        return behind < 360;
    }

    /* The interval between consecutive captures, outside the lock. */
    void noteCaptureInterval()
    {
        if (eventPerfFirst.exchange(0) == 1) {
            startPerfMeasure(eventPerf);
        } else {
            endPerfMeasure(eventPerf);
            calcPerfMeasure(eventPerf);
            startPerfMeasure(eventPerf);
        }
    }

    void startInit()
    {
        epicsMutexIdGuard guard(tssMutex);
        tssResetRing();
        eventPerfFirst = 1;
        lookUpTrigger();
    }

    /* The trigger runs exactly while the state is 1: any other state
     * captures nothing, so its cameras must not go on triggering. Returns
     * whether acquisition is on. */
    bool acquisition(int requested)
    {
        epicsMutexIdGuard guard(tssMutex);
        if (isDefault())
            epicsStdoutPrintf("TSS: tssImageAcquisition(%d, %d)\n", tssBufferAcquisitionState, requested);
        else
            epicsStdoutPrintf("TSS: tssImageAcquisition(%d, %d) of pipeline %s\n", tssBufferAcquisitionState,
                              requested, name);
        if (requested <= 0 || tssBufferAcquisitionState <= 0) {
            tssResetRing();
            tssBufferAcquisitionState = requested;
            tssStartMatching();
            if (!tssSetTrigger(tssBufferAcquisitionState == 1 ? 1 : 0))
                tssTriggerRetry();
        }
        tssRefreshSoon();
        return tssBufferAcquisitionState == 1;
    }

    void statisticsReset()
    {
        epicsMutexIdGuard guard(tssMutex);
        for (int i = 0; i < TSS_RING_SIZE; i++)
            resetPerfMeasure(tssBuffer[i].tssAcquisitionPerf);
        tssElapsedMax = 0;
        tssElapsedMin = 1000000;
        tssRefreshSoon();
    }

    /* Re-enables the trigger after a resynchronisation. With acquisition
     * off the trigger stays off: switching acquisition on enables it. */
    void restart()
    {
        if (tssTriggerReenablePlease == 0)
            return;
        epicsMutexIdGuard guard(tssMutex);
        TssMatch &m = tssMatch;
        if (tssBufferAcquisitionState == 1 && m.accounting) {
            /* Images of the discarded captures may still be on the way for
             * as long as a readout takes. */
            double sinceUs = tssClockUs() - m.resyncUs;
            double windowEndUs = m.expectedUs > 0 ? m.expectedUs + tssSpreadUs() : 0;
            if (sinceUs < windowEndUs)
                return;
            /* Whatever was captured while the trigger was stopped came late
             * for images that are already out. */
            int lost = m.discarded + tssBufferCount - m.stragglers;
            /* Fewer images came than captures were thrown away: frames the
             * camera dropped, or images still on the way, later than the
             * window (the readout wandered beyond its spread, or the window
             * was forgotten and is learned anew). Started before those are
             * out, the trigger's first captures would go to them while the
             * window is learned, which takes captures in order. An image
             * later than the tolerance is late anyway: that bounds the wait.
             * Before any window is known the trigger comes back at once. */
            if (lost > 0 && m.windowKnown && sinceUs < std::max(windowEndUs, m.toleranceUs))
                return;
            /* More images came than captures were thrown away: the captures
             * of some of them are still on their way (a held-up callback
             * thread). Started now, the trigger's next captures would queue
             * behind them and those late ones would count as lost frames. */
            if (lost < 0 && m.clockRuns && sinceUs < owedCaptureWaitUs)
                return;
            if (lost > 0) {
                tssLostImages += lost;
                tssRequestSlowScans();
            }
            tssResetRing();
        }
        m.accounting = false;
        m.discarded = 0;
        m.stragglers = 0;
        m.gapCheck = false;
        m.restartUs = tssClockUs();
        bool started = tssBufferAcquisitionState != 1 || tssSetTrigger(1);
        m.firstAfterRestart = tssBufferAcquisitionState == 1 && started;
        /* No capture spacing across the pause. */
        m.haveLastCapture = false;
        resetPerfMeasure(eventPerf);
        tssTriggerReenablePlease = 0;
        eventPerfFirst = 1;
        /* A pulse fired as the trigger came back: stopped again, the
         * trigger comes back at the next restart. */
        if (!started)
            tssTriggerRetry();
        tssRefreshSoon();
    }

    /* Stamps one image of port pTss; own is the event's own time stamp and
     * currentPulseId the pulse current at the image (-1: not known).
     * Returns the port's entry, for its scan list. */
    TssPort *stamp(adTimeStampSource_p pTss, epicsTimeStamp *pTimeStamp, const epicsTimeStamp &own,
                   int currentPulseId)
    {
        epicsMutexIdGuard guard(tssMutex);
        TssPort *port = tssJoin(pTss);
        Outcome outcome;
        if (tssMatch.accounting) {
            /* The trigger is stopped by a resynchronisation: images still
             * come for the captures it threw away, queued in the camera
             * behind the one that caused it, and the ring holds only
             * captures that ran after it, of triggers that fired as it
             * stopped them. Which image is whose no timing tells: every
             * image is marked invalid until the trigger comes back, and the
             * captures stay for the restart to account for. */
            outcome = outcomeInvalidOwn;
        } else {
            outcome = tssTimeMode() ? tssTakeByTime(pTss, pTimeStamp, currentPulseId)
                                    : tssTakeInOrder(pTss, pTimeStamp);
        }
        if (outcome == outcomeInvalidOwn) {
            /* The event's own time stamp: an invalid image never goes back in
             * time behind the images before it. */
            *pTimeStamp = own;
        }
        if (outcome != outcomeStamped) {
            pTimeStamp->nsec |= pulseIdMask;
            tssImageInvalidCount++;
            if (tssMatch.accounting && tssBufferAcquisitionState == 1)
                tssMatch.stragglers++;
        }
        return port;
    }

    /* One setting of the matching, in microseconds, refused below least; a
     * refused value is replaced by the one in use. */
    int setMatching(double TssMatch::*setting, epicsInt32 *pUs, int least)
    {
        epicsMutexIdGuard guard(tssMutex);
        if (*pUs < least) {
            *pUs = tssTruncate(tssMatch.*setting);
            return -1;
        }
        tssMatch.*setting = *pUs;
        tssApplyWindow();
        tssLateTolerance = tssTruncate(tssMatch.toleranceUs);
        return 0;
    }

    /* The trigger record's ENAB, or -1 when there is none. */
    int triggerEnab()
    {
        if (!tssTriggerFound)
            return -1;
        dbCommon *prec = tssTriggerAddr.precord;
        dbScanLock(prec);
        int enab = *static_cast<epicsEnum16 *>(tssTriggerAddr.pfield);
        dbScanUnlock(prec);
        return enab;
    }

    /* The listing's line of a port that has this pipeline of its own. */
    void listLine()
    {
        int acquisition, count, resync, lost, enab;
        {
            epicsMutexIdGuard guard(tssMutex);
            acquisition = tssBufferAcquisitionState;
            count = tssBufferCount;
            resync = tssResyncCount;
            lost = tssLostImages;
            enab = triggerEnab();
        }
        epicsStdoutPrintf(" pipeline %s: trigger %s (%s), acquisition %d, ring %d held, resync %d, "
                          "lost images %d\n",
                          name, triggerField, enab < 0 ? "not found" : (enab ? "ENAB on" : "ENAB off"),
                          acquisition, count, resync, lost);
    }

    /* Operator's view of the pipeline. The state is copied under the locks
     * and printed after, so that a slow console never holds up images or
     * triggers. */
    void report()
    {
        int acquisition, count, head, tail, lastPulseId, fiducials, reenable;
        int resync, invalid, lost, lostPulseId, elapsed, elapsedMin, elapsedMax;
        int imagesInvalid, lateResync, learned, discarded, stragglers, enab;
        bool triggerFound, timeMode, windowSet, accounting;
        double expected, spread, spacing, toleranceUs;
        epicsTimeStamp held[TSS_RING_SIZE];
        {
            epicsMutexIdGuard guard(tssMutex);
            acquisition = tssBufferAcquisitionState;
            count = tssBufferCount;
            head = tssBufferHead;
            tail = tssBufferTail;
            lastPulseId = tssLastPulseId;
            fiducials = tssImageFiducials;
            reenable = tssTriggerReenablePlease;
            resync = tssResyncCount;
            invalid = tssInvalidPulseIdCount;
            lost = tssLostImages;
            lostPulseId = tssLostPulseId;
            elapsed = tssElapsed;
            elapsedMin = tssElapsedMin;
            elapsedMax = tssElapsedMax;
            imagesInvalid = tssImageInvalidCount;
            lateResync = tssLateResyncCount;
            const TssMatch &m = tssMatch;
            timeMode = tssTimeMode();
            windowSet = m.setExpectedUs > 0 || m.setSpreadUs > 0;
            expected = m.expectedUs;
            spread = tssSpreadUs();
            spacing = m.spacingUs;
            toleranceUs = m.toleranceUs;
            learned = m.learned;
            accounting = m.accounting;
            discarded = m.discarded;
            stragglers = m.stragglers;
            for (int i = 0; i < count; i++)
                held[i] = tssBuffer[(tail + i) % TSS_RING_SIZE].tssTimeStamp;
            triggerFound = tssTriggerFound;
            enab = triggerEnab();
        }
        if (isDefault())
            epicsStdoutPrintf("TSS pipeline: acquisition %d, trigger %s (ENAB %s), re-enable request %d\n",
                              acquisition, triggerFound ? "found" : "not found",
                              triggerFound ? (enab ? "on" : "off") : "-", reenable);
        else
            epicsStdoutPrintf("TSS pipeline %s: acquisition %d, trigger %s %s (ENAB %s), re-enable request %d\n",
                              name, acquisition, triggerField, triggerFound ? "found" : "not found",
                              triggerFound ? (enab ? "on" : "off") : "-", reenable);
        epicsStdoutPrintf("  ring: %d of %d held, head %d, tail %d, last pulse ID %d, spacing %d\n",
                          count, TSS_RING_SIZE, head, tail, lastPulseId, fiducials);
        for (int i = 0; i < count; i++)
            epicsStdoutPrintf("    slot %2d: secPastEpoch %u nsec %u pulseID %d\n", (tail + i) % TSS_RING_SIZE,
                              held[i].secPastEpoch, held[i].nsec, pulseIdOf(held[i]));
        epicsStdoutPrintf("  resync %d, invalid pulse IDs %d, lost images %d, last lost pulse ID %d\n",
                          resync, invalid, lost, lostPulseId);
        epicsStdoutPrintf("  trigger to image: last %d us, min %d us, max %d us\n", elapsed, elapsedMin,
                          elapsedMax);
        if (timeMode)
            epicsStdoutPrintf("  matching by time: window %.0f +- %.0f us (%s), capture spacing %.0f us, "
                              "tolerance %.0f us\n",
                              expected, spread, windowSet ? "set" : "learned", spacing, toleranceUs);
        else
            epicsStdoutPrintf("  matching in order: learning %d of %d images, capture spacing %.0f us, "
                              "tolerance %.0f us\n",
                              learned, learnImages, spacing, toleranceUs);
        epicsStdoutPrintf("  images marked invalid %d, late-image resyncs %d", imagesInvalid, lateResync);
        if (accounting)
            epicsStdoutPrintf(", discarded captures %d, images still come for them %d", discarded, stragglers);
        epicsStdoutPrintf("\n");
    }
};

namespace {

/* The named pipelines, in the order they were made. Added to on the IOC
 * shell before iocInit only, and only read afterwards. */
tssPipeline *namedPipelines[maxNamedPipelines];
int namedPipelineCount = 0;

/* Set when iocInit begins: from then on no pipeline is made and no port
 * changes pipeline, since records have attached to the ports. */
bool iocInitBegun = false;

tssPipeline *makeDefaultPipeline()
{
    return new tssPipeline("", triggerName);
}

/* The pipelines that a sub record drives, kept in the record's DPVT (which
 * the sub record type does not use) once they are known. */
struct TssTargets {
    epicsUInt32 magic;              /* targetsMagic: DPVT is ours */
    int count;
    tssPipeline *pipelines[maxTargets];
    TssTargets *next;               /* in allTargets */
};
/* Every record's pipelines that were made, kept for the life of the
 * process like the pipelines themselves: a test's IOC frees its records,
 * not what their routines made. Pushed to from record threads. */
std::atomic<TssTargets *> allTargets(nullptr);
/* A record whose SNAM was switched to one of these routines may carry
 * another routine's data in DPVT: only a DPVT that starts with this is
 * taken for the record's pipelines. */
const epicsUInt32 targetsMagic = 0x74737350u;

/* Records without the info tag drive the default pipeline; records that
 * name a pipeline nobody made drive none. */
TssTargets *defaultTargets()
{
    static TssTargets targets = {targetsMagic, 1, {tssDefaultPipeline()}, NULL};
    return &targets;
}

TssTargets noTargets = {targetsMagic, 0, {}, NULL};

/* Reads the record's info tag tssPipeline: one or more pipeline names,
 * separated by blanks or commas; a capture record that names several feeds
 * each of them with its one capture. */
TssTargets *resolveTargets(dbCommon *prec)
{
    DBENTRY entry;
    dbInitEntry(pdbbase, &entry);
    const char *names = NULL;
    if (dbFindRecord(&entry, prec->name) == 0 && dbFindInfo(&entry, pipelineInfoTag) == 0)
        names = dbGetInfoString(&entry);
    TssTargets *targets = NULL;
    if (names && names[strspn(names, " \t,")] != '\0') {
        TssTargets found = {targetsMagic, 0, {}, NULL};
        bool refused = false;
        const char *p = names;
        while (*p) {
            p += strspn(p, " \t,");
            size_t length = strcspn(p, " \t,");
            if (length == 0)
                break;
            char name[TSS_NAME_SIZE] = "";
            tssPipeline *pipeline = NULL;
            if (length < sizeof(name)) {
                memcpy(name, p, length);
                pipeline = tssFindPipeline(name);
            }
            if (!pipeline) {
                epicsStdoutPrintf("ERROR: record %s names pipeline %.*s in info(%s), which tssCreatePipeline "
                                  "did not make: the record drives no pipeline\n",
                                  prec->name, static_cast<int>(length), p, pipelineInfoTag);
                refused = true;
            } else if (found.count == maxTargets) {
                epicsStdoutPrintf("ERROR: record %s names more than %d pipelines in info(%s): the record "
                                  "drives no pipeline\n",
                                  prec->name, maxTargets, pipelineInfoTag);
                refused = true;
            } else {
                bool twice = false;
                for (int i = 0; i < found.count; i++)
                    twice = twice || found.pipelines[i] == pipeline;
                if (!twice)
                    found.pipelines[found.count++] = pipeline;
            }
            p += length;
        }
        if (refused) {
            targets = &noTargets;
        } else {
            targets = static_cast<TssTargets *>(mallocMustSucceed(sizeof(TssTargets), "tssPipeline targets"));
            *targets = found;
            targets->next = allTargets.load(std::memory_order_relaxed);
            while (!allTargets.compare_exchange_weak(targets->next, targets, std::memory_order_release,
                                                     std::memory_order_relaxed)) {
            }
        }
    } else {
        targets = defaultTargets();
    }
    dbFinishEntry(&entry);
    return targets;
}

/* The pipelines of a sub record, found on its first use (at iocInit for
 * every record with the info tag). Called with the record's lock set held,
 * or during iocInit. */
const TssTargets &targetsOf(subRecord *prec)
{
    if (!prec->dpvt || static_cast<const TssTargets *>(prec->dpvt)->magic != targetsMagic)
        prec->dpvt = resolveTargets(reinterpret_cast<dbCommon *>(prec));
    const TssTargets &targets = *static_cast<const TssTargets *>(prec->dpvt);
    if (targets.count == 0)
        recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
    return targets;
}

/* An image's pipeline: read with an acquire load, since a port may stamp
 * images while the IOC shell gives it its pipeline. */
inline tssPipeline *pipelineOf(adTimeStampSource_p pTss)
{
    tssPipeline *own = __atomic_load_n(&pTss->pipeline, __ATOMIC_ACQUIRE);
    return own ? own : tssDefaultPipeline();
}

} // namespace

extern "C" {

tssPipeline *tssDefaultPipeline(void)
{
    static tssPipeline *const pipeline = makeDefaultPipeline();
    return pipeline;
}

tssPipeline *tssPipelineOfPort(adTimeStampSource_p pTss)
{
    return pipelineOf(pTss);
}

tssPipeline *tssFindPipeline(const char *name)
{
    for (int i = 0; i < namedPipelineCount; i++)
        if (strcmp(namedPipelines[i]->name, name) == 0)
            return namedPipelines[i];
    return NULL;
}

epicsMutexId tssPipelineLock(tssPipeline *pipeline)
{
    return pipeline->tssMutex;
}

TssPipelineState *tssPipelineState(tssPipeline *pipeline)
{
    return pipeline;
}

epicsMutexId tssPipelineMutex(void)
{
    return tssDefaultPipeline()->tssMutex;
}

void tssJoinPipeline(adTimeStampSource_p pTss)
{
    if (!pTss)
        return;
    tssPipeline *pipeline = pipelineOf(pTss);
    epicsMutexIdGuard guard(pipeline->tssMutex);
    pipeline->tssJoin(pTss);
}

IOSCANPVT tssPipelineScanList(adTimeStampSource_p pTss)
{
    tssPipeline *pipeline = pipelineOf(pTss);
    epicsMutexIdGuard guard(pipeline->tssMutex);
    TssPort *port = pipeline->tssJoin(pTss);
    return port ? port->scan : pTss->ioScanPvt;
}

void tssListPipelineOfPort(adTimeStampSource_p pTss)
{
    tssPipeline *own = __atomic_load_n(&pTss->pipeline, __ATOMIC_ACQUIRE);
    if (own)
        own->listLine();
}

int getPulseId(int sourceEvent)
{
    epicsTimeStamp timeStamp = {0, 0};
    bool failed = evrTimeGet(&timeStamp, static_cast<unsigned int>(sourceEvent)) != 0;
    if (failed)
        epicsStdoutPrintf("ERROR: evrTimeGet() returned non-zero value\n");
    return tssDefaultPipeline()->capture(timeStamp, failed);
}

int tssSetElapsedExpected(tssPipeline *pipeline, epicsInt32 *pUs)
{
    return pipeline->setMatching(&TssMatch::setExpectedUs, pUs, 0);
}

int tssSetElapsedSpread(tssPipeline *pipeline, epicsInt32 *pUs)
{
    return pipeline->setMatching(&TssMatch::setSpreadUs, pUs, 0);
}

int tssSetLateTolerance(tssPipeline *pipeline, epicsInt32 *pUs)
{
    return pipeline->setMatching(&TssMatch::toleranceUs, pUs, 1);
}

void tssPipelineChanged(tssPipeline *pipeline)
{
    epicsMutexIdGuard guard(pipeline->tssMutex);
    pipeline->tssRefreshSoon();
}

int tssCreatePipeline(const char *name, const char *triggerRecord)
{
    if (!name || !*name || !triggerRecord || !*triggerRecord) {
        epicsStdoutPrintf("Usage: tssCreatePipeline pipelineName triggerRecord\n");
        return -1;
    }
    if (iocInitBegun) {
        epicsStdoutPrintf("tssCreatePipeline, pipeline %s refused: pipelines are made before iocInit\n", name);
        return -1;
    }
    if (strlen(name) >= TSS_NAME_SIZE || strcspn(name, " \t,") != strlen(name)) {
        epicsStdoutPrintf("tssCreatePipeline, pipeline name %s refused: at most %d characters, no blank or "
                          "comma\n",
                          name, TSS_NAME_SIZE - 1);
        return -1;
    }
    /* The trigger's enable field: ENAB of the record named, unless the name
     * carries a field of its own. Whichever, it must be an enumeration
     * (checked at iocInit, when the record exists). */
    const char *dot = strchr(triggerRecord, '.');
    size_t recordLength = dot ? static_cast<size_t>(dot - triggerRecord) : strlen(triggerRecord);
    if (recordLength == 0 || recordLength >= PVNAME_STRINGSZ || (dot && (!dot[1] || strlen(dot) > 5))) {
        epicsStdoutPrintf("tssCreatePipeline, trigger record %s refused: give the record's name (at most %d "
                          "characters), alone for its ENAB or with .FIELD\n",
                          triggerRecord, PVNAME_STRINGSZ - 1);
        return -1;
    }
    if (tssFindPipeline(name)) {
        epicsStdoutPrintf("tssCreatePipeline, pipeline %s exists already\n", name);
        return -1;
    }
    if (namedPipelineCount == maxNamedPipelines) {
        epicsStdoutPrintf("tssCreatePipeline, pipeline %s refused: an IOC has at most %d pipelines\n", name,
                          maxNamedPipelines);
        return -1;
    }
    char field[PVNAME_STRINGSZ + 8];
    epicsSnprintf(field, sizeof(field), "%.*s%s", static_cast<int>(recordLength), triggerRecord,
                  dot ? dot : ".ENAB");
    namedPipelines[namedPipelineCount++] = new tssPipeline(name, field);
    return 0;
}

int tssUsePipeline(const char *portName, const char *name)
{
    if (!portName || !*portName || !name || !*name) {
        epicsStdoutPrintf("Usage: tssUsePipeline portName pipelineName\n");
        return -1;
    }
    if (iocInitBegun) {
        epicsStdoutPrintf("tssUsePipeline, port %s refused: ports are given their pipeline before iocInit\n",
                          portName);
        return -1;
    }
    adTimeStampSource_p pTss = find_timeStampSource(portName);
    if (!pTss) {
        epicsStdoutPrintf("tssUsePipeline, port %s is not registered (registerUserTimeStampSource first)\n",
                          portName);
        return -1;
    }
    if (strcmp(pTss->functionName, "PipelinedTimeStampSource") != 0) {
        epicsStdoutPrintf("tssUsePipeline, port %s is bound to %s, not to PipelinedTimeStampSource\n", portName,
                          pTss->functionName);
        return -1;
    }
    tssPipeline *pipeline = tssFindPipeline(name);
    if (!pipeline) {
        epicsStdoutPrintf("tssUsePipeline, cannot find pipeline %s (tssCreatePipeline first)\n", name);
        return -1;
    }
    tssPipeline *own = __atomic_load_n(&pTss->pipeline, __ATOMIC_ACQUIRE);
    if (own) {
        epicsStdoutPrintf("tssUsePipeline, port %s has pipeline %s already\n", portName, own->name);
        return -1;
    }
    __atomic_store_n(&pTss->pipeline, pipeline, __ATOMIC_RELEASE);
    epicsStdoutPrintf("tssUsePipeline, port %s takes the captures of pipeline %s (trigger %s) alone\n", portName,
                      name, pipeline->triggerField);
    return 0;
}

namespace {

/* Calls what on each pipeline that the sub record names, when routine is
 * called from a sub record (reported: whether a call from another record
 * type was said). */
long forEachPipeline(subRecord *prec, const char *routine, std::atomic<bool> &reported, void (tssPipeline::*what)())
{
    if (!tssCalledFrom(prec, "sub", routine, reported))
        return 0;
    const TssTargets &targets = targetsOf(prec);
    for (int i = 0; i < targets.count; i++)
        (targets.pipelines[i]->*what)();
    return 0;
}

} // namespace

/* Initialisation routine of the sub record of the trigger: makes sure its
 * pipelines exist and looks up their trigger records. */
static long tssStartInit(subRecord *prec)
{
    static std::atomic<bool> reported(false);
    return forEachPipeline(prec, "tssStartInit", reported, &tssPipeline::startInit);
}

/* Processing routine of the sub record of the trigger: A is the trigger's
 * event code; VAL is 1 when a capture was refused during acquisition. The
 * trigger's time stamp is read once and fed to each of the record's
 * pipelines in turn, each under its own lock. */
static long tssStart(subRecord *prec)
{
    static std::atomic<bool> reported(false);
    if (!tssCalledFrom(prec, "sub", "tssStart", reported))
        return 0;
    int sourceEvent = tssTruncate(prec->a);
    const TssTargets &targets = targetsOf(prec);

    if (targets.count == 1 && targets.pipelines[0]->isDefault()) {
        tssPipeline *pipeline = targets.pipelines[0];
        pipeline->noteCaptureInterval();
        epicsMutexIdGuard guard(pipeline->tssMutex);
        prec->val = getPulseId(sourceEvent);
        pipeline->tssRefreshSoon();
        return 0;
    }

    epicsTimeStamp timeStamp = {0, 0};
    bool failed = targets.count > 0 && evrTimeGet(&timeStamp, static_cast<unsigned int>(sourceEvent)) != 0;
    if (failed)
        epicsStdoutPrintf("ERROR: evrTimeGet() returned non-zero value\n");
    int refused = 0;
    for (int i = 0; i < targets.count; i++) {
        tssPipeline *pipeline = targets.pipelines[i];
        pipeline->noteCaptureInterval();
        epicsMutexIdGuard guard(pipeline->tssMutex);
        refused |= pipeline->capture(timeStamp, failed);
        pipeline->tssRefreshSoon();
    }
    prec->val = refused;
    return 0;
}

/* A: the requested acquisition state, 1 to capture and 0 to stop. VAL shows
 * whether acquisition is on (in every pipeline of the record). */
static long tssImageAcquisition(subRecord *prec)
{
    static std::atomic<bool> reported(false);
    if (!tssCalledFrom(prec, "sub", "tssImageAcquisition", reported))
        return 0;
    int requested = tssTruncate(prec->a);
    const TssTargets &targets = targetsOf(prec);
    bool on = targets.count > 0;
    for (int i = 0; i < targets.count; i++)
        on = targets.pipelines[i]->acquisition(requested) && on;
    prec->val = on ? 1 : 0;
    return 0;
}

/* Clears the trigger-to-image statistics. */
static long tssImageAcquisitionReset(subRecord *prec)
{
    static std::atomic<bool> reported(false);
    return forEachPipeline(prec, "tssImageAcquisitionReset", reported, &tssPipeline::statisticsReset);
}

/* Re-enables the trigger after a resynchronisation. */
static long tssRestart(subRecord *prec)
{
    static std::atomic<bool> reported(false);
    return forEachPipeline(prec, "tssRestart", reported, &tssPipeline::restart);
}

/* The direct source: the event receiver's time stamp of the port's event
 * code at the moment the driver asks.
 *
 * Both sources return 0, which asyn ignores: a sub record that names one in
 * SNAM by mistake then sees success. Returning nothing would hand it
 * whatever the return register holds, and 1 leaves a sub record active for
 * good, deaf to every later processing. */
static long DiraVarorIdovod(void *userPvt, epicsTimeStamp *pTimeStamp)
{
    adTimeStampSource_p pTss = static_cast<adTimeStampSource_p>(userPvt);
    if (!pTss)
        return 0;
    static std::atomic<bool> reported(false);
    if (!tssCalledWithRegistration(pTss, "DiraVarorIdovod", reported))
        return 0;
    TimeStampSourceProcess(pTss, pTimeStamp);
    scanIoRequest(pTss->ioScanPvt);
    return 0;
}

/* The pipelined source: each image takes the time stamp captured at its own
 * trigger, or is marked invalid. A port with a pipeline of its own takes
 * only that pipeline's lock. */
static long PipelinedTimeStampSource(void *userPvt, epicsTimeStamp *pTimeStamp)
{
    adTimeStampSource_p pTss = static_cast<adTimeStampSource_p>(userPvt);
    if (!pTss)
        return 0;
    static std::atomic<bool> reported(false);
    if (!tssCalledWithRegistration(pTss, "PipelinedTimeStampSource", reported))
        return 0;
    int currentPulseId = TimeStampSourceProcess(pTss, pTimeStamp);
    const epicsTimeStamp own = *pTimeStamp;

    TssPort *port = pipelineOf(pTss)->stamp(pTss, pTimeStamp, own, currentPulseId);

    /* One word, written and read atomically: the port's lock, taken for the
     * timing snapshot above, is not needed again for it. */
    __atomic_store_n(&pTss->image_pulseID, pulseIdOf(*pTimeStamp), __ATOMIC_RELAXED);
    scanIoRequest(pTss->ioScanPvt);
    if (port)
        scanIoRequest(port->scan);
    return 0;
}

void tssReport(void)
{
    tssDefaultPipeline()->report();
    for (int i = 0; i < namedPipelineCount; i++)
        namedPipelines[i]->report();
}

} // extern "C"

namespace {

const iocshFuncDef tssReportDef = {"tssReport", 0, NULL};

void tssReportCall(const iocshArgBuf *)
{
    tssReport();
}

const iocshArg tssCreatePipelineArg0 = {"pipelineName", iocshArgString};
const iocshArg tssCreatePipelineArg1 = {"triggerRecord", iocshArgString};
const iocshArg *const tssCreatePipelineArgs[] = {&tssCreatePipelineArg0, &tssCreatePipelineArg1};
const iocshFuncDef tssCreatePipelineDef = {"tssCreatePipeline", 2, tssCreatePipelineArgs};

void tssCreatePipelineCall(const iocshArgBuf *args)
{
    tssCreatePipeline(args[0].sval, args[1].sval);
}

const iocshArg tssUsePipelineArg0 = {"portName", iocshArgString};
const iocshArg tssUsePipelineArg1 = {"pipelineName", iocshArgString};
const iocshArg *const tssUsePipelineArgs[] = {&tssUsePipelineArg0, &tssUsePipelineArg1};
const iocshFuncDef tssUsePipelineDef = {"tssUsePipeline", 2, tssUsePipelineArgs};

void tssUsePipelineCall(const iocshArgBuf *args)
{
    tssUsePipeline(args[0].sval, args[1].sval);
}

/* At iocInit: no pipeline is made from now on; after the records have been
 * initialised, every sub record with the info tag finds its pipelines (so
 * that a wrong name is reported at start-up, not at the first trigger), and
 * each named pipeline whose capture record has no init routine looks up its
 * trigger record. */
void tssInitHook(initHookState state)
{
    if (state == initHookAtBeginning) {
        iocInitBegun = true;
        tssDefaultPipeline()->resumeRefresh();
        for (int i = 0; i < namedPipelineCount; i++)
            namedPipelines[i]->resumeRefresh();
        return;
    }
#if EPICS_VERSION_INT >= VERSION_INT(7, 0, 4, 0)
    /* Bases before 7.0.4 announce no shutdown; their IOCs never shut down
     * but at exit. */
    if (state == initHookAtShutdown) {
        tssDefaultPipeline()->stopRefresh();
        for (int i = 0; i < namedPipelineCount; i++)
            namedPipelines[i]->stopRefresh();
        return;
    }
#endif
    if (state != initHookAfterInitDatabase || !pdbbase)
        return;
    DBENTRY entry;
    dbInitEntry(pdbbase, &entry);
    if (dbFindRecordType(&entry, "sub") == 0) {
        for (long status = dbFirstRecord(&entry); status == 0; status = dbNextRecord(&entry)) {
            if (dbIsAlias(&entry) || dbFindInfo(&entry, pipelineInfoTag) != 0)
                continue;
            subRecord *prec = static_cast<subRecord *>(entry.precnode->precord);
            dbScanLock(reinterpret_cast<dbCommon *>(prec));
            targetsOf(prec);
            dbScanUnlock(reinterpret_cast<dbCommon *>(prec));
        }
    }
    dbFinishEntry(&entry);
    for (int i = 0; i < namedPipelineCount; i++) {
        tssPipeline *pipeline = namedPipelines[i];
        epicsMutexIdGuard guard(pipeline->tssMutex);
        if (!pipeline->triggerLookedUp)
            pipeline->lookUpTrigger();
    }
}

} // namespace

extern "C" {

static void tssRegistrar(void)
{
    static int firstTime = 1;
    if (!firstTime)
        return;
    firstTime = 0;
    iocshRegister(&tssReportDef, tssReportCall);
    iocshRegister(&tssCreatePipelineDef, tssCreatePipelineCall);
    iocshRegister(&tssUsePipelineDef, tssUsePipelineCall);
    initHookRegister(tssInitHook);
}

epicsExportRegistrar(tssRegistrar);
tssDeclareTimeStampSource(DiraVarorIdovod);
tssDeclareTimeStampSource(PipelinedTimeStampSource);
epicsRegisterFunction(tssStartInit);
epicsRegisterFunction(tssStart);
epicsRegisterFunction(tssImageAcquisition);
epicsRegisterFunction(tssImageAcquisitionReset);
epicsRegisterFunction(tssRestart);

} // extern "C"
