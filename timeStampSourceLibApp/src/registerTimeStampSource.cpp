/* Time-stamp source registry: binds asyn ports to time-stamp sources.
 *
 * Every bound port has one registration record. It is complete (lock, scan
 * lists, list membership, callback) before asyn receives it as the private
 * pointer of the port's time-stamp callback, and asyn hands it back to the
 * source on every time-stamp request of the port.
 *
 * The list of registrations has no lock: it changes only on the IOC shell
 * thread during start-up and is only read afterwards (device support at IOC
 * initialisation, the listing at any time). The sources ask on every image
 * whether asyn handed them a registration at all; that question is answered
 * from a lock-free copy of the list's members.
 */
#include <string.h>

#include <atomic>
#include <new>

#include <epicsStdio.h>
#include <epicsMutex.h>
#include <cantProceed.h>
#include <registry.h>
#include <registryFunction.h>
#include <epicsFindSymbol.h>
#include <dbAccess.h>
#include <iocsh.h>
#include <initHooks.h>
#include <asynDriver.h>

#include <epicsExport.h>
#include "registerTimeStampSource.h"
#include "tssPipeline.h"
#include "tssDirectSource.h"
#include "tssTriggerCounter.h"
#include "tssPulsePeriod.h"
#include "tssMutexGuard.h"

namespace {

ELLLIST timeStampSourceList;
int firstTime = 1;

/* The asynUser of each binding stays connected for the life of the IOC: asyn
 * keeps the binding on the port, and the module keeps the user here, so that
 * it is still held rather than dropped. Changed on the IOC shell thread at
 * start-up only, like the list of registrations. */
struct BoundUser {
    ELLNODE node;
    asynUser *pasynUser;
};
ELLLIST boundUsers;

/* The time-stamp sources, declared by tssDeclareTimeStampSource: a registry
 * of their own in Base's registry, so that a binding can only reach a
 * function written as a time-stamp callback. Whatever else the IOC
 * registers (sub routines, Base's own functions, a site's) asyn would call
 * with a registration and a time stamp on the port's first image. */
int sourceRegistryId;

timeStampCallback findTimeStampSource(const char *name)
{
    return reinterpret_cast<timeStampCallback>(registryFind(&sourceRegistryId, name));
}

/* A function of the process or of the function registry, so not merely a
 * misspelt name. The registry is asked only for a name that is no symbol:
 * for a symbol its lookup falls back on the symbol table and enters what it
 * finds (exit, printf) into the registry. */
bool knownFunction(const char *functionName)
{
    return epicsFindSymbol(functionName) || registryFunctionFind(functionName);
}

/* The registrations that asyn may hand back to a source, for
 * isLive_timeStampSource(): a list that only grows, each entry published
 * complete with a release store, so that port threads walk it without a lock
 * while the shell adds bindings. An entry's registration is cleared when the
 * registration leaves the list of registrations. */
struct LiveRegistration {
    std::atomic<const void *> pTss;
    LiveRegistration *next;     /* fixed before the entry is published */
};
std::atomic<LiveRegistration *> liveRegistrations(nullptr);

/* A port's thread asks for its own registration on every image: each thread
 * keeps the one it found last, with the count of withdrawals it was found
 * after, so that the walk is needed only for another registration or after
 * a withdrawal. */
std::atomic<unsigned> liveWithdrawals(0);
struct LiveSeen {
    const void *pTss;
    unsigned withdrawals;
};
thread_local LiveSeen liveSeen = {nullptr, 0};

void publishLive(const adTimeStampSource *pTss)
{
    LiveRegistration *live = new (callocMustSucceed(1, sizeof(LiveRegistration), "registerUserTimeStampSource"))
        LiveRegistration();
    live->pTss.store(pTss, std::memory_order_relaxed);
    LiveRegistration *head = liveRegistrations.load(std::memory_order_relaxed);
    do
        live->next = head;
    while (!liveRegistrations.compare_exchange_weak(head, live, std::memory_order_release,
                                                    std::memory_order_relaxed));
}

void withdrawLive(const adTimeStampSource *pTss)
{
    for (LiveRegistration *l = liveRegistrations.load(std::memory_order_acquire); l; l = l->next)
        if (l->pTss.load(std::memory_order_relaxed) == pTss)
            l->pTss.store(nullptr, std::memory_order_relaxed);
    liveWithdrawals.fetch_add(1, std::memory_order_release);
}

/* Another registration bound to the same function, or NULL. */
adTimeStampSource_p otherBinding(adTimeStampSource_p pTss)
{
    for (ELLNODE *node = ellFirst(&timeStampSourceList); node; node = ellNext(node)) {
        adTimeStampSource_p other = reinterpret_cast<adTimeStampSource_p>(node);
        if (other != pTss && other->pFunction == pTss->pFunction)
            return other;
    }
    return NULL;
}

void init_timeStampSourceList(void)
{
    ellInit(&timeStampSourceList);
    ellInit(&boundUsers);
}

/* Release an asynUser of a binding that did not come about. */
void releaseAsynUser(asynUser *pasynUser, bool connected)
{
    if (connected)
        pasynManager->disconnect(pasynUser);
    pasynManager->freeAsynUser(pasynUser);
}

void display_timeStampSource(adTimeStampSource_p pTss)
{
    epicsStdoutPrintf(" port name: %16s     function name: %16s, (%p)\n",
                      pTss->portName, pTss->functionName, (void *) pTss->pFunction);
    epicsStdoutPrintf(" time-stamp source has %d PV(s)\n", ellCount(&pTss->recList));
    devTimeStampSource_listPV(&pTss->recList);
    tssListPipelineOfPort(pTss);
}

} // namespace

extern "C" {

adTimeStampSource_p find_timeStampSource(const char *portName)
{
    for (ELLNODE *node = ellFirst(&timeStampSourceList); node; node = ellNext(node)) {
        adTimeStampSource_p pTss = reinterpret_cast<adTimeStampSource_p>(node);
        if (strcmp(pTss->portName, portName) == 0)
            return pTss;
    }
    return NULL;
}

adTimeStampSource_p alloc_timeStampSource(const char *portName, const char *functionName)
{
    adTimeStampSource_p pTss = static_cast<adTimeStampSource_p>(
        mallocMustSucceed(sizeof(adTimeStampSource), "Data Structure for DiraVarorIdovod"));

    /* The timing snapshot reads 0 until the port's first time-stamp request. */
    memset(pTss, 0, sizeof(*pTss));
    strncpy(pTss->portName, portName, sizeof(pTss->portName) - 1);
    strncpy(pTss->functionName, functionName, sizeof(pTss->functionName) - 1);
    pTss->pFunction = NULL;
    pTss->eventCode = 0;
    pTss->lock = epicsMutexMustCreate();
    scanIoInit(&pTss->ioScanPvt);
    scanIoInit(&pTss->slowIoScanPvt);
    ellInit(&pTss->recList);
    ellAdd(&timeStampSourceList, &pTss->node);
    publishLive(pTss);
    return pTss;
}

int isLive_timeStampSource(const void *userPvt)
{
    if (!userPvt)
        return 0;
    unsigned withdrawals = liveWithdrawals.load(std::memory_order_acquire);
    if (liveSeen.pTss == userPvt && liveSeen.withdrawals == withdrawals)
        return 1;
    for (LiveRegistration *l = liveRegistrations.load(std::memory_order_acquire); l; l = l->next)
        if (l->pTss.load(std::memory_order_relaxed) == userPvt) {
            liveSeen = {userPvt, withdrawals};
            return 1;
        }
    return 0;
}

int registerUserTimeStampSource(const char *portName, const char *functionName)
{
    if (!portName || !*portName || !functionName || !*functionName) {
        epicsStdoutPrintf("Usage: registerUserTimeStampSource portName functionName\n");
        return -1;
    }
    /* Names are kept whole: a shortened port name would no longer match the
     * port named in the records' links. */
    if (strlen(portName) >= TSS_NAME_SIZE) {
        epicsStdoutPrintf("registerUserTimeStampSource, port name %s is too long (at most %d characters)\n",
                          portName, TSS_NAME_SIZE - 1);
        return -1;
    }
    if (strlen(functionName) >= TSS_NAME_SIZE) {
        epicsStdoutPrintf("registerUserTimeStampSource, function name %s is too long (at most %d characters)\n",
                          functionName, TSS_NAME_SIZE - 1);
        return -1;
    }

    if (firstTime) {
        firstTime = 0;
        init_timeStampSourceList();
    }

    asynUser *pasynUser = pasynManager->createAsynUser(NULL, NULL);
    if (pasynManager->connectDevice(pasynUser, portName, 0) != asynSuccess) {
        epicsStdoutPrintf("registerUserTimeStampSource, cannot connect to port %s\n", portName);
        releaseAsynUser(pasynUser, false);
        return -1;
    }

    timeStampCallback pFunction = findTimeStampSource(functionName);
    if (!pFunction) {
        if (knownFunction(functionName))
            epicsStdoutPrintf("registerUserTimeStampSource, function %s is no time-stamp source: only functions "
                              "declared with tssDeclareTimeStampSource (registerTimeStampSource.h) in place of "
                              "epicsRegisterFunction can be bound\n",
                              functionName);
        else
            epicsStdoutPrintf("registerUserTimeStampSource, cannot find function %s\n", functionName);
        releaseAsynUser(pasynUser, true);
        return -1;
    }

    adTimeStampSource_p pExisting = find_timeStampSource(portName);
    if (pExisting) {
        epicsStdoutPrintf("registerUserTimeStampSource, found that function(%s) has been registered for port (%s)\n",
                          pExisting->functionName, pExisting->portName);
        releaseAsynUser(pasynUser, true);
        return -1;
    }

    adTimeStampSource_p pTss = alloc_timeStampSource(portName, functionName);
    pTss->pFunction = pFunction;
    if (pFunction == findTimeStampSource("DiraVarorIdovod"))
        tssMakeReadoutCheck(pTss);
    if (pFunction == findTimeStampSource("PipelinedTimeStampSource"))
        tssMakeTriggerCounter(pTss);

    if (pasynManager->registerTimeStampSource(pasynUser, pTss, pFunction) != asynSuccess) {
        /* asyn will never call this source: take the record out of the list so
         * that neither the listing nor device support takes the port for bound.
         * The record itself is kept (registrations are never freed). */
        epicsStdoutPrintf("registerUserTimeStampSource, asyn refused the time-stamp source for port %s: %s\n",
                          portName, pasynUser->errorMessage);
        ellDelete(&timeStampSourceList, &pTss->node);
        withdrawLive(pTss);
        releaseAsynUser(pasynUser, true);
        return -1;
    }
    if (pFunction == findTimeStampSource("PipelinedTimeStampSource"))
        tssPipelineBindPort(pTss);
    BoundUser *bound = static_cast<BoundUser *>(callocMustSucceed(1, sizeof(BoundUser), "registerUserTimeStampSource"));
    bound->pasynUser = pasynUser;
    ellAdd(&boundUsers, &bound->node);

    /* Accepted as asked, but said when it will not work as one would expect. */
    adTimeStampSource_p pShared = otherBinding(pTss);
    if (pShared && pFunction == findTimeStampSource("PipelinedTimeStampSource"))
        epicsStdoutPrintf("registerUserTimeStampSource, warning: ports %s and %s share the one pipeline of "
                          "PipelinedTimeStampSource: each image of either takes the oldest trigger capture, so "
                          "unless every trigger gives one image on only one of them, they take each other's "
                          "captures and their images carry wrong pulse IDs\n",
                          pShared->portName, portName);
    if (interruptAccept)
        epicsStdoutPrintf("registerUserTimeStampSource, warning: port %s is bound after iocInit: its images are "
                          "stamped, but no record can attach to it any more\n",
                          portName);
    return 0;
}

int tssAddTimeStampSource(const char *name, timeStampCallback pFunction)
{
    if (!name || !pFunction) {
        epicsStdoutPrintf("tssAddTimeStampSource: a time-stamp source needs a name and a function\n");
        return -1;
    }
    if (registryAdd(&sourceRegistryId, name, reinterpret_cast<void *>(pFunction)))
        return 0;
    if (findTimeStampSource(name) == pFunction)
        return 0;
    epicsStdoutPrintf("tssAddTimeStampSource: time-stamp source %s is declared by another function already; "
                      "the first one stays\n",
                      name);
    return -1;
}

int listUserTimeStampSource(const char *portName)
{
    if (portName && *portName) {
        adTimeStampSource_p pTss = find_timeStampSource(portName);
        if (!pTss)
            epicsStdoutPrintf("listUserTimeStampSource, cannot find port name (%s)\n", portName);
        else
            display_timeStampSource(pTss);
    } else {
        epicsStdoutPrintf("listUserTimeStampSource, found %d registration(s)\n",
                          ellCount(&timeStampSourceList));
        for (ELLNODE *node = ellFirst(&timeStampSourceList); node; node = ellNext(node))
            display_timeStampSource(reinterpret_cast<adTimeStampSource_p>(node));
    }
    return 0;
}

} // extern "C"

/* Accessors: one field each, read or written under the registration's lock. */
extern "C" {

epicsInt32 setEventCode_timeStampSource(adTimeStampSource_p pTss, epicsInt32 eventCode)
{
    if (!pTss)
        return -1;
    bool changed;
    {
        tssMutexGuard guard(pTss->lock);
        changed = eventCode != pTss->eventCode;
        if (changed)
            tssForgetReadout(pTss);
        pTss->eventCode = eventCode;
    }
    /* Its readbacks show a new code now, not at the port's next image; the
     * same code again requests nothing (a record that reads a readback
     * through a link processing the setting would loop through the list). */
    if (changed)
        scanIoRequest(pTss->slowIoScanPvt);
    return eventCode;
}

epicsInt32 getEventCode_timeStampSource(adTimeStampSource_p pTss)
{
    if (!pTss)
        return -1;
    tssMutexGuard guard(pTss->lock);
    return pTss->eventCode;
}

epicsInt32 getActivePulseID_timeStampSource(adTimeStampSource_p pTss)
{
    if (!pTss)
        return -1;
    tssMutexGuard guard(pTss->lock);
    return pTss->active_pulseID;
}

epicsInt32 getCurrentPulseID_timeStampSource(adTimeStampSource_p pTss)
{
    if (!pTss)
        return -1;
    tssMutexGuard guard(pTss->lock);
    return pTss->current_pulseID;
}

epicsInt32 getDiffPulseID_timeStampSource(adTimeStampSource_p pTss)
{
    if (!pTss)
        return 0;
    tssMutexGuard guard(pTss->lock);
    return pTss->diff_pulseID;
}

epicsInt32 getCurrentTimeSlot_timeStampSource(adTimeStampSource_p pTss)
{
    if (!pTss)
        return -1;
    tssMutexGuard guard(pTss->lock);
    return pTss->current_timeslot;
}

epicsInt32 getErTicks_timeStampSource(adTimeStampSource_p pTss)
{
    if (!pTss)
        return -1;
    /* The tick counter is unsigned; the result carries the same bits. */
    tssMutexGuard guard(pTss->lock);
    return static_cast<epicsInt32>(pTss->erTicks);
}

epicsInt32 getImagePulseID_timeStampSource(adTimeStampSource_p pTss)
{
    if (!pTss)
        return -1;
    return __atomic_load_n(&pTss->image_pulseID, __ATOMIC_RELAXED);
}

} // extern "C"

/* IOC shell commands */
namespace {

const iocshArg registerUserTimeStampSourceArg0 = {"portName", iocshArgString};
const iocshArg registerUserTimeStampSourceArg1 = {"functionName", iocshArgString};
const iocshArg *const registerUserTimeStampSourceArgs[] = {
    &registerUserTimeStampSourceArg0,
    &registerUserTimeStampSourceArg1,
};
const iocshFuncDef registerUserTimeStampSourceDef = {
    "registerUserTimeStampSource", 2, registerUserTimeStampSourceArgs};

void registerUserTimeStampSourceCall(const iocshArgBuf *args)
{
    registerUserTimeStampSource(args[0].sval, args[1].sval);
}

const iocshArg listUserTimeStampSourceArg0 = {"portName", iocshArgString};
const iocshArg *const listUserTimeStampSourceArgs[] = {&listUserTimeStampSourceArg0};
const iocshFuncDef listUserTimeStampSourceDef = {
    "listUserTimeStampSource", 1, listUserTimeStampSourceArgs};

void listUserTimeStampSourceCall(const iocshArgBuf *args)
{
    listUserTimeStampSource(args[0].sval);
}

/* At iocInit the direct ports' checks take the pulse period as the shell
 * set it; the event codes that records wrote at start-up, before scans ran,
 * are read back once the IOC runs. */
void atIocInit(initHookState state)
{
    if (state == initHookAtBeginning) {
        double periodUs = tssPulsePeriodAtInit();
        for (ELLNODE *node = ellFirst(&timeStampSourceList); node; node = ellNext(node))
            tssSetReadoutPeriod(reinterpret_cast<adTimeStampSource_p>(node), periodUs);
        return;
    }
    if (state != initHookAfterIocRunning)
        return;
    for (ELLNODE *node = ellFirst(&timeStampSourceList); node; node = ellNext(node))
        scanIoRequest(reinterpret_cast<adTimeStampSource_p>(node)->slowIoScanPvt);
}

} // namespace

extern "C" {

void registerUserTimeStampSourceRegistrar(void)
{
    static int firstTime = 1;
    if (!firstTime)
        return;
    firstTime = 0;
    iocshRegister(&registerUserTimeStampSourceDef, registerUserTimeStampSourceCall);
    iocshRegister(&listUserTimeStampSourceDef, listUserTimeStampSourceCall);
    initHookRegister(atIocInit);
}

epicsExportRegistrar(registerUserTimeStampSourceRegistrar);

} // extern "C"
