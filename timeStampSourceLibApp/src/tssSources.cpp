/* The two time-stamp sources and the timing snapshot they refresh.
 *
 * The direct source answers with the event receiver's time stamp of the
 * port's event code at the moment the driver asks, marked invalid when the
 * image asks sooner after that event than its camera can read out (the
 * port's readout check, tssReadoutGuard.h): a stalled image that asks just
 * after the next event would otherwise take that event's pulse ID. The
 * pipelined source answers with the time stamp captured at the image's own
 * trigger, which its pipeline finds (tssPipeline.cpp), or marks the image
 * invalid.
 *
 * Both return 0, which asyn ignores: a sub record that names one in SNAM by
 * mistake then sees success. Returning nothing would hand it whatever the
 * return register holds, and 1 leaves a sub record active for good, deaf to
 * every later processing.
 */
#include <atomic>
#include <new>

#include <epicsStdio.h>
#include <epicsTime.h>
#include <cantProceed.h>
#include <dbScan.h>
#include <registryFunction.h>
#include <evrTime.h>
#include <perfMeasure.h>

#include <epicsExport.h>
#include "registerTimeStampSource.h"
#include "tssDirectSource.h"
#include "tssPipeline.h"
#include "tssPulseId.h"
#include "tssPulsePeriod.h"
#include "tssReadoutGuard.h"
#include "tssCallCheck.h"
#include "tssMutexGuard.h"

using tss::pulseIdOf;

/* A direct port's check and its clock, used under the registration's lock. */
struct tssReadoutCheck {
    tssReadoutGuard guard;
    perfParm_ts *clock;     /* started at binding; ended and calculated to read the clock */
};

namespace {

/* The port's measurement clock in microseconds since it was bound; also
 * the manual clock of the tests. */
double clockUs(tssReadoutCheck *check)
{
    endPerfMeasure(check->clock);
    calcPerfMeasure(check->clock);
    return check->clock->elapsed_time;
}

/* The refresh, with the registration's lock held. */
int refreshSnapshotLocked(adTimeStampSource_p pTss, epicsTimeStamp *pTimeStamp)
{
    ErGetTicks(0, &pTss->erTicks);
    evrTimeGet(pTimeStamp, static_cast<unsigned int>(pTss->eventCode));
    evrTimeGetFromPipeline(&pTss->current_timestamp, evrTimeCurrent, pTss->current_modifier_a,
                           NULL, NULL, NULL, NULL);
    pTss->active_timestamp = *pTimeStamp;
    pTss->current_timeslot = static_cast<epicsInt32>(pTss->current_modifier_a[3] >> 29);
    pTss->active_pulseID = pulseIdOf(pTimeStamp->nsec);
    pTss->current_pulseID = pulseIdOf(pTss->current_timestamp.nsec);
    pTss->diff_pulseID = pTss->current_pulseID - pTss->active_pulseID;
    __atomic_store_n(&pTss->image_pulseID, pTss->active_pulseID, __ATOMIC_RELAXED);
    return pTss->current_pulseID;
}

/* Refreshes the port's timing snapshot and fills the caller's time stamp with
 * the event receiver's time stamp of the port's event code. Returns the
 * current pulse's ID, as read for the snapshot. */
int refreshSnapshot(adTimeStampSource_p pTss, epicsTimeStamp *pTimeStamp)
{
    tssMutexGuard guard(pTss->lock);
    return refreshSnapshotLocked(pTss, pTimeStamp);
}

} // namespace

extern "C" {

void tssMakeReadoutCheck(adTimeStampSource_p pTss)
{
    tssReadoutCheck *check = new (mallocMustSucceed(sizeof(tssReadoutCheck), "tssMakeReadoutCheck")) tssReadoutCheck();
    char name[TSS_NAME_SIZE + 16];
    epicsSnprintf(name, sizeof(name), "%s:ReadoutClock", pTss->portName);
    /* A port bound after iocInit; before, iocInit sets the period. */
    check->guard.setPulsePeriod(tssPulsePeriodSet());
    check->clock = makePerfMeasure(name, "Direct source clock: time since the port was bound");
    startPerfMeasure(check->clock);
    pTss->readoutCheck = check;
}

int tssSetShortestReadout(adTimeStampSource_p pTss, epicsInt32 *pUs)
{
    tssMutexGuard guard(pTss->lock);
    tssReadoutCheck *check = pTss->readoutCheck;
    if (!check) {
        if (*pUs == 0)
            return 0;
        *pUs = 0;
        return -2;
    }
    if (!check->guard.setShortestReadout(*pUs)) {
        *pUs = static_cast<epicsInt32>(check->guard.shortestReadoutSetting());
        return -1;
    }
    return 0;
}

epicsInt32 tssShortestReadout(adTimeStampSource_p pTss)
{
    tssMutexGuard guard(pTss->lock);
    return pTss->readoutCheck ? static_cast<epicsInt32>(pTss->readoutCheck->guard.shortestReadoutSetting()) : 0;
}

epicsInt32 tssReadoutInvalidCount(adTimeStampSource_p pTss)
{
    tssMutexGuard guard(pTss->lock);
    return pTss->readoutCheck ? static_cast<epicsInt32>(pTss->readoutCheck->guard.invalidImages()) : 0;
}

void tssSetReadoutPeriod(adTimeStampSource_p pTss, double pulsePeriodUs)
{
    tssMutexGuard guard(pTss->lock);
    if (pTss->readoutCheck)
        pTss->readoutCheck->guard.setPulsePeriod(pulsePeriodUs);
}

void tssForgetReadout(adTimeStampSource_p pTss)
{
    if (pTss->readoutCheck)
        pTss->readoutCheck->guard.forget();
}

static long DiraVarorIdovod(void *userPvt, epicsTimeStamp *pTimeStamp)
{
    adTimeStampSource_p pTss = static_cast<adTimeStampSource_p>(userPvt);
    if (!pTss)
        return 0;
    static std::atomic<bool> reported(false);
    if (!tssCalledWithRegistration(pTss, "DiraVarorIdovod", reported))
        return 0;
    bool invalid = false;
    {
        tssMutexGuard guard(pTss->lock);
        int currentPulse = refreshSnapshotLocked(pTss, pTimeStamp);
        /* The clock after the pulses, so that each reading bounds them. A
         * registration made without binding has no check. */
        tssReadoutCheck *check = pTss->readoutCheck;
        if (check && !check->guard.image(clockUs(check), pTss->active_pulseID, currentPulse)) {
            pTimeStamp->nsec |= tss::pulseIdMask;
            __atomic_store_n(&pTss->image_pulseID, tss::invalidPulseId, __ATOMIC_RELAXED);
            invalid = true;
        }
    }
    scanIoRequest(pTss->ioScanPvt);
    if (invalid)
        scanIoRequest(pTss->slowIoScanPvt);
    return 0;
}

/* A port with a pipeline of its own takes only that pipeline's lock. */
static long PipelinedTimeStampSource(void *userPvt, epicsTimeStamp *pTimeStamp)
{
    adTimeStampSource_p pTss = static_cast<adTimeStampSource_p>(userPvt);
    if (!pTss)
        return 0;
    static std::atomic<bool> reported(false);
    if (!tssCalledWithRegistration(pTss, "PipelinedTimeStampSource", reported))
        return 0;
    int currentPulse = refreshSnapshot(pTss, pTimeStamp);
    tssStampImage(pTss, pTimeStamp, currentPulse);
    /* One word, written and read atomically: the port's lock, taken for the
     * timing snapshot above, is not needed again for it. */
    __atomic_store_n(&pTss->image_pulseID, pulseIdOf(pTimeStamp->nsec), __ATOMIC_RELAXED);
    scanIoRequest(pTss->ioScanPvt);
    return 0;
}

tssDeclareTimeStampSource(DiraVarorIdovod);
tssDeclareTimeStampSource(PipelinedTimeStampSource);

} // extern "C"
