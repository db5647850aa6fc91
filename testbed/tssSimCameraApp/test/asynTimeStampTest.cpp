/* asynTimeStampTest.cpp: what the module relies on in asynManager.
 *
 * connectDevice and its refusals, the time-stamp source binding of a port,
 * the callback's view of the port's stored time stamp, the default source,
 * the independence of ports, and the asynReport command.
 */
#include <cstring>
#include <string>

#include <epicsEvent.h>
#include <epicsThread.h>
#include <epicsTime.h>
#include <epicsUnitTest.h>
#include <testMain.h>
#include <dbAccess.h>
#include <dbUnitTest.h>
#include <iocsh.h>
#include <asynDriver.h>

#include <testOutputCapture.h>
#include <tssTestSupport.h>

// Exercises asynManager directly: raw ports are registered without a driver, users are connected
// to them, and results are judged by status codes, error messages and time stamps read back.
// Callbacks receive their state through the private pointer given at registration, so a Recorder
// or a SlowSource carries what happened inside asyn back to the test body. The tests share one
// process and its ports, so each group that binds or stamps registers names of its own. Order
// matters at the end, where the report test looks for ports that earlier tests registered.
extern "C" int simDetTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

namespace {

// Compares both words exactly, with no tolerance, so a stamp that was rounded or normalised on the
// way would count as different.
bool sameStamp(const epicsTimeStamp &a, const epicsTimeStamp &b)
{
    return a.secPastEpoch == b.secPastEpoch && a.nsec == b.nsec;
}

// The port must be registered first, as a failed connect aborts the whole program instead of
// failing one test. The caller owns the returned user and releases it with freeAsynUser.
asynUser *connectedUser(const char *portName)
{
    asynUser *pasynUser = pasynManager->createAsynUser(NULL, NULL);
    if (pasynManager->connectDevice(pasynUser, portName, 0) != asynSuccess)
        testAbort("cannot connect to port %s: %s", portName, pasynUser->errorMessage);
    return pasynUser;
}

// Counts as one test in the plan. The first 0 turns autoconnect off, so the port stays
// disconnected until exceptionConnect is called on it, which testConnectDevice depends on.
void registerPortOk(const char *portName)
{
    testOk(pasynManager->registerPort(portName, ASYN_CANBLOCK, 0, 0, 0) == asynSuccess,
           "registerPort %s", portName);
}

/* What a time-stamp source saw when asyn called it. */
struct Recorder {
    int             calls;
    void           *userPvt;
    epicsTimeStamp *where;        /* the pointer asyn passed */
    epicsTimeStamp  onEntry;      /* what it pointed at on entry */
    asynUser       *innerUser;    /* if set, the callback reads the port back */
    // Meaningful only when innerUser is set; otherwise it keeps its initial value.
    asynStatus      innerStatus;
    epicsTimeStamp  inner;        /* what getTimeStamp gave inside the callback */
    bool            write;
    epicsTimeStamp  value;        /* written through the pointer when write is set */
};

// The order of steps matters: the incoming stamp is copied before anything is written, and the
// port is read back after the write. So onEntry shows the old stamp and inner the new one.
void recordingSource(void *userPvt, epicsTimeStamp *pTimeStamp)
{
    Recorder *rec = static_cast<Recorder *>(userPvt);
    rec->calls++;
    rec->userPvt = userPvt;
    rec->where = pTimeStamp;
    rec->onEntry = *pTimeStamp;
    if (rec->write)
        *pTimeStamp = rec->value;
    // Calls back into asyn for the port being stamped. If that blocked, the test would hang here
    // instead of reporting a failure.
    if (rec->innerUser)
        rec->innerStatus = pasynManager->getTimeStamp(rec->innerUser, &rec->inner);
}

void testCreateAsynUser()
{
    testDiag("createAsynUser gives a user with asyn's error message buffer");
    asynUser *pasynUser = pasynManager->createAsynUser(NULL, NULL);
    testOk1(pasynUser != NULL);
    testOk1(pasynUser->errorMessage != NULL);
    testOk(pasynUser->errorMessageSize == 160, "errorMessageSize %d", pasynUser->errorMessageSize);
    testEqual1(pasynManager->freeAsynUser(pasynUser), asynSuccess);
}

// Runs seven asynManager calls through one table, each wrapped in a lambda of the same signature
// that ignores the arguments it has no use for. A call passes only if it returns asynError and
// also leaves a message.
void testUnconnectedUser()
{
    testDiag("a user connected to no port is refused, with a reason");
    asynUser *pasynUser = pasynManager->createAsynUser(NULL, NULL);
    // Zeroed, so innerUser is NULL and write is false; calls must still be 0 at the end.
    Recorder rec = {};
    epicsTimeStamp ts = {1, 2};
    struct {
        const char *what;
        asynStatus (*call)(asynUser *, Recorder *, epicsTimeStamp *);
    } calls[] = {
        {"registerTimeStampSource", [](asynUser *u, Recorder *r, epicsTimeStamp *) {
             return pasynManager->registerTimeStampSource(u, r, recordingSource); }},
        {"unregisterTimeStampSource", [](asynUser *u, Recorder *, epicsTimeStamp *) {
             return pasynManager->unregisterTimeStampSource(u); }},
        {"updateTimeStamp", [](asynUser *u, Recorder *, epicsTimeStamp *) {
             return pasynManager->updateTimeStamp(u); }},
        {"getTimeStamp", [](asynUser *u, Recorder *, epicsTimeStamp *t) {
             return pasynManager->getTimeStamp(u, t); }},
        {"setTimeStamp", [](asynUser *u, Recorder *, epicsTimeStamp *t) {
             return pasynManager->setTimeStamp(u, t); }},
        {"disconnect", [](asynUser *u, Recorder *, epicsTimeStamp *) {
             return pasynManager->disconnect(u); }},
        {"exceptionConnect", [](asynUser *u, Recorder *, epicsTimeStamp *) {
             return pasynManager->exceptionConnect(u); }},
    };
    for (const auto &c : calls) {
        // Cleared before each call, since a message left by the previous row would otherwise
        // satisfy the check on its own.
        pasynUser->errorMessage[0] = '\0';
        asynStatus status = c.call(pasynUser, &rec, &ts);
        testOk(status == asynError && pasynUser->errorMessage[0] != '\0',
               "%s unconnected: status %d, \"%s\"", c.what, status, pasynUser->errorMessage);
    }
    // Covers registerTimeStampSource and updateTimeStamp together: neither the refused binding nor
    // the refused update may have reached recordingSource.
    testOk(rec.calls == 0, "no source was called");
    pasynManager->freeAsynUser(pasynUser);
}

// Walks a single user through its states: unconnected, on amtPortA, released, then on amtPortB.
// Each step relies on the one before, so steps cannot be reordered or dropped singly.
void testConnectDevice()
{
    testDiag("connectDevice finds ports by name; one port at a time per user");
    registerPortOk("amtPortA");
    registerPortOk("amtPortB");
    testOk(pasynManager->registerPort("amtPortA", ASYN_CANBLOCK, 0, 0, 0) == asynError,
           "a second registerPort of amtPortA is refused");

    asynUser *pasynUser = pasynManager->createAsynUser(NULL, NULL);
    pasynUser->errorMessage[0] = '\0';
    asynStatus status = pasynManager->connectDevice(pasynUser, "amtNoSuchPort", 0);
    testOk(status == asynError, "connectDevice to an unknown port: status %d", status);
    // The buffer was emptied above, so the port name found in it comes from this refusal.
    testOk(strstr(pasynUser->errorMessage, "amtNoSuchPort") != NULL,
           "the reason names the port: \"%s\"", pasynUser->errorMessage);

    testEqual1(pasynManager->connectDevice(pasynUser, "amtPortA", 0), asynSuccess);
    pasynUser->errorMessage[0] = '\0';
    status = pasynManager->connectDevice(pasynUser, "amtPortB", 0);
    testOk(status == asynError && pasynUser->errorMessage[0] != '\0',
           "a connected user cannot connect again: status %d, \"%s\"",
           status, pasynUser->errorMessage);
    testEqual1(pasynManager->disconnect(pasynUser), asynSuccess);
    testOk(pasynManager->disconnect(pasynUser) == asynError, "a second disconnect is refused");
    testOk(pasynManager->connectDevice(pasynUser, "amtPortB", 0) == asynSuccess,
           "after disconnect the user connects to another port");

    // The user is on amtPortB here, which was registered without autoconnect and therefore still
    // counts as disconnected. The first exceptionConnect changes that state and the second finds
    // it already changed; the exceptionDisconnect pair mirrors this.
    testEqual1(pasynManager->exceptionConnect(pasynUser), asynSuccess);
    testOk(pasynManager->exceptionConnect(pasynUser) == asynError,
           "exceptionConnect of a connected port is refused");
    testEqual1(pasynManager->exceptionDisconnect(pasynUser), asynSuccess);
    testOk(pasynManager->exceptionDisconnect(pasynUser) == asynError,
           "exceptionDisconnect of a disconnected port is refused");
    // Freed without a disconnect first, which the other tests also do with their connected users.
    testOk(pasynManager->freeAsynUser(pasynUser) == asynSuccess,
           "a connected user can be freed");
}

// Two users share one port, and the source is bound through user1 only. Rows alternate between the
// users, so the results show that both the source and the stored stamp belong to the port and not
// to the user that set them.
void testCallbackSeesStoredStamp()
{
    testDiag("the source receives the port's own stored time stamp");
    registerPortOk("amtPortC");
    asynUser *user1 = connectedUser("amtPortC");
    asynUser *user2 = connectedUser("amtPortC");
    Recorder rec = {};
    // Makes recordingSource read the port back through user1, also in the rows where user2 asked
    // for the update.
    rec.innerUser = user1;
    testEqual1(pasynManager->registerTimeStampSource(user1, &rec, recordingSource), asynSuccess);

    /* each row: which user sets and updates, the stamp set before the
     * update, and what the source writes (or leaves alone) */
    struct {
        asynUser      *user;
        epicsTimeStamp set;
        // The third row has this false: the source leaves the stamp alone, so the value set
        // beforehand must survive the update.
        bool           write;
        epicsTimeStamp value;
    } rows[] = {
        {user1, {1000, 2000},          true,  {3000, (7u << 17) | 131039u}},
        {user2, {4000000000u, 131071}, true,  {5, 0}},
        {user1, {6, 999999999},        false, {0, 0}},
        {user2, {7, 8},                true,  {4294967295u, 999999999}},
    };
    epicsTimeStamp *first = NULL;
    int row = 0;
    for (const auto &r : rows) {
        row++;
        rec.write = r.write;
        rec.value = r.value;
        testEqual1(pasynManager->setTimeStamp(r.user, &r.set), asynSuccess);
        // The counter runs on over the rows, so the check is on the increase by one and not on a
        // total.
        int calls = rec.calls;
        testEqual1(pasynManager->updateTimeStamp(r.user), asynSuccess);
        testOk(rec.calls == calls + 1 && rec.userPvt == &rec,
               "row %d: the source was called once with its private pointer", row);
        testOk(sameStamp(rec.onEntry, r.set),
               "row %d: the source saw the stamp set before (%u, %u), got (%u, %u)", row,
               r.set.secPastEpoch, r.set.nsec, rec.onEntry.secPastEpoch, rec.onEntry.nsec);
        // The pointer of the first row is the reference; later rows, including those of user2,
        // must be handed the same address.
        if (!first)
            first = rec.where;
        testOk(rec.where == first, "row %d: the same stored stamp on every call", row);
        // Row 1 writes, so {3000, 1048543} is wanted, as 7 * 131072 + 131039 = 1048543. Row 3 does
        // not write, so {6, 999999999} from setTimeStamp is wanted.
        const epicsTimeStamp &want = r.write ? r.value : r.set;
        testOk(rec.innerStatus == asynSuccess && sameStamp(rec.inner, want),
               "row %d: getTimeStamp inside the source reads what it wrote", row);
        epicsTimeStamp got = {0, 0};
        testEqual1(pasynManager->getTimeStamp(r.user, &got), asynSuccess);
        testOk(sameStamp(got, want), "row %d: getTimeStamp gives (%u, %u), want (%u, %u)",
               row, got.secPastEpoch, got.nsec, want.secPastEpoch, want.nsec);
    }
    pasynManager->freeAsynUser(user1);
    pasynManager->freeAsynUser(user2);
}

/* stamp within [before, after] of the wall clock */
void testDefaultStamp(asynUser *pasynUser, const char *when)
{
    epicsTimeStamp before, after, got = {0, 0};
    epicsTimeGetCurrent(&before);
    testEqual1(pasynManager->updateTimeStamp(pasynUser), asynSuccess);
    testEqual1(pasynManager->getTimeStamp(pasynUser, &got), asynSuccess);
    epicsTimeGetCurrent(&after);
    testOk(epicsTimeLessThanEqual(&before, &got) && epicsTimeLessThanEqual(&got, &after),
           "%s: the default source gives the current time (%u.%09u within %u.%09u..%u.%09u)",
           when, got.secPastEpoch, got.nsec, before.secPastEpoch, before.nsec,
           after.secPastEpoch, after.nsec);
}

void testDefaultSource()
{
    testDiag("the default source is epicsTimeGetCurrent, and unregistering restores it");
    registerPortOk("amtPortD");
    asynUser *pasynUser = connectedUser("amtPortD");
    testDefaultStamp(pasynUser, "new port");

    Recorder rec = {};
    rec.write = true;
    // Seventeen seconds after the EPICS epoch of 1990 is far from the present, so this stamp
    // cannot be mistaken for one from the default source.
    rec.value = {17, 42};
    testEqual1(pasynManager->registerTimeStampSource(pasynUser, &rec, recordingSource), asynSuccess);
    epicsTimeStamp got = {0, 0};
    // The statuses are not checked here; a failure of either call would show in the comparison
    // below, as got starts at zero.
    pasynManager->updateTimeStamp(pasynUser);
    pasynManager->getTimeStamp(pasynUser, &got);
    testOk(rec.calls == 1 && sameStamp(got, rec.value), "the bound source stamps the port");

    testEqual1(pasynManager->unregisterTimeStampSource(pasynUser), asynSuccess);
    testDefaultStamp(pasynUser, "after unregister");
    // testDefaultStamp has updated the port once more since the unregister, so a count still at 1
    // shows the update went elsewhere.
    testOk(rec.calls == 1, "the unbound source is no longer called");
    pasynManager->freeAsynUser(pasynUser);
}

/* A source that holds its port until the test releases it. */
struct SlowSource {
    epicsEventId entered;
    epicsEventId release;
};

// Runs on the thread that called updateTimeStamp and keeps it inside asyn until release is
// triggered. The stamp is written before entered is signalled, so it is in place when the test
// goes on.
void slowSource(void *userPvt, epicsTimeStamp *pTimeStamp)
{
    SlowSource *slow = static_cast<SlowSource *>(userPvt);
    pTimeStamp->secPastEpoch = 99;
    pTimeStamp->nsec = 99;
    epicsEventMustTrigger(slow->entered);
    epicsEventMustWait(slow->release);
}

struct SlowCaller {
    asynUser    *pasynUser;
    epicsEventId finished;
};

// Needs a thread of its own because updateTimeStamp does not return while slowSource waits.
// Triggering finished is its last use of caller, which lives on the stack of the test.
void slowCallerThread(void *arg)
{
    SlowCaller *caller = static_cast<SlowCaller *>(arg);
    pasynManager->updateTimeStamp(caller->pasynUser);
    epicsEventMustTrigger(caller->finished);
}

void testPortsIndependent()
{
    testDiag("a port's source stamps only its port; a slow source holds up only its port");
    registerPortOk("amtPortE");
    registerPortOk("amtPortF");
    asynUser *userE = connectedUser("amtPortE");
    asynUser *userF = connectedUser("amtPortF");

    SlowSource slow = {epicsEventMustCreate(epicsEventEmpty),
                       epicsEventMustCreate(epicsEventEmpty)};
    testEqual1(pasynManager->registerTimeStampSource(userE, &slow, slowSource), asynSuccess);
    SlowCaller caller = {userE, epicsEventMustCreate(epicsEventEmpty)};
    epicsThreadMustCreate("amtSlowCaller", epicsThreadPriorityMedium,
                          epicsThreadGetStackSize(epicsThreadStackSmall),
                          slowCallerThread, &caller);
    // Without this wait the checks on amtPortF could run before the source was entered and would
    // prove nothing.
    epicsEventMustWait(slow.entered);
    /* amtPortE's source is inside its call now; amtPortF must not wait for it */
    epicsTimeStamp set = {123, 456}, got = {0, 0};
    // If amtPortF did wait for amtPortE, the test would hang here, since release is only triggered
    // further down by this same thread.
    testEqual1(pasynManager->setTimeStamp(userF, &set), asynSuccess);
    testEqual1(pasynManager->getTimeStamp(userF, &got), asynSuccess);
    testOk(sameStamp(got, set), "amtPortF is stamped while amtPortE's source runs");
    testDefaultStamp(userF, "amtPortF while amtPortE's source runs");
    epicsEventMustTrigger(slow.release);
    // The thread must be done with userE, slow and caller before the user is freed and the events
    // are destroyed.
    epicsEventMustWait(caller.finished);

    testEqual1(pasynManager->getTimeStamp(userE, &got), asynSuccess);
    testOk(got.secPastEpoch == 99 && got.nsec == 99, "amtPortE has its source's stamp");
    pasynManager->freeAsynUser(userE);
    pasynManager->freeAsynUser(userF);
    epicsEventDestroy(slow.entered);
    epicsEventDestroy(slow.release);
    epicsEventDestroy(caller.finished);
}

// Relies on amtPortA, amtPortC and amtPortF having been registered by the earlier tests. A NULL
// port name asks for all ports.
void testReport()
{
    testDiag("report and asynReport list the ports");
    StdoutCapture all;
    pasynManager->report(all.file(), 0, NULL);
    std::string text = all.text();
    testOk(text.find("amtPortA") != std::string::npos &&
           text.find("amtPortF") != std::string::npos, "report of every port names them");

    StdoutCapture one;
    // The absence of amtPortA is the real check here: it shows that the port argument limits the
    // report.
    testEqual1(iocshCmd("asynReport 1 amtPortC"), 0);
    text = one.text();
    testOk(text.find("amtPortC") != std::string::npos &&
           text.find("amtPortA") == std::string::npos,
           "asynReport 1 amtPortC reports that port only");
}

} /* namespace */

MAIN(asynTimeStampTest)
{
    // The sum over the groups in call order: 4 + 8 + 15 + 34 + 11 + 11 + 3 = 86. A new row in
    // testCallbackSeesStoredStamp adds 8, one in testUnconnectedUser adds 1.
    testPlan(86);
    testdbPrepare();
    testdbReadDatabase("simDetTestIoc.dbd", NULL, NULL);
    // Needs the database definition loaded just above, and must come before iocInit.
    simDetTestIoc_registerRecordDeviceDriver(pdbbase);
    testIocInitOk();

    testCreateAsynUser();
    testUnconnectedUser();
    testConnectDevice();
    testCallbackSeesStoredStamp();
    testDefaultSource();
    testPortsIndependent();
    testReport();

    testIocShutdownOk();
    testdbCleanup();
    return testDone();
}
