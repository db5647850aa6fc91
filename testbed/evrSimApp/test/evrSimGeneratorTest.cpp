/* The pulse generator, driven pulse by pulse through evrSimGenStep with
 * chosen wall clocks: pulse IDs and their wrap, the current pulse's time
 * stamp, time slot and ticks, the schedule of event codes, forwarding of
 * the trigger code only while the trigger record enables it, the EPICS
 * event that each forwarded trigger posts, and the injected faults. */
#include <string.h>

#include <string>
#include <vector>

#include <dbAccess.h>
#include <dbUnitTest.h>
#include <epicsEvent.h>
#include <epicsMutex.h>
#include <epicsStdio.h>
#include <epicsThread.h>
#include <epicsUnitTest.h>
#include <errlog.h>
#include <iocsh.h>
#include <registryFunction.h>
#include <subRecord.h>
#include <testMain.h>

#include "evrTime.h"
#include "evrSim.h"
#include "tssMutexGuard.h"
#include "testOutputCapture.h"

#include "evrSimTestIoc.h"

namespace {

// The low 17 bits of the nanoseconds carry the pulse ID. They hold up to 131071, enough for the
// highest ID, 131039.
const epicsUInt32 pulseIdMask = 0x1FFFF;
const unsigned trigCode = 44;

/* What the event-scanned sub record saw when the posted event processed
 * it: the trigger code's time stamp at that moment. */
struct Capture {
    // Guards count, status and ts, which genCapture writes during record processing while the test
    // thread reads them.
    epicsMutexId lock;
    // Only wakes a waiting test. Whether a capture has come is decided by count, because a signal
    // may be left over from an earlier one.
    epicsEventId done;
    int count;
    int status;
    epicsTimeStamp ts;
} capture;

// Called by the sub record through its registered name. It reads the time stamp as any record
// would, then publishes status and stamp together under the lock, so that a reader never mixes two
// captures.
long genCapture(subRecord *)
{
    epicsTimeStamp ts;
    int status = evrTimeGet(&ts, trigCode);
    {
        tssMutexGuard guard(capture.lock);
        capture.count++;
        capture.status = status;
        capture.ts = ts;
    }
    // Signalled after the guard's block has ended, so the woken thread finds the new count and
    // does not block on the lock held here.
    epicsEventMustTrigger(capture.done);
    return 0;
}

/* What the record has seen so far, copied under the lock. */
Capture captured()
{
    // The return value is copied before the guard releases the lock, so the copy is consistent.
    tssMutexGuard guard(capture.lock);
    return capture;
}

int captureCount()
{
    return captured().count;
}

/* Trigger hook calls, in order. */
struct HookCall {
    unsigned code;
    epicsTimeStamp ts;
};
// There is no lock on this list. The tests read it after steps made by their own thread, and
// testThread clears the trigger before it lets the generator thread run.
std::vector<HookCall> hookCalls;

void logHook(void *, unsigned int eventCode, const epicsTimeStamp *pTimeStamp)
{
    // The time stamp is stored by value, so an entry does not depend on the pointer once the hook
    // has returned.
    hookCalls.push_back({eventCode, *pTimeStamp});
}

bool same(const epicsTimeStamp &a, const epicsTimeStamp &b)
{
    return a.secPastEpoch == b.secPastEpoch && a.nsec == b.nsec;
}

epicsTimeStamp stamp(epicsUInt32 sec, epicsUInt32 nsec)
{
    epicsTimeStamp ts = {sec, nsec};
    return ts;
}

/* One pulse; returns the current pulse's time stamp afterwards. */
epicsTimeStamp step(epicsUInt32 sec, epicsUInt32 nsec, int *pForwarded = nullptr)
{
    // The result of evrSimGenStep is the number of triggers forwarded, 0 or 1 in these tests, or
    // -1 when the step is refused. Callers that don't need it leave pForwarded out.
    epicsTimeStamp wall = stamp(sec, nsec);
    int forwarded = evrSimGenStep(&wall);
    if (pForwarded)
        *pForwarded = forwarded;
    epicsTimeStamp current = {0, 0};
    evrTimeGetFromPipeline(&current, evrTimeCurrent, nullptr, nullptr, nullptr, nullptr, nullptr);
    return current;
}

// This count is the n of the schedule: a code fires on pulse n when n % every equals its offset.
// Read before a step, it is the number of the pulse that the step will make.
epicsUInt32 pulsesSoFar()
{
    evrSimGenStats stats;
    evrSimGenGetStats(&stats);
    return stats.pulses;
}

// An every of 0 removes a code and trigger code -1 means none. Each test starts from this state,
// so nothing scheduled by an earlier one fires in it.
void clearSchedule()
{
    for (int code = 0; code < EVR_MAX_EVENT_CODES; code++)
        evrSimGenEvent(code, 0, 0);
    evrSimGenTrigger(-1, nullptr);
}

// The put is itself a counted check, so each call adds one to the plan.
void setEnab(unsigned enab)
{
    testdbPutFieldOk("EVR:DEZ1:PM10:EVENT1CTRL.ENAB", DBF_USHORT, enab);
}

/* The current pulse: time stamp from the wall clock and the pulse ID, time
 * slot in word 3, one tick per pulse. */
void testCurrentPulse()
{
    testDiag("current pulse: time stamp, time slot, ticks");
    clearSchedule();
    struct Case {
        // nextId is forced before each case, so the rows do not depend on each other or on pulses
        // made earlier.
        epicsUInt32 nextId, sec, nsec;
        // For 999999 and ID 5 the upper bits are 917504, which gives 917509. For 999999999 they
        // are 999948288: adding 131039 would give 1000079327, so one unit of 131072 comes off and
        // the result is 999948255. With ID 100 the sum is 999948388 and nothing comes off.
        epicsUInt32 wantNsec;   /* wall nsec with the pulse ID in the low 17 bits */
        // The slot is the pulse ID modulo 6, plus 1, so it runs from 1 to 6: ID 5 gives 6, ID 6
        // gives 1 and ID 131039 gives 6.
        epicsUInt32 wantSlot;
    } cases[] = {
        {0,      1000, 0,          0,                    1},
        {1,      1000, 0x12345678, 0x12340000u | 1,      2},
        {5,      1001, 999999,     (999999u & ~0x1FFFFu) | 5, 6},
        {6,      1002, 500000000,  (500000000u & ~0x1FFFFu) | 6, 1},
        {131039, 1003, 0x1FFFF,    131039,               131039 % 6 + 1},
        /* replacing the low bits would pass 999999999: the upper bits step
         * back one unit of 2^17 */
        {131039, 1004, 999999999,  ((999999999u & ~0x1FFFFu) - 0x20000u) | 131039, 131039 % 6 + 1},
        {100,    1005, 999999999,  (999999999u & ~0x1FFFFu) | 100, 100 % 6 + 1},
    };
    for (const Case &c : cases) {
        evrSimGenSetNextPulseId(c.nextId);
        epicsUInt32 ticksBefore = 0, ticksAfter = 0;
        ErGetTicks(0, &ticksBefore);
        epicsTimeStamp wall = stamp(c.sec, c.nsec);
        // Stepped directly, not through step(), because the check also needs the modifier words of
        // the same pulse and the ticks on both sides of it.
        evrSimGenStep(&wall);
        ErGetTicks(0, &ticksAfter);
        epicsTimeStamp cur = {0, 0};
        evrModifier_ta mod;
        int status = evrTimeGetFromPipeline(&cur, evrTimeCurrent, mod, nullptr, nullptr, nullptr, nullptr);
        // The slot sits in the top three bits of word 3 and the other 29 bits must be 0. The
        // nanoseconds must stay below one second even where the pulse ID would push them over.
        testOk(status == 0 && cur.secPastEpoch == c.sec && cur.nsec == c.wantNsec &&
               cur.nsec < 1000000000u && (mod[3] >> 29) == c.wantSlot && (mod[3] & 0x1FFFFFFFu) == 0 &&
               ticksAfter == ticksBefore + 1,
               "pulse ID %u at {%u, %u}: current {%u, %u}, slot %u, ticks +%u",
               c.nextId, c.sec, c.nsec, cur.secPastEpoch, cur.nsec, mod[3] >> 29,
               ticksAfter - ticksBefore);
    }
    // The wrap value itself is never a pulse ID; the highest one accepted is one below it.
    testOk(evrSimGenSetNextPulseId(EVR_SIM_PULSE_ID_WRAP) == -1,
           "a pulse ID at the wrap is refused as the next one");
}

/* Pulse IDs count up by one and wrap to 0 at 131040. */
void testPulseIdWrap()
{
    testDiag("pulse IDs and their wrap");
    clearSchedule();
    // Three pulses before the wrap, so six steps show both sides of it.
    evrSimGenSetNextPulseId(131037);
    const epicsUInt32 want[] = {131037, 131038, 131039, 0, 1, 2};
    bool allOk = true;
    std::string got;
    for (epicsUInt32 w : want) {
        epicsTimeStamp cur = step(2000, 0);
        // With a wall clock of 0 ns the upper bits are 0 as well, and what remains is the pulse
        // ID.
        epicsUInt32 id = cur.nsec & pulseIdMask;
        got += " " + std::to_string(id);
        allOk = allOk && id == w;
    }
    testOk(allOk, "pulse IDs:%s", got.c_str());

    /* A whole turn of the pulse ID comes back to where it started. */
    evrSimGenSetNextPulseId(7);
    // These steps use the IDs 7 to 131039 and then 0 to 6, each one once, so the step after the
    // loop must give 7 again.
    for (epicsUInt32 i = 0; i < EVR_SIM_PULSE_ID_WRAP; i++)
        step(2001, 0);
    epicsTimeStamp cur = step(2001, 0);
    testOk((cur.nsec & pulseIdMask) == 7, "after 131040 pulses the pulse ID is 7 again (%u)",
           cur.nsec & pulseIdMask);
}

/* Which codes fire on which pulses. */
void testSchedule()
{
    testDiag("schedule of event codes");
    clearSchedule();
    struct Sched {
        // One code on every pulse, two with the same period but different offsets, and one with
        // another period, so that a mix-up of period and offset shows.
        int code, every, offset;
    } sched[] = {{41, 1, 0}, {42, 3, 0}, {43, 3, 2}, {45, 4, 1}};
    for (const Sched &s : sched)
        testOk(evrSimGenEvent(s.code, s.every, s.offset) == 0, "schedule code %d every %d offset %d",
               s.code, s.every, s.offset);

    /* Twelve pulses from n0; for each code the pulses it fires on. */
    epicsUInt32 n0 = pulsesSoFar();
    for (const Sched &s : sched) {
        /* Mark the code so that a firing shows. */
        evrSimSetEvent(s.code, 1, 0x1FFFF, 0);
    }
    std::vector<epicsTimeStamp> pulses;
    std::vector<std::vector<bool>> fired(4);
    for (int i = 0; i < 12; i++) {
        // Each step has a second of its own, so a code's time stamp equals the current one only if
        // the code fired on this very pulse.
        epicsTimeStamp cur = step(3000 + i, 0);
        pulses.push_back(cur);
        for (int k = 0; k < 4; k++) {
            epicsTimeStamp ts;
            int status = evrTimeGet(&ts, sched[k].code);
            fired[k].push_back(status == 0 && same(ts, cur));
        }
    }
    for (int k = 0; k < 4; k++) {
        bool allOk = true;
        std::string pattern;
        for (int i = 0; i < 12; i++) {
            // The count n0 was taken before the first of the twelve steps, so step i is pulse n0 +
            // i whatever ran before. With n0 = 0, code 43 (every 3, offset 2) is expected at i =
            // 2, 5, 8 and 11. The offset is cast because the left side is unsigned.
            bool want = (n0 + i) % sched[k].every == (epicsUInt32) sched[k].offset;
            allOk = allOk && fired[k][i] == want;
            pattern += fired[k][i] ? '1' : '.';
        }
        testOk(allOk, "code %d (every %d, offset %d) fires on pulses n %% %d == %d: %s",
               sched[k].code, sched[k].every, sched[k].offset, sched[k].every, sched[k].offset,
               pattern.c_str());
    }

    /* Between firings a code keeps the time stamp of its last firing. */
    epicsTimeStamp ts;
    evrTimeGet(&ts, 45);
    int last45 = -1;
    // Later matches overwrite earlier ones, which leaves the last firing. Code 45 fires on three
    // of twelve consecutive pulses, so one is always found.
    for (int i = 0; i < 12; i++)
        if ((n0 + i) % 4 == 1)
            last45 = i;
    testOk(last45 >= 0 && same(ts, pulses[last45]), "code 45 holds the pulse of its last firing");

    /* Rescheduling replaces; every 0 removes. */
    testOk(evrSimGenEvent(42, 0, 0) == 0, "code 42 removed");
    evrTimeGet(&ts, 42);
    epicsTimeStamp before = ts;
    // Three pulses in a row contain exactly one that the old schedule, every 3, would have fired
    // on, so a code that was not removed would be caught.
    for (int i = 0; i < 3; i++)
        step(3100 + i, 0);
    evrTimeGet(&ts, 42);
    testOk(same(ts, before), "a removed code no longer fires");
    testOk(evrSimGenEvent(41, 2, 1) == 0, "code 41 rescheduled to every 2, offset 1");
    // Taken before the step, because the schedule goes by the number of the pulse about to be
    // made.
    epicsUInt32 n = pulsesSoFar();
    epicsTimeStamp cur = step(3200, 0);
    evrTimeGet(&ts, 41);
    // Checks one direction or the other, depending on n: on an odd pulse the code must fire, on an
    // even one it must not. The old schedule fired on both.
    testOk(same(ts, cur) == (n % 2 == 1), "code 41 fires by its new schedule only");

    // With every 3 the valid offsets are 0 to 2, so 3 and -1 lie just outside.
    struct Bad {
        int code, every, offset;
        const char *why;
    } bad[] = {
        {-1, 1, 0, "code below 0"},
        {EVR_MAX_EVENT_CODES, 1, 0, "code above 255"},
        {41, -1, 0, "every below 0"},
        {41, 3, 3, "offset equal to every"},
        {41, 3, -1, "offset below 0"},
    };
    for (const Bad &b : bad)
        testOk(evrSimGenEvent(b.code, b.every, b.offset) == -1, "refused: %s", b.why);

    clearSchedule();
    int added = 0;
    for (int code = 100; code < 100 + EVR_SIM_GEN_MAX_EVENTS; code++)
        added += evrSimGenEvent(code, 1, 0) == 0;
    // Code 200 needs a new entry and is refused when the table is full. Code 100 already has one,
    // so changing its schedule must still work.
    testOk(added == EVR_SIM_GEN_MAX_EVENTS && evrSimGenEvent(200, 1, 0) == -1 &&
           evrSimGenEvent(100, 2, 1) == 0,
           "the table takes %d codes, refuses one more and still reschedules one of them",
           EVR_SIM_GEN_MAX_EVENTS);
    // A table left full would refuse the codes that the next tests add.
    clearSchedule();
}

/* Steps until the trigger code is about to fire (every 2, offset 0). */
void alignToTrigger()
{
    // Callers have scheduled the trigger code with every 2 and offset 0, so it fires on even pulse
    // numbers. An odd number is used up by one step, on which the trigger does not fire.
    if (pulsesSoFar() % 2 != 0)
        step(4000, 0);
}

bool waitCapture(int count)
{
    // Up to 500 waits of 10 ms, about 5 s. A leftover signal only costs one turn of the loop,
    // since the count is looked at again each time.
    for (int i = 0; i < 500 && captureCount() < count; i++)
        epicsEventWaitWithTimeout(capture.done, 0.01);
    return captureCount() >= count;
}

/* The trigger code is forwarded to the hooks and posts its EPICS event only
 * while the trigger record enables it; other codes never are. */
void testTriggerForwarding()
{
    testDiag("trigger forwarding");
    clearSchedule();
    // Fires on every pulse beside the trigger code, so forwarding of an ordinary code would show
    // in the counts below.
    evrSimGenEvent(41, 1, 0);
    evrSimGenEvent(trigCode, 2, 0);
    testOk(evrSimGenTrigger(trigCode, "genTrig") == 0, "trigger code %u posts event genTrig", trigCode);
    // The refused call must leave the trigger code set above in force; the rest of the test relies
    // on it.
    testOk(evrSimGenTrigger(256, "genTrig") == -1, "a trigger code above 255 is refused");

    setEnab(0);
    alignToTrigger();
    // Cleared after the alignment, so that only the four pulses below are counted. Of these the
    // trigger fires on i = 0 and i = 2.
    hookCalls.clear();
    int captures = captureCount();
    evrSimGenStats before, after;
    evrSimGenGetStats(&before);
    int forwarded = 0;
    for (int i = 0; i < 4; i++) {
        int f;
        epicsTimeStamp cur = step(4100 + i, 0, &f);
        forwarded += f;
        if (i == 2) {
            epicsTimeStamp ts;
            testOk(evrTimeGet(&ts, trigCode) == 0 && same(ts, cur),
                   "disabled: the trigger code still fires in the receiver");
        }
    }
    evrSimGenGetStats(&after);
    // Posting is asynchronous. The pause gives an event that should not exist time to reach the
    // record before the count is compared.
    epicsThreadSleep(0.05);
    testOk(forwarded == 0 && hookCalls.empty() && captureCount() == captures &&
           after.triggersBlocked == before.triggersBlocked + 2 &&
           after.triggersForwarded == before.triggersForwarded,
           "disabled: 4 pulses, 2 trigger firings: nothing forwarded, nothing posted, 2 blocked");

    setEnab(1);
    alignToTrigger();
    hookCalls.clear();
    captures = captureCount();
    // The trigger fires on every second pulse, and after the alignment the first one is a firing.
    struct Expect {
        bool fires;
    } pulsesExpected[] = {{true}, {false}, {true}, {false}};
    int i = 0;
    for (const Expect &e : pulsesExpected) {
        int f;
        size_t callsBefore = hookCalls.size();
        epicsTimeStamp cur = step(4200 + i, 0, &f);
        bool posted = true;
        // Only a firing is waited for. Moving the baseline on after each one makes the next wait
        // look for a new capture, not an old one.
        if (e.fires) {
            posted = waitCapture(captures + 1);
            captures = captureCount();
        }
        // Taken after the wait, so it holds what the record read for this pulse. The next step
        // comes later and cannot have changed the trigger's time stamp yet.
        Capture seen = captured();
        if (e.fires)
            testOk(f == 1 && hookCalls.size() == callsBefore + 1 && hookCalls.back().code == trigCode &&
                   same(hookCalls.back().ts, cur) && posted && seen.status == 0 && same(seen.ts, cur),
                   "enabled, pulse %d: trigger forwarded with its pulse; the event's record read it",
                   i);
        else
            testOk(f == 0 && hookCalls.size() == callsBefore,
                   "enabled, pulse %d: no trigger, nothing forwarded (code 41 fired)", i);
        i++;
    }
    epicsThreadSleep(0.05);
    // The loop waits for at least one capture per trigger; this comparison, after a pause, catches
    // any extra ones.
    testOk(captureCount() == captures, "one record processing per forwarded trigger");
}

/* Faults act on the next firing of the code only; the hooks still see the
 * true pulse. */
void testFaults()
{
    testDiag("fault injection");
    clearSchedule();
    evrSimGenEvent(trigCode, 2, 0);
    evrSimGenTrigger(trigCode, "genTrig");
    setEnab(1);
    alignToTrigger();

    epicsTimeStamp ts;
    int captures = captureCount();
    // After the alignment the pulses at even seconds fire the trigger and those at odd seconds do
    // not. This firing is the one that the repeat below must show again.
    epicsTimeStamp first = step(5000, 1000000);          /* fires */
    waitCapture(captures + 1);
    captures = captureCount();
    evrSimGenStats before, after;
    evrSimGenGetStats(&before);

    testOk(evrSimGenRepeatNext(trigCode) == 0, "repeat requested");
    hookCalls.clear();
    // The request has to survive this pulse, since it is tied to the next firing of the code and
    // not to the next pulse.
    step(5001, 0);                                        /* the code does not fire: no effect */
    evrSimGenStats st;
    evrSimGenGetStats(&st);
    // The pulse ID that the coming firing would have without the fault. The check below needs it
    // to show that the repeated stamp carries a different one.
    epicsUInt32 trueId = st.nextPulseId;
    step(5002, 2000000);                                  /* fires: repeats `first` */
    bool posted = waitCapture(captures + 1);
    captures = captureCount();
    int status = evrTimeGet(&ts, trigCode);
    epicsTimeStamp seen = captured().ts;
    testOk(status == 0 && same(ts, first) && posted && same(seen, first) &&
           (seen.nsec & pulseIdMask) != trueId,
           "repeat: evrTimeGet gives the previous firing's pulse ID %u, not %u",
           ts.nsec & pulseIdMask, trueId);
    epicsTimeStamp current = {0, 0};
    // step() returned this already, but its result was dropped above, so the current pulse is read
    // again.
    evrTimeGetFromPipeline(&current, evrTimeCurrent, nullptr, nullptr, nullptr, nullptr, nullptr);
    testOk(hookCalls.size() == 1 && same(hookCalls[0].ts, first) && same(current, first),
           "repeat: the hook and the current pulse see the repeated time stamp too");
    // One pulse without a firing, then one with: the repeat must be used up, and this firing must
    // carry its own time stamp again.
    step(5003, 0);
    epicsTimeStamp third = step(5004, 0);
    waitCapture(captures + 1);
    captures = captureCount();
    testOk(evrTimeGet(&ts, trigCode) == 0 && same(ts, third), "repeat: the firing after is true again");

    testOk(evrSimGenFailNext(trigCode) == 0, "failure requested");
    step(5005, 0);
    epicsTimeStamp failing = step(5006, 0);
    posted = waitCapture(captures + 1);
    captures = captureCount();
    status = evrTimeGet(&ts, trigCode);
    // A failed firing still delivers the time stamp of its own pulse; only the status tells that
    // it failed. The event is posted all the same, and the record sees the bad status too.
    testOk(status != 0 && same(ts, failing) && posted && captured().status != 0,
           "failure: evrTimeGet fails for that firing, also for the event's record");
    step(5007, 0);
    epicsTimeStamp fine = step(5008, 0);
    waitCapture(captures + 1);
    testOk(evrTimeGet(&ts, trigCode) == 0 && same(ts, fine), "failure: the firing after succeeds");

    evrSimGenGetStats(&after);
    // Each request was followed by further firings, so a fault that acted more than once would
    // raise its counter by more than one.
    testOk(after.repeatsInjected == before.repeatsInjected + 1 &&
           after.failuresInjected == before.failuresInjected + 1,
           "one repeat and one failure counted");
    testOk(evrSimGenFailNext(-1) == -1 && evrSimGenRepeatNext(256) == -1,
           "faults of codes out of range are refused");
    clearSchedule();
}

/* The thread makes pulses on its own and refuses manual steps meanwhile;
 * after a stop the pulses stop. */
void testThread()
{
    testDiag("generator thread");
    clearSchedule();
    testOk(evrSimGenSetRate(0) == -1 && evrSimGenSetRate(-5) == -1 &&
           evrSimGenSetRate(EVR_SIM_GEN_MAX_RATE * 2) == -1, "rates of 0, below 0 and too high are refused");
    // Baseline for the thread's pulses; the loop below wants more than 10 beyond it.
    epicsUInt32 before = pulsesSoFar();
    testOk(evrSimGenStart(1000) == 0, "started at 1000 Hz");
    bool moved = false;
    // Ends as soon as enough pulses are seen. At 1000 Hz that takes little more than 10 ms, while
    // the limit is at least 5 s for a loaded host.
    for (int i = 0; i < 500 && !moved; i++) {
        epicsThreadSleep(0.01);
        moved = pulsesSoFar() > before + 10;
    }
    testOk(moved, "the thread makes pulses");
    epicsTimeStamp wall = stamp(6000, 0);
    testOk(evrSimGenStep(&wall) == -1, "a manual step is refused while the thread runs");
    evrSimGenStats stats;
    evrSimGenGetStats(&stats);
    testOk(stats.running == 1 && stats.rateHz == 1000, "running at 1000 Hz");
    evrSimGenStop();
    // Read after the stop has returned. At 1000 Hz a thread still running would add about 50
    // pulses during the pause, so an equal count shows that it has ended.
    epicsUInt32 stopped = pulsesSoFar();
    epicsThreadSleep(0.05);
    evrSimGenGetStats(&stats);
    testOk(stats.running == 0 && stats.pulses == stopped, "stopped: no pulse after the stop");
    // 0 means that the step was made and forwarded nothing, because the schedule is empty; a
    // refused step gives -1.
    testOk(evrSimGenStep(&wall) == 0, "manual steps work again");
}

/* Shell commands refuse bad numbers with a message. */
void testShell()
{
    testDiag("shell controls");
    struct Case {
        const char *cmd;
        const char *want;
        // Compared with the change of the pulse counter, which shows that a refused command made
        // no pulse before it printed its message.
        epicsUInt32 pulses;     /* pulses the command makes */
    } cases[] = {
        {"evrSimGenEvent 41 x 0", "evrSimGenEvent: everyPulses 'x' is not an integer\n", 0},
        {"evrSimGenEvent 41", "evrSimGenEvent: missing everyPulses\n", 0},
        {"evrSimGenEvent 41 3 5", "evrSimGenEvent: refused: eventCode 0 to 255, everyPulses 0 (remove) "
                                  "or more, offset 0 to everyPulses-1, at most 16 codes\n", 0},
        {"evrSimGenStart 0", "evrSimGenStart: rateHz '0' is not a rate above 0 and at most 10000\n", 0},
        {"evrSimGenTrigger 300 x", "evrSimGenTrigger: eventCode 300 is neither -1 (none) nor 0 to 255\n", 0},
        {"evrSimGenEvent 41 3 1", "", 0},
        /* steps hold the shell: a bounded number of them */
        {"evrSimGenStep 2147483647",
         "evrSimGenStep: count 2147483647 is not 1 to 1000 (evrSimGenStart runs the generator)\n", 0},
        {"evrSimGenStep 1001", "evrSimGenStep: count 1001 is not 1 to 1000 (evrSimGenStart runs the generator)\n", 0},
        {"evrSimGenStep -5", "evrSimGenStep: count -5 is not 1 to 1000 (evrSimGenStart runs the generator)\n", 0},
        {"evrSimGenStep 0", "evrSimGenStep: count 0 is not 1 to 1000 (evrSimGenStart runs the generator)\n", 0},
        {"evrSimGenStep x", "evrSimGenStep: count 'x' is not an integer\n", 0},
        {"evrSimGenStep 1000", "", 1000},
        {"evrSimGenStep", "", 1},
    };
    // Two checks per row: the output, and the pulses made. The rows run in order, and the one that
    // schedules code 41 provides the line looked for in the report.
    for (const Case &c : cases) {
        evrSimGenStats before, after;
        evrSimGenGetStats(&before);
        sameText(shellOutput(c.cmd), c.want, c.cmd);
        evrSimGenGetStats(&after);
        testOk(after.pulses - before.pulses == c.pulses, "  %u pulses made (%u)", c.pulses,
               after.pulses - before.pulses);
    }
    std::string report = shellOutput("evrSimGenReport");
    // Only this line is searched for, so the rest of the report is free to change.
    testOk(report.find("evrSimGen: event 41 every 3 pulses, offset 1\n") != std::string::npos,
           "the report lists the schedule");
    clearSchedule();
}

} /* namespace */

MAIN(evrSimGeneratorTest)
{
    // 8, 2, 19, 11, 10, 7 and 27 checks in the seven tests, in the order they are called, make 84.
    // A new row in a case table adds one check, or two in testShell.
    testPlan(84);
    // The lock and the event must exist before the record can process, because genCapture uses
    // both without testing them.
    capture.lock = epicsMutexMustCreate();
    capture.done = epicsEventMustCreate(epicsEventEmpty);
    evrSimTestIocPrepare();
    // The sub record looks its function up by name when it is initialised, so the registration has
    // to come before iocInit.
    registryFunctionAdd("genCapture", (REGISTRYFUNCTION) genCapture);
    testdbReadDatabase("evrSimGeneratorTest.db", nullptr, nullptr);
    evrSimTestIocInit();
    // Added once for the whole run. The hook keeps collecting in every test, which is why tests
    // clear hookCalls or compare sizes.
    evrSimAddTriggerHook(logHook, nullptr);

    testCurrentPulse();
    testPulseIdWrap();
    testSchedule();
    testTriggerForwarding();
    testFaults();
    testThread();
    testShell();

    testIocShutdownOk();
    testdbCleanup();
    return testDone();
}
