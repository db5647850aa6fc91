/* The pulse generator of the simulated event receiver: beam pulses at a
 * steady rate, the event codes that fire on them, and the trigger that is
 * forwarded to cameras and posted to the database.
 *
 * Two locks:
 *   - stepLock makes one pulse at a time: the thread and evrSimGenStep take
 *     it around a whole pulse, including the calls into the receiver, the
 *     trigger hooks and postEvent;
 *   - lock guards the configuration, the fault flags and the counters. It is
 *     held only for copying and never while anything is called out, so the
 *     shell and record processing (fault injection) never wait for a pulse.
 * Order: stepLock, then lock; then the receiver's own lock inside evrSim.
 *
 * The schedule is absolute: pulse n of a run is due at t0 + n * period on
 * the monotonic clock, so waking late for one pulse does not shift the
 * next. A thread that wakes more than a period late makes up the missed
 * pulses at once (counted as late); one that stalled longer than
 * maxCatchUpNs starts a new schedule from now and counts the pulses it
 * never made as skipped, so that a stopped process does not resume with a
 * burst of thousands of pulses.
 *
 * Nothing on the pulse path allocates: the schedule and the per-code
 * records are fixed arrays, and the EPICS event handle is looked up when
 * the trigger is configured.
 *
 * A late trigger event (evrSimGenLateEvent) goes through a queue of posts
 * served by a thread of its own, started with the first request: the posts
 * stay in trigger order, as they do behind a receiver's busy interrupt or
 * callback path, so every trigger's event that comes while a late one waits
 * is posted behind it. With the queue empty the pulse posts at once, as
 * before.
 */
#include <math.h>
#include <string.h>

#include <dbScan.h>
#include <epicsEvent.h>
#include <epicsExit.h>
#include <epicsMutex.h>
#include <epicsStdio.h>
#include <epicsStdlib.h>
#include <epicsString.h>
#include <epicsThread.h>
#include <epicsTime.h>
#include <iocsh.h>
#include <tssMutexGuard.h>
#include <epicsExport.h>

#include "evrSim.h"

namespace {

const epicsUInt32 pulseIdMask = 0x1FFFF;
const epicsUInt32 nsecPerSec = 1000000000u;
const double defaultRateHz = 360.0;
const epicsUInt64 maxCatchUpNs = 100000000u;   /* 0.1 s */
const int failed = -1;
const int timeSlots = 6;
const int timeSlotShift = 29;
/* Posts waiting behind a late one: a second of triggers at the highest
 * rate. */
const int maxQueuedPosts = 1024;
const double maxLateEventUs = 1e6;

struct Scheduled {
    int code;
    int every;
    int offset;
};

struct CodeState {
    epicsTimeStamp lastFired;   /* time stamp stored at the code's last firing */
    bool fired;
    bool failNext;
    bool repeatNext;
};

/* A trigger event waiting to be posted, due on the monotonic clock. */
struct QueuedPost {
    EVENTPVT event;
    epicsUInt64 dueNs;
};

struct Generator {
    epicsMutexId stepLock;
    epicsMutexId lock;

    /* late trigger events, under lock; the head stays queued while it is
     * being posted, so that no later post overtakes it */
    double lateNextNs;              /* 0: the next trigger's event is on time */
    QueuedPost posts[maxQueuedPosts];
    int postHead;
    int postCount;
    bool posterStarted;
    epicsEventId postWake;

    /* configuration, under lock */
    Scheduled schedule[EVR_SIM_GEN_MAX_EVENTS];
    int nScheduled;
    int triggerCode;                /* -1: none */
    EVENTPVT triggerEvent;          /* NULL: none */
    char triggerEventName[40];
    /* further trigger codes, each with its EPICS event */
    int moreCodes[EVR_SIM_GEN_MAX_TRIGGERS];
    EVENTPVT moreEvents[EVR_SIM_GEN_MAX_TRIGGERS];
    int nMore;
    double rateHz;

    /* pulse state, under lock (written only with stepLock held too) */
    epicsUInt32 nextPulseId;
    epicsUInt64 pulseNumber;        /* n of the schedule */
    epicsUInt32 ticks;
    CodeState codes[EVR_MAX_EVENT_CODES];

    /* thread, under lock */
    bool running;
    bool stopRequest;
    epicsEventId wake;
    epicsEventId stopped;

    evrSimGenStats stats;           /* counters, under lock */
};

Generator gen;
epicsThreadOnceId genOnce = EPICS_THREAD_ONCE_INIT;

void genInit(void *)
{
    gen.stepLock = epicsMutexMustCreate();
    gen.lock = epicsMutexMustCreate();
    gen.wake = epicsEventMustCreate(epicsEventEmpty);
    gen.stopped = epicsEventMustCreate(epicsEventEmpty);
    gen.postWake = epicsEventMustCreate(epicsEventEmpty);
    gen.triggerCode = -1;
    gen.rateHz = defaultRateHz;
}

Generator &generator()
{
    epicsThreadOnce(&genOnce, genInit, nullptr);
    return gen;
}

bool validCode(int code)
{
    return code >= 0 && code < EVR_MAX_EVENT_CODES;
}

/* The wall clock with the pulse ID in the low 17 bits of nsec. Replacing
 * those bits can lift nsec past 999999999 in the last 52 microseconds of a
 * second, which is no valid time stamp (EPICS refuses to convert it); the
 * upper bits then step back by one unit of 2^17 ns, keeping the pulse ID
 * and staying within the same second. */
epicsTimeStamp pulseTimeStamp(const epicsTimeStamp &wall, epicsUInt32 pulseId)
{
    epicsTimeStamp ts;
    ts.secPastEpoch = wall.secPastEpoch;
    epicsUInt32 high = wall.nsec & ~pulseIdMask;
    if ((high | pulseId) >= nsecPerSec)
        high -= pulseIdMask + 1;
    ts.nsec = high | pulseId;
    return ts;
}

/* What one pulse does, decided under the lock and carried out without it. */
struct PulsePlan {
    epicsTimeStamp ts;
    epicsUInt32 word3;
    epicsUInt32 ticks;
    unsigned int codes[EVR_SIM_GEN_MAX_EVENTS];
    epicsTimeStamp stamps[EVR_SIM_GEN_MAX_EVENTS];
    int status[EVR_SIM_GEN_MAX_EVENTS];
    int nCodes;
    int trigger;                    /* index in codes[] of the trigger code, -1: not firing */
    EVENTPVT triggerEvent;
    int more[EVR_SIM_GEN_MAX_EVENTS];     /* index in codes[] of further trigger codes firing */
    EVENTPVT moreEvents[EVR_SIM_GEN_MAX_EVENTS];
    int nMore;
};

void planPulse(Generator &g, const epicsTimeStamp &wall, PulsePlan &plan)
{
    tssMutexGuard guard(g.lock);
    epicsUInt32 pulseId = g.nextPulseId;
    g.nextPulseId = (pulseId + 1) % EVR_SIM_PULSE_ID_WRAP;
    epicsUInt64 n = g.pulseNumber++;
    plan.ts = pulseTimeStamp(wall, pulseId);
    plan.word3 = (epicsUInt32) (pulseId % timeSlots + 1) << timeSlotShift;
    plan.ticks = ++g.ticks;
    plan.nCodes = 0;
    plan.trigger = -1;
    plan.triggerEvent = g.triggerEvent;
    plan.nMore = 0;
    for (int i = 0; i < g.nScheduled; i++) {
        const Scheduled &s = g.schedule[i];
        if (n % (epicsUInt64) s.every != (epicsUInt64) s.offset)
            continue;
        CodeState &c = g.codes[s.code];
        int k = plan.nCodes++;
        plan.codes[k] = s.code;
        plan.stamps[k] = plan.ts;
        plan.status[k] = 0;
        if (c.repeatNext) {
            c.repeatNext = false;
            if (c.fired)
                plan.stamps[k] = c.lastFired;
            g.stats.repeatsInjected++;
        }
        if (c.failNext) {
            c.failNext = false;
            plan.status[k] = failed;
            g.stats.failuresInjected++;
        }
        c.lastFired = plan.stamps[k];
        c.fired = true;
        if (s.code == g.triggerCode)
            plan.trigger = k;
        for (int m = 0; m < g.nMore; m++)
            if (s.code == g.moreCodes[m] && s.code != g.triggerCode) {
                plan.more[plan.nMore] = k;
                plan.moreEvents[plan.nMore] = g.moreEvents[m];
                plan.nMore++;
            }
    }
    g.stats.pulses++;
}

/* Posts a forwarded trigger's event: at once, unless a late one is asked
 * for or still waits, in which case it joins the queue behind it. A full
 * queue posts at once, out of order, and counts it. */
void postTriggerEvent(Generator &g, EVENTPVT event)
{
    bool queued = false;
    {
        tssMutexGuard guard(g.lock);
        double lateNs = g.lateNextNs;
        g.lateNextNs = 0;
        if (lateNs > 0 || g.postCount > 0) {
            if (g.postCount < maxQueuedPosts) {
                QueuedPost &p = g.posts[(g.postHead + g.postCount) % maxQueuedPosts];
                p.event = event;
                p.dueNs = epicsMonotonicGet() + (epicsUInt64) lateNs;
                g.postCount++;
                queued = true;
                if (lateNs > 0)
                    g.stats.lateEvents++;
                else
                    g.stats.eventsHeldBack++;
            } else {
                g.stats.postOverflows++;
            }
        }
    }
    if (queued)
        epicsEventMustTrigger(g.postWake);
    else
        postEvent(event);
}

/* Posts the queued trigger events in order, each at its due time or, when
 * the one before it was late, right after it. */
void posterThread(void *)
{
    Generator &g = generator();
    for (;;) {
        EVENTPVT event = nullptr;
        double waitSec = -1;
        {
            tssMutexGuard guard(g.lock);
            if (g.postCount > 0) {
                const QueuedPost &head = g.posts[g.postHead];
                epicsUInt64 now = epicsMonotonicGet();
                if (head.dueNs <= now)
                    event = head.event;
                else
                    waitSec = (double) (head.dueNs - now) / 1e9;
            }
        }
        if (!event) {
            if (waitSec < 0)
                epicsEventMustWait(g.postWake);
            else
                epicsEventWaitWithTimeout(g.postWake, waitSec);
            continue;
        }
        postEvent(event);
        tssMutexGuard guard(g.lock);
        /* Emptied by a stop at exit meanwhile: nothing to pop. */
        if (g.postCount > 0) {
            g.postHead = (g.postHead + 1) % maxQueuedPosts;
            g.postCount--;
        }
    }
}

/* One pulse; the caller holds stepLock. */
int pulse(Generator &g, const epicsTimeStamp &wall)
{
    PulsePlan plan;
    planPulse(g, wall, plan);

    auto another = [&plan](int k) {
        for (int m = 0; m < plan.nMore; m++)
            if (plan.more[m] == k)
                return true;
        return false;
    };
    for (int k = 0; k < plan.nCodes; k++)
        if (k != plan.trigger && !another(k))
            evrSimSetEvent(plan.codes[k], plan.stamps[k].secPastEpoch, plan.stamps[k].nsec,
                           plan.status[k]);
    evrSimSetTicks(plan.ticks);

    /* The trigger code's time stamp (repeated, if so injected) is stored
     * before any hook runs, so that a camera reading the timing at once
     * already sees it. A failure status is set after the hooks, which only
     * queue work, and before the event is posted, which is where the
     * status is acted on. */
    int forwarded;
    if (plan.trigger >= 0) {
        int k = plan.trigger;
        forwarded = evrSimPulse(&plan.stamps[k], plan.word3, &plan.codes[k], 1);
        if (plan.status[k] != 0)
            evrSimSetEvent(plan.codes[k], plan.stamps[k].secPastEpoch, plan.stamps[k].nsec,
                           plan.status[k]);
        if (forwarded > 0 && plan.triggerEvent)
            postTriggerEvent(g, plan.triggerEvent);
    } else {
        forwarded = evrSimPulse(&plan.ts, plan.word3, nullptr, 0);
    }

    /* Further trigger codes: their cameras and their EPICS events, on
     * time. */
    for (int m = 0; m < plan.nMore; m++) {
        int k = plan.more[m];
        int out = evrSimPulse(&plan.stamps[k], plan.word3, &plan.codes[k], 1);
        if (plan.status[k] != 0)
            evrSimSetEvent(plan.codes[k], plan.stamps[k].secPastEpoch, plan.stamps[k].nsec,
                           plan.status[k]);
        if (out > 0 && plan.moreEvents[m])
            postEvent(plan.moreEvents[m]);
    }

    if (plan.trigger >= 0) {
        tssMutexGuard guard(g.lock);
        if (forwarded > 0)
            g.stats.triggersForwarded++;
        else
            g.stats.triggersBlocked++;
    }
    return forwarded > 0 ? 1 : 0;
}

void genThread(void *)
{
    Generator &g = generator();
    double rate;
    {
        tssMutexGuard guard(g.lock);
        rate = g.rateHz;
    }
    epicsUInt64 t0 = epicsMonotonicGet();
    epicsUInt64 n = 0;
    for (;;) {
        {
            tssMutexGuard guard(g.lock);
            if (g.stopRequest)
                break;
            if (g.rateHz != rate) {
                rate = g.rateHz;
                t0 = epicsMonotonicGet();
                n = 0;
            }
        }
        double periodNs = 1e9 / rate;
        epicsUInt64 due = t0 + (epicsUInt64) llround((double) n * periodNs);
        epicsUInt64 now = epicsMonotonicGet();
        if (now < due) {
            epicsEventWaitWithTimeout(g.wake, (double) (due - now) / 1e9);
            continue;
        }
        epicsUInt64 lateNs = now - due;
        if (lateNs > maxCatchUpNs) {
            tssMutexGuard guard(g.lock);
            g.stats.skippedPulses += (epicsUInt32) ((double) lateNs / periodNs);
            t0 = now;
            n = 0;
        } else if ((double) lateNs >= periodNs) {
            tssMutexGuard guard(g.lock);
            g.stats.latePulses++;
        }
        epicsTimeStamp wall;
        epicsTimeGetCurrent(&wall);
        {
            tssMutexGuard step(g.stepLock);
            pulse(g, wall);
        }
        n++;
    }
    epicsEventMustTrigger(g.stopped);
}

/* Stops the generator: waits for its thread unless bounded is set, in which
 * case it gives the thread a second (an exiting process must not hang on
 * it). */
void stopGenerator(bool bounded)
{
    Generator &g = generator();
    {
        tssMutexGuard guard(g.lock);
        if (!g.running)
            return;
        g.stopRequest = true;
    }
    epicsEventMustTrigger(g.wake);
    if (bounded)
        epicsEventWaitWithTimeout(g.stopped, 1.0);
    else
        epicsEventMustWait(g.stopped);
    tssMutexGuard guard(g.lock);
    g.running = false;
    g.stopRequest = false;
}

/* Pulses must not post events into an IOC that is shutting down, nor may
 * late ones still queued. */
void stopAtExit(void *)
{
    stopGenerator(true);
    Generator &g = generator();
    tssMutexGuard guard(g.lock);
    g.postCount = 0;
    g.lateNextNs = 0;
}

} /* namespace */

extern "C" {

int evrSimGenEvent(int eventCode, int every, int offset)
{
    if (!validCode(eventCode) || every < 0 || (every > 0 && (offset < 0 || offset >= every)))
        return failed;
    Generator &g = generator();
    tssMutexGuard guard(g.lock);
    int i = 0;
    while (i < g.nScheduled && g.schedule[i].code != eventCode)
        i++;
    if (every == 0) {
        if (i < g.nScheduled) {
            for (int j = i + 1; j < g.nScheduled; j++)
                g.schedule[j - 1] = g.schedule[j];
            g.nScheduled--;
        }
        return 0;
    }
    if (i == g.nScheduled) {
        if (g.nScheduled >= EVR_SIM_GEN_MAX_EVENTS)
            return failed;
        g.nScheduled++;
    }
    g.schedule[i].code = eventCode;
    g.schedule[i].every = every;
    g.schedule[i].offset = offset;
    return 0;
}

int evrSimGenTrigger(int eventCode, const char *epicsEvent)
{
    if (eventCode != -1 && !validCode(eventCode))
        return failed;
    /* The lookup creates the event's list when no record uses it yet, so
     * it is done here and never on a pulse. */
    EVENTPVT handle = (epicsEvent && *epicsEvent) ? eventNameToHandle(epicsEvent) : nullptr;
    Generator &g = generator();
    tssMutexGuard guard(g.lock);
    g.triggerCode = eventCode;
    g.triggerEvent = eventCode == -1 ? nullptr : handle;
    if (g.triggerEvent)
        strncpy(g.triggerEventName, epicsEvent, sizeof(g.triggerEventName) - 1);
    else
        g.triggerEventName[0] = '\0';
    g.triggerEventName[sizeof(g.triggerEventName) - 1] = '\0';
    return 0;
}

int evrSimGenAddTrigger(int eventCode, const char *epicsEvent)
{
    if (!validCode(eventCode))
        return failed;
    EVENTPVT handle = (epicsEvent && *epicsEvent) ? eventNameToHandle(epicsEvent) : nullptr;
    Generator &g = generator();
    tssMutexGuard guard(g.lock);
    for (int m = 0; m < g.nMore; m++)
        if (g.moreCodes[m] == eventCode) {
            g.moreEvents[m] = handle;
            return 0;
        }
    if (g.nMore == EVR_SIM_GEN_MAX_TRIGGERS)
        return failed;
    g.moreCodes[g.nMore] = eventCode;
    g.moreEvents[g.nMore] = handle;
    g.nMore++;
    return 0;
}

int evrSimGenSetRate(double rateHz)
{
    if (!(rateHz > 0.0 && rateHz <= EVR_SIM_GEN_MAX_RATE))
        return failed;
    Generator &g = generator();
    {
        tssMutexGuard guard(g.lock);
        g.rateHz = rateHz;
    }
    epicsEventMustTrigger(g.wake);
    return 0;
}

int evrSimGenStart(double rateHz)
{
    if (rateHz > 0.0 && evrSimGenSetRate(rateHz))
        return failed;
    Generator &g = generator();
    tssMutexGuard guard(g.lock);
    if (g.running)
        return 0;
    /* Exit handlers run in the reverse order of registration: registered
     * at the first start, normally after iocInit, this one stops the pulses
     * before the database shuts down. */
    static bool exitHandlerAdded = false;
    if (!exitHandlerAdded) {
        epicsAtExit(stopAtExit, nullptr);
        exitHandlerAdded = true;
    }
    g.stopRequest = false;
    epicsThreadId tid = epicsThreadCreate("evrSimGen", epicsThreadPriorityHigh,
                                          epicsThreadGetStackSize(epicsThreadStackMedium),
                                          genThread, nullptr);
    if (!tid)
        return failed;
    g.running = true;
    return 0;
}

void evrSimGenStop(void)
{
    stopGenerator(false);
}

int evrSimGenStep(const epicsTimeStamp *pWallClock)
{
    if (!pWallClock)
        return failed;
    Generator &g = generator();
    {
        tssMutexGuard guard(g.lock);
        if (g.running)
            return failed;
    }
    tssMutexGuard step(g.stepLock);
    return pulse(g, *pWallClock);
}

int evrSimGenSetNextPulseId(epicsUInt32 pulseId)
{
    if (pulseId >= EVR_SIM_PULSE_ID_WRAP)
        return failed;
    Generator &g = generator();
    tssMutexGuard guard(g.lock);
    g.nextPulseId = pulseId;
    return 0;
}

int evrSimGenFailNext(int eventCode)
{
    if (!validCode(eventCode))
        return failed;
    Generator &g = generator();
    tssMutexGuard guard(g.lock);
    g.codes[eventCode].failNext = true;
    return 0;
}

int evrSimGenRepeatNext(int eventCode)
{
    if (!validCode(eventCode))
        return failed;
    Generator &g = generator();
    tssMutexGuard guard(g.lock);
    g.codes[eventCode].repeatNext = true;
    return 0;
}

int evrSimGenLateEvent(double microseconds)
{
    if (!(microseconds >= 0 && microseconds <= maxLateEventUs))
        return failed;
    Generator &g = generator();
    bool start = false;
    {
        tssMutexGuard guard(g.lock);
        g.lateNextNs = microseconds * 1e3;
        if (microseconds > 0 && !g.posterStarted) {
            g.posterStarted = true;
            start = true;
        }
    }
    /* The same priority as the pulses: the posts are theirs, only later. */
    if (start)
        epicsThreadMustCreate("evrSimPost", epicsThreadPriorityHigh,
                              epicsThreadGetStackSize(epicsThreadStackSmall), posterThread, nullptr);
    return 0;
}

void evrSimGenGetStats(evrSimGenStats *pStats)
{
    if (!pStats)
        return;
    Generator &g = generator();
    tssMutexGuard guard(g.lock);
    *pStats = g.stats;
    pStats->running = g.running ? 1 : 0;
    pStats->rateHz = g.rateHz;
    pStats->nextPulseId = g.nextPulseId;
}

void evrSimGenReport(void)
{
    /* Copied under the lock, printed without it: console output may block. */
    Scheduled schedule[EVR_SIM_GEN_MAX_EVENTS];
    int nScheduled, triggerCode;
    char eventName[sizeof(gen.triggerEventName)];
    evrSimGenStats stats;
    Generator &g = generator();
    {
        tssMutexGuard guard(g.lock);
        nScheduled = g.nScheduled;
        memcpy(schedule, g.schedule, sizeof(schedule));
        triggerCode = g.triggerCode;
        memcpy(eventName, g.triggerEventName, sizeof(eventName));
    }
    evrSimGenGetStats(&stats);
    epicsStdoutPrintf("evrSimGen: %s at %g Hz, next pulseID %u\n",
                      stats.running ? "running" : "stopped", stats.rateHz, stats.nextPulseId);
    for (int i = 0; i < nScheduled; i++)
        epicsStdoutPrintf("evrSimGen: event %d every %d pulses, offset %d%s\n", schedule[i].code,
                          schedule[i].every, schedule[i].offset,
                          schedule[i].code == triggerCode ? " (trigger)" : "");
    if (nScheduled == 0)
        epicsStdoutPrintf("evrSimGen: no event code scheduled\n");
    if (triggerCode >= 0)
        epicsStdoutPrintf("evrSimGen: trigger event %d posts EPICS event %s\n", triggerCode,
                          eventName[0] ? eventName : "(none)");
    else
        epicsStdoutPrintf("evrSimGen: no trigger code\n");
    epicsStdoutPrintf("evrSimGen: pulses %u, triggers forwarded %u, blocked %u\n", stats.pulses,
                      stats.triggersForwarded, stats.triggersBlocked);
    epicsStdoutPrintf("evrSimGen: late pulses %u, skipped %u, failures injected %u, repeats injected %u\n",
                      stats.latePulses, stats.skippedPulses, stats.failuresInjected,
                      stats.repeatsInjected);
    epicsStdoutPrintf("evrSimGen: trigger events posted late %u, held back behind them %u, "
                      "posted out of order (queue full) %u\n",
                      stats.lateEvents, stats.eventsHeldBack, stats.postOverflows);
}

} /* extern "C" */

/* IOC shell controls. Numbers come as text and are checked here: the
 * shell's own parsing turns a typing error into 0 without a word. */
namespace {

bool parseInt(const char *cmd, const char *argName, const char *text, epicsInt32 *pValue)
{
    if (!text || !*text) {
        epicsStdoutPrintf("%s: missing %s\n", cmd, argName);
        return false;
    }
    if (epicsParseInt32(text, pValue, 0, nullptr)) {
        epicsStdoutPrintf("%s: %s '%s' is not an integer\n", cmd, argName, text);
        return false;
    }
    return true;
}

const iocshArg startArg0 = {"rateHz", iocshArgString};
const iocshArg *const startArgs[] = {&startArg0};
const iocshFuncDef startDef = {"evrSimGenStart", 1, startArgs};

void startCall(const iocshArgBuf *args)
{
    const char *text = args[0].sval;
    double rate = 0.0;
    if (text && *text) {
        if (epicsParseDouble(text, &rate, nullptr) || !(rate > 0.0 && rate <= EVR_SIM_GEN_MAX_RATE)) {
            epicsStdoutPrintf("evrSimGenStart: rateHz '%s' is not a rate above 0 and at most %g\n",
                              text, EVR_SIM_GEN_MAX_RATE);
            return;
        }
    }
    if (evrSimGenStart(rate))
        epicsStdoutPrintf("evrSimGenStart: the generator thread could not be started\n");
}

const iocshFuncDef stopDef = {"evrSimGenStop", 0, nullptr};

void stopCall(const iocshArgBuf *)
{
    evrSimGenStop();
}

const iocshArg eventArg0 = {"eventCode", iocshArgString};
const iocshArg eventArg1 = {"everyPulses", iocshArgString};
const iocshArg eventArg2 = {"offset", iocshArgString};
const iocshArg *const eventArgs[] = {&eventArg0, &eventArg1, &eventArg2};
const iocshFuncDef eventDef = {"evrSimGenEvent", 3, eventArgs};

void eventCall(const iocshArgBuf *args)
{
    const char *cmd = "evrSimGenEvent";
    epicsInt32 code, every, offset = 0;
    if (!parseInt(cmd, "eventCode", args[0].sval, &code) ||
        !parseInt(cmd, "everyPulses", args[1].sval, &every))
        return;
    if (args[2].sval && *args[2].sval && !parseInt(cmd, "offset", args[2].sval, &offset))
        return;
    if (evrSimGenEvent(code, every, offset))
        epicsStdoutPrintf("%s: refused: eventCode 0 to %d, everyPulses 0 (remove) or more, "
                          "offset 0 to everyPulses-1, at most %d codes\n",
                          cmd, EVR_MAX_EVENT_CODES - 1, EVR_SIM_GEN_MAX_EVENTS);
}

const iocshArg triggerArg0 = {"eventCode", iocshArgString};
const iocshArg triggerArg1 = {"epicsEvent", iocshArgString};
const iocshArg *const triggerArgs[] = {&triggerArg0, &triggerArg1};
const iocshFuncDef triggerDef = {"evrSimGenTrigger", 2, triggerArgs};

void triggerCall(const iocshArgBuf *args)
{
    const char *cmd = "evrSimGenTrigger";
    epicsInt32 code;
    if (!parseInt(cmd, "eventCode", args[0].sval, &code))
        return;
    if (evrSimGenTrigger(code, args[1].sval))
        epicsStdoutPrintf("%s: eventCode %d is neither -1 (none) nor 0 to %d\n", cmd, code,
                          EVR_MAX_EVENT_CODES - 1);
}

const iocshFuncDef addTriggerDef = {"evrSimGenAddTrigger", 2, triggerArgs};

void addTriggerCall(const iocshArgBuf *args)
{
    const char *cmd = "evrSimGenAddTrigger";
    epicsInt32 code;
    if (!parseInt(cmd, "eventCode", args[0].sval, &code))
        return;
    if (evrSimGenAddTrigger(code, args[1].sval))
        epicsStdoutPrintf("%s: eventCode %d is not 0 to %d, or %d further triggers are set already\n", cmd,
                          code, EVR_MAX_EVENT_CODES - 1, EVR_SIM_GEN_MAX_TRIGGERS);
}

const iocshArg stepArg0 = {"count", iocshArgString};
const iocshArg *const stepArgs[] = {&stepArg0};
const iocshFuncDef stepDef = {"evrSimGenStep", 1, stepArgs};

/* Steps run on the shell's thread, each posting its trigger's EPICS event:
 * a bounded count keeps the shell responsive and every event inside the
 * callback queue (2000 entries by default), even when every pulse fires the
 * trigger. Longer runs are what evrSimGenStart is for. */
const epicsInt32 maxSteps = 1000;

void stepCall(const iocshArgBuf *args)
{
    epicsInt32 count = 1;
    if (args[0].sval && *args[0].sval && !parseInt("evrSimGenStep", "count", args[0].sval, &count))
        return;
    if (count < 1 || count > maxSteps) {
        epicsStdoutPrintf("evrSimGenStep: count %d is not 1 to %d (evrSimGenStart runs the generator)\n",
                          count, maxSteps);
        return;
    }
    for (epicsInt32 i = 0; i < count; i++) {
        epicsTimeStamp now;
        epicsTimeGetCurrent(&now);
        if (evrSimGenStep(&now) < 0) {
            epicsStdoutPrintf("evrSimGenStep: refused while the generator runs\n");
            return;
        }
    }
}

const iocshArg faultArg0 = {"eventCode", iocshArgString};
const iocshArg *const faultArgs[] = {&faultArg0};
const iocshFuncDef failDef = {"evrSimGenFail", 1, faultArgs};
const iocshFuncDef repeatDef = {"evrSimGenRepeat", 1, faultArgs};

void failCall(const iocshArgBuf *args)
{
    epicsInt32 code;
    if (parseInt("evrSimGenFail", "eventCode", args[0].sval, &code) && evrSimGenFailNext(code))
        epicsStdoutPrintf("evrSimGenFail: eventCode %d is out of range\n", code);
}

void repeatCall(const iocshArgBuf *args)
{
    epicsInt32 code;
    if (parseInt("evrSimGenRepeat", "eventCode", args[0].sval, &code) && evrSimGenRepeatNext(code))
        epicsStdoutPrintf("evrSimGenRepeat: eventCode %d is out of range\n", code);
}

const iocshArg lateArg0 = {"microseconds", iocshArgString};
const iocshArg *const lateArgs[] = {&lateArg0};
const iocshFuncDef lateDef = {"evrSimGenLateEvent", 1, lateArgs};

void lateCall(const iocshArgBuf *args)
{
    const char *cmd = "evrSimGenLateEvent";
    const char *text = args[0].sval;
    double us;
    if (!text || !*text) {
        epicsStdoutPrintf("%s: missing microseconds\n", cmd);
        return;
    }
    if (epicsParseDouble(text, &us, nullptr) || evrSimGenLateEvent(us))
        epicsStdoutPrintf("%s: microseconds '%s' is not 0 to %g\n", cmd, text, maxLateEventUs);
}

const iocshFuncDef reportDef = {"evrSimGenReport", 0, nullptr};

void reportCall(const iocshArgBuf *)
{
    evrSimGenReport();
}

} /* namespace */

extern "C" {

static void evrSimGeneratorRegistrar(void)
{
    iocshRegister(&startDef, startCall);
    iocshRegister(&stopDef, stopCall);
    iocshRegister(&eventDef, eventCall);
    iocshRegister(&triggerDef, triggerCall);
    iocshRegister(&addTriggerDef, addTriggerCall);
    iocshRegister(&stepDef, stepCall);
    iocshRegister(&failDef, failCall);
    iocshRegister(&repeatDef, repeatCall);
    iocshRegister(&reportDef, reportCall);
    iocshRegister(&lateDef, lateCall);
}

epicsExportRegistrar(evrSimGeneratorRegistrar);

} /* extern "C" */
