/* tssSimCamera.cpp: a simulated camera, an asyn port driver.
 *
 * Only asyn's public API is used (registerPort, registerInterface with an
 * asynCommon, connectDevice, updateTimeStamp, getTimeStamp, exceptionConnect),
 * so the driver runs unchanged on real asyn and on the in-tree layer.
 *
 * Each port owns a thread that delivers images. Whoever wants images queues
 * requests under the port's lock and wakes the thread with wakeEvent; the
 * thread takes requests one at a time (takeRequest) and delivers one image
 * per request. The shell command is one such source: it queues its images,
 * then waits on doneEvent until the thread has delivered all of them. A new
 * source of images adds its own pending count to takeRequest.
 *
 * The image lines are printed by the image thread, as a camera's frames
 * arrive on the driver's thread, but they belong on the console of the
 * command that asked for them: the request carries that console (the
 * caller's epicsGetStdout()), and the image thread prints through
 * epicsStdoutPrintf with its thread stdout set to it. Redirecting a command's
 * output, from the shell ("tssSimCameraImage CAM 3 > file") or from a test
 * with epicsSetThreadStdout, therefore catches its image lines. The command
 * waits until its images are out, so the console outlives the requests.
 *
 * A port with a trigger source is a second source of images: the event
 * receiver's trigger hook (on the pulse generator's thread) queues one
 * pending trigger per forwarded trigger, with the time its image is due, and
 * wakes the thread; takeRequest hands out a trigger once its time has come
 * and tells the thread how long to wait otherwise. Command images go first.
 * A port that ignores triggers while busy counts the frames it has taken and
 * not yet delivered (framesInReadout), so that the hook can tell a trigger
 * that comes while the camera reads out from one it takes.
 * The hook takes only the port's lock, never calls asyn, and at most requests
 * an I/O-interrupt scan (for a lost trigger), so the generator's thread
 * never waits on the time-stamp pipeline that the image path enters.
 *
 * Detectors live until the IOC exits; nothing is freed. Nothing allocates on
 * the image path: pending triggers sit in a fixed ring in the detector.
 */
#include <cstring>

#include <ellLib.h>
#include <epicsEvent.h>
#include <epicsFindSymbol.h>
#include <epicsMutex.h>
#include <epicsStdio.h>
#include <epicsStdlib.h>
#include <epicsString.h>
#include <epicsThread.h>
#include <epicsTime.h>
#include <cantProceed.h>
#include <dbScan.h>
#include <iocsh.h>
#include <asynDriver.h>
#include <evrSim.h>
#include <tssMutexGuard.h>

#define epicsExportSharedSymbols
#include <epicsExport.h>
#include "tssSimCamera.h"

namespace {

/* The pulse ID rides in the low 17 bits of nsec. */
const epicsUInt32 pulseIdMask = 0x1FFFF;

} /* namespace */

/* A trigger waiting for its image. Times are on the monotonic clock, ns. */
struct PendingTrigger {
    epicsUInt64    triggerNs;
    epicsUInt64    dueNs;
    epicsUInt32    pulseId;         /* of the pulse that triggered */
    epicsUInt32    counter;         /* the trigger counter with it */
    epicsUInt32    lostBefore;      /* the camera's lost count when it came */
    bool           delayed;         /* held back on request */
    bool           burst;           /* took the burst jitter */
};

/* The detector; its name is the one that tssSimCameraId points to. */
struct tssSimCamera {
    ELLNODE        node;
    char          *portName;
    asynUser      *pasynUser;       /* connected to the port; image thread only */
    asynInterface  common;
    epicsMutexId   commandLock;     /* one tssSimCameraImage at a time per port */
    epicsEventId   wakeEvent;       /* requests are waiting */
    epicsEventId   doneEvent;       /* the running command's last image is out */
    epicsMutexId   lock;            /* guards the fields below */
    int            commandQueued;   /* images of the running command not yet taken */
    int            commandUnfinished; /* images of the running command not yet out */
    FILE          *commandOut;      /* the console of the running command */
    int            imageNumber;     /* images delivered since the port was created */
    epicsTimeStamp lastTimeStamp;

    /* trigger input, under lock; triggerCode is set once, before the hook */
    int            triggerCode;     /* -1: no trigger source */
    int            triggerOutput;   /* the receiver's output it hangs on; -1: output 0, every code */
    double         readoutNs;
    double         jitterNs;
    epicsUInt32    random;          /* state of the jitter's generator */
    PendingTrigger pending[TSS_SIM_CAMERA_TRIGGER_QUEUE];
    int            pendingHead;     /* oldest */
    int            pendingCount;
    int            dropNext;        /* triggers still to drop */
    bool           ignoreBusy;      /* a trigger while reading out gives no image */
    bool           reportCounter;   /* each image hands over its trigger counter */
    epicsUInt32    triggerCount;    /* every trigger received */
    epicsUInt32    lostAtImage;     /* counters.lost when the last delivered image's trigger came */
    bool           counterLookedUp; /* image thread only: the module's counter looked up */
    void          *counterHandle;   /* image thread only: the port's counter in the module */
    int            framesInReadout; /* triggers taken whose image is not out yet */
    double         delayNextNs;     /* 0: none */
    double         burstJitterNs;   /* jitter of bursts */
    int            burstLeft;       /* images still to take it */
    tssSimCameraCounters counters;   /* eventCode, readoutMs and jitterMs filled on reading */
    tssSimCameraImageRecord history[TSS_SIM_CAMERA_HISTORY];
    int            historyNext;
    int            historyCount;
    epicsUInt64    lastIdealNs;     /* when a punctual thread would have sent the last image */
    IOSCANPVT      ioScan;
};

namespace {

typedef tssSimCamera TssSimCamera;

/* Where a request came from, so that its completion is reported there. */
enum RequestSource { requestFromCommand, requestFromTrigger };

struct Request {
    RequestSource  source;
    FILE          *out;
    PendingTrigger trigger;         /* requestFromTrigger */
};

ELLLIST detectorList = ELLLIST_INIT;
tssLazyMutex listLock;

/* Called with the list lock held. */
TssSimCamera *findLocked(const char *portName)
{
    for (ELLNODE *node = ellFirst(&detectorList); node; node = ellNext(node)) {
        TssSimCamera *det = reinterpret_cast<TssSimCamera *>(node);
        if (strcmp(det->portName, portName) == 0)
            return det;
    }
    return NULL;
}

TssSimCamera *findDetector(const char *portName)
{
    tssMutexGuard list(listLock);
    return findLocked(portName);
}

/* The next request to serve now. Without one, *pWaitSec is how long the
 * thread may sleep before the next pending trigger is due, or -1 when
 * nothing is pending. */
bool takeRequest(TssSimCamera *det, Request *req, double *pWaitSec)
{
    tssMutexGuard lock(det->lock);
    if (det->commandQueued > 0) {
        det->commandQueued--;
        req->source = requestFromCommand;
        req->out = det->commandOut;
        return true;
    }
    *pWaitSec = -1.0;
    if (det->pendingCount > 0) {
        const PendingTrigger &head = det->pending[det->pendingHead];
        epicsUInt64 now = epicsMonotonicGet();
        if (head.dueNs > now) {
            *pWaitSec = (double) (head.dueNs - now) / 1e9;
            return false;
        }
        req->source = requestFromTrigger;
        req->out = NULL;
        req->trigger = head;
        det->pendingHead = (det->pendingHead + 1) % TSS_SIM_CAMERA_TRIGGER_QUEUE;
        det->pendingCount--;
        return true;
    }
    return false;
}

void finishRequest(TssSimCamera *det, const Request &req)
{
    tssMutexGuard lock(det->lock);
    switch (req.source) {
    case requestFromCommand:
        if (--det->commandUnfinished == 0)
            epicsEventMustTrigger(det->doneEvent);
        break;
    case requestFromTrigger:
        break;
    }
}

/* One frame: stamp it as asynPortDriver's updateTimeStamp does (update, then
 * read back), count it and print it on the requester's console. */
void deliverImage(TssSimCamera *det, FILE *out)
{
    epicsTimeStamp ts = {0, 0};
    asynStatus status = pasynManager->updateTimeStamp(det->pasynUser);
    if (status == asynSuccess)
        status = pasynManager->getTimeStamp(det->pasynUser, &ts);
    int number;
    {
        tssMutexGuard lock(det->lock);
        number = ++det->imageNumber;
        det->lastTimeStamp = ts;
    }
    epicsSetThreadStdout(out);
    if (status == asynSuccess)
        epicsStdoutPrintf("tssSimCamera %s image %d secPastEpoch %u nsec %u pulseID %u\n",
                          det->portName, number, ts.secPastEpoch, ts.nsec,
                          ts.nsec & pulseIdMask);
    else
        epicsStdoutPrintf("tssSimCamera %s image %d has no time stamp: %s\n",
                          det->portName, number, det->pasynUser->errorMessage);
    epicsSetThreadStdout(NULL);
}

void deliverTriggeredImage(TssSimCamera *det, const PendingTrigger &trigger);

void imageThread(void *arg)
{
    TssSimCamera *det = static_cast<TssSimCamera *>(arg);
    for (;;) {
        Request req;
        double waitSec;
        while (takeRequest(det, &req, &waitSec)) {
            if (req.source == requestFromTrigger)
                deliverTriggeredImage(det, req.trigger);
            else
                deliverImage(det, req.out);
            finishRequest(det, req);
        }
        if (waitSec < 0)
            epicsEventMustWait(det->wakeEvent);
        else
            epicsEventWaitWithTimeout(det->wakeEvent, waitSec);
    }
}

void commonReport(void *drvPvt, FILE *fp, int details)
{
    TssSimCamera *det = static_cast<TssSimCamera *>(drvPvt);
    int number, queued, pending, code;
    bool ignoreBusy;
    epicsTimeStamp ts;
    {
        tssMutexGuard lock(det->lock);
        number = det->imageNumber;
        queued = det->commandQueued;
        pending = det->pendingCount;
        code = det->triggerCode;
        ignoreBusy = det->ignoreBusy;
        ts = det->lastTimeStamp;
    }
    fprintf(fp, "    tssSimCamera %s images %d queued %d\n", det->portName, number, queued);
    if (code >= 0)
        fprintf(fp, "    triggered by event %d, %d triggers pending%s\n", code, pending,
                ignoreBusy ? ", triggers while busy ignored" : "");
    if (details >= 1)
        fprintf(fp, "    last image secPastEpoch %u nsec %u pulseID %u\n",
                ts.secPastEpoch, ts.nsec, ts.nsec & pulseIdMask);
}

/* A simulated camera is always reachable: connecting only tells asyn so. */
asynStatus commonConnect(void *, asynUser *pasynUser)
{
    return pasynManager->exceptionConnect(pasynUser);
}

asynStatus commonDisconnect(void *, asynUser *pasynUser)
{
    return pasynManager->exceptionDisconnect(pasynUser);
}

asynCommon tssSimCameraCommon = {commonReport, commonConnect, commonDisconnect};

} /* namespace */

int tssSimCameraConfig(const char *portName)
{
    if (!portName || !*portName) {
        epicsStdoutPrintf("tssSimCameraConfig: portName is required\n");
        return -1;
    }
    /* The list stays locked until the detector is complete, so that two
     * configurations of one name cannot both pass the check. */
    tssMutexGuard list(listLock);
    if (findLocked(portName)) {
        epicsStdoutPrintf("tssSimCameraConfig: port %s already exists\n", portName);
        return -1;
    }
    if (pasynManager->registerPort(portName, ASYN_CANBLOCK, 1, 0, 0) != asynSuccess) {
        epicsStdoutPrintf("tssSimCameraConfig: asyn did not register port %s\n", portName);
        return -1;
    }
    TssSimCamera *det = static_cast<TssSimCamera *>(
        callocMustSucceed(1, sizeof(TssSimCamera), "tssSimCameraConfig"));
    det->portName = epicsStrDup(portName);
    det->commandLock = epicsMutexMustCreate();
    det->lock = epicsMutexMustCreate();
    det->wakeEvent = epicsEventMustCreate(epicsEventEmpty);
    det->doneEvent = epicsEventMustCreate(epicsEventEmpty);
    det->triggerCode = -1;
    det->triggerOutput = -1;
    det->counters.eventCode = -1;
    scanIoInit(&det->ioScan);
    det->common.interfaceType = asynCommonType;
    det->common.pinterface = &tssSimCameraCommon;
    det->common.drvPvt = det;
    if (pasynManager->registerInterface(portName, &det->common) != asynSuccess) {
        epicsStdoutPrintf("tssSimCameraConfig: asyn did not take the asynCommon interface of port %s\n",
                          portName);
        return -1;
    }
    det->pasynUser = pasynManager->createAsynUser(NULL, NULL);
    if (pasynManager->connectDevice(det->pasynUser, portName, 0) != asynSuccess) {
        epicsStdoutPrintf("tssSimCameraConfig: cannot connect to port %s: %s\n",
                          portName, det->pasynUser->errorMessage);
        return -1;
    }
    epicsThreadMustCreate(portName, epicsThreadPriorityMedium,
                          epicsThreadGetStackSize(epicsThreadStackMedium),
                          imageThread, det);
    ellAdd(&detectorList, &det->node);
    return 0;
}

int tssSimCameraImage(const char *portName, int count)
{
    if (!portName || !*portName) {
        epicsStdoutPrintf("tssSimCameraImage: portName is required\n");
        return -1;
    }
    TssSimCamera *det = findDetector(portName);
    if (!det) {
        epicsStdoutPrintf("tssSimCameraImage: no such port %s\n", portName);
        return -1;
    }
    if (count <= 0) {
        epicsStdoutPrintf("tssSimCameraImage: count must be at least 1, not %d\n", count);
        return -1;
    }
    /* The command holds the shell until its last image is out, and every
     * image prints a line and requests the port's I/O-interrupt scans. */
    if (count > TSS_SIM_CAMERA_MAX_IMAGES) {
        epicsStdoutPrintf("tssSimCameraImage: count must be at most %d, not %d\n", TSS_SIM_CAMERA_MAX_IMAGES,
                          count);
        return -1;
    }
    tssMutexGuard command(det->commandLock);
    {
        tssMutexGuard lock(det->lock);
        det->commandQueued = count;
        det->commandUnfinished = count;
        det->commandOut = epicsGetStdout();
    }
    epicsEventMustTrigger(det->wakeEvent);
    for (;;) {
        {
            tssMutexGuard lock(det->lock);
            if (det->commandUnfinished == 0) {
                det->commandOut = NULL;
                break;
            }
        }
        epicsEventMustWait(det->doneEvent);
    }
    return 0;
}

int tssSimCameraLastImage(const char *portName, int *pImageNumber, epicsTimeStamp *pts)
{
    TssSimCamera *det = portName ? findDetector(portName) : NULL;
    if (!det)
        return -1;
    tssMutexGuard lock(det->lock);
    if (pImageNumber)
        *pImageNumber = det->imageNumber;
    if (pts)
        *pts = det->lastTimeStamp;
    return 0;
}

/* Trigger input */
namespace {

const epicsUInt32 invalidPulseId = 0x1FFFF;
const double maxReadoutMs = 10000.0;
const int maxStatusPorts = 16;

/* A uniform draw from -1 to 1 (xorshift32): cheap, no allocation, and each
 * port's sequence depends on nothing but its own state. Called with the
 * port's lock held. */
double uniformJitter(TssSimCamera *det)
{
    epicsUInt32 x = det->random;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    det->random = x;
    return (double) x / 2147483647.5 - 1.0;
}

/* Called on the pulse generator's thread for every forwarded trigger. */
void triggerHook(void *arg, unsigned int eventCode, const epicsTimeStamp *pTimeStamp)
{
    TssSimCamera *det = static_cast<TssSimCamera *>(arg);
    epicsUInt64 now = epicsMonotonicGet();
    bool queued = false;
    {
        tssMutexGuard lock(det->lock);
        if ((int) eventCode != det->triggerCode)
            return;
        tssSimCameraCounters &c = det->counters;
        c.triggers++;
        det->triggerCount++;
        if (det->ignoreBusy && det->framesInReadout > 0) {
            c.ignored++;
            c.lost++;
        } else if (det->dropNext > 0) {
            det->dropNext--;
            c.lost++;
        } else if (det->pendingCount >= TSS_SIM_CAMERA_TRIGGER_QUEUE) {
            c.overruns++;
            c.lost++;
        } else {
            PendingTrigger &t =
                det->pending[(det->pendingHead + det->pendingCount) % TSS_SIM_CAMERA_TRIGGER_QUEUE];
            double jitterNs = det->jitterNs;
            t.burst = det->burstLeft > 0;
            if (t.burst) {
                det->burstLeft--;
                jitterNs = det->burstJitterNs;
                c.burstImages++;
            }
            double delayNs = det->readoutNs + jitterNs * uniformJitter(det);
            t.delayed = det->delayNextNs > 0;
            if (t.delayed) {
                delayNs = det->delayNextNs;
                det->delayNextNs = 0;
            }
            if (delayNs < 0)
                delayNs = 0;
            t.triggerNs = now;
            t.dueNs = now + (epicsUInt64) delayNs;
            t.pulseId = pTimeStamp->nsec & pulseIdMask;
            t.counter = det->triggerCount;
            t.lostBefore = c.lost;
            det->pendingCount++;
            det->framesInReadout++;
            queued = true;
        }
    }
    if (queued)
        epicsEventMustTrigger(det->wakeEvent);
    else
        scanIoRequest(det->ioScan);     /* the loss shows without waiting for an image */
}

} /* namespace */

namespace {

/* The module's two calls, as a camera driver makes them: the port's counter
 * found once, then each image's count noted before its time stamp is asked
 * for. */
typedef void *(*FindCounter)(const char *portName);
typedef void (*NoteCounter)(void *counter, epicsUInt32 value);

void noteCounter(TssSimCamera *det, epicsUInt32 value)
{
    static const FindCounter find = (FindCounter) epicsFindSymbol("tssFindTriggerCounter");
    static const NoteCounter note = (NoteCounter) epicsFindSymbol("tssNoteTriggerCounter");
    if (!find || !note)
        return;
    if (!det->counterLookedUp) {
        det->counterHandle = find(det->portName);
        det->counterLookedUp = true;
    }
    note(det->counterHandle, value);
}

/* One image for a trigger: stamped as every image is, then compared with
 * the trigger's pulse ID. */
void deliverTriggeredImage(TssSimCamera *det, const PendingTrigger &trigger)
{
    epicsUInt64 start = epicsMonotonicGet();
    epicsTimeStamp ts = {0, 0};
    bool report;
    {
        tssMutexGuard lock(det->lock);
        report = det->reportCounter;
    }
    if (report)
        noteCounter(det, trigger.counter);
    asynStatus status = pasynManager->updateTimeStamp(det->pasynUser);
    if (status == asynSuccess)
        status = pasynManager->getTimeStamp(det->pasynUser, &ts);
    epicsUInt64 now = epicsMonotonicGet();
    {
        tssMutexGuard lock(det->lock);
        tssSimCameraCounters &c = det->counters;
        ++det->imageNumber;
        det->framesInReadout--;
        det->lostAtImage = trigger.lostBefore;
        det->lastTimeStamp = ts;
        epicsUInt32 pulseId = status == asynSuccess ? ts.nsec & pulseIdMask : invalidPulseId;
        c.images++;
        if (pulseId == invalidPulseId)
            c.invalid++;
        else if (pulseId == trigger.pulseId)
            c.matched++;
        else
            c.mismatched++;
        /* The first few said, so that a run shows where they began. */
        if (pulseId != invalidPulseId && pulseId != trigger.pulseId && c.mismatched <= 5)
            epicsStdoutPrintf("tssSimCamera %s: image %u of the trigger at pulse %u (counter %u) carries pulse ID %u\n",
                              det->portName, c.images, trigger.pulseId, trigger.counter, pulseId);
        if (trigger.delayed)
            c.delayed++;
        c.triggerPulseId = trigger.pulseId;
        c.imagePulseId = pulseId;
        c.imageTime = ts;
        double us = (double) (now - trigger.triggerNs) / 1e3;
        tssSimCameraImageRecord &h = det->history[det->historyNext];
        h.number = (epicsUInt32) det->imageNumber;
        h.triggerPulseId = trigger.pulseId;
        h.imagePulseId = pulseId;
        h.trigToImageUs = us;
        h.dueUs = (double) (trigger.dueNs - trigger.triggerNs) / 1e3;
        /* A punctual thread sends each image when it is due, or right after
         * the one before it: the images behind a delayed one wait for it. */
        epicsUInt64 ideal = trigger.dueNs > det->lastIdealNs ? trigger.dueNs : det->lastIdealNs;
        h.lateUs = start > ideal ? (double) (start - ideal) / 1e3 : 0;
        det->lastIdealNs = ideal;
        h.delayed = trigger.delayed;
        h.burst = trigger.burst;
        det->historyNext = (det->historyNext + 1) % TSS_SIM_CAMERA_HISTORY;
        if (det->historyCount < TSS_SIM_CAMERA_HISTORY)
            det->historyCount++;
        c.trigToImageUs = us;
        if (c.images == 1 || us < c.trigToImageMinUs)
            c.trigToImageMinUs = us;
        if (c.images == 1 || us > c.trigToImageMaxUs)
            c.trigToImageMaxUs = us;
    }
    scanIoRequest(det->ioScan);
}

struct StatusControl {
    epicsMutexId lock;
    epicsEventId wake;
    bool on;
    bool started;
    double periodSec;
};

StatusControl statusControl;
epicsThreadOnceId statusOnce = EPICS_THREAD_ONCE_INIT;

void statusInit(void *)
{
    statusControl.lock = epicsMutexMustCreate();
    statusControl.wake = epicsEventMustCreate(epicsEventEmpty);
    statusControl.on = true;
    statusControl.periodSec = 3.0;
}

StatusControl &status()
{
    epicsThreadOnce(&statusOnce, statusInit, NULL);
    return statusControl;
}

/* The triggered ports, at most max of them, in the order of creation. */
int triggeredPorts(TssSimCamera **dets, int max)
{
    int n = 0;
    tssMutexGuard list(listLock);
    for (ELLNODE *node = ellFirst(&detectorList); node && n < max; node = ellNext(node)) {
        TssSimCamera *det = reinterpret_cast<TssSimCamera *>(node);
        tssMutexGuard lock(det->lock);
        if (det->triggerCode >= 0)
            dets[n++] = det;
    }
    return n;
}

void printStatusLine(TssSimCamera *det)
{
    tssSimCameraCounters c;
    tssSimCameraReadCounters(det, &c);
    epicsStdoutPrintf("tssSimCamera %s: images %u matched %u invalid %u mismatched %u lost %u, "
                      "last pulseID %u of trigger %u, trigger to image %.2f ms (%.2f to %.2f)\n",
                      det->portName, c.images, c.matched, c.invalid, c.mismatched, c.lost,
                      c.imagePulseId, c.triggerPulseId, c.trigToImageUs / 1e3,
                      c.trigToImageMinUs / 1e3, c.trigToImageMaxUs / 1e3);
}

void statusThread(void *)
{
    StatusControl &st = status();
    for (;;) {
        double period;
        {
            tssMutexGuard lock(st.lock);
            period = st.periodSec;
        }
        /* A change of the period or of on/off wakes the wait early and
         * starts a new period. */
        if (epicsEventWaitWithTimeout(st.wake, period) == epicsEventWaitOK)
            continue;
        {
            tssMutexGuard lock(st.lock);
            if (!st.on)
                continue;
        }
        TssSimCamera *dets[maxStatusPorts];
        int n = triggeredPorts(dets, maxStatusPorts);
        for (int i = 0; i < n; i++)
            printStatusLine(dets[i]);
    }
}

void startStatus()
{
    StatusControl &st = status();
    tssMutexGuard lock(st.lock);
    if (st.started)
        return;
    st.started = true;
    epicsThreadMustCreate("simDetStatus", epicsThreadPriorityLow,
                          epicsThreadGetStackSize(epicsThreadStackSmall), statusThread, NULL);
}

} /* namespace */

namespace {

int configTrigger(const char *portName, int eventCode, double readoutMs, double jitterMs,
                  bool ignoreBusy, bool triggerCounter)
{
    const char *cmd = "tssSimCameraConfigTrigger";
    if (!portName || !*portName) {
        epicsStdoutPrintf("%s: portName is required\n", cmd);
        return -1;
    }
    TssSimCamera *det = findDetector(portName);
    if (!det) {
        epicsStdoutPrintf("%s: no such port %s\n", cmd, portName);
        return -1;
    }
    if (eventCode < 0 || eventCode >= EVR_MAX_EVENT_CODES) {
        epicsStdoutPrintf("%s: eventCode %d is not 0 to %d\n", cmd, eventCode,
                          EVR_MAX_EVENT_CODES - 1);
        return -1;
    }
    if (!(readoutMs >= 0 && readoutMs < maxReadoutMs)) {
        epicsStdoutPrintf("%s: readoutMs %g is not 0 or more and below %g\n", cmd, readoutMs,
                          maxReadoutMs);
        return -1;
    }
    if (!(jitterMs >= 0 && jitterMs <= readoutMs)) {
        epicsStdoutPrintf("%s: jitterMs %g is not 0 to the readout time\n", cmd, jitterMs);
        return -1;
    }
    {
        tssMutexGuard lock(det->lock);
        if (det->triggerCode >= 0) {
            epicsStdoutPrintf("%s: port %s already has a trigger source\n", cmd, portName);
            return -1;
        }
        det->readoutNs = readoutMs * 1e6;
        det->jitterNs = jitterMs * 1e6;
        det->ignoreBusy = ignoreBusy;
        det->reportCounter = triggerCounter;
        /* Any non-zero seed will do; the port's name keeps runs repeatable. */
        epicsUInt32 seed = 2166136261u;
        for (const char *p = portName; *p; p++)
            seed = (seed ^ (unsigned char) *p) * 16777619u;
        det->random = seed ? seed : 1;
        det->triggerCode = eventCode;
    }
    int output;
    {
        tssMutexGuard lock(det->lock);
        output = det->triggerOutput;
    }
    if ((output < 0 ? evrSimAddTriggerHook(triggerHook, det)
                    : evrSimAddTriggerHookOn(triggerHook, det, eventCode, output)) != 0) {
        tssMutexGuard lock(det->lock);
        det->triggerCode = -1;
        epicsStdoutPrintf("%s: the event receiver takes no more trigger hooks\n", cmd);
        return -1;
    }
    startStatus();
    return 0;
}

} /* namespace */

int tssSimCameraConfigTrigger(const char *portName, int eventCode, double readoutMs,
                             double jitterMs)
{
    return configTrigger(portName, eventCode, readoutMs, jitterMs, false, false);
}

int tssSimCameraConfigOutput(const char *portName, int output)
{
    const char *cmd = "tssSimCameraConfigOutput";
    TssSimCamera *det = portName && *portName ? findDetector(portName) : NULL;
    if (!det) {
        epicsStdoutPrintf("%s: no such port %s\n", cmd, portName ? portName : "(none)");
        return -1;
    }
    if (output < 0 || output >= EVR_SIM_TRIGGER_OUTPUTS) {
        epicsStdoutPrintf("%s: output %d is not 0 to %d\n", cmd, output, EVR_SIM_TRIGGER_OUTPUTS - 1);
        return -1;
    }
    tssMutexGuard lock(det->lock);
    if (det->triggerCode >= 0) {
        epicsStdoutPrintf("%s: port %s has its trigger source already\n", cmd, portName);
        return -1;
    }
    det->triggerOutput = output;
    return 0;
}

tssSimCameraId tssSimCameraFind(const char *portName)
{
    return portName ? findDetector(portName) : NULL;
}

int tssSimCameraReadCounters(tssSimCameraId det, tssSimCameraCounters *pCounters)
{
    if (!det || !pCounters)
        return -1;
    tssMutexGuard lock(det->lock);
    *pCounters = det->counters;
    pCounters->eventCode = det->triggerCode;
    pCounters->readoutMs = det->readoutNs / 1e6;
    pCounters->jitterMs = det->jitterNs / 1e6;
    pCounters->burstJitterMs = det->burstJitterNs / 1e6;
    pCounters->burstLeft = (epicsUInt32) det->burstLeft;
    pCounters->ignoreBusy = det->ignoreBusy;
    pCounters->triggerCounter = det->reportCounter;
    pCounters->triggerCount = det->triggerCount;
    pCounters->lostBeforeImage = det->lostAtImage;
    return 0;
}

IOSCANPVT tssSimCameraScanList(tssSimCameraId det)
{
    return det ? det->ioScan : NULL;
}

int tssSimCameraDropImages(tssSimCameraId det, int count)
{
    if (!det || count < 0)
        return -1;
    tssMutexGuard lock(det->lock);
    det->dropNext = count;
    return 0;
}

int tssSimCameraDelayImage(tssSimCameraId det, double delayMs)
{
    if (!det || !(delayMs >= 0 && delayMs < maxReadoutMs))
        return -1;
    tssMutexGuard lock(det->lock);
    det->delayNextNs = delayMs * 1e6;
    return 0;
}

namespace {

int triggerCodeOf(tssSimCameraId det)
{
    if (!det)
        return -1;
    tssMutexGuard lock(det->lock);
    return det->triggerCode;
}

} /* namespace */

int tssSimCameraFailTimeGet(tssSimCameraId det)
{
    int code = triggerCodeOf(det);
    return code < 0 ? -1 : evrSimGenFailNext(code);
}

int tssSimCameraRepeatPulseId(tssSimCameraId det)
{
    int code = triggerCodeOf(det);
    return code < 0 ? -1 : evrSimGenRepeatNext(code);
}

int tssSimCameraSetReadout(tssSimCameraId det, double readoutMs, double jitterMs)
{
    if (!det || !(readoutMs >= 0 && readoutMs < maxReadoutMs) ||
        !(jitterMs >= 0 && jitterMs <= readoutMs))
        return -1;
    tssMutexGuard lock(det->lock);
    det->readoutNs = readoutMs * 1e6;
    det->jitterNs = jitterMs * 1e6;
    return 0;
}

int tssSimCameraSetIgnoreBusy(tssSimCameraId det, int on)
{
    if (!det || (on != 0 && on != 1))
        return -1;
    {
        tssMutexGuard lock(det->lock);
        det->ignoreBusy = on != 0;
    }
    scanIoRequest(det->ioScan);     /* the readback follows at once */
    return 0;
}

int tssSimCameraSetTriggerCounter(tssSimCameraId det, int on)
{
    if (!det || (on != 0 && on != 1))
        return -1;
    {
        tssMutexGuard lock(det->lock);
        det->reportCounter = on != 0;
    }
    scanIoRequest(det->ioScan);
    return 0;
}

int tssSimCameraSetBurstJitter(tssSimCameraId det, double jitterMs)
{
    if (!det || !(jitterMs >= 0 && jitterMs < maxReadoutMs))
        return -1;
    tssMutexGuard lock(det->lock);
    det->burstJitterNs = jitterMs * 1e6;
    return 0;
}

int tssSimCameraJitterBurst(tssSimCameraId det, int count)
{
    if (!det || count < 0)
        return -1;
    tssMutexGuard lock(det->lock);
    det->burstLeft = count;
    return 0;
}

int tssSimCameraRecentImages(tssSimCameraId det, tssSimCameraImageRecord *pRecords, int max)
{
    if (!det || !pRecords)
        return -1;
    tssMutexGuard lock(det->lock);
    int n = det->historyCount < max ? det->historyCount : max;
    int first = (det->historyNext + TSS_SIM_CAMERA_HISTORY - n) % TSS_SIM_CAMERA_HISTORY;
    for (int i = 0; i < n; i++)
        pRecords[i] = det->history[(first + i) % TSS_SIM_CAMERA_HISTORY];
    return n;
}

int tssSimCameraSeedJitter(tssSimCameraId det, epicsUInt32 seed)
{
    if (!det)
        return -1;
    tssMutexGuard lock(det->lock);
    /* xorshift stays at 0 for good once there. */
    det->random = seed ? seed : 1;
    return 0;
}

int tssSimCameraResetCounters(tssSimCameraId det)
{
    if (!det)
        return -1;
    {
        tssMutexGuard lock(det->lock);
        memset(&det->counters, 0, sizeof(det->counters));
        det->lostAtImage = 0;
    }
    scanIoRequest(det->ioScan);
    return 0;
}

void tssSimCameraStatus(int on, double periodSec)
{
    /* One line per triggered port and period: a shorter period floods the
     * console. NaN fails the comparison and is refused too. */
    if (periodSec != 0 &&
        !(periodSec >= TSS_SIM_CAMERA_MIN_STATUS_PERIOD && periodSec <= TSS_SIM_CAMERA_MAX_STATUS_PERIOD)) {
        epicsStdoutPrintf("tssSimCameraStatus: periodSec %g is not 0 (keep) or %g to %g\n", periodSec,
                          TSS_SIM_CAMERA_MIN_STATUS_PERIOD, TSS_SIM_CAMERA_MAX_STATUS_PERIOD);
        return;
    }
    StatusControl &st = status();
    {
        tssMutexGuard lock(st.lock);
        st.on = on != 0;
        if (periodSec > 0)
            st.periodSec = periodSec;
    }
    epicsEventMustTrigger(st.wake);
}

void tssSimCameraSummary(void)
{
    TssSimCamera *dets[maxStatusPorts];
    int n = triggeredPorts(dets, maxStatusPorts);
    if (n == 0)
        epicsStdoutPrintf("tssSimCamera: no port has a trigger source\n");
    for (int i = 0; i < n; i++) {
        tssSimCameraCounters c;
        tssSimCameraReadCounters(dets[i], &c);
        const char *name = dets[i]->portName;
        epicsStdoutPrintf("tssSimCamera %s summary: event %d, readout %.3f ms, jitter %.3f ms\n",
                          name, c.eventCode, c.readoutMs, c.jitterMs);
        epicsStdoutPrintf("tssSimCamera %s summary: triggers %u, images %u: matched %u, invalid %u, "
                          "mismatched %u; lost %u (overruns %u, ignored while busy %u), delayed %u\n",
                          name, c.triggers, c.images, c.matched, c.invalid, c.mismatched, c.lost,
                          c.overruns, c.ignored, c.delayed);
        epicsStdoutPrintf("tssSimCamera %s summary: trigger to image min %.3f ms, max %.3f ms\n",
                          name, c.trigToImageMinUs / 1e3, c.trigToImageMaxUs / 1e3);
        if (c.images > 0 && c.matched == c.images && c.lost == 0)
            epicsStdoutPrintf("tssSimCamera %s summary: every image carried its trigger's pulse ID\n",
                              name);
        else
            epicsStdoutPrintf("tssSimCamera %s summary: %u of %u images carried their trigger's "
                              "pulse ID, %u triggers gave no image\n",
                              name, c.matched, c.images, c.lost);
    }
}

/* IOC shell commands */
namespace {

const iocshArg configArg0 = {"portName", iocshArgString};
const iocshArg *const configArgs[] = {&configArg0};
const iocshFuncDef configFuncDef = {"tssSimCameraConfig", 1, configArgs};

void configCall(const iocshArgBuf *args)
{
    tssSimCameraConfig(args[0].sval);
}

/* count is taken as text and parsed here: the shell's own integer parsing
 * wraps values beyond 32 bits silently. */
const iocshArg imageArg0 = {"portName", iocshArgString};
const iocshArg imageArg1 = {"count", iocshArgString};
const iocshArg *const imageArgs[] = {&imageArg0, &imageArg1};
const iocshFuncDef imageFuncDef = {"tssSimCameraImage", 2, imageArgs};

void imageCall(const iocshArgBuf *args)
{
    const char *text = args[1].sval;
    epicsInt32 count;
    if (!text || !*text) {
        epicsStdoutPrintf("tssSimCameraImage: count is required\n");
        return;
    }
    if (epicsParseInt32(text, &count, 10, NULL) != 0) {
        epicsStdoutPrintf("tssSimCameraImage: count %s is not a 32-bit integer\n", text);
        return;
    }
    tssSimCameraImage(args[0].sval, count);
}

bool parseNumber(const char *cmd, const char *argName, const char *text, double *pValue)
{
    if (!text || !*text) {
        epicsStdoutPrintf("%s: %s is required\n", cmd, argName);
        return false;
    }
    if (epicsParseDouble(text, pValue, NULL) != 0) {
        epicsStdoutPrintf("%s: %s %s is not a number\n", cmd, argName, text);
        return false;
    }
    return true;
}

const iocshArg triggerArg0 = {"portName", iocshArgString};
const iocshArg triggerArg1 = {"eventCode", iocshArgString};
const iocshArg triggerArg2 = {"readoutMs", iocshArgString};
const iocshArg triggerArg3 = {"jitterMs", iocshArgString};
const iocshArg triggerArg4 = {"ignoreBusy", iocshArgString};
const iocshArg triggerArg5 = {"triggerCounter", iocshArgString};
const iocshArg *const triggerArgs[] = {&triggerArg0, &triggerArg1, &triggerArg2, &triggerArg3,
                                       &triggerArg4, &triggerArg5};
const iocshFuncDef triggerFuncDef = {"tssSimCameraConfigTrigger", 6, triggerArgs};

void triggerCall(const iocshArgBuf *args)
{
    const char *cmd = "tssSimCameraConfigTrigger";
    epicsInt32 code, ignoreBusy = 0, triggerCounter = 0;
    double readout, jitter = 0;
    if (!args[1].sval || !*args[1].sval) {
        epicsStdoutPrintf("%s: eventCode is required\n", cmd);
        return;
    }
    if (epicsParseInt32(args[1].sval, &code, 10, NULL) != 0) {
        epicsStdoutPrintf("%s: eventCode %s is not an integer\n", cmd, args[1].sval);
        return;
    }
    if (!parseNumber(cmd, "readoutMs", args[2].sval, &readout))
        return;
    if (args[3].sval && *args[3].sval && !parseNumber(cmd, "jitterMs", args[3].sval, &jitter))
        return;
    if (args[4].sval && *args[4].sval &&
        (epicsParseInt32(args[4].sval, &ignoreBusy, 10, NULL) != 0 ||
         (ignoreBusy != 0 && ignoreBusy != 1))) {
        epicsStdoutPrintf("%s: ignoreBusy %s is not 0 or 1\n", cmd, args[4].sval);
        return;
    }
    if (args[5].sval && *args[5].sval &&
        (epicsParseInt32(args[5].sval, &triggerCounter, 10, NULL) != 0 ||
         (triggerCounter != 0 && triggerCounter != 1))) {
        epicsStdoutPrintf("%s: triggerCounter %s is not 0 or 1\n", cmd, args[5].sval);
        return;
    }
    configTrigger(args[0].sval, code, readout, jitter, ignoreBusy != 0, triggerCounter != 0);
}

const iocshArg outputArg0 = {"portName", iocshArgString};
const iocshArg outputArg1 = {"output", iocshArgInt};
const iocshArg *const outputArgs[] = {&outputArg0, &outputArg1};
const iocshFuncDef outputFuncDef = {"tssSimCameraConfigOutput", 2, outputArgs};

void outputCall(const iocshArgBuf *args)
{
    tssSimCameraConfigOutput(args[0].sval, args[1].ival);
}

const iocshArg statusArg0 = {"on", iocshArgInt};
const iocshArg statusArg1 = {"periodSec", iocshArgString};
const iocshArg *const statusArgs[] = {&statusArg0, &statusArg1};
const iocshFuncDef statusFuncDef = {"tssSimCameraStatus", 2, statusArgs};

void statusCall(const iocshArgBuf *args)
{
    double period = 0;
    if (args[1].sval && *args[1].sval &&
        !parseNumber("tssSimCameraStatus", "periodSec", args[1].sval, &period))
        return;
    tssSimCameraStatus(args[0].ival, period);
}

/* A burst of jitter from the shell: both values are checked here, as the
 * records' device support checks its own. */
const iocshArg burstArg0 = {"portName", iocshArgString};
const iocshArg burstArg1 = {"count", iocshArgString};
const iocshArg burstArg2 = {"jitterMs", iocshArgString};
const iocshArg *const burstArgs[] = {&burstArg0, &burstArg1, &burstArg2};
const iocshFuncDef burstFuncDef = {"tssSimCameraJitterBurst", 3, burstArgs};

void burstCall(const iocshArgBuf *args)
{
    const char *cmd = "tssSimCameraJitterBurst";
    epicsInt32 count;
    double jitter;
    if (!args[0].sval || !*args[0].sval) {
        epicsStdoutPrintf("%s: portName is required\n", cmd);
        return;
    }
    TssSimCamera *det = findDetector(args[0].sval);
    if (!det) {
        epicsStdoutPrintf("%s: no such port %s\n", cmd, args[0].sval);
        return;
    }
    if (!args[1].sval || !*args[1].sval) {
        epicsStdoutPrintf("%s: count is required\n", cmd);
        return;
    }
    if (epicsParseInt32(args[1].sval, &count, 10, NULL) != 0 || count < 0) {
        epicsStdoutPrintf("%s: count %s is not an integer of 0 or more\n", cmd, args[1].sval);
        return;
    }
    if (!parseNumber(cmd, "jitterMs", args[2].sval, &jitter))
        return;
    if (tssSimCameraSetBurstJitter(det, jitter) != 0) {
        epicsStdoutPrintf("%s: jitterMs %g is not 0 or more and below %g\n", cmd, jitter,
                          maxReadoutMs);
        return;
    }
    tssSimCameraJitterBurst(det, count);
}

const iocshFuncDef summaryFuncDef = {"tssSimCameraSummary", 0, NULL};

void summaryCall(const iocshArgBuf *)
{
    tssSimCameraSummary();
}

void tssSimCameraRegister(void)
{
    static int done = 0;
    if (done)
        return;
    done = 1;
    iocshRegister(&configFuncDef, configCall);
    iocshRegister(&imageFuncDef, imageCall);
    iocshRegister(&triggerFuncDef, triggerCall);
    iocshRegister(&outputFuncDef, outputCall);
    iocshRegister(&statusFuncDef, statusCall);
    iocshRegister(&summaryFuncDef, summaryCall);
    iocshRegister(&burstFuncDef, burstCall);
}

} /* namespace */

extern "C" {
epicsExportRegistrar(tssSimCameraRegister);
}
