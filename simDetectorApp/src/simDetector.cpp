/* simDetector.cpp: a simulated camera, an asyn port driver.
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
 * output, from the shell ("simDetectorImage CAM 3 > file") or from a test
 * with epicsSetThreadStdout, therefore catches its image lines. The command
 * waits until its images are out, so the console outlives the requests.
 *
 * Detectors live until the IOC exits; nothing is freed. Nothing allocates on
 * the image path.
 */
#include <cstring>

#include <ellLib.h>
#include <epicsEvent.h>
#include <epicsMutex.h>
#include <epicsStdio.h>
#include <epicsStdlib.h>
#include <epicsString.h>
#include <epicsThread.h>
#include <epicsTime.h>
#include <cantProceed.h>
#include <iocsh.h>
#include <asynDriver.h>

#define epicsExportSharedSymbols
#include <epicsExport.h>
#include "simDetector.h"

namespace {

/* The pulse ID rides in the low 17 bits of nsec. */
const epicsUInt32 pulseIdMask = 0x1FFFF;

class Lock {
public:
    explicit Lock(epicsMutexId id) : id(id) { epicsMutexMustLock(id); }
    ~Lock() { epicsMutexUnlock(id); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
private:
    epicsMutexId id;
};

struct SimDetector {
    ELLNODE        node;
    char          *portName;
    asynUser      *pasynUser;       /* connected to the port; image thread only */
    asynInterface  common;
    epicsMutexId   commandLock;     /* one simDetectorImage at a time per port */
    epicsEventId   wakeEvent;       /* requests are waiting */
    epicsEventId   doneEvent;       /* the running command's last image is out */
    epicsMutexId   lock;            /* guards the fields below */
    int            commandQueued;   /* images of the running command not yet taken */
    int            commandUnfinished; /* images of the running command not yet out */
    FILE          *commandOut;      /* the console of the running command */
    int            imageNumber;     /* images delivered since the port was created */
    epicsTimeStamp lastTimeStamp;
};

/* Where a request came from, so that its completion is reported there. */
enum RequestSource { requestFromCommand };

struct Request {
    RequestSource source;
    FILE         *out;
};

ELLLIST detectorList = ELLLIST_INIT;
epicsMutexId detectorListLock;
epicsThreadOnceId detectorListOnce = EPICS_THREAD_ONCE_INIT;

void detectorListInit(void *)
{
    detectorListLock = epicsMutexMustCreate();
}

epicsMutexId listLock()
{
    epicsThreadOnce(&detectorListOnce, detectorListInit, NULL);
    return detectorListLock;
}

/* Called with the list lock held. */
SimDetector *findLocked(const char *portName)
{
    for (ELLNODE *node = ellFirst(&detectorList); node; node = ellNext(node)) {
        SimDetector *det = reinterpret_cast<SimDetector *>(node);
        if (strcmp(det->portName, portName) == 0)
            return det;
    }
    return NULL;
}

SimDetector *findDetector(const char *portName)
{
    Lock list(listLock());
    return findLocked(portName);
}

bool takeRequest(SimDetector *det, Request *req)
{
    Lock lock(det->lock);
    if (det->commandQueued > 0) {
        det->commandQueued--;
        req->source = requestFromCommand;
        req->out = det->commandOut;
        return true;
    }
    return false;
}

void finishRequest(SimDetector *det, const Request &req)
{
    Lock lock(det->lock);
    switch (req.source) {
    case requestFromCommand:
        if (--det->commandUnfinished == 0)
            epicsEventMustTrigger(det->doneEvent);
        break;
    }
}

/* One frame: stamp it as asynPortDriver's updateTimeStamp does (update, then
 * read back), count it and print it on the requester's console. */
void deliverImage(SimDetector *det, FILE *out)
{
    epicsTimeStamp ts = {0, 0};
    asynStatus status = pasynManager->updateTimeStamp(det->pasynUser);
    if (status == asynSuccess)
        status = pasynManager->getTimeStamp(det->pasynUser, &ts);
    int number;
    {
        Lock lock(det->lock);
        number = ++det->imageNumber;
        det->lastTimeStamp = ts;
    }
    epicsSetThreadStdout(out);
    if (status == asynSuccess)
        epicsStdoutPrintf("simDetector %s image %d secPastEpoch %u nsec %u pulseID %u\n",
                          det->portName, number, ts.secPastEpoch, ts.nsec,
                          ts.nsec & pulseIdMask);
    else
        epicsStdoutPrintf("simDetector %s image %d has no time stamp: %s\n",
                          det->portName, number, det->pasynUser->errorMessage);
    epicsSetThreadStdout(NULL);
}

void imageThread(void *arg)
{
    SimDetector *det = static_cast<SimDetector *>(arg);
    for (;;) {
        epicsEventMustWait(det->wakeEvent);
        Request req;
        while (takeRequest(det, &req)) {
            deliverImage(det, req.out);
            finishRequest(det, req);
        }
    }
}

void commonReport(void *drvPvt, FILE *fp, int details)
{
    SimDetector *det = static_cast<SimDetector *>(drvPvt);
    int number, queued;
    epicsTimeStamp ts;
    {
        Lock lock(det->lock);
        number = det->imageNumber;
        queued = det->commandQueued;
        ts = det->lastTimeStamp;
    }
    fprintf(fp, "    simDetector %s images %d queued %d\n", det->portName, number, queued);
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

asynCommon simDetectorCommon = {commonReport, commonConnect, commonDisconnect};

} /* namespace */

int simDetectorConfig(const char *portName)
{
    if (!portName || !*portName) {
        epicsStdoutPrintf("simDetectorConfig: portName is required\n");
        return -1;
    }
    /* The list stays locked until the detector is complete, so that two
     * configurations of one name cannot both pass the check. */
    Lock list(listLock());
    if (findLocked(portName)) {
        epicsStdoutPrintf("simDetectorConfig: port %s already exists\n", portName);
        return -1;
    }
    if (pasynManager->registerPort(portName, ASYN_CANBLOCK, 1, 0, 0) != asynSuccess) {
        epicsStdoutPrintf("simDetectorConfig: asyn did not register port %s\n", portName);
        return -1;
    }
    SimDetector *det = static_cast<SimDetector *>(
        callocMustSucceed(1, sizeof(SimDetector), "simDetectorConfig"));
    det->portName = epicsStrDup(portName);
    det->commandLock = epicsMutexMustCreate();
    det->lock = epicsMutexMustCreate();
    det->wakeEvent = epicsEventMustCreate(epicsEventEmpty);
    det->doneEvent = epicsEventMustCreate(epicsEventEmpty);
    det->common.interfaceType = asynCommonType;
    det->common.pinterface = &simDetectorCommon;
    det->common.drvPvt = det;
    if (pasynManager->registerInterface(portName, &det->common) != asynSuccess) {
        epicsStdoutPrintf("simDetectorConfig: asyn did not take the asynCommon interface of port %s\n",
                          portName);
        return -1;
    }
    det->pasynUser = pasynManager->createAsynUser(NULL, NULL);
    if (pasynManager->connectDevice(det->pasynUser, portName, 0) != asynSuccess) {
        epicsStdoutPrintf("simDetectorConfig: cannot connect to port %s: %s\n",
                          portName, det->pasynUser->errorMessage);
        return -1;
    }
    epicsThreadMustCreate(portName, epicsThreadPriorityMedium,
                          epicsThreadGetStackSize(epicsThreadStackMedium),
                          imageThread, det);
    ellAdd(&detectorList, &det->node);
    return 0;
}

int simDetectorImage(const char *portName, int count)
{
    if (!portName || !*portName) {
        epicsStdoutPrintf("simDetectorImage: portName is required\n");
        return -1;
    }
    SimDetector *det = findDetector(portName);
    if (!det) {
        epicsStdoutPrintf("simDetectorImage: no such port %s\n", portName);
        return -1;
    }
    if (count <= 0) {
        epicsStdoutPrintf("simDetectorImage: count must be at least 1, not %d\n", count);
        return -1;
    }
    Lock command(det->commandLock);
    {
        Lock lock(det->lock);
        det->commandQueued = count;
        det->commandUnfinished = count;
        det->commandOut = epicsGetStdout();
    }
    epicsEventMustTrigger(det->wakeEvent);
    for (;;) {
        {
            Lock lock(det->lock);
            if (det->commandUnfinished == 0) {
                det->commandOut = NULL;
                break;
            }
        }
        epicsEventMustWait(det->doneEvent);
    }
    return 0;
}

int simDetectorLastImage(const char *portName, int *pImageNumber, epicsTimeStamp *pts)
{
    SimDetector *det = portName ? findDetector(portName) : NULL;
    if (!det)
        return -1;
    Lock lock(det->lock);
    if (pImageNumber)
        *pImageNumber = det->imageNumber;
    if (pts)
        *pts = det->lastTimeStamp;
    return 0;
}

/* IOC shell commands */
namespace {

const iocshArg configArg0 = {"portName", iocshArgString};
const iocshArg *const configArgs[] = {&configArg0};
const iocshFuncDef configFuncDef = {"simDetectorConfig", 1, configArgs};

void configCall(const iocshArgBuf *args)
{
    simDetectorConfig(args[0].sval);
}

/* count is taken as text and parsed here: the shell's own integer parsing
 * wraps values beyond 32 bits silently. */
const iocshArg imageArg0 = {"portName", iocshArgString};
const iocshArg imageArg1 = {"count", iocshArgString};
const iocshArg *const imageArgs[] = {&imageArg0, &imageArg1};
const iocshFuncDef imageFuncDef = {"simDetectorImage", 2, imageArgs};

void imageCall(const iocshArgBuf *args)
{
    const char *text = args[1].sval;
    epicsInt32 count;
    if (!text || !*text) {
        epicsStdoutPrintf("simDetectorImage: count is required\n");
        return;
    }
    if (epicsParseInt32(text, &count, 10, NULL) != 0) {
        epicsStdoutPrintf("simDetectorImage: count %s is not a 32-bit integer\n", text);
        return;
    }
    simDetectorImage(args[0].sval, count);
}

void simDetectorRegister(void)
{
    static int done = 0;
    if (done)
        return;
    done = 1;
    iocshRegister(&configFuncDef, configCall);
    iocshRegister(&imageFuncDef, imageCall);
}

} /* namespace */

extern "C" {
epicsExportRegistrar(simDetectorRegister);
}
