/* asynManager.cpp: the asynManager of the asyn-compatible layer.
 *
 * Ports live in one global table, found by name, and are never removed (asyn
 * has no way to unregister a port). The table has its own lock; each port has
 * a manager lock of its own that guards the port's stored time stamp, its
 * time-stamp source, its connection state and its interfaces. Time-stamp calls
 * take only their port's lock, so a slow source delays only the time-stamp
 * calls of its own port. epicsMutex is recursive, which lets a source call
 * getTimeStamp on the port that is calling it.
 *
 * There is no request queue and so no port thread: the module calls no
 * queueRequest. The priority and stack size of registerPort are kept for the
 * report only. Connection state is kept per port; the module registers no
 * multi-device port, so device addresses are recorded but share the port's
 * state.
 *
 * Nothing on the time-stamp path (updateTimeStamp, getTimeStamp,
 * setTimeStamp) allocates: a camera thread calls it for every image.
 */
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <ellLib.h>
#include <epicsMutex.h>
#include <epicsTime.h>
#include <epicsStdio.h>
#include <epicsString.h>
#include <cantProceed.h>
#include <tssMutexGuard.h>

#define epicsExportSharedSymbols
#include "asynDriver.h"

namespace {

/* asyn's size of the error message buffer of every asynUser */
const int errorMessageSize = 160;

struct Port;

/* What the manager keeps about an asynUser. The public asynUser comes first
 * so that the handle given out converts back to this record. */
struct UserPvt {
    asynUser     user;
    userCallback process;
    userCallback timeout;
    Port        *port;      /* the port the user is connected to, or NULL */
    int          addr;
    char         errorMessage[errorMessageSize];
};

struct InterfaceNode {
    ELLNODE        node;
    asynInterface *pasynInterface;
};

struct Port {
    ELLNODE           node;
    char             *portName;
    int               attributes;
    int               autoConnect;
    unsigned int      priority;
    unsigned int      stackSize;
    epicsMutexId      lock;             /* the port's manager lock */
    bool              connected;
    ELLLIST           interfaces;       /* of InterfaceNode */
    asynInterface    *pcommonInterface;
    asynUser         *pconnectUser;     /* the manager's own user, for autoConnect */
    epicsTimeStamp    timeStamp;        /* the port's stored time stamp */
    timeStampCallback timeStampSource;
    void             *timeStampPvt;
};

ELLLIST portList = ELLLIST_INIT;
tssLazyMutex tableLock;

UserPvt *userPvtOf(asynUser *pasynUser)
{
    return reinterpret_cast<UserPvt *>(pasynUser);
}

/* Called with the table lock held. */
Port *findPort(const char *portName)
{
    for (ELLNODE *node = ellFirst(&portList); node; node = ellNext(node)) {
        Port *port = reinterpret_cast<Port *>(node);
        if (strcmp(port->portName, portName) == 0)
            return port;
    }
    return NULL;
}

Port *locatePort(const char *portName)
{
    if (!portName)
        return NULL;
    tssMutexGuard table(tableLock);
    return findPort(portName);
}

/* The port of a connected user; on an unconnected one, writes the reason. */
Port *connectedPort(asynUser *pasynUser, const char *method)
{
    Port *port = userPvtOf(pasynUser)->port;
    if (!port)
        epicsSnprintf(pasynUser->errorMessage, pasynUser->errorMessageSize,
                      "asynManager:%s not connected", method);
    return port;
}

/* The common body of the port methods: op runs on the port of a connected
 * user under the port's manager lock. An unconnected user, or a required
 * argument that is missing (given false), fails with the reason written to
 * the user, and op does not run. */
template <typename Op>
asynStatus withPortLock(asynUser *pasynUser, const char *method, bool given,
                        const char *argument, Op op)
{
    Port *port = connectedPort(pasynUser, method);
    if (!port)
        return asynError;
    if (!given) {
        epicsSnprintf(pasynUser->errorMessage, pasynUser->errorMessageSize,
                      "asynManager:%s %s is null", method, argument);
        return asynError;
    }
    tssMutexGuard portLock(port->lock);
    return op(*port);
}

template <typename Op>
asynStatus withPortLock(asynUser *pasynUser, const char *method, Op op)
{
    return withPortLock(pasynUser, method, true, NULL, op);
}

void defaultTimeStampSource(void *, epicsTimeStamp *pTimeStamp)
{
    epicsTimeGetCurrent(pTimeStamp);
}

asynUser *createAsynUser(userCallback process, userCallback timeout)
{
    UserPvt *pvt = static_cast<UserPvt *>(
        callocMustSucceed(1, sizeof(UserPvt), "asynManager:createAsynUser"));
    pvt->process = process;
    pvt->timeout = timeout;
    pvt->user.errorMessage = pvt->errorMessage;
    pvt->user.errorMessageSize = errorMessageSize;
    return &pvt->user;
}

asynStatus disconnect(asynUser *pasynUser)
{
    UserPvt *pvt = userPvtOf(pasynUser);
    if (!connectedPort(pasynUser, "disconnect"))
        return asynError;
    pvt->port = NULL;
    pvt->addr = 0;
    return asynSuccess;
}

asynStatus freeAsynUser(asynUser *pasynUser)
{
    if (userPvtOf(pasynUser)->port && disconnect(pasynUser) != asynSuccess)
        return asynError;
    free(userPvtOf(pasynUser));
    return asynSuccess;
}

asynStatus connectDevice(asynUser *pasynUser, const char *portName, int addr)
{
    UserPvt *pvt = userPvtOf(pasynUser);
    if (pvt->port) {
        epicsSnprintf(pasynUser->errorMessage, pasynUser->errorMessageSize,
                      "asynManager:connectDevice already connected to device");
        return asynError;
    }
    Port *port = locatePort(portName);
    if (!port) {
        epicsSnprintf(pasynUser->errorMessage, pasynUser->errorMessageSize,
                      "asynManager:connectDevice port %s not found",
                      portName ? portName : "(null)");
        return asynError;
    }
    pvt->port = port;
    pvt->addr = addr;
    return asynSuccess;
}

asynStatus registerPort(const char *portName, int attributes, int autoConnect,
                        unsigned int priority, unsigned int stackSize)
{
    if (!portName || !*portName) {
        epicsStdoutPrintf("asynManager:registerPort a port name is required\n");
        return asynError;
    }
    tssMutexGuard table(tableLock);
    if (findPort(portName)) {
        epicsStdoutPrintf("asynManager:registerPort %s already registered\n", portName);
        return asynError;
    }
    Port *port = static_cast<Port *>(
        callocMustSucceed(1, sizeof(Port), "asynManager:registerPort"));
    port->portName = epicsStrDup(portName);
    port->attributes = attributes;
    port->autoConnect = autoConnect;
    port->priority = priority;
    port->stackSize = stackSize;
    port->lock = epicsMutexMustCreate();
    ellInit(&port->interfaces);
    port->timeStampSource = defaultTimeStampSource;
    port->pconnectUser = createAsynUser(NULL, NULL);
    userPvtOf(port->pconnectUser)->port = port;
    ellAdd(&portList, &port->node);
    return asynSuccess;
}

asynStatus registerInterface(const char *portName, asynInterface *pasynInterface)
{
    Port *port = locatePort(portName);
    if (!port) {
        epicsStdoutPrintf("asynManager:registerInterface port %s not found\n",
                          portName ? portName : "(null)");
        return asynError;
    }
    if (!pasynInterface || !pasynInterface->interfaceType || !pasynInterface->pinterface) {
        epicsStdoutPrintf("asynManager:registerInterface port %s: incomplete interface\n",
                          portName);
        return asynError;
    }
    bool isCommon = strcmp(pasynInterface->interfaceType, asynCommonType) == 0;
    {
        tssMutexGuard portLock(port->lock);
        for (ELLNODE *node = ellFirst(&port->interfaces); node; node = ellNext(node)) {
            InterfaceNode *pnode = reinterpret_cast<InterfaceNode *>(node);
            if (strcmp(pnode->pasynInterface->interfaceType,
                       pasynInterface->interfaceType) == 0) {
                epicsStdoutPrintf("asynManager:registerInterface interface %s already registered for port %s\n",
                                  pasynInterface->interfaceType, portName);
                return asynError;
            }
        }
        InterfaceNode *pnode = static_cast<InterfaceNode *>(
            callocMustSucceed(1, sizeof(InterfaceNode), "asynManager:registerInterface"));
        pnode->pasynInterface = pasynInterface;
        ellAdd(&port->interfaces, &pnode->node);
        if (isCommon)
            port->pcommonInterface = pasynInterface;
    }
    /* An autoConnect port is connected as soon as it can be: the driver's
     * connect is called outside the manager lock, since it calls
     * exceptionConnect, which takes it. */
    if (isCommon && port->autoConnect) {
        asynCommon *pcommon = static_cast<asynCommon *>(pasynInterface->pinterface);
        if (pcommon->connect)
            pcommon->connect(pasynInterface->drvPvt, port->pconnectUser);
    }
    return asynSuccess;
}

/* exceptionConnect and exceptionDisconnect: the connection state changes
 * to connected, and only from the other state. */
asynStatus changeConnection(asynUser *pasynUser, const char *method, bool connected)
{
    return withPortLock(pasynUser, method, [=](Port &port) {
        if (port.connected == connected) {
            epicsSnprintf(pasynUser->errorMessage, pasynUser->errorMessageSize,
                          "asynManager:%s %s", method,
                          connected ? "already connected" : "not connected");
            return asynError;
        }
        port.connected = connected;
        return asynSuccess;
    });
}

asynStatus exceptionConnect(asynUser *pasynUser)
{
    return changeConnection(pasynUser, "exceptionConnect", true);
}

asynStatus exceptionDisconnect(asynUser *pasynUser)
{
    return changeConnection(pasynUser, "exceptionDisconnect", false);
}

asynStatus registerTimeStampSource(asynUser *pasynUser, void *userPvt,
                                   timeStampCallback callback)
{
    return withPortLock(pasynUser, "registerTimeStampSource", callback != NULL, "callback",
                        [=](Port &port) {
                            port.timeStampSource = callback;
                            port.timeStampPvt = userPvt;
                            return asynSuccess;
                        });
}

asynStatus unregisterTimeStampSource(asynUser *pasynUser)
{
    return withPortLock(pasynUser, "unregisterTimeStampSource", [](Port &port) {
        port.timeStampSource = defaultTimeStampSource;
        port.timeStampPvt = NULL;
        return asynSuccess;
    });
}

asynStatus updateTimeStamp(asynUser *pasynUser)
{
    return withPortLock(pasynUser, "updateTimeStamp", [](Port &port) {
        port.timeStampSource(port.timeStampPvt, &port.timeStamp);
        return asynSuccess;
    });
}

asynStatus getTimeStamp(asynUser *pasynUser, epicsTimeStamp *pTimeStamp)
{
    return withPortLock(pasynUser, "getTimeStamp", pTimeStamp != NULL, "time stamp pointer",
                        [=](Port &port) {
                            *pTimeStamp = port.timeStamp;
                            return asynSuccess;
                        });
}

asynStatus setTimeStamp(asynUser *pasynUser, const epicsTimeStamp *pTimeStamp)
{
    return withPortLock(pasynUser, "setTimeStamp", pTimeStamp != NULL, "time stamp pointer",
                        [=](Port &port) {
                            port.timeStamp = *pTimeStamp;
                            return asynSuccess;
                        });
}

const char *yesNo(bool value)
{
    return value ? "Yes" : "No";
}

/* Called with the table lock held. The port's state is copied under its own
 * lock and printed after it, so that a slow console does not hold up the
 * port's time stamps; the driver's own report runs outside the manager lock
 * too, as it may take the driver's locks. */
void reportPort(FILE *fp, int details, Port *port)
{
    bool connected;
    timeStampCallback source;
    void *sourcePvt;
    epicsTimeStamp timeStamp;
    asynInterface *pcommonInterface;
    {
        tssMutexGuard portLock(port->lock);
        connected = port->connected;
        source = port->timeStampSource;
        sourcePvt = port->timeStampPvt;
        timeStamp = port->timeStamp;
        pcommonInterface = port->pcommonInterface;
    }
    fprintf(fp, "%s multiDevice:%s canBlock:%s autoConnect:%s\n", port->portName,
            yesNo(port->attributes & ASYN_MULTIDEVICE),
            yesNo(port->attributes & ASYN_CANBLOCK), yesNo(port->autoConnect));
    fprintf(fp, "    connected:%s\n", yesNo(connected));
    if (source == defaultTimeStampSource)
        fprintf(fp, "    timeStampSource: default (epicsTimeGetCurrent)\n");
    else
        fprintf(fp, "    timeStampSource: callback %p userPvt %p\n",
                reinterpret_cast<void *>(source), sourcePvt);
    if (details >= 1) {
        fprintf(fp, "    timeStamp: secPastEpoch %u nsec %u\n",
                timeStamp.secPastEpoch, timeStamp.nsec);
        fprintf(fp, "    priority %u stackSize %u\n", port->priority, port->stackSize);
        fprintf(fp, "    interfaces:");
        tssMutexGuard portLock(port->lock);
        for (ELLNODE *node = ellFirst(&port->interfaces); node; node = ellNext(node))
            fprintf(fp, " %s",
                    reinterpret_cast<InterfaceNode *>(node)->pasynInterface->interfaceType);
        fprintf(fp, "\n");
    }
    if (pcommonInterface) {
        asynCommon *pcommon = static_cast<asynCommon *>(pcommonInterface->pinterface);
        if (pcommon->report)
            pcommon->report(pcommonInterface->drvPvt, fp, details);
    }
}

void report(FILE *fp, int details, const char *portName)
{
    if (!fp)
        fp = stdout;
    tssMutexGuard table(tableLock);
    if (portName && *portName) {
        Port *port = findPort(portName);
        if (port)
            reportPort(fp, details, port);
        else
            fprintf(fp, "asynManager:report port %s not found\n", portName);
        return;
    }
    for (ELLNODE *node = ellFirst(&portList); node; node = ellNext(node))
        reportPort(fp, details, reinterpret_cast<Port *>(node));
}

asynManager manager = {
    report,
    createAsynUser,
    freeAsynUser,
    connectDevice,
    disconnect,
    registerPort,
    registerInterface,
    exceptionConnect,
    exceptionDisconnect,
    registerTimeStampSource,
    unregisterTimeStampSource,
    updateTimeStamp,
    getTimeStamp,
    setTimeStamp,
};

} /* namespace */

epicsShareDef asynManager *pasynManager = &manager;
