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
 */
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
 * accepted while the trigger runs: six periods. */
const double fiducial360Hz = 2777.7777;
const double tolerance = 6 * fiducial360Hz;

const char *const triggerName = "EVR:DEZ1:PM10:EVENT1CTRL.ENAB";

} // namespace

#define TSS_RING_SIZE 25

struct TssNode {
    epicsTimeStamp tssTimeStamp;
    perfParm_ts *tssAcquisitionPerf;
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
DBADDR tssTriggerAddr;
perfParm_ts *eventPerf = NULL;
std::atomic<int> eventPerfFirst(1);
perfParm_ts *fromTrig2Acq = NULL;
perfParm_ts *tssRestartPerf = NULL;

namespace {

bool tssTriggerFound = false;

/* Holds tssMutex for a scope; makes the pipeline first if nothing has yet. */
class TssLock {
public:
    TssLock() { epicsMutexLock(tssPipelineMutex()); }
    ~TssLock() { epicsMutexUnlock(tssMutex); }
    TssLock(const TssLock &) = delete;
    TssLock &operator=(const TssLock &) = delete;
};

/* The lock and the 28 measurements are made once, on first use: port threads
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

/* A captured time stamp cannot be used: stop the trigger so that no further
 * images start, empty the ring and ask for the trigger to come back. */
void tssResync()
{
    tssSetTrigger(0);
    tssTriggerReenablePlease = 1;
    tssResyncCount++;
    tssResetRing();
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
 * M is the measurement of the image's capture. Without a trigger record the
 * trigger counts as disabled: the pipeline cannot stop the triggers, and
 * emptying the ring while they go on would hand in-flight images the time
 * stamps of later triggers. */
int tssSync(const perfParm_ts *M)
{
    if (!tssTriggerFound)
        return 0;
    dbCommon *prec = tssTriggerAddr.precord;
    dbScanLock(prec);
    epicsEnum16 enabled = *static_cast<epicsEnum16 *>(tssTriggerAddr.pfield);
    dbProcess(prec);
    dbScanUnlock(prec);
    if (enabled == 0)
        return 0;
    if (M->elapsed_time > tolerance) {
        tssResetRing();
        tssSetTrigger(0);
        tssTriggerReenablePlease = 1;
        return 1;
    }
    return 0;
}

} // namespace

extern "C" {

epicsMutexId tssPipelineMutex(void)
{
    tssEnsure();
    return tssMutex;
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
        tssResync();
        return 1;
    }
    if (tssBufferCount > TSS_RING_SIZE - 1) {
        tssLostImages++;
        tssResync();
        return 1;
    }
    TssNode &slot = tssBuffer[tssBufferHead];
    slot.tssTimeStamp = timeStamp;
    startPerfMeasure(slot.tssAcquisitionPerf);
    startPerfMeasure(fromTrig2Acq);
    tssBufferHead = (tssBufferHead + 1) % TSS_RING_SIZE;
    tssBufferCount++;
    return 0;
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

    TssLock lock;
    epicsStdoutPrintf("TSS: tssImageAcquisition(%d, %d)\n", tssBufferAcquisitionState, requested);
    if (requested <= 0 || tssBufferAcquisitionState <= 0) {
        tssResetRing();
        tssBufferAcquisitionState = requested;
        tssSetTrigger(tssBufferAcquisitionState == 1 ? 1 : 0);
    }
    prec->val = tssBufferAcquisitionState == 1 ? 1 : 0;
    return 0;
}

/* Clears the trigger-to-image statistics. */
static long tssImageAcquisitionReset(subRecord *prec)
{
    static std::atomic<bool> reported(false);
    if (!tssCalledFrom(prec, "sub", "tssImageAcquisitionReset", reported))
        return 0;
    TssLock lock;
    for (int i = 0; i < TSS_RING_SIZE; i++)
        resetPerfMeasure(tssBuffer[i].tssAcquisitionPerf);
    tssElapsedMax = 0;
    tssElapsedMin = 1000000;
    return 0;
}

/* Re-enables the trigger after a resynchronisation. */
static long tssRestart(subRecord *prec)
{
    static std::atomic<bool> reported(false);
    if (!tssCalledFrom(prec, "sub", "tssRestart", reported))
        return 0;
    if (tssTriggerReenablePlease == 0)
        return 0;
    TssLock lock;
    tssSetTrigger(1);
    resetPerfMeasure(eventPerf);
    tssTriggerReenablePlease = 0;
    eventPerfFirst = 1;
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

/* The pipelined source: each image takes the oldest captured trigger time
 * stamp. */
static long PipelinedTimeStampSource(void *userPvt, epicsTimeStamp *pTimeStamp)
{
    adTimeStampSource_p pTss = static_cast<adTimeStampSource_p>(userPvt);
    if (!pTss)
        return 0;
    static std::atomic<bool> reported(false);
    if (!tssCalledWithRegistration(pTss, "PipelinedTimeStampSource", reported))
        return 0;
    TimeStampSourceProcess(pTss, pTimeStamp);

    tssEnsure();
    epicsMutexLock(tssMutex);
    TssNode &oldest = tssBuffer[tssBufferTail];
    if (tssBufferCount <= 0) {
        /* Nothing captured for this image: keep the event's seconds and mark
         * the pulse ID invalid. */
        pTimeStamp->nsec = oldest.tssTimeStamp.nsec | pulseIdMask;
    } else {
        *pTimeStamp = oldest.tssTimeStamp;
        int P = pulseIdOf(oldest.tssTimeStamp);
        if (P == tssLastPulseId) {
            /* The same trigger twice: the ring has lost step. */
            pTimeStamp->nsec |= pulseIdMask;
            tssSetTrigger(0);
            tssTriggerReenablePlease = 1;
            tssResyncCount++;
            tssResetRing();
            tssLastPulseId = invalidPulseId;
        } else {
            tssLastPulseId = P;
            perfParm_ts *M = oldest.tssAcquisitionPerf;
            endPerfMeasure(M);
            calcPerfMeasure(M);
            tssElapsed = tssTruncate(M->elapsed_time);
            if (static_cast<double>(tssElapsedMin) > M->elapsed_time_min)
                tssElapsedMin = tssTruncate(M->elapsed_time_min);
            if (M->elapsed_time_max > static_cast<double>(tssElapsedMax))
                tssElapsedMax = tssTruncate(M->elapsed_time_max);
            tssCheckPulseId(pTss, P);
            if (tssSync(M)) {
                pTimeStamp->nsec |= pulseIdMask;
            } else {
                tssBufferTail = (tssBufferTail + 1) % TSS_RING_SIZE;
                tssBufferCount--;
            }
        }
    }
    epicsMutexUnlock(tssMutex);
    scanIoRequest(pTss->ioScanPvt);
    return 0;
}

/* Operator's view of the pipeline. The state is copied under the locks and
 * printed after, so that a slow console never holds up images or triggers. */
void tssReport(void)
{
    int acquisition, count, head, tail, lastPulseId, fiducials, reenable;
    int resync, invalid, lost, lostPulseId, elapsed, elapsedMin, elapsedMax;
    bool triggerFound;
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
