/* The pipelines: what the matching needs of the IOC. Each pipeline holds a
 * matcher (tssMatcher.h), which decides, and carries out what it decides:
 * it takes the lock, reads the clock and the current pulse, writes the
 * trigger record's enable, keeps the trigger-to-image measurements, and
 * requests the scans that show the pipeline's records. The sub record
 * routines and the shell commands of the pipelines live here too.
 *
 * An IOC has a default pipeline, shared by every port bound to the
 * pipelined source that has no pipeline of its own, and the named pipelines
 * of tssCreatePipeline, each with its own matcher, trigger record and lock.
 * A sub record names its pipelines in its info tag tssPipeline (the default
 * one without it); a capture record that names several feeds its one
 * capture to each.
 *
 * Lock order, fixed for every path in this file:
 *
 *     a record's lock set  ->  one pipeline's lock  ->  that pipeline's
 *                                                       trigger record's lock set
 *
 * Record routines and device support run with their record's lock set held
 * and then take a pipeline's lock; the trigger record's lock set is taken
 * only while its pipeline's lock is held. No path holds two pipelines'
 * locks at once: a capture fed to several pipelines takes their locks one
 * after the other. A registration's own lock is never held together with a
 * pipeline's: the refresh of the timing snapshot releases it before the
 * pipelined source takes one. Hence no trigger record may share a lock set
 * with any record whose routine or device support takes a pipeline's lock.
 */
/* Typed device support tables where the base has them (7.0.4 on). */
#include <epicsVersion.h>
#if EPICS_VERSION_INT >= VERSION_INT(7, 0, 4, 0)
#define USE_TYPED_DSET
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <climits>
#include <cstring>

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
#include <biRecord.h>
#include <devSup.h>
#include <iocsh.h>
#include <initHooks.h>
#include <dbStaticLib.h>
#include <dbDefs.h>
#include <cantProceed.h>
#include <recGbl.h>
#include <alarm.h>
#include <epicsVersion.h>
#include <evrTime.h>
#include <perfMeasure.h>

#include <epicsExport.h>
#include "registerTimeStampSource.h"
#include "tssPipeline.h"
#include "tssPulsePeriod.h"
#include "tssMatcher.h"
#include "tssHistogram.h"
#include "tssTriggerCounter.h"
#include "tssCallCheck.h"
#include "tssMutexGuard.h"
#include "tssDeviceSupport.h"

using tss::pulseIdMask;
using tss::pulseIdOf;

namespace {

const char *const defaultTriggerField = "EVR:DEZ1:PM10:EVENT1CTRL.ENAB";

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

/* The pipeline's counters and statistics are shown by one request of every
 * port's list a little later, at most ten times a second: images and
 * captures come up to the pulse rate, and the records of every port would
 * otherwise be processed on each of them. */
const double refreshDelaySec = 0.1;

/* Shell variable: 1 (the default) brings each pipeline's trigger back as
 * soon as its drain is over; 0 leaves that to the restart record alone.
 * Read at iocInit. */
extern "C" {
int tssRestartWhenDrained = 1;
epicsExportAddress(int, tssRestartWhenDrained);
}

/* The restart timer fires a little after the drain is over by the matcher's
 * clock (a timer queue may fire early by part of its quantum), and never
 * sooner than this after it is set. */
const double restartMarginSec = 0.0002;
const double restartMinDelaySec = 0.001;

/* Named pipelines an IOC may make, and pipelines one sub record may drive
 * (the cameras on one trigger). */
const int maxNamedPipelines = 64;
const int maxTargets = 16;

/* The info tag of a sub record that names its pipelines. */
const char *const pipelineInfoTag = "tssPipeline";

/* The timer queue of every pipeline's refresh, made on first use. */
epicsTimerQueueId refreshQueue()
{
    static const epicsTimerQueueId queue = epicsTimerQueueAllocate(1, epicsThreadPriorityScanLow);
    return queue;
}

/* One refresh for every pipeline: a timer that expires every 0.1 s while
 * the IOC runs and requests the lists of every pipeline changed since,
 * together. A change only marks its pipeline: arming a timer from a camera's
 * thread would wake the timer's thread, which runs above it, and a timer per
 * pipeline would wake the callback thread once for each. */
struct TssRefresh {
    epicsMutexId lock = epicsMutexMustCreate();  /* the timer, stopped */
    epicsTimerId timer = NULL;
    bool stopped = true;                        /* no IOC runs, or it shuts down */
};

TssRefresh &refresher()
{
    static TssRefresh *const refresh = new TssRefresh();
    return *refresh;
}

void refreshAll(void *);

/* iocShutdown destroys the scan lists the refresh requests: none may be
 * due or running once it has begun. The cancel waits for an expiry that
 * runs, which takes the pipelines' locks: called with none held. */
void stopRefreshTick()
{
    TssRefresh &r = refresher();
    epicsTimerId timer;
    {
        tssMutexGuard guard(r.lock);
        r.stopped = true;
        timer = r.timer;
    }
    if (timer)
        epicsTimerCancel(timer);
}

/* iocInit, again in unit tests, which run several IOCs in one process. */
void startRefreshTick()
{
    TssRefresh &r = refresher();
    tssMutexGuard guard(r.lock);
    r.stopped = false;
    if (!r.timer)
        r.timer = epicsTimerQueueCreateTimer(refreshQueue(), refreshAll, NULL);
    epicsTimerStartDelay(r.timer, refreshDelaySec);
}

/* The current pulse's ID; -1 when the timing library cannot tell. */
int currentPulseId()
{
    epicsTimeStamp current = {0, 0};
    evrModifier_ta modifiers;
    if (evrTimeGetFromPipeline(&current, evrTimeCurrent, modifiers, NULL, NULL, NULL, NULL) != 0)
        return -1;
    int pulseId = pulseIdOf(current.nsec);
    return tss::validPulseId(pulseId) ? pulseId : -1;
}

} // namespace

/* One pipeline. Every member is used with lock held, except the atomics,
 * the names (fixed when it is made) and what the constructor sets. */
struct tssPipeline {
    char name[TSS_NAME_SIZE];               /* empty for the default pipeline */
    char triggerField[PVNAME_STRINGSZ + 8]; /* "<record>.ENAB", or another enumerated field */
    epicsMutexId lock;
    tssMatcher matcher;
    tssHistogram histogram;                 /* matched images' trigger-to-image times */
    perfParm_ts *slotPerf[tssMatcher::ringSize]; /* each capture's trigger-to-image time */
    perfParm_ts *eventPerf;
    std::atomic<int> eventPerfFirst{1};
    perfParm_ts *fromTrig2Acq;
    perfParm_ts *restartPerf;
    perfParm_ts *clock;                     /* started once; ended and calculated to read the clock */
    DBADDR triggerAddr;
    bool triggerFound = false;
    bool triggerLookedUp = false;
    bool triggerOn = false;                 /* the enable as last written */
    epicsTimeStamp triggerTime = {0, 0};    /* the trigger record's TIME and enable as last seen */
    epicsEnum16 triggerEnabSeen = 0;
    bool rewriteTrigger = false;            /* another changed it: written again as wanted */
    /* Ports bound to the pipelined source that take this pipeline's
     * captures. With none, the pipeline captures nothing and leaves its
     * trigger alone: a trigger shared with cameras on other sources would
     * otherwise be stopped each time its ring filled. */
    int portsBound = 0;
    bool saidUnserved = false;
    TssPort ports[maxPipelinePorts];
    int portCount = 0;
    IOSCANPVT stateScan;                    /* the pipeline's own readbacks (bi "TimeStampSource") */
    bool refreshWanted = false;             /* changed since the last refresh */
    bool restartStopped = false;            /* the IOC shuts down: no restart timer is set */
    epicsTimerId restartTimer = NULL;
    double restartArmedUs = NAN;            /* the drain's end the restart timer is set for; NaN: not set */
    bool restartItself = true;              /* tssRestartWhenDrained as iocInit found it */

    /* Made once and never freed: ports, records and callbacks keep pointers
     * to it for the life of the IOC. */
    tssPipeline(const char *pipelineName, const char *trigger) : triggerAddr(), ports()
    {
        epicsSnprintf(name, sizeof(name), "%s", pipelineName);
        epicsSnprintf(triggerField, sizeof(triggerField), "%s", trigger);
        lock = epicsMutexMustCreate();
        scanIoInit(&stateScan);
        /* The default pipeline's measurements carry no name in front; a
         * named pipeline's carry its name. */
        const char *sep = isDefault() ? "" : ":";
        for (int i = 0; i < tssMatcher::ringSize; i++) {
            char measurementName[TSS_NAME_SIZE + 30];
            epicsSnprintf(measurementName, sizeof(measurementName), "%s%sImageAcquisition-%d", name, sep, i);
            slotPerf[i] = makePerfMeasure(measurementName, "Time between trigger and image tagging");
        }
        restartPerf = makeNamed("Resync", "Time elapsed after trigger disable");
        fromTrig2Acq = makeNamed("Trig2Acq", "");
        eventPerf = makeNamed("EventIrq", "Time between EVR record callback");
        clock = makeNamed("TssClock", "Pipeline clock: time since the pipeline was made");
        startPerfMeasure(clock);
    }
    tssPipeline(const tssPipeline &) = delete;
    tssPipeline &operator=(const tssPipeline &) = delete;

    bool isDefault() const { return name[0] == '\0'; }
    TssPipelineState &shown() { return matcher.shown; }

    perfParm_ts *makeNamed(const char *measurement, const char *description)
    {
        char measurementName[TSS_NAME_SIZE + 30];
        epicsSnprintf(measurementName, sizeof(measurementName), "%s%s%s", name, isDefault() ? "" : ":",
                      measurement);
        return makePerfMeasure(measurementName, description);
    }

    /* The measurement clock, in microseconds from an arbitrary origin: the
     * clock that the trigger-to-image measurements read, so that the
     * matcher's times and the measurements agree, also under a test's
     * manual clock. */
    double clockUs()
    {
        endPerfMeasure(clock);
        calcPerfMeasure(clock);
        return clock->elapsed_time;
    }

    /* The port's entry, made on its first use; NULL beyond the table, where
     * the port's records show the pipeline's values on its own list, on its
     * images only. */
    TssPort *join(adTimeStampSource_p pTss)
    {
        for (int i = 0; i < portCount; i++)
            if (ports[i].pTss == pTss)
                return &ports[i];
        if (portCount == maxPipelinePorts)
            return NULL;
        TssPort &port = ports[portCount];
        port.pTss = pTss;
        scanIoInit(&port.scan);
        portCount++;
        return &port;
    }

    /* The lost-image values changed outside an image. */
    void requestSlowScans()
    {
        for (int i = 0; i < portCount; i++)
            scanIoRequest(ports[i].pTss->slowIoScanPvt);
    }

    /* The refresh's expiry: the lists of this pipeline's ports, when it
     * changed since the last. On a timer thread of the library's own rather
     * than a delayed callback: a request that comes due while the IOC shuts
     * down then meets scanIoRequest, which does nothing once scanning has
     * stopped, instead of callback queues that are being taken down. */
    void refreshNow()
    {
        int n;
        {
            tssMutexGuard guard(lock);
            if (!refreshWanted)
                return;
            refreshWanted = false;
            n = portCount;
        }
        for (int i = 0; i < n; i++)
            scanIoRequest(ports[i].scan);
        scanIoRequest(stateScan);
    }

    /* The pipeline changed: shown on the refresh. With the lock held. */
    void refreshSoon()
    {
        if (interruptAccept)
            refreshWanted = true;
    }

    /* Whether the trigger record is as this pipeline left it: not
     * disabled, and since it was last looked at neither its enable written
     * nor the record processed by another (processing applies whatever was
     * written to it). With the record's lock set held; takes both as seen. */
    bool triggerAsLeft(dbCommon *prec)
    {
        const bool asLeft = *static_cast<epicsEnum16 *>(triggerAddr.pfield) == triggerEnabSeen &&
                            prec->disa != prec->disv && epicsTimeEqual(&prec->time, &triggerTime);
        seeTrigger(prec);
        return asLeft;
    }

    /* The trigger record's enable and TIME as seen now. With its lock set
     * held. */
    void seeTrigger(dbCommon *prec)
    {
        triggerEnabSeen = *static_cast<epicsEnum16 *>(triggerAddr.pfield);
        triggerTime = prec->time;
    }

    /* Writes the trigger record's enable and processes it, so that the
     * event receiver applies it. Returns whether the record was as the
     * pipeline left it before the write. */
    bool writeTrigger(bool on)
    {
        dbCommon *prec = triggerAddr.precord;
        dbScanLock(prec);
        const bool asLeft = triggerAsLeft(prec);
        *static_cast<epicsEnum16 *>(triggerAddr.pfield) = on ? 1 : 0;
        prec->proc = 1;
        dbProcess(prec);
        seeTrigger(prec);
        dbScanUnlock(prec);
        return asLeft;
    }

    /* Once the IOC runs (the record's own processing at iocInit, PINI, is
     * no other's change), while acquisition is on. Matched by time in its
     * window, a trigger the pipeline did not send finds no capture there
     * and one the camera missed expires: only a counter, the learning and
     * a drain rest on the triggers being the pipeline's. A change made
     * while matching is seen at the next write. */
    bool watchingTrigger()
    {
        return triggerFound && interruptAccept && portsBound > 0 && shown().tssBufferAcquisitionState == 1 &&
               (matcher.counterUsed() || matcher.state() != tssMatcher::matching);
    }

    void takeTriggerAsFound()
    {
        tssMutexGuard guard(lock);
        if (!triggerFound)
            return;
        dbCommon *prec = triggerAddr.precord;
        dbScanLock(prec);
        seeTrigger(prec);
        dbScanUnlock(prec);
    }

    /* The matching rests on the triggers the pipeline sent being those that
     * reached the camera, which a change of the trigger record this
     * pipeline did not make may break: the record is looked at while
     * acquisition is on, before each event that counts firings or may
     * write the trigger, and taken back. */
    void checkTrigger(double nowUs)
    {
        if (!watchingTrigger())
            return;
        dbCommon *prec = triggerAddr.precord;
        dbScanLock(prec);
        const bool asLeft = triggerAsLeft(prec);
        dbScanUnlock(prec);
        if (!asLeft) {
            matcher.triggerDisturbed(nowUs);
            rewriteTrigger = true;
        }
    }

    /* Carries out what the matcher wants of the trigger, telling it the
     * pulse current just before and just after each write; it may want the
     * trigger back off at once (a pulse fired during the write). */
    void applyTrigger(double nowUs)
    {
        if (portsBound == 0)
            return;
        bool was = triggerOn;
        for (int tries = 0; tries < 2 && (matcher.triggerWanted() != triggerOn || rewriteTrigger); tries++) {
            bool on = matcher.triggerWanted();
            int before = currentPulseId();
            const bool asLeft = !triggerFound || writeTrigger(on);
            int after = currentPulseId();
            triggerOn = on;
            rewriteTrigger = false;
            matcher.triggerWritten(on, before, after, nowUs);
            /* Changed by another since the event began. */
            if (!asLeft && watchingTrigger()) {
                matcher.triggerDisturbed(nowUs);
                rewriteTrigger = true;
            }
        }
        if (triggerOn != was)
            refreshSoon();
    }

    /* The trigger comes back as soon as the drain is over, not at the next
     * processing of the restart record: at once when an event finds it
     * over, else by the restart timer when the matcher says it will be. */
    void restartWhenDrained(double nowUs)
    {
        if (!restartItself || !matcher.restartPending())
            return;
        if (matcher.restartDue(nowUs)) {
            matcher.restart(nowUs);
            applyTrigger(nowUs);
            if (!matcher.restartPending()) {
                triggerBack();
                refreshSoon();
                return;
            }
        }
        const double dueUs = matcher.restartDueUs();
        if (!matcher.restartPending() || std::isnan(dueUs) || dueUs == restartArmedUs || restartStopped ||
            !interruptAccept)
            return;
        if (!restartTimer)
            restartTimer = epicsTimerQueueCreateTimer(refreshQueue(), restartNow, this);
        restartArmedUs = dueUs;
        epicsTimerStartDelay(restartTimer, std::max((dueUs - nowUs) / 1e6 + restartMarginSec, restartMinDelaySec));
    }

    /* The trigger came back after a pause: no capture interval across it. */
    void triggerBack()
    {
        resetPerfMeasure(eventPerf);
        eventPerfFirst = 1;
    }

    static void restartNow(void *arg)
    {
        tssPipeline *self = static_cast<tssPipeline *>(arg);
        tssMutexGuard guard(self->lock);
        self->restartArmedUs = NAN;
        if (self->restartStopped)
            return;
        const double nowUs = self->clockUs();
        self->checkTrigger(nowUs);
        self->afterEvent(nowUs);
    }

    /* What else the matcher asks for after an event: the trigger back when
     * the drain is over, the lost-image records, and a text said once. */
    void afterEvent(double nowUs)
    {
        applyTrigger(nowUs);
        restartWhenDrained(nowUs);
        if (matcher.takeLostChanged())
            requestSlowScans();
        if (const char *notice = matcher.takeNotice()) {
            if (isDefault())
                epicsStdoutPrintf("TSS: %s\n", notice);
            else
                epicsStdoutPrintf("TSS: pipeline %s: %s\n", name, notice);
        }
    }

    /* iocShutdown destroys the records the restart writes: no restart may
     * be pending or running once it has begun. The cancel waits for one that
     * runs, which takes this pipeline's lock: it is called without it. */
    void stopRestartTimer()
    {
        {
            tssMutexGuard guard(lock);
            restartStopped = true;
        }
        if (restartTimer)
            epicsTimerCancel(restartTimer);
        tssMutexGuard guard(lock);
        restartArmedUs = NAN;
    }

    /* iocInit, again in unit tests, which run several IOCs in one process;
     * the pulse period and the restart as the shell set them. */
    void resumeAtIocInit(double pulsePeriodUs, bool restartsItself)
    {
        restartItself = restartsItself;
        tssMutexGuard guard(lock);
        restartStopped = false;
        refreshWanted = false;
        restartArmedUs = NAN;
        matcher.setPulsePeriod(pulsePeriodUs);
    }

    /* Looks up the trigger record's enable, which must be an enumeration:
     * the pipeline writes it as one (16 bits), and any other field would be
     * written wrongly. */
    void lookUpTrigger()
    {
        triggerLookedUp = true;
        triggerFound = false;
        if (dbNameToAddr(triggerField, &triggerAddr) != 0) {
            if (isDefault())
                epicsStdoutPrintf("ERROR: Failed to find EVR trigger ENABLE record\n");
            else
                epicsStdoutPrintf("ERROR: Failed to find EVR trigger ENABLE record %s of pipeline %s\n",
                                  triggerField, name);
        } else if ((triggerAddr.field_type != DBF_ENUM && triggerAddr.field_type != DBF_MENU) ||
                   triggerAddr.field_size != sizeof(epicsEnum16)) {
            epicsStdoutPrintf("ERROR: EVR trigger ENABLE field %s is of type %s, not an enumerated field "
                              "(DBF_ENUM or DBF_MENU): pipeline %s leaves it alone and cannot stop its trigger\n",
                              triggerField, dbGetFieldTypeString(triggerAddr.field_type),
                              isDefault() ? "(default)" : name);
        } else {
            triggerFound = true;
            const char *fieldName = strrchr(triggerField, '.');
            if (fieldName && strcmp(fieldName, ".ENAB") != 0)
                epicsStdoutPrintf("WARNING: EVR trigger field %s of pipeline %s is an enumeration but no enable "
                                  "(ENAB): the pipeline writes it 0 to stop its trigger and 1 to start it\n",
                                  triggerField, isDefault() ? "(default)" : name);
            if (isDefault())
                epicsStdoutPrintf("INFO: Found EVR record\n");
            else
                epicsStdoutPrintf("INFO: Found EVR record %s of pipeline %s\n", triggerField, name);
        }
        matcher.triggerFound(triggerFound);
    }

    /* One trigger's time stamp; timingFailed when the timing library could
     * not give it. Returns 1 when the capture was refused during
     * acquisition, else 0. */
    int capture(const epicsTimeStamp &timeStamp, bool timingFailed)
    {
        if (portsBound == 0)
            return 0;
        double nowUs = clockUs();
        int head = shown().tssBufferHead;
        int held = shown().tssBufferCount;
        checkTrigger(nowUs);
        bool refused = matcher.capture(timeStamp.secPastEpoch, timeStamp.nsec, timingFailed, nowUs);
        if (shown().tssBufferCount == held + 1) {
            startPerfMeasure(slotPerf[head]);
            startPerfMeasure(fromTrig2Acq);
        }
        afterEvent(nowUs);
        return refused ? 1 : 0;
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

    /* Acquisition as it is in use: on, serving a port, and the trigger
     * wanted (not held off by a resynchronisation). */
    bool acquisitionInUse()
    {
        tssMutexGuard guard(lock);
        return portsBound > 0 && shown().tssBufferAcquisitionState == 1 && matcher.triggerWanted();
    }

    /* Once at iocInit: a pipeline that no port takes captures of. */
    void sayIfUnserved()
    {
        if (portsBound > 0 || saidUnserved)
            return;
        saidUnserved = true;
        if (isDefault())
            epicsStdoutPrintf("TSS: the default pipeline serves no port bound to PipelinedTimeStampSource: it "
                              "captures nothing and leaves its trigger %s alone\n",
                              triggerField);
        else
            epicsStdoutPrintf("TSS: pipeline %s serves no port: it captures nothing and leaves its trigger %s "
                              "alone\n",
                              name, triggerField);
    }

    void startInit()
    {
        tssMutexGuard guard(lock);
        eventPerfFirst = 1;
        lookUpTrigger();
    }

    /* The trigger runs only while acquisition is on: exactly 1. Returns
     * whether acquisition is on. */
    bool acquisition(int requested)
    {
        tssMutexGuard guard(lock);
        if (isDefault())
            epicsStdoutPrintf("TSS: tssImageAcquisition(%d, %d)\n", shown().tssBufferAcquisitionState, requested);
        else
            epicsStdoutPrintf("TSS: tssImageAcquisition(%d, %d) of pipeline %s\n",
                              shown().tssBufferAcquisitionState, requested, name);
        double nowUs = clockUs();
        checkTrigger(nowUs);
        matcher.acquisition(requested, nowUs);
        afterEvent(nowUs);
        refreshSoon();
        return shown().tssBufferAcquisitionState == 1;
    }

    void statisticsReset()
    {
        tssMutexGuard guard(lock);
        for (int i = 0; i < tssMatcher::ringSize; i++)
            resetPerfMeasure(slotPerf[i]);
        shown().tssElapsedMax = 0;
        shown().tssElapsedMin = 1000000;
        histogram.reset();
        refreshSoon();
    }

    /* The restart record: the trigger comes back once the images on their
     * way have come. */
    void restart()
    {
        tssMutexGuard guard(lock);
        bool wasPending = matcher.restartPending();
        double nowUs = clockUs();
        checkTrigger(nowUs);
        matcher.restart(nowUs);
        afterEvent(nowUs);
        if (wasPending && !matcher.restartPending())
            triggerBack();
        refreshSoon();
    }

    /* Stamps one image of port pTss; own is the event's own time stamp and
     * currentPulseId the pulse current at the image (-1: not known). The
     * counters it changes are shown on the refresh. */
    void stamp(adTimeStampSource_p pTss, epicsTimeStamp *pTimeStamp, const epicsTimeStamp &own, int currentPulse)
    {
        tssMutexGuard guard(lock);
        join(pTss);
        double nowUs = clockUs();
        epicsUInt32 counted;
        const bool byCounter = tssTakeTriggerCounter(matcher, pTss->triggerCounter, portsBound == 1, &counted);
        /* Beyond the firings the captures counted, the counter may show a
         * trigger that another's write to the trigger record kept from the
         * camera or sent it; up to them, the captures' own looks hold. */
        if (byCounter && matcher.counterAhead(counted))
            checkTrigger(nowUs);
        tssMatcher::Image verdict = byCounter ? tssMatchCounted(matcher, pTss->triggerCounter, counted, nowUs, currentPulse)
                                              : matcher.image(nowUs, currentPulse);
        if (verdict.slot >= 0)
            fold(slotPerf[verdict.slot]);
        switch (verdict.kind) {
        case tssMatcher::Image::stamped:
            if (verdict.slot >= 0)
                histogram.add(slotPerf[verdict.slot]->elapsed_time, matcher.windowCentreUs(),
                              matcher.windowHalfWidthUs());
            pTimeStamp->secPastEpoch = verdict.secPastEpoch;
            pTimeStamp->nsec = verdict.nsec;
            break;
        case tssMatcher::Image::invalidOfCapture:
            pTimeStamp->secPastEpoch = verdict.secPastEpoch;
            pTimeStamp->nsec = verdict.nsec | pulseIdMask;
            break;
        default:
            /* The event's own time stamp: an invalid image never goes back
             * in time behind the images before it. */
            *pTimeStamp = own;
            pTimeStamp->nsec |= pulseIdMask;
            break;
        }
        afterEvent(nowUs);
        refreshSoon();
    }

    /* Ends the measurement the capture started and folds it into the
     * statistics. */
    void fold(perfParm_ts *M)
    {
        endPerfMeasure(M);
        calcPerfMeasure(M);
        TssPipelineState &s = shown();
        s.tssElapsed = tssTruncate(M->elapsed_time);
        if (static_cast<double>(s.tssElapsedMin) > M->elapsed_time_min)
            s.tssElapsedMin = tssTruncate(M->elapsed_time_min);
        if (M->elapsed_time_max > static_cast<double>(s.tssElapsedMax))
            s.tssElapsedMax = tssTruncate(M->elapsed_time_max);
    }

    /* One setting of the matching, in microseconds: -1 refuses it (the
     * value in use replaces *pUs), 1 keeps it while it is not used (it
     * disagrees with the window measured), 0 takes it. */
    int setting(bool (tssMatcher::*set)(double), double (tssMatcher::*get)() const, epicsInt32 *pUs)
    {
        tssMutexGuard guard(lock);
        const double nowUs = clockUs();
        checkTrigger(nowUs);
        if (!(matcher.*set)(*pUs)) {
            *pUs = tssTruncate((matcher.*get)());
            return -1;
        }
        afterEvent(nowUs);
        return matcher.windowSettingUsed() ? 0 : 1;
    }

    /* The trigger record's enable, or -1 when there is none. */
    int triggerEnab()
    {
        if (!triggerFound)
            return -1;
        dbCommon *prec = triggerAddr.precord;
        dbScanLock(prec);
        int enab = *static_cast<epicsEnum16 *>(triggerAddr.pfield);
        dbScanUnlock(prec);
        return enab;
    }

    /* The listing's line of a port that has this pipeline of its own. */
    void listLine()
    {
        int acquisition, count, resync, lost, enab;
        {
            tssMutexGuard guard(lock);
            acquisition = shown().tssBufferAcquisitionState;
            count = shown().tssBufferCount;
            resync = shown().tssResyncCount;
            lost = shown().tssLostImages;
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
        TssPipelineState s;
        tssMatcher::State state;
        int enab, learned, owed;
        bool found, windowSet, windowUsed, served;
        double centre, half, spacing, tolerance;
        epicsTimeStamp held[tssMatcher::ringSize];
        {
            tssMutexGuard guard(lock);
            s = shown();
            state = matcher.state();
            centre = matcher.windowCentreUs();
            half = matcher.windowHalfWidthUs();
            spacing = matcher.captureSpacingUs();
            tolerance = matcher.toleranceUs();
            learned = matcher.learnedSamples();
            owed = matcher.owedImages();
            windowSet = matcher.expectedSetting() > 0 || matcher.spreadSetting() > 0;
            windowUsed = matcher.windowSettingUsed();
            for (int i = 0; i < s.tssBufferCount; i++) {
                held[i].secPastEpoch = matcher.heldSec(i);
                held[i].nsec = matcher.heldNsec(i);
            }
            found = triggerFound;
            enab = triggerEnab();
            served = portsBound > 0;
        }
        static const char *const stateNames[] = {"off", "learning", "matching", "draining"};
        int reenable = state == tssMatcher::draining ? 1 : 0;
        if (isDefault())
            epicsStdoutPrintf("TSS pipeline: acquisition %d, trigger %s (ENAB %s), re-enable request %d\n",
                              s.tssBufferAcquisitionState, found ? "found" : "not found",
                              found ? (enab ? "on" : "off") : "-", reenable);
        else
            epicsStdoutPrintf("TSS pipeline %s: acquisition %d, trigger %s %s (ENAB %s), re-enable request %d\n",
                              name, s.tssBufferAcquisitionState, triggerField, found ? "found" : "not found",
                              found ? (enab ? "on" : "off") : "-", reenable);
        if (!served)
            epicsStdoutPrintf("  serves no port: captures nothing, leaves the trigger alone\n");
        epicsStdoutPrintf("  ring: %d of %d held, head %d, tail %d, last pulse ID %d, spacing %d\n",
                          s.tssBufferCount, tssMatcher::ringSize, s.tssBufferHead, s.tssBufferTail,
                          s.tssLastPulseId, s.tssImageFiducials);
        for (int i = 0; i < s.tssBufferCount; i++)
            epicsStdoutPrintf("    slot %2d: secPastEpoch %u nsec %u pulseID %d\n",
                              (s.tssBufferTail + i) % tssMatcher::ringSize, held[i].secPastEpoch, held[i].nsec,
                              pulseIdOf(held[i].nsec));
        epicsStdoutPrintf("  resync %d, invalid pulse IDs %d, lost images %d, last lost pulse ID %d\n",
                          s.tssResyncCount, s.tssInvalidPulseIdCount, s.tssLostImages, s.tssLostPulseId);
        epicsStdoutPrintf("  trigger to image: last %d us, min %d us, max %d us\n", s.tssElapsed, s.tssElapsedMin,
                          s.tssElapsedMax);
        epicsStdoutPrintf("  matcher %s: ", stateNames[state]);
        if (centre > 0)
            epicsStdoutPrintf("window %.0f +- %.0f us (%s), ", centre, half,
                              windowSet ? (windowUsed ? "set" : "set, not used: learned") : "learned");
        else
            epicsStdoutPrintf("learning %d of %d images, ", learned, tssMatcher::learnImages);
        epicsStdoutPrintf("capture spacing %.0f us, tolerance %.0f us\n", spacing, tolerance);
        epicsStdoutPrintf("  images marked invalid %d, late-image resyncs %d", s.tssImageInvalidCount,
                          s.tssLateResyncCount);
        if (state == tssMatcher::draining || state == tssMatcher::off)
            epicsStdoutPrintf(", images still owed %d", owed > 0 ? owed : 0);
        epicsStdoutPrintf("\n");
    }
};

namespace {

/* The named pipelines, in the order they were made. Added to on the IOC
 * shell before iocInit only, and only read afterwards. */
tssPipeline *namedPipelines[maxNamedPipelines];
int namedPipelineCount = 0;

/* Every pipeline: the default one, then the named ones in order. */
template <class Each>
void eachPipeline(Each each)
{
    each(tssDefaultPipeline());
    for (int i = 0; i < namedPipelineCount; i++)
        each(namedPipelines[i]);
}

/* Set when iocInit begins: from then on no pipeline is made and no port
 * changes pipeline, since records have attached to the ports. */
bool iocInitBegun = false;

tssPipeline *makeDefaultPipeline()
{
    return new tssPipeline("", defaultTriggerField);
}

void refreshAll(void *)
{
    {
        TssRefresh &r = refresher();
        tssMutexGuard guard(r.lock);
        if (r.stopped)
            return;
        epicsTimerStartDelay(r.timer, refreshDelaySec);
    }
    eachPipeline([](tssPipeline *pipeline) { pipeline->refreshNow(); });
}

/* The pipelines that a sub record drives, kept in the record's DPVT (which
 * the sub record type does not use) once they are known. */
struct TssTargets {
    epicsUInt32 magic;              /* targetsMagic: DPVT is ours */
    int count;
    tssPipeline *pipelines[maxTargets];
    const dbCommon *record;         /* the one record whose DPVT holds it */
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
    TssTargets found = {targetsMagic, 0, {}, NULL, NULL};
    if (names && names[strspn(names, " \t,")] != '\0') {
        found.count = 0;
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
        if (refused)
            found.count = 0;
    } else {
        found.count = 1;
        found.pipelines[0] = tssDefaultPipeline();
    }
    /* Each record's own: another routine that a record is switched to
     * may write into its DPVT, and that must reach no other record. */
    TssTargets *targets = static_cast<TssTargets *>(mallocMustSucceed(sizeof(TssTargets), "tssPipeline targets"));
    *targets = found;
    targets->record = prec;
    targets->next = allTargets.load(std::memory_order_relaxed);
    while (!allTargets.compare_exchange_weak(targets->next, targets, std::memory_order_release,
                                             std::memory_order_relaxed)) {
    }
    dbFinishEntry(&entry);
    return targets;
}

/* The pipelines of a sub record, found on its first use (at iocInit for
 * every record with the info tag), or NULL when its DPVT holds what these
 * routines did not put there (another routine's data, after its SNAM was
 * switched): the routine then does nothing, with the record in INVALID
 * alarm, and the first time says so. Called with the record's lock set
 * held, or during iocInit. */
const TssTargets *targetsOf(subRecord *prec, const char *routine)
{
    if (!prec->dpvt)
        prec->dpvt = resolveTargets(reinterpret_cast<dbCommon *>(prec));
    const TssTargets *targets = static_cast<const TssTargets *>(prec->dpvt);
    if (targets->magic != targetsMagic || targets->record != reinterpret_cast<dbCommon *>(prec)) {
        static std::atomic<bool> said(false);
        recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
        if (!said.exchange(true))
            epicsStdoutPrintf("ERROR: %s finds data of another routine in DPVT of record %s: it does nothing "
                              "there (said once)\n",
                              routine, prec->name);
        return NULL;
    }
    if (targets->count == 0)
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

/* Calls what on each pipeline that the sub record names, when routine is
 * called from a sub record (reported: whether a call from another record
 * type was said). */
long forEachPipeline(subRecord *prec, const char *routine, std::atomic<bool> &reported, void (tssPipeline::*what)())
{
    if (!tssCalledFrom(prec, "sub", routine, reported))
        return 0;
    const TssTargets *targets = targetsOf(prec, routine);
    for (int i = 0; targets && i < targets->count; i++)
        (targets->pipelines[i]->*what)();
    return 0;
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
    return pipeline->lock;
}

TssPipelineState *tssPipelineState(tssPipeline *pipeline)
{
    return &pipeline->shown();
}

epicsMutexId tssPipelineMutex(void)
{
    return tssDefaultPipeline()->lock;
}

void tssPipelineBindPort(adTimeStampSource_p pTss)
{
    tssPipeline *pipeline = pipelineOf(pTss);
    tssMutexGuard guard(pipeline->lock);
    pipeline->portsBound++;
}

void tssJoinPipeline(adTimeStampSource_p pTss)
{
    if (!pTss)
        return;
    tssPipeline *pipeline = pipelineOf(pTss);
    tssMutexGuard guard(pipeline->lock);
    pipeline->join(pTss);
}

IOSCANPVT tssPipelineScanList(adTimeStampSource_p pTss)
{
    tssPipeline *pipeline = pipelineOf(pTss);
    tssMutexGuard guard(pipeline->lock);
    TssPort *port = pipeline->join(pTss);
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
    return pipeline->setting(&tssMatcher::setExpected, &tssMatcher::expectedSetting, pUs);
}

int tssSetElapsedSpread(tssPipeline *pipeline, epicsInt32 *pUs)
{
    return pipeline->setting(&tssMatcher::setSpread, &tssMatcher::spreadSetting, pUs);
}

int tssSetLateTolerance(tssPipeline *pipeline, epicsInt32 *pUs)
{
    return pipeline->setting(&tssMatcher::setTolerance, &tssMatcher::toleranceSetting, pUs);
}

void tssPipelineUseCounter(tssPipeline *pipeline, int use, int bits)
{
    tssMutexGuard guard(pipeline->lock);
    pipeline->matcher.setCounter(use == 1 && pipeline->portsBound <= 1, bits);
}

void tssPipelineChanged(tssPipeline *pipeline)
{
    tssMutexGuard guard(pipeline->lock);
    pipeline->refreshSoon();
}

void tssStampImage(adTimeStampSource_p pTss, epicsTimeStamp *pTimeStamp, int currentPulse)
{
    const epicsTimeStamp own = *pTimeStamp;
    pipelineOf(pTss)->stamp(pTss, pTimeStamp, own, currentPulse);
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
    /* Two pipelines on one trigger record stop each other's cameras. */
    for (int i = -1; i < namedPipelineCount; i++) {
        const char *other = i < 0 ? defaultTriggerField : namedPipelines[i]->triggerField;
        size_t otherLength = strcspn(other, ".");
        if (otherLength == recordLength && strncmp(other, triggerRecord, recordLength) == 0)
            epicsStdoutPrintf("tssCreatePipeline, pipeline %s: trigger record %.*s is pipeline %s's as well: "
                              "a resynchronisation of either stops the other's camera\n",
                              name, static_cast<int>(recordLength), triggerRecord,
                              i < 0 ? "(default)" : namedPipelines[i]->name);
    }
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
    {
        tssPipeline *from = tssDefaultPipeline();
        tssMutexGuard guard(from->lock);
        from->portsBound--;
    }
    __atomic_store_n(&pTss->pipeline, pipeline, __ATOMIC_RELEASE);
    {
        tssMutexGuard guard(pipeline->lock);
        pipeline->portsBound++;
    }
    epicsStdoutPrintf("tssUsePipeline, port %s takes the captures of pipeline %s (trigger %s) alone\n", portName,
                      name, pipeline->triggerField);
    return 0;
}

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
    const TssTargets *targets = targetsOf(prec, "tssStart");
    if (!targets)
        return 0;
    epicsTimeStamp timeStamp = {0, 0};
    bool failed = targets->count > 0 && evrTimeGet(&timeStamp, static_cast<unsigned int>(sourceEvent)) != 0;
    if (failed)
        epicsStdoutPrintf("ERROR: evrTimeGet() returned non-zero value\n");
    int refused = 0;
    for (int i = 0; i < targets->count; i++) {
        tssPipeline *pipeline = targets->pipelines[i];
        pipeline->noteCaptureInterval();
        tssMutexGuard guard(pipeline->lock);
        refused |= pipeline->capture(timeStamp, failed);
        pipeline->refreshSoon();
    }
    prec->val = refused;
    return 0;
}

/* A: the requested acquisition state, 1 to capture and anything else to
 * stop. VAL shows whether acquisition is on (in every pipeline of the
 * record). */
static long tssImageAcquisition(subRecord *prec)
{
    static std::atomic<bool> reported(false);
    if (!tssCalledFrom(prec, "sub", "tssImageAcquisition", reported))
        return 0;
    int requested = tssTruncate(prec->a);
    const TssTargets *targets = targetsOf(prec, "tssImageAcquisition");
    if (!targets)
        return 0;
    bool on = targets->count > 0;
    for (int i = 0; i < targets->count; i++)
        on = targets->pipelines[i]->acquisition(requested) && on;
    prec->val = on ? 1 : 0;
    return 0;
}

/* Clears the trigger-to-image statistics. */
static long tssImageAcquisitionReset(subRecord *prec)
{
    static std::atomic<bool> reported(false);
    return forEachPipeline(prec, "tssImageAcquisitionReset", reported, &tssPipeline::statisticsReset);
}

/* Brings the trigger back after a resynchronisation. */
static long tssRestart(subRecord *prec)
{
    static std::atomic<bool> reported(false);
    return forEachPipeline(prec, "tssRestart", reported, &tssPipeline::restart);
}

/* bi device support "TimeStampSource": INP "@AcquisitionInUse" reads
 * whether acquisition is in use in the pipelines of the record's info tag
 * tssPipeline (the default one without it): On only while every one
 * captures and its trigger runs. With SCAN I/O Intr it is processed on the
 * pipeline's refresh; a record naming several pipelines is on the list of
 * the first. */
static long devBiTssPipeline_init_record(biRecord *prec)
{
    if (prec->inp.type != INST_IO || strcmp(prec->inp.value.instio.string, "AcquisitionInUse") != 0) {
        recGblRecordError(S_dev_badInpType, prec, "devBiTssPipeline (init_record) INP is not @AcquisitionInUse");
        prec->udf = 1;
        return S_dev_badInpType;
    }
    prec->dpvt = resolveTargets(reinterpret_cast<dbCommon *>(prec));
    return 0;
}

static long devBiTssPipeline_get_ioint_info(int, dbCommon *prec, IOSCANPVT *pvt)
{
    const TssTargets *targets = static_cast<const TssTargets *>(prec->dpvt);
    if (!targets || targets->count == 0)
        return -1;
    *pvt = targets->pipelines[0]->stateScan;
    return 0;
}

static long devBiTssPipeline_read_bi(biRecord *prec)
{
    const TssTargets *targets = static_cast<const TssTargets *>(prec->dpvt);
    if (!targets || targets->count == 0) {
        recGblSetSevr(prec, READ_ALARM, INVALID_ALARM);
        return -1;
    }
    bool on = true;
    for (int i = 0; i < targets->count; i++)
        on = targets->pipelines[i]->acquisitionInUse() && on;
    prec->val = on ? 1 : 0;
    prec->udf = 0;
    return 2;
}

void tssReport(void)
{
    eachPipeline([](tssPipeline *pipeline) { pipeline->report(); });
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
        double periodUs = tssPulsePeriodAtInit();
        bool restartItself = tssRestartWhenDrained != 0;
        startRefreshTick();
        eachPipeline([=](tssPipeline *pipeline) { pipeline->resumeAtIocInit(periodUs, restartItself); });
        return;
    }
#if EPICS_VERSION_INT >= VERSION_INT(7, 0, 4, 0)
    /* Bases before 7.0.4 announce no shutdown; their IOCs never shut down
     * but at exit. */
    if (state == initHookAtShutdown) {
        stopRefreshTick();
        eachPipeline([](tssPipeline *pipeline) { pipeline->stopRestartTimer(); });
        return;
    }
#endif
    if (state == initHookAfterInterruptAccept) {
        eachPipeline([](tssPipeline *pipeline) { pipeline->takeTriggerAsFound(); });
        return;
    }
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
            targetsOf(prec, "tssStartInit");
            dbScanUnlock(reinterpret_cast<dbCommon *>(prec));
        }
    }
    dbFinishEntry(&entry);
    for (int i = 0; i < namedPipelineCount; i++) {
        tssPipeline *pipeline = namedPipelines[i];
        tssMutexGuard guard(pipeline->lock);
        if (!pipeline->triggerLookedUp)
            pipeline->lookUpTrigger();
        pipeline->sayIfUnserved();
    }
    /* The default pipeline only where its capture record was loaded. */
    tssPipeline *pipeline = tssDefaultPipeline();
    tssMutexGuard guard(pipeline->lock);
    if (pipeline->triggerLookedUp)
        pipeline->sayIfUnserved();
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

TSS_DSET(bidset, biRecord, devBiTssPipeline, devBiTssPipeline_init_record, devBiTssPipeline_get_ioint_info,
         devBiTssPipeline_read_bi);
epicsExportAddress(dset, devBiTssPipeline);

epicsExportRegistrar(tssRegistrar);
epicsRegisterFunction(tssStartInit);
epicsRegisterFunction(tssStart);
epicsRegisterFunction(tssImageAcquisition);
epicsRegisterFunction(tssImageAcquisitionReset);
epicsRegisterFunction(tssRestart);

} // extern "C"

tssHistogram *tssPipelineHistogram(tssPipeline *pipeline)
{
    return &pipeline->histogram;
}
