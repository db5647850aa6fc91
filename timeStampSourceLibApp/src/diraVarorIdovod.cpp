/* Image time-stamp pipeline: the timing snapshot, the direct and the
 * pipelined time-stamp sources, and the trigger-time pulse-ID ring with its
 * sub record routines.
 *
 * Lock order, fixed for every path in this file:
 *
 *     a record's lock set  ->  tssMutex  ->  the trigger record's lock set
 *
 * Record routines and device support run with their record's lock set held
 * and then take tssMutex; the trigger record's lock set is taken only while
 * tssMutex is held (tssSetTrigger, tssSync). A registration's own lock is
 * never held together with tssMutex: the refresh releases it before the
 * pipelined source takes tssMutex. Hence the trigger record must not share a
 * lock set with any record whose routine or device support takes tssMutex.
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
#include <callback.h>
#include <registryFunction.h>
#include <subRecord.h>
#include <iocsh.h>
#include <evrTime.h>
#include <perfMeasure.h>

#include <epicsExport.h>
#include "registerTimeStampSource.h"
#include "tssPipeline.h"
#include "tssCallCheck.h"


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

} // namespace

#define TSS_RING_SIZE 25

struct TssNode {
    epicsTimeStamp tssTimeStamp;
    perfParm_ts *tssAcquisitionPerf;
    bool unsure;                    /* a trigger went by without a capture just before */
};

/* The pipeline state; every variable is read and written with tssMutex held,
 * except the two atomic flags. */
epicsMutexId tssMutex = NULL;
TssNode tssBuffer[TSS_RING_SIZE];
int tssBufferHead = 0;
int tssBufferTail = 0;
int tssBufferCount = 0;
int tssBufferAcquisitionState = 0;
std::atomic<int> tssTriggerReenablePlease(0);
int tssResyncCount = 0;
int tssInvalidPulseIdCount = 0;
int tssLostImages = 0;
int tssLostPulseId = 131040;
int tssLastPulseId = -1;
int tssImageFiducials = 3;
int tssElapsed = 0;
int tssElapsedMin = 100000;
int tssElapsedMax = 0;
int tssImageInvalidCount = 0;
int tssLateResyncCount = 0;
int tssWindowExpected = 0;
int tssWindowSpread = 0;
int tssLateTolerance = static_cast<int>(tolerance);
DBADDR tssTriggerAddr;
perfParm_ts *eventPerf = NULL;
std::atomic<int> eventPerfFirst(1);
perfParm_ts *fromTrig2Acq = NULL;
perfParm_ts *tssRestartPerf = NULL;

namespace {

bool tssTriggerFound = false;

/* The state of the matching by time, under tssMutex like the rest. */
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
    int learned;                    /* learning samples so far */
    double learnSum, learnMin, learnMax;
    int noFitStreak;
    bool accounting;                /* a resynchronisation threw captures away */
    int discarded;                  /* captures thrown away since the trigger stopped */
    int pending;                    /* captures the last image skipped, not yet counted */
    int pendingPulseId;             /* the last of them */
    int stragglers;                 /* images that still came for them */
    double resyncUs;                /* when the trigger was stopped */
};

TssMatch tssMatch = {};

/* The pipelined ports: those with records attached and those that stamped
 * an image. Each has a scan list of its own for the records that show the
 * pipeline's values, apart from the port's per-image values, requested on
 * the port's images and whenever the pipeline changes otherwise (captures,
 * resynchronisations, settings). Under tssMutex; entries are only added and
 * never move. */
struct TssPort {
    adTimeStampSource_p pTss;
    IOSCANPVT scan;
};
const int maxPipelinePorts = 64;
TssPort tssPorts[maxPipelinePorts];
int tssPortCount = 0;

/* Changes other than images are shown by one request of every port's list
 * a little later, at most a hundred times a second: captures come up to the
 * pulse rate, and the records of every port would otherwise be processed
 * on each of them. */
const double refreshDelaySec = 0.01;
epicsCallback tssRefreshCallback;
bool tssRefreshPending = false;

/* Holds tssMutex for a scope; makes the pipeline first if nothing has yet. */
class TssLock {
public:
    TssLock() { epicsMutexLock(tssPipelineMutex()); }
    ~TssLock() { epicsMutexUnlock(tssMutex); }
    TssLock(const TssLock &) = delete;
    TssLock &operator=(const TssLock &) = delete;
};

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

/* The lost-image values changed outside an image. Called with tssMutex
 * held. */
void tssRequestSlowScans()
{
    for (int i = 0; i < tssPortCount; i++)
        scanIoRequest(tssPorts[i].pTss->slowIoScanPvt);
}

void tssRefreshNow(epicsCallback *)
{
    int n;
    {
        epicsMutexLock(tssMutex);
        tssRefreshPending = false;
        n = tssPortCount;
        epicsMutexUnlock(tssMutex);
    }
    for (int i = 0; i < n; i++)
        scanIoRequest(tssPorts[i].scan);
}

/* The pipeline changed other than by an image. Called with tssMutex held. */
void tssRefreshSoon()
{
    if (tssRefreshPending || !interruptAccept)
        return;
    tssRefreshPending = true;
    callbackRequestDelayed(&tssRefreshCallback, refreshDelaySec);
}

/* The lock and the measurements are made once, on first use: port threads
 * may stamp images and records may read counters before the init routine of
 * the sub record runs, or in an IOC where no record names it. A second run of
 * the init routine therefore never replaces a lock or measurement in use. */
void tssCreate()
{
    tssMutex = epicsMutexMustCreate();
    for (int i = 0; i < TSS_RING_SIZE; i++) {
        char name[30];
        epicsSnprintf(name, sizeof(name), "ImageAcquisition-%d", i);
        tssBuffer[i].tssAcquisitionPerf = makePerfMeasure(name, "Time between trigger and image tagging");
    }
    tssRestartPerf = makePerfMeasure("Resync", "Time elapsed after trigger disable");
    fromTrig2Acq = makePerfMeasure("Trig2Acq", "");
    eventPerf = makePerfMeasure("EventIrq", "Time between EVR record callback");
    tssMatch.clock = makePerfMeasure("TssClock", "Pipeline clock: time since the pipeline was made");
    startPerfMeasure(tssMatch.clock);
    tssMatch.toleranceUs = tolerance;
    callbackSetCallback(tssRefreshNow, &tssRefreshCallback);
    callbackSetPriority(priorityLow, &tssRefreshCallback);
}

inline void tssEnsure()
{
    static const bool created = (tssCreate(), true);
    (void) created;
}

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

inline void tssResetRing()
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
inline double tssSpreadUs()
{
    const TssMatch &m = tssMatch;
    double widest = maxSpreadOfSpacing * m.spacingUs;
    double wanted = m.setSpreadUs > 0 ? m.setSpreadUs
                                      : std::max(spreadPerDeviation * m.learnedDeviationUs,
                                                 minSpreadOfSpacing * m.spacingUs);
    return std::min(wanted, widest);
}

/* Mirrors the half-width in use into the value its records read. */
inline void tssShowSpread()
{
    tssWindowSpread = tssMatch.expectedUs > 0 ? tssTruncate(tssSpreadUs()) : 0;
}

/* Puts the operator's and the learned window together into the one in use,
 * and mirrors it into the values the records read. */
void tssApplyWindow()
{
    TssMatch &m = tssMatch;
    m.expectedUs = m.setExpectedUs > 0 ? m.setExpectedUs : m.learnedExpectedUs;
    tssWindowExpected = tssTruncate(m.expectedUs);
    tssShowSpread();
}


/* Whether the timing tells the captures apart: captures spaced well apart
 * and a measurement clock that runs. */
inline bool tssTimed()
{
    return tssMatch.spacingUs >= minCaptureSpacingUs && tssMatch.clockRuns;
}

/* How much younger the capture in slot is than the one in slot from, by
 * their pulse IDs. */
inline double tssLeadUs(int from, int slot)
{
    int lead = (pulseIdOf(tssBuffer[slot].tssTimeStamp) + pulseIdWrap - pulseIdOf(tssBuffer[from].tssTimeStamp)) %
               pulseIdWrap;
    return lead * fiducial360Hz;
}

/* Whether images are matched to captures by time. */
inline bool tssTimeMode()
{
    return tssMatch.expectedUs > 0 && tssTimed();
}

inline void tssRestartLearning()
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
    tssForgetLearned();
}

/* Notes the spacing of the captures, from their pulse IDs; a pause of the
 * trigger of a second or more is no spacing. */
void tssNoteCapture(int pulseId)
{
    TssMatch &m = tssMatch;
    int lead = (pulseId + pulseIdWrap - m.lastCapturePulseId) % pulseIdWrap;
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

/* Whether a trigger went by without a capture of its own just before this
 * one, while the trigger ran on: the captures' pulse IDs are further apart
 * than the spacing. A capture that runs later than the next trigger (a
 * held-up callback thread, triggers made up late) reads that trigger's pulse
 * ID: then this capture stands for the trigger before, and the image that
 * takes it would carry the next trigger's pulse ID. Which it is no timing
 * tells, so the image that takes it is marked invalid; a held-up capture
 * shows in the next one, which reads the same pulse ID and resynchronises. */
bool tssCaptureAfterGap(int pulseId)
{
    const TssMatch &m = tssMatch;
    if (!m.gapCheck || !m.haveLastCapture || m.spacingUs <= 0)
        return false;
    int lead = (pulseId + pulseIdWrap - m.lastCapturePulseId) % pulseIdWrap;
    return lead * fiducial360Hz > gapOfSpacings * m.spacingUs;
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

/* Writes ENAB of the trigger record and processes it, so that the event
 * receiver applies it. Called with tssMutex held. Without a trigger record
 * there is nothing to write. */
void tssSetTrigger(epicsEnum16 enab)
{
    if (!tssTriggerFound)
        return;
    dbCommon *prec = tssTriggerAddr.precord;
    dbScanLock(prec);
    *static_cast<epicsEnum16 *>(tssTriggerAddr.pfield) = enab;
    prec->proc = 1;
    dbProcess(prec);
    dbScanUnlock(prec);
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
    if (tssTimed() || m.accounting || m.pending > 0) {
        if (!m.accounting || tssTriggerReenablePlease == 0)
            m.resyncUs = tssClockUs();
        m.accounting = true;
        m.discarded += tssBufferCount + refused + m.pending;
        m.pending = 0;
    }
    m.gapCheck = false;
    tssSetTrigger(0);
    tssTriggerReenablePlease = 1;
    if (counter)
        (*counter)++;
    tssResetRing();
    tssRestartLearning();
}

/* A captured time stamp cannot be used. */
inline void tssResync()
{
    tssResyncWith(&tssResyncCount, 0);
}

/* Refreshes the port's timing snapshot and fills the caller's time stamp with
 * the event receiver's time stamp of the port's event code. */
void TimeStampSourceProcess(adTimeStampSource_p pTss, epicsTimeStamp *pTimeStamp)
{
    epicsMutexLock(pTss->lock);
    ErGetTicks(0, &pTss->erTicks);
    evrTimeGet(pTimeStamp, static_cast<unsigned int>(pTss->eventCode));
    evrTimeGetFromPipeline(&pTss->current_timestamp, evrTimeCurrent, pTss->current_modifier_a,
                           NULL, NULL, NULL, NULL);
    pTss->active_timestamp = *pTimeStamp;
    pTss->current_timeslot = static_cast<epicsInt32>(pTss->current_modifier_a[3] >> 29);
    pTss->active_pulseID = static_cast<epicsInt32>(pTimeStamp->nsec & pulseIdMask);
    pTss->current_pulseID = static_cast<epicsInt32>(pTss->current_timestamp.nsec & pulseIdMask);
    pTss->diff_pulseID = pTss->current_pulseID - pTss->active_pulseID;
    pTss->image_pulseID = pTss->active_pulseID;
    epicsMutexUnlock(pTss->lock);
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
    int difference = (newest + pulseIdWrap - imagePulseId) % pulseIdWrap;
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
inline void tssForgetAge(int slot)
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

inline void tssRemoveOldest()
{
    tssBufferTail = (tssBufferTail + 1) % TSS_RING_SIZE;
    tssBufferCount--;
}

/* What an image gets. */
enum Outcome { outcomeStamped, outcomeInvalid, outcomeInvalidOwn };

/* The order rule: the image takes the oldest capture. */
Outcome tssTakeInOrder(adTimeStampSource_p pTss, epicsTimeStamp *pTimeStamp)
{
    if (tssBufferCount <= 0)
        return outcomeInvalidOwn;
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
 * window; the captures before it are frames that never came. */
Outcome tssTakeByTime(adTimeStampSource_p pTss, epicsTimeStamp *pTimeStamp)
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
    for (; skipped < tssBufferCount; skipped++) {
        slot = (tail + skipped) % TSS_RING_SIZE;
        ageUs = oldestAge - tssLeadUs(tail, slot);
        if (ageUs <= m.expectedUs + spread)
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
        tssAgeUs(slot);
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

} // namespace

extern "C" {

epicsMutexId tssPipelineMutex(void)
{
    tssEnsure();
    return tssMutex;
}

void tssJoinPipeline(adTimeStampSource_p pTss)
{
    if (!pTss)
        return;
    TssLock lock;
    tssJoin(pTss);
}

IOSCANPVT tssPipelineScanList(adTimeStampSource_p pTss)
{
    TssLock lock;
    TssPort *port = tssJoin(pTss);
    return port ? port->scan : pTss->ioScanPvt;
}

int getPulseId(int sourceEvent)
{
    epicsTimeStamp timeStamp = {0, 0};

    if (evrTimeGet(&timeStamp, static_cast<unsigned int>(sourceEvent)) != 0) {
        epicsStdoutPrintf("ERROR: evrTimeGet() returned non-zero value\n");
        timeStamp.nsec |= pulseIdMask;
        tssResync();
    }
    if (tssBufferAcquisitionState != 1)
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
    slot.unsure = tssTimeMode() && tssCaptureAfterGap(pulseIdOf(timeStamp));
    startPerfMeasure(slot.tssAcquisitionPerf);
    startPerfMeasure(fromTrig2Acq);
    tssNoteCapture(pulseIdOf(timeStamp));
    tssMatch.gapCheck = true;
    tssBufferHead = (tssBufferHead + 1) % TSS_RING_SIZE;
    tssBufferCount++;
    return 0;
}

} // extern "C"

namespace {

/* One setting of the matching, in microseconds, refused below least; a
 * refused value is replaced by the one in use. */
int tssSetMatching(double TssMatch::*setting, epicsInt32 *pUs, int least)
{
    TssLock lock;
    if (*pUs < least) {
        *pUs = tssTruncate(tssMatch.*setting);
        return -1;
    }
    tssMatch.*setting = *pUs;
    tssApplyWindow();
    tssLateTolerance = tssTruncate(tssMatch.toleranceUs);
    return 0;
}

} // namespace

extern "C" {

int tssSetElapsedExpected(epicsInt32 *pUs)
{
    return tssSetMatching(&TssMatch::setExpectedUs, pUs, 0);
}

int tssSetElapsedSpread(epicsInt32 *pUs)
{
    return tssSetMatching(&TssMatch::setSpreadUs, pUs, 0);
}

int tssSetLateTolerance(epicsInt32 *pUs)
{
    return tssSetMatching(&TssMatch::toleranceUs, pUs, 1);
}

void tssPipelineChanged(void)
{
    TssLock lock;
    tssRefreshSoon();
}

/* Initialisation routine of the sub record of the trigger: makes sure the
 * pipeline exists and looks up the trigger record. */
static long tssStartInit(subRecord *prec)
{
    static std::atomic<bool> reported(false);
    if (!tssCalledFrom(prec, "sub", "tssStartInit", reported))
        return 0;
    TssLock lock;
    tssResetRing();
    eventPerfFirst = 1;
    if (dbNameToAddr(triggerName, &tssTriggerAddr) != 0) {
        tssTriggerFound = false;
        epicsStdoutPrintf("ERROR: Failed to find EVR trigger ENABLE record\n");
    } else {
        tssTriggerFound = true;
        epicsStdoutPrintf("INFO: Found EVR record\n");
    }
    return 0;
}

/* Processing routine of the sub record of the trigger: A is the trigger's
 * event code; VAL is 1 when the capture was refused during acquisition. */
static long tssStart(subRecord *prec)
{
    static std::atomic<bool> reported(false);
    if (!tssCalledFrom(prec, "sub", "tssStart", reported))
        return 0;
    int sourceEvent = tssTruncate(prec->a);

    tssEnsure();
    if (eventPerfFirst.exchange(0) == 1) {
        startPerfMeasure(eventPerf);
    } else {
        endPerfMeasure(eventPerf);
        calcPerfMeasure(eventPerf);
        startPerfMeasure(eventPerf);
    }

    TssLock lock;
    prec->val = getPulseId(sourceEvent);
    tssRefreshSoon();
    return 0;
}

/* A: the requested acquisition state, 1 to capture and 0 to stop. The
 * trigger runs exactly while the state is 1: any other state captures
 * nothing, so its cameras must not go on triggering. VAL shows whether
 * acquisition is on. */
static long tssImageAcquisition(subRecord *prec)
{
    static std::atomic<bool> reported(false);
    if (!tssCalledFrom(prec, "sub", "tssImageAcquisition", reported))
        return 0;
    int requested = tssTruncate(prec->a);

    {
        TssLock lock;
        epicsStdoutPrintf("TSS: tssImageAcquisition(%d, %d)\n", tssBufferAcquisitionState, requested);
        if (requested <= 0 || tssBufferAcquisitionState <= 0) {
            tssResetRing();
            tssBufferAcquisitionState = requested;
            tssStartMatching();
            tssSetTrigger(tssBufferAcquisitionState == 1 ? 1 : 0);
        }
        prec->val = tssBufferAcquisitionState == 1 ? 1 : 0;
        tssRefreshSoon();
    }
    return 0;
}

/* Clears the trigger-to-image statistics. */
static long tssImageAcquisitionReset(subRecord *prec)
{
    static std::atomic<bool> reported(false);
    if (!tssCalledFrom(prec, "sub", "tssImageAcquisitionReset", reported))
        return 0;
    {
        TssLock lock;
        for (int i = 0; i < TSS_RING_SIZE; i++)
            resetPerfMeasure(tssBuffer[i].tssAcquisitionPerf);
        tssElapsedMax = 0;
        tssElapsedMin = 1000000;
        tssRefreshSoon();
    }
    return 0;
}

/* Re-enables the trigger after a resynchronisation. With acquisition off the
 * trigger stays off: switching acquisition on enables it. */
static long tssRestart(subRecord *prec)
{
    static std::atomic<bool> reported(false);
    if (!tssCalledFrom(prec, "sub", "tssRestart", reported))
        return 0;
    if (tssTriggerReenablePlease == 0)
        return 0;
    {
        TssLock lock;
        TssMatch &m = tssMatch;
        if (tssBufferAcquisitionState == 1 && m.accounting) {
            /* Images of the discarded captures may still be on the way for
             * as long as a readout takes. */
            double sinceUs = tssClockUs() - m.resyncUs;
            double windowEndUs = m.expectedUs > 0 ? m.expectedUs + tssSpreadUs() : 0;
            if (sinceUs < windowEndUs)
                return 0;
            /* Whatever was captured while the trigger was stopped came late
             * for images that are already out. */
            int lost = m.discarded + tssBufferCount - m.stragglers;
            /* Fewer images came than captures were thrown away: frames the
             * camera dropped, or images still on the way, later than the
             * window (the readout wandered beyond its spread, or the window
             * was forgotten and is learned anew). Started before those are
             * out, the trigger's first captures would go to them while the
             * window is learned, which takes captures in order. An image
             * later than the tolerance is late anyway: that bounds the wait. */
            if (lost > 0 && sinceUs < std::max(windowEndUs, m.toleranceUs))
                return 0;
            /* More images came than captures were thrown away: the captures
             * of some of them are still on their way (a held-up callback
             * thread). Started now, the trigger's next captures would queue
             * behind them and those late ones would count as lost frames. */
            if (lost < 0 && m.clockRuns && sinceUs < owedCaptureWaitUs)
                return 0;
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
        if (tssBufferAcquisitionState == 1)
            tssSetTrigger(1);
        resetPerfMeasure(eventPerf);
        tssTriggerReenablePlease = 0;
        eventPerfFirst = 1;
        tssRefreshSoon();
    }
    return 0;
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
 * trigger, or is marked invalid. */
static long PipelinedTimeStampSource(void *userPvt, epicsTimeStamp *pTimeStamp)
{
    adTimeStampSource_p pTss = static_cast<adTimeStampSource_p>(userPvt);
    if (!pTss)
        return 0;
    static std::atomic<bool> reported(false);
    if (!tssCalledWithRegistration(pTss, "PipelinedTimeStampSource", reported))
        return 0;
    TimeStampSourceProcess(pTss, pTimeStamp);
    const epicsTimeStamp own = *pTimeStamp;

    tssEnsure();
    epicsMutexLock(tssMutex);
    TssPort *port = tssJoin(pTss);
    bool timeMode = tssTimeMode();
    Outcome outcome;
    if (tssMatch.accounting) {
        /* The trigger is stopped by a resynchronisation: images still come
         * for the captures it threw away, queued in the camera behind the
         * one that caused it, and the ring holds only captures that ran
         * after it, of triggers that fired as it stopped them. Which image
         * is whose no timing tells: every image is marked invalid until the
         * trigger comes back, and the captures stay for the restart to
         * account for. */
        outcome = outcomeInvalidOwn;
    } else {
        outcome = timeMode ? tssTakeByTime(pTss, pTimeStamp) : tssTakeInOrder(pTss, pTimeStamp);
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
    epicsMutexUnlock(tssMutex);

    epicsMutexLock(pTss->lock);
    pTss->image_pulseID = pulseIdOf(*pTimeStamp);
    epicsMutexUnlock(pTss->lock);
    scanIoRequest(pTss->ioScanPvt);
    if (port)
        scanIoRequest(port->scan);
    return 0;
}

/* Operator's view of the pipeline. The state is copied under the locks and
 * printed after, so that a slow console never holds up images or triggers. */
void tssReport(void)
{
    int acquisition, count, head, tail, lastPulseId, fiducials, reenable;
    int resync, invalid, lost, lostPulseId, elapsed, elapsedMin, elapsedMax;
    int imagesInvalid, lateResync, learned, discarded, stragglers;
    bool triggerFound, timeMode, windowSet, accounting;
    double expected, spread, spacing, toleranceUs;
    epicsEnum16 enab = 0;
    epicsTimeStamp held[TSS_RING_SIZE];
    {
        TssLock lock;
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
        if (triggerFound) {
            dbCommon *prec = tssTriggerAddr.precord;
            dbScanLock(prec);
            enab = *static_cast<epicsEnum16 *>(tssTriggerAddr.pfield);
            dbScanUnlock(prec);
        }
    }
    epicsStdoutPrintf("TSS pipeline: acquisition %d, trigger %s (ENAB %s), re-enable request %d\n",
                      acquisition, triggerFound ? "found" : "not found",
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
        epicsStdoutPrintf("  matching by time: window %.0f +- %.0f us (%s), capture spacing %.0f us, tolerance %.0f us\n",
                          expected, spread, windowSet ? "set" : "learned", spacing, toleranceUs);
    else
        epicsStdoutPrintf("  matching in order: learning %d of %d images, capture spacing %.0f us, tolerance %.0f us\n",
                          learned, learnImages, spacing, toleranceUs);
    epicsStdoutPrintf("  images marked invalid %d, late-image resyncs %d", imagesInvalid, lateResync);
    if (accounting)
        epicsStdoutPrintf(", discarded captures %d, images still come for them %d", discarded, stragglers);
    epicsStdoutPrintf("\n");
}

} // extern "C"

namespace {

const iocshFuncDef tssReportDef = {"tssReport", 0, NULL};

void tssReportCall(const iocshArgBuf *)
{
    tssReport();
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
}

epicsExportRegistrar(tssRegistrar);
epicsRegisterFunction(DiraVarorIdovod);
epicsRegisterFunction(PipelinedTimeStampSource);
epicsRegisterFunction(tssStartInit);
epicsRegisterFunction(tssStart);
epicsRegisterFunction(tssImageAcquisition);
epicsRegisterFunction(tssImageAcquisitionReset);
epicsRegisterFunction(tssRestart);

} // extern "C"
