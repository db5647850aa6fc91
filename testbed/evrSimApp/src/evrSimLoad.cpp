/* Load on the IOC's host, as the field sees it: a callback thread held up
 * by other work, and busy processes competing for the cores.
 *
 * A held callback thread: event-scanned records (the pipeline's capture
 * among them) are processed on EPICS's callback thread of their priority,
 * one request after the other. A hold queues a request there that keeps the
 * thread for the given time, so that every record queued behind it waits.
 * With callbackParallelThreads a priority has several threads and a hold
 * keeps one of them; the demo IOC runs one per priority.
 *
 * Busy processes are children that spin until they are stopped: shells
 * running a loop that ends when this process is gone, so that no busy loop
 * outlives a test that crashed. They are started with posix_spawn, which
 * shares the address space until the child runs its program: a fork would
 * copy the page tables of the whole IOC, and every thread would then stall
 * on copy-on-write faults, a load the field never sees. Each child runs at
 * ordinary priority, whatever real-time class the calling thread has (EPICS
 * threads of a privileged IOC are SCHED_FIFO), and may be pinned to a set of
 * cores: the child inherits the affinity of the calling thread, which is set
 * for the spawn and put back after.
 */
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <unistd.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <callback.h>
#include <dbAccess.h>
#include <epicsExit.h>
#include <epicsMutex.h>
#include <epicsStdio.h>
#include <epicsStdlib.h>
#include <epicsThread.h>
#include <iocsh.h>
#include <tssMutexGuard.h>
#include <epicsExport.h>

#include "evrSim.h"

namespace {

const int failed = -1;
const double maxHoldUs = 1e7;

/* One hold per callback priority at a time. */
struct Hold {
    epicsCallback callback;
    double seconds;
    bool pending;
};

struct LoadState {
    Hold holds[NUM_CALLBACK_PRIORITIES];
    epicsUInt32 holdsDone;
    pid_t loops[EVR_SIM_MAX_BUSY_LOOPS];
    int nLoops;
    bool exitHandlerAdded;
};

LoadState load;
tssLazyMutex loadLock;

void holdThread(epicsCallback *pcallback)
{
    Hold *hold = static_cast<Hold *>(pcallback->user);
    double seconds;
    {
        tssMutexGuard guard(loadLock);
        seconds = hold->seconds;
    }
    epicsThreadSleep(seconds);
    tssMutexGuard guard(loadLock);
    hold->pending = false;
    load.holdsDone++;
}

/* The child's loop: kill -0 is a shell builtin, so the loop spins without
 * starting anything, until the parent is gone. */
char shellPath[] = "/bin/sh";
char shellName[] = "sh";
char shellOption[] = "-c";
char busyLoop[] = "while kill -0 $PPID 2>/dev/null; do :; done";

/* Starts one busy child; its pid, or -1. */
pid_t spawnBusy(const cpu_set_t *cpus)
{
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0)
        return -1;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    struct sched_param param;
    memset(&param, 0, sizeof(param));
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setschedpolicy(&attr, SCHED_OTHER);
    posix_spawnattr_setschedparam(&attr, &param);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETSCHEDULER);
    cpu_set_t saved;
    bool pinned = cpus && sched_getaffinity(0, sizeof(saved), &saved) == 0 &&
                  sched_setaffinity(0, sizeof(*cpus), cpus) == 0;
    char *argv[] = {shellName, shellOption, busyLoop, nullptr};
    char *envp[] = {nullptr};
    pid_t pid;
    int status = posix_spawn(&pid, shellPath, nullptr, &attr, argv, envp);
    if (pinned)
        sched_setaffinity(0, sizeof(saved), &saved);
    posix_spawnattr_destroy(&attr);
    if (status != 0) {
        errno = status;
        return -1;
    }
    return pid;
}

/* Parses "0,2-3" into a set of cores; false for anything else. */
bool parseCpuList(const char *text, cpu_set_t *set)
{
    CPU_ZERO(set);
    const char *p = text;
    int n = 0;
    while (*p) {
        char *end;
        long first = strtol(p, &end, 10);
        if (end == p || first < 0 || first >= CPU_SETSIZE)
            return false;
        long last = first;
        p = end;
        if (*p == '-') {
            last = strtol(p + 1, &end, 10);
            if (end == p + 1 || last < first || last >= CPU_SETSIZE)
                return false;
            p = end;
        }
        for (long c = first; c <= last; c++)
            CPU_SET((int) c, set);
        n++;
        if (*p == ',')
            p++;
        else if (*p)
            return false;
    }
    return n > 0;
}

void stopLoopsLocked(int keep)
{
    while (load.nLoops > keep) {
        pid_t pid = load.loops[--load.nLoops];
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

void stopLoopsAtExit(void *)
{
    tssMutexGuard guard(loadLock);
    stopLoopsLocked(0);
}

} /* namespace */

extern "C" {

int evrSimBusyCallback(double microseconds, int priority)
{
    if (!(microseconds > 0 && microseconds <= maxHoldUs) || priority < 0 ||
        priority >= NUM_CALLBACK_PRIORITIES)
        return failed;
    /* The callback queues exist from iocInit on. */
    if (!interruptAccept)
        return failed;
    Hold &hold = load.holds[priority];
    {
        tssMutexGuard guard(loadLock);
        if (hold.pending)
            return failed;
        hold.pending = true;
        hold.seconds = microseconds / 1e6;
    }
    callbackSetCallback(holdThread, &hold.callback);
    callbackSetPriority(priority, &hold.callback);
    callbackSetUser(&hold, &hold.callback);
    if (callbackRequest(&hold.callback) != 0) {
        tssMutexGuard guard(loadLock);
        hold.pending = false;
        return failed;
    }
    return 0;
}

epicsUInt32 evrSimBusyCallbacksDone(void)
{
    tssMutexGuard guard(loadLock);
    return load.holdsDone;
}

int evrSimCpuLoad(int count, const char *cpuList)
{
    if (count < 0 || count > EVR_SIM_MAX_BUSY_LOOPS)
        return failed;
    cpu_set_t cpus;
    bool pinned = cpuList && *cpuList;
    if (pinned && !parseCpuList(cpuList, &cpus))
        return failed;
    tssMutexGuard guard(loadLock);
    if (!load.exitHandlerAdded) {
        epicsAtExit(stopLoopsAtExit, nullptr);
        load.exitHandlerAdded = true;
    }
    stopLoopsLocked(count);
    while (load.nLoops < count) {
        pid_t pid = spawnBusy(pinned ? &cpus : nullptr);
        if (pid < 0)
            return failed;
        load.loops[load.nLoops++] = pid;
    }
    return 0;
}

int evrSimCpuLoadRunning(void)
{
    tssMutexGuard guard(loadLock);
    return load.nLoops;
}

} /* extern "C" */

/* IOC shell controls. */
namespace {

const iocshArg holdArg0 = {"microseconds", iocshArgString};
const iocshArg holdArg1 = {"priority", iocshArgString};
const iocshArg *const holdArgs[] = {&holdArg0, &holdArg1};
const iocshFuncDef holdDef = {"evrSimBusyCallback", 2, holdArgs};

void holdCall(const iocshArgBuf *args)
{
    const char *cmd = "evrSimBusyCallback";
    double us;
    epicsInt32 priority = priorityHigh;
    if (!args[0].sval || !*args[0].sval) {
        epicsStdoutPrintf("%s: missing microseconds\n", cmd);
        return;
    }
    if (epicsParseDouble(args[0].sval, &us, nullptr) || !(us > 0 && us <= maxHoldUs)) {
        epicsStdoutPrintf("%s: microseconds '%s' is not above 0 and at most %g\n", cmd,
                          args[0].sval, maxHoldUs);
        return;
    }
    if (args[1].sval && *args[1].sval &&
        (epicsParseInt32(args[1].sval, &priority, 0, nullptr) || priority < 0 ||
         priority >= NUM_CALLBACK_PRIORITIES)) {
        epicsStdoutPrintf("%s: priority '%s' is not 0 (low), 1 (medium) or 2 (high)\n", cmd,
                          args[1].sval);
        return;
    }
    if (evrSimBusyCallback(us, priority))
        epicsStdoutPrintf("%s: refused: before iocInit, or a hold of priority %d still runs\n",
                          cmd, priority);
}

/* The shell splits words at commas as well as at blanks: the core list
 * "0,2-3" reaches the command as the words "0" and "2-3", which are joined
 * again here. */
const iocshArg loadArg0 = {"count", iocshArgString};
const iocshArg loadArg1 = {"cpuList", iocshArgArgv};
const iocshArg *const loadArgs[] = {&loadArg0, &loadArg1};
const iocshFuncDef loadDef = {"evrSimCpuLoad", 2, loadArgs};

void loadCall(const iocshArgBuf *args)
{
    const char *cmd = "evrSimCpuLoad";
    epicsInt32 count;
    if (!args[0].sval || !*args[0].sval) {
        epicsStdoutPrintf("%s: missing count\n", cmd);
        return;
    }
    if (epicsParseInt32(args[0].sval, &count, 10, nullptr) || count < 0 ||
        count > EVR_SIM_MAX_BUSY_LOOPS) {
        epicsStdoutPrintf("%s: count '%s' is not 0 to %d\n", cmd, args[0].sval,
                          EVR_SIM_MAX_BUSY_LOOPS);
        return;
    }
    /* av[0] is the word before the list (the count). */
    char list[256] = "";
    size_t used = 0;
    for (int i = 1; i < args[1].aval.ac; i++) {
        int n = epicsSnprintf(list + used, sizeof(list) - used, "%s%s", i > 1 ? "," : "",
                              args[1].aval.av[i]);
        if (n < 0 || (size_t) n >= sizeof(list) - used) {
            epicsStdoutPrintf("%s: cpuList is longer than %u characters\n", cmd,
                              (unsigned) sizeof(list) - 1);
            return;
        }
        used += (size_t) n;
    }
    cpu_set_t cpus;
    if (*list && !parseCpuList(list, &cpus)) {
        epicsStdoutPrintf("%s: cpuList '%s' is not a list of cores such as 0,2-3\n", cmd, list);
        return;
    }
    if (evrSimCpuLoad(count, list))
        epicsStdoutPrintf("%s: cannot start a busy process: %s\n", cmd, strerror(errno));
}

} /* namespace */

extern "C" {

static void evrSimLoadRegistrar(void)
{
    iocshRegister(&holdDef, holdCall);
    iocshRegister(&loadDef, loadCall);
}

epicsExportRegistrar(evrSimLoadRegistrar);

} /* extern "C" */
