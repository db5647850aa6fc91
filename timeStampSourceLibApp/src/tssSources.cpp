/* The two time-stamp sources and the timing snapshot they refresh.
 *
 * The direct source answers with the event receiver's time stamp of the
 * port's event code at the moment the driver asks. The pipelined source
 * answers with the time stamp captured at the image's own trigger, which its
 * pipeline finds (tssPipeline.cpp), or marks the image invalid.
 *
 * Both return 0, which asyn ignores: a sub record that names one in SNAM by
 * mistake then sees success. Returning nothing would hand it whatever the
 * return register holds, and 1 leaves a sub record active for good, deaf to
 * every later processing.
 */
#include <atomic>

#include <epicsStdio.h>
#include <epicsTime.h>
#include <dbScan.h>
#include <registryFunction.h>
#include <evrTime.h>

#include <epicsExport.h>
#include "registerTimeStampSource.h"
#include "tssPipeline.h"
#include "tssPulseId.h"
#include "tssCallCheck.h"
#include "epicsMutexIdGuard.h"

using tss::pulseIdOf;

namespace {

/* Refreshes the port's timing snapshot and fills the caller's time stamp with
 * the event receiver's time stamp of the port's event code. Returns the
 * current pulse's ID, as read for the snapshot. */
int refreshSnapshot(adTimeStampSource_p pTss, epicsTimeStamp *pTimeStamp)
{
    epicsMutexIdGuard guard(pTss->lock);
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

} // namespace

extern "C" {

static long DiraVarorIdovod(void *userPvt, epicsTimeStamp *pTimeStamp)
{
    adTimeStampSource_p pTss = static_cast<adTimeStampSource_p>(userPvt);
    if (!pTss)
        return 0;
    static std::atomic<bool> reported(false);
    if (!tssCalledWithRegistration(pTss, "DiraVarorIdovod", reported))
        return 0;
    refreshSnapshot(pTss, pTimeStamp);
    scanIoRequest(pTss->ioScanPvt);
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
    IOSCANPVT pipelineScan = tssStampImage(pTss, pTimeStamp, currentPulse);
    /* One word, written and read atomically: the port's lock, taken for the
     * timing snapshot above, is not needed again for it. */
    __atomic_store_n(&pTss->image_pulseID, pulseIdOf(pTimeStamp->nsec), __ATOMIC_RELAXED);
    scanIoRequest(pTss->ioScanPvt);
    if (pipelineScan)
        scanIoRequest(pipelineScan);
    return 0;
}

tssDeclareTimeStampSource(DiraVarorIdovod);
tssDeclareTimeStampSource(PipelinedTimeStampSource);

} // extern "C"
