/* Faults of the simulated receiver's trigger path and load on the host:
 * late trigger events, a held callback thread and busy processes, through
 * their functions, their shell commands and their records.
 *
 * The generator is stepped by hand. A trigger's EPICS event processes a
 * counting record on the high-priority callback thread; a late or held
 * event shows as a count that has not moved yet. Such checks use delays of
 * half a second and more, far beyond any scheduling delay of the test
 * itself, and then wait for the count with a bound instead of sleeping a
 * guessed time. */
#include <dirent.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <string>

#include <callback.h>
#include <dbAccess.h>
#include <dbUnitTest.h>
#include <epicsThread.h>
#include <epicsTime.h>
#include <epicsUnitTest.h>
#include <iocsh.h>
#include <testMain.h>

#include "evrSim.h"
#include "testOutputCapture.h"
#include "evrSimTestIoc.h"

namespace {

// MAIN schedules this code with every 1 and offset 0, so it fires on each generator step and the
// tests expect one more capture per step.
const int trigCode = 44;

// Returns -1 when the record name can't be resolved. The count runs on across the tests, so each
// test takes a baseline and compares differences.
long captures()
{
    epicsInt32 v = -1;
    DBADDR addr;
    if (dbNameToAddr("FLT:captures", &addr) == 0)
        dbGetField(&addr, DBR_LONG, &v, nullptr, nullptr, nullptr);
    return v;
}

/* Waits, bounded, until the counting record has seen n events. */
bool waitCaptures(long n)
{
    // 5000 polls with 2 ms sleeps give at least 10 s, well beyond the 800 ms delays used here. The
    // loop ends as soon as the count is reached.
    for (int i = 0; i < 5000; i++) {
        if (captures() >= n)
            return true;
        epicsThreadSleep(0.002);
    }
    return false;
}

// Makes one pulse stamped with the real time. The result of the step is dropped; the tests judge
// it by the captures and the statistics.
void stepTrigger()
{
    epicsTimeStamp wall;
    epicsTimeGetCurrent(&wall);
    evrSimGenStep(&wall);
}

// A copy of the counters at this moment, so that a test can hold a before and an after and compare
// them.
evrSimGenStats stats()
{
    evrSimGenStats s;
    evrSimGenGetStats(&s);
    return s;
}

void testLateEvent()
{
    testDiag("a late trigger event, and the ones behind it");
    long before = captures();
    evrSimGenStats s0 = stats();
    // The request applies to the next trigger only. The second step below has no delay of its own,
    // yet its event must wait behind the first to keep the order.
    testOk(evrSimGenLateEvent(800000) == 0, "the next trigger's event 800 ms late");
    stepTrigger();
    stepTrigger();
    // This has to run within 800 ms of the first step, which is why the delay is so long.
    testOk(captures() == before, "two triggers: neither event is posted yet");
    bool both = waitCaptures(before + 2);
    testOk(both, "both come (%ld)", captures() - before);
    // Read only after both captures have come, so the counters cover both events: one late and one
    // held back, with no post overflow.
    evrSimGenStats s1 = stats();
    testOk(s1.lateEvents == s0.lateEvents + 1 && s1.eventsHeldBack == s0.eventsHeldBack + 1 &&
           s1.postOverflows == s0.postOverflows,
           "one posted late, one held back behind it, none out of order");
    stepTrigger();
    testOk(waitCaptures(before + 3) && stats().eventsHeldBack == s1.eventsHeldBack,
           "the trigger after is posted at once again");

    /* 0 cancels a request before its trigger. */
    testOk(evrSimGenLateEvent(800000) == 0 && evrSimGenLateEvent(0) == 0, "a request, cancelled");
    // Leaving lateEvents at the value in s1 shows that a cancelled request is not counted as a
    // late event.
    stepTrigger();
    testOk(waitCaptures(before + 4) && stats().lateEvents == s1.lateEvents,
           "the next trigger is on time");

    // 1e6 + 1 is the first whole microsecond value beyond the limit of one second.
    testOk(evrSimGenLateEvent(-1) == -1 && evrSimGenLateEvent(1e6 + 1) == -1,
           "late events below 0 and above 1 s are refused");
}

void testBusyCallback()
{
    testDiag("a held callback thread");
    long before = captures();
    // Holds finished so far; the check at the end expects exactly one more, which also shows that
    // the refused second hold never ran.
    epicsUInt32 done = evrSimBusyCallbacksDone();
    testOk(evrSimBusyCallback(800000, priorityHigh) == 0, "hold the high-priority callback thread 800 ms");
    // Made while the first hold is still pending or running, so it must follow at once.
    testOk(evrSimBusyCallback(1000, priorityHigh) == -1, "a second hold of the same priority is refused");
    stepTrigger();
    testOk(captures() == before, "the trigger's capture waits behind the hold");
    testOk(waitCaptures(before + 1), "and comes after it");
    // The done counter gets its own wait of about 1 s at least, instead of being assumed to have
    // moved once the capture is seen.
    for (int i = 0; i < 500 && evrSimBusyCallbacksDone() == done; i++)
        epicsThreadSleep(0.002);
    testOk(evrSimBusyCallbacksDone() == done + 1, "one hold done");
    // NUM_CALLBACK_PRIORITIES is one past the last valid priority, so this tries both sides of the
    // range.
    testOk(evrSimBusyCallback(0, priorityHigh) == -1 && evrSimBusyCallback(1e7 + 1, priorityHigh) == -1 &&
           evrSimBusyCallback(1000, -1) == -1 && evrSimBusyCallback(1000, NUM_CALLBACK_PRIORITIES) == -1,
           "holds of 0 or above 10 s, and bad priorities, are refused");
}

/* The children of this process, by pid, from /proc. */
std::set<int> children()
{
    std::set<int> pids;
    DIR *dir = opendir("/proc");
    if (!dir)
        return pids;
    int self = getpid();
    while (struct dirent *e = readdir(dir)) {
        // atoi gives 0 for names that are not numbers, such as "self" or "..", so only process
        // directories pass the test below.
        int pid = atoi(e->d_name);
        if (pid <= 0)
            continue;
        char path[64];
        snprintf(path, sizeof(path), "/proc/%d/stat", pid);
        FILE *fp = fopen(path, "r");
        // A process can end between readdir and fopen; it is then skipped, not treated as an
        // error.
        if (!fp)
            continue;
        char buf[512];
        size_t n = fread(buf, 1, sizeof(buf) - 1, fp);
        fclose(fp);
        buf[n] = '\0';
        /* pid (comm) state ppid: comm may hold spaces, so from the last ')' */
        const char *p = strrchr(buf, ')');
        char state;
        int ppid;
        // For "123 (a b) S 77 ..." the scan starts after the last ')' and reads state S and parent
        // 77. State Z, a child that has ended but is not yet reaped, is left out of the set.
        if (p && sscanf(p + 1, " %c %d", &state, &ppid) == 2 && ppid == self && state != 'Z')
            pids.insert(pid);
    }
    closedir(dir);
    return pids;
}

// Returns the kernel's own list notation, such as "0" or "0-1", or an empty string when the status
// file can't be opened.
std::string allowedCpus(int pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/status", pid);
    FILE *fp = fopen(path, "r");
    std::string list;
    if (!fp)
        return list;
    char line[256];
    while (fgets(line, sizeof(line), fp))
        if (strncmp(line, "Cpus_allowed_list:", 18) == 0) {
            // The label is 18 characters long. From "Cpus_allowed_list:", a tab, "0-1" and a
            // newline, the two erases leave "0-1".
            list = line + 18;
            list.erase(0, list.find_first_not_of(" \t"));
            list.erase(list.find_last_not_of(" \t\n") + 1);
        }
    fclose(fp);
    return list;
}

// Waits for an exact number, so it serves for a growing and a shrinking load alike. 500 polls of
// 10 ms allow at least 5 s.
bool waitChildren(size_t n)
{
    for (int i = 0; i < 500; i++) {
        if (children().size() == n)
            return true;
        epicsThreadSleep(0.01);
    }
    return false;
}

void testCpuLoad()
{
    testDiag("busy processes");
    // Children that exist already are counted first, and later checks add to this number.
    size_t other = children().size();
    testOk(evrSimCpuLoad(2, nullptr) == 0 && evrSimCpuLoadRunning() == 2, "two busy processes");
    testOk(waitChildren(other + 2), "two children run (%zu)", children().size() - other);
    bool ordinary = true;
    for (int pid : children())
        ordinary = ordinary && sched_getscheduler(pid) == SCHED_OTHER;
    testOk(ordinary, "at ordinary priority, whatever the calling thread's");
    // The count is a total, not an increment: going from 2 to 3 must add one child.
    testOk(evrSimCpuLoad(3, "0") == 0 && evrSimCpuLoadRunning() == 3 && waitChildren(other + 3),
           "a third one, pinned to core 0");
    std::set<int> now = children();
    // The set is ordered by pid, so its last element is the highest one. Taking that as the newest
    // child relies on pids being handed out in rising order.
    int newest = *now.rbegin();
    testOk(allowedCpus(newest) == "0", "the pinned one runs on core 0 only (%s)", allowedCpus(newest).c_str());
    testOk(evrSimCpuLoad(1, nullptr) == 0 && evrSimCpuLoadRunning() == 1 && waitChildren(other + 1),
           "down to one");
    // No wait here, unlike above: the children must be gone by the time the call returns.
    testOk(evrSimCpuLoad(0, nullptr) == 0 && evrSimCpuLoadRunning() == 0 && children().size() == other,
           "none: every child stopped and reaped");
    // The load is 0 at this point, so a refused call that still started something would show in
    // the running count.
    testOk(evrSimCpuLoad(-1, nullptr) == -1 && evrSimCpuLoad(EVR_SIM_MAX_BUSY_LOOPS + 1, nullptr) == -1 &&
           evrSimCpuLoad(1, "x") == -1 && evrSimCpuLoad(1, "2-1") == -1 && evrSimCpuLoadRunning() == 0,
           "bad counts and core lists are refused and start nothing");
}

void testRecords()
{
    testDiag("records");
    long before = captures();
    evrSimGenStats s0 = stats();
    testdbPutFieldOk("FLT:EvrLateEvent", DBF_LONG, 800000);
    stepTrigger();
    testOk(captures() == before, "EvrLateEvent: the trigger's event is late");
    testOk(waitCaptures(before + 1), "and comes");
    // The database is loaded with SCAN=Passive, so the test processes the readback itself before
    // it compares.
    testdbPutFieldOk("FLT:EvrLateEvents.PROC", DBF_LONG, 1);
    testdbGetFieldEqual("FLT:EvrLateEvents", DBF_LONG, (epicsInt32) s0.lateEvents + 1);

    testdbPutFieldOk("FLT:EvrBusyCallback", DBF_LONG, 800000);
    stepTrigger();
    // The late event above already added one capture, hence before + 1 while this one waits and
    // before + 2 once it has come.
    testOk(captures() == before + 1, "EvrBusyCallback: the capture waits");
    testOk(waitCaptures(before + 2), "and comes");

    testdbPutFieldOk("FLT:CpuLoad", DBF_LONG, 2);
    testdbPutFieldOk("FLT:CpuLoad_RBV.PROC", DBF_LONG, 1);
    testdbGetFieldEqual("FLT:CpuLoad_RBV", DBF_LONG, 2);
    testdbPutFieldOk("FLT:CpuLoad", DBF_LONG, 0);
    testdbPutFieldOk("FLT:CpuLoad_RBV.PROC", DBF_LONG, 1);
    testdbGetFieldEqual("FLT:CpuLoad_RBV", DBF_LONG, 0);
}

void testShell()
{
    testDiag("shell commands");
    // Each command is paired with its whole expected output; an empty message means that it must
    // print nothing. The order matters: "evrSimCpuLoad 1 0" starts a process that the last row
    // stops.
    struct {
        const char *cmd;
        const char *message;
    } rows[] = {
        {"evrSimGenLateEvent", "evrSimGenLateEvent: missing microseconds\n"},
        {"evrSimGenLateEvent x", "evrSimGenLateEvent: microseconds 'x' is not 0 to 1e+06\n"},
        {"evrSimGenLateEvent 2e6", "evrSimGenLateEvent: microseconds '2e6' is not 0 to 1e+06\n"},
        {"evrSimGenLateEvent 0", ""},
        {"evrSimBusyCallback", "evrSimBusyCallback: missing microseconds\n"},
        {"evrSimBusyCallback 0", "evrSimBusyCallback: microseconds '0' is not above 0 and at most 1e+07\n"},
        {"evrSimBusyCallback 10 3", "evrSimBusyCallback: priority '3' is not 0 (low), 1 (medium) or 2 (high)\n"},
        {"evrSimBusyCallback 10 2", ""},
        {"evrSimCpuLoad", "evrSimCpuLoad: missing count\n"},
        {"evrSimCpuLoad 65", "evrSimCpuLoad: count '65' is not 0 to 64\n"},
        {"evrSimCpuLoad 1 0-x", "evrSimCpuLoad: cpuList '0-x' is not a list of cores such as 0,2-3\n"},
        {"evrSimCpuLoad 1 0,x", "evrSimCpuLoad: cpuList '0,x' is not a list of cores such as 0,2-3\n"},
        {"evrSimCpuLoad 1 0", ""},
        {"evrSimCpuLoad 0", ""},
    };
    for (const auto &r : rows)
        sameText(shellOutput(r.cmd), r.message, r.cmd);
    testOk(evrSimCpuLoadRunning() == 0, "the shell's busy process is stopped again");

    /* The shell splits "0,1" at its comma; the command takes both cores. */
    if (sysconf(_SC_NPROCESSORS_ONLN) >= 2) {
        size_t other = children().size();
        sameText(shellOutput("evrSimCpuLoad 1 0,1"), "", "evrSimCpuLoad 1 0,1");
        // If the child does not appear in time the string stays empty and the check below fails.
        std::string allowed = waitChildren(other + 1) ? allowedCpus(*children().rbegin()) : "";
        testOk(allowed == "0-1", "the shell's core list 0,1 pins to cores 0 and 1 (%s)", allowed.c_str());
        shellOutput("evrSimCpuLoad 0");
    } else {
        // Two skips stand for the two checks of the other branch, which keeps the plan right on a
        // machine with one core.
        testSkip(2, "one core online");
    }
}

} /* namespace */

MAIN(evrSimFaultTest)
{
    // 1 check here, then 8, 6, 8, 14 and 17 in the five tests, make 54. The put and get helpers
    // for records count as checks too.
    testPlan(54);
    evrSimTestIocPrepare();
    testdbReadDatabase("evrSimFaultTest.db", nullptr, nullptr);
    testdbReadDatabase("evrSimFaults.db", "../../Db", "P=FLT:,SCAN=Passive");
    testOk(evrSimBusyCallback(1000, priorityHigh) == -1, "a hold before iocInit is refused");
    evrSimTestIocInit();
    // Every pulse fires the code, and each firing posts the EPICS event fltTrig. The tests below
    // depend on both calls.
    evrSimGenEvent(trigCode, 1, 0);
    evrSimGenTrigger(trigCode, "fltTrig");

    testLateEvent();
    testBusyCallback();
    testCpuLoad();
    testRecords();
    testShell();

    testIocShutdownOk();
    testdbCleanup();
    return testDone();
}
