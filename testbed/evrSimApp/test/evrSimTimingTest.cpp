/* The simulated receiver's timing interface: what the setters and the IOC
 * shell controls store is what evrTimeGet, evrTimeGetFromPipeline and
 * ErGetTicks return; refusals leave the receiver unchanged and say why. */
#include <string.h>
#include <stdio.h>

#include <string>

#include <dbAccess.h>
#include <dbUnitTest.h>
#include <epicsStdio.h>
#include <epicsThread.h>
#include <epicsEvent.h>
#include <epicsUnitTest.h>
#include <errlog.h>
#include <iocsh.h>
#include <testMain.h>

#include "evrTime.h"
#include "evrSim.h"
#include "testOutputCapture.h"

#include "evrSimTestIoc.h"

namespace {

/* evrTimeGet of code gives exactly (status, sec, nsec). The time stamp is
 * prefilled with other values so that a missing fill shows. */
void expectEvent(unsigned code, int status, epicsUInt32 sec, epicsUInt32 nsec, const char *what)
{
    epicsTimeStamp ts = {0xDEADBEEF, 0xDEADBEEF};
    int got = evrTimeGet(&ts, code);
    testOk(got == status && ts.secPastEpoch == sec && ts.nsec == nsec,
           "%s: evrTimeGet(%u) = %d {%u, %u}", what, code, got, ts.secPastEpoch, ts.nsec);
}

void testNeverSet()
{
    testDiag("codes without a time stamp");
    // Both ends of the range and two codes between. This test has to run first, because
    // testSetEvent gives 0, 40 and 255 a time stamp.
    unsigned codes[] = {0, 1, 40, 255};
    for (unsigned code : codes) {
        epicsTimeStamp ts = {0xDEADBEEF, 0xDEADBEEF};
        int got = evrTimeGet(&ts, code);
        // A failed read still fills the time stamp, with 0 seconds and all 17 low bits of nsec
        // set, so a caller never keeps what was there before.
        testOk(got != 0 && ts.secPastEpoch == 0 && ts.nsec == 0x1FFFF,
               "code %u never set: evrTimeGet = %d {%u, 0x%x}", code, got, ts.secPastEpoch, ts.nsec);
    }
    testOk(evrTimeGet(nullptr, 1) != 0, "no time stamp to fill: refused");
}

void testSetEvent()
{
    testDiag("event time stamps");
    // The rows run in order and some codes come twice: code 0 ends as {7, 8} and code 255 as {16,
    // 0x1FFFF}, which testRefusals and testReport rely on. The C setter takes an nsec of
    // 0xFFFFFFFF for code 40, though the shell command refuses a second or more. The lowest status
    // is written as -2147483647 - 1 because 2147483648 does not fit an int.
    struct Case {
        const char *cmd;        /* shell command, or nullptr for the C setter */
        int code;
        epicsUInt32 sec, nsec;
        int status;
    } cases[] = {
        {nullptr, 0, 1, 2, 0},
        {nullptr, 255, 1700000000u, (3u << 17) | 42u, 0},
        {nullptr, 40, 0x80000000u, 0xFFFFFFFFu, -1},
        {"evrSimSetEvent 5 4294967295 999999999 0", 5, 4294967295u, 999999999u, 0},
        {"evrSimSetEvent 0 7 8 0", 0, 7, 8, 0},
        {"evrSimSetEvent 255 0x10 0x1FFFF 0", 255, 16, 0x1FFFF, 0},
        {"evrSimSetEvent 6 10 131071 -3", 6, 10, 131071, -3},
        {"evrSimSetEvent 6 11 12 2147483647", 6, 11, 12, 2147483647},
        {"evrSimSetEvent 6 11 13 -2147483648", 6, 11, 13, -2147483647 - 1},
    };
    for (const Case &c : cases) {
        const char *what = c.cmd ? c.cmd : "evrSimSetEvent()";
        if (c.cmd)
            sameText(shellOutput(c.cmd), "", "  the command prints nothing");
        else
            testOk(evrSimSetEvent(c.code, c.sec, c.nsec, c.status) == 0, "evrSimSetEvent(%d) accepted",
                   c.code);
        // A nonzero status does not hide the time stamp: evrTimeGet returns the stored status and
        // fills in the stored seconds and nsec as well.
        expectEvent(c.code, c.status, c.sec, c.nsec, what);
    }
    /* Codes are independent of each other. */
    expectEvent(5, 0, 4294967295u, 999999999u, "code 5 kept");
    // Code 40 was set before six further writes to other codes, so a write that landed on the
    // wrong code would show here.
    expectEvent(40, -1, 0x80000000u, 0xFFFFFFFFu, "code 40 kept");
}

void testRefusals()
{
    testDiag("refused codes and numbers");
    testOk(evrSimSetEvent(256, 1, 1, 0) == -1, "evrSimSetEvent(256) refused");
    testOk(evrSimSetEvent(-1, 1, 1, 0) == -1, "evrSimSetEvent(-1) refused");
    epicsTimeStamp ts = {5, 5};
    testOk(evrTimeGet(&ts, 256) != 0 && ts.secPastEpoch == 0 && ts.nsec == 0x1FFFF,
           "evrTimeGet(256) fails with the invalid time stamp");

    struct Case {
        const char *cmd;
        const char *message;
    } cases[] = {
        {"evrSimSetEvent 256 1 1 0", "evrSimSetEvent: eventCode 256 is out of range 0 to 255\n"},
        {"evrSimSetEvent -1 1 1 0", "evrSimSetEvent: eventCode -1 is out of range 0 to 255\n"},
        {"evrSimSetEvent 7 abc 1 0",
         "evrSimSetEvent: secPastEpoch 'abc' is not an unsigned 32-bit number\n"},
        {"evrSimSetEvent 7 4294967296 1 0",
         "evrSimSetEvent: secPastEpoch '4294967296' is not an unsigned 32-bit number\n"},
        {"evrSimSetEvent 7 -1 1 0",
         "evrSimSetEvent: secPastEpoch '-1' is not an unsigned 32-bit number\n"},
        {"evrSimSetEvent 7 1 12x 0", "evrSimSetEvent: nsec '12x' is not an unsigned 32-bit number\n"},
        /* no time stamp has nsec of a second or more */
        {"evrSimSetEvent 7 1 1000000000 0", "evrSimSetEvent: nsec 1000000000 is not below 1000000000\n"},
        {"evrSimSetEvent 7 1 0xffffffff 0", "evrSimSetEvent: nsec 4294967295 is not below 1000000000\n"},
        {"evrSimSetEvent 7 1 1 2147483648",
         "evrSimSetEvent: status '2147483648' is not a signed 32-bit number\n"},
        {"evrSimSetEvent x7 1 1 0", "evrSimSetEvent: eventCode 'x7' is not a signed 32-bit number\n"},
        {"evrSimSetEvent 7 1 1", "evrSimSetEvent: missing status\n"},
        {"evrSimSetEvent", "evrSimSetEvent: missing eventCode\n"},
    };
    for (const Case &c : cases) {
        sameText(shellOutput(c.cmd), c.message, c.cmd);
        // Code 7 is not set anywhere in this program, so after each refused command it must still
        // read as unset, with status -1.
        expectEvent(7, -1, 0, 0x1FFFF, "  code 7 still unset");
    }
    // Cut to 8 bits, the refused codes 256 and -1 would become 0 and 255. These two checks show
    // that neither was written that way.
    expectEvent(255, 0, 16, 0x1FFFF, "code 255 unchanged by the refusals");
    expectEvent(0, 0, 7, 8, "code 0 unchanged by the refusals");
}

/* evrTimeGetFromPipeline at pos gives exactly (status, ts, modifiers). */
void expectPipeline(evrTimeId_te pos, int status, epicsUInt32 sec, epicsUInt32 nsec,
                    epicsUInt32 word3, const char *what)
{
    epicsTimeStamp ts = {0xDEADBEEF, 0xDEADBEEF};
    evrModifier_ta mod;
    // Every word is prefilled, so a word that evrTimeGetFromPipeline leaves alone fails the check
    // below. Only word 3 may differ from 0.
    for (epicsUInt32 &w : mod)
        w = 0xDEADBEEF;
    int got = evrTimeGetFromPipeline(&ts, pos, mod, nullptr, nullptr, nullptr, nullptr);
    bool modOk = mod[3] == word3;
    for (int i = 0; i < EVR_MODIFIER_WORDS; i++)
        if (i != 3 && mod[i] != 0)
            modOk = false;
    testOk(got == status && ts.secPastEpoch == sec && ts.nsec == nsec && modOk,
           "%s: position %d = %d {%u, %u} word3 0x%08x", what, (int) pos, got, ts.secPastEpoch,
           ts.nsec, mod[3]);
}

void testPipeline()
{
    testDiag("current pulse");
    // Holds only while no pulse has been set, so it comes before the table, and testPipeline
    // before testPulse.
    expectPipeline(evrTimeCurrent, -1, 0, 0x1FFFF, 0, "before any pulse");

    // The values above 2147483647 show that the shell command reads its numbers as unsigned. The
    // last row, {12, 34, 0}, stays current and is what the checks below expect.
    struct Case {
        const char *cmd;
        epicsUInt32 sec, nsec, word3;
    } cases[] = {
        {nullptr, 1, 2, 3},
        {"evrSimSetCurrent 4000000000 999999999 0xE0000001", 4000000000u, 999999999u, 0xE0000001u},
        {"evrSimSetCurrent 12 34 4294967295", 12, 34, 0xFFFFFFFFu},
        {"evrSimSetCurrent 12 34 0", 12, 34, 0},
    };
    for (const Case &c : cases) {
        if (c.cmd)
            sameText(shellOutput(c.cmd), "", c.cmd);
        else
            evrSimSetCurrent(c.sec, c.nsec, c.word3);
        expectPipeline(evrTimeCurrent, 0, c.sec, c.nsec, c.word3, c.cmd ? c.cmd : "evrSimSetCurrent()");
    }

    /* The optional outputs, when given, are filled. */
    epicsUInt32 pattern = 9, active = 9, minor = 9, major = 9;
    epicsTimeStamp ts;
    testOk(evrTimeGetFromPipeline(&ts, evrTimeCurrent, nullptr, &pattern, &active, &minor, &major) == 0 &&
           pattern == 0 && active == 0 && minor == 0 && major == 0 && ts.secPastEpoch == 12,
           "optional outputs filled with 0, modifier array may be absent");

    /* Only the current pulse is simulated. */
    evrTimeId_te later[] = {evrTimeNext1, evrTimeNext2, evrTimeNext3, evrTimeActive};
    for (evrTimeId_te pos : later)
        expectPipeline(pos, -1, 0, 0x1FFFF, 0, "later position refused");

    sameText(shellOutput("evrSimSetCurrent 1 2 -5"),
             "evrSimSetCurrent: word3 '-5' is not an unsigned 32-bit number\n", "negative word3 refused");
    sameText(shellOutput("evrSimSetCurrent 1 2"), "evrSimSetCurrent: missing word3\n", "missing word3 refused");
    sameText(shellOutput("evrSimSetCurrent 1 1000000000 0"),
             "evrSimSetCurrent: nsec 1000000000 is not below 1000000000\n", "nsec of a second refused");
    expectPipeline(evrTimeCurrent, 0, 12, 34, 0, "current pulse unchanged by the refusals");
}

void testTicks()
{
    testDiag("ticks");
    epicsUInt32 ticks = 99;
    // Needs a receiver whose ticks were never set, so it stands before the table.
    testOk(ErGetTicks(0, &ticks) == 0 && ticks == 0, "ticks 0 before any setting (%u)", ticks);
    // Three of the values do not fit a signed 32-bit number. The last one, 17, must still be there
    // after the refusal below and appears again in testReport.
    struct Case {
        const char *cmd;
        epicsUInt32 ticks;
    } cases[] = {
        {nullptr, 0x80000005u},
        {"evrSimSetTicks 4294967295", 4294967295u},
        {"evrSimSetTicks 2147483648", 2147483648u},
        {"evrSimSetTicks 17", 17},
    };
    for (const Case &c : cases) {
        if (c.cmd)
            sameText(shellOutput(c.cmd), "", c.cmd);
        else
            evrSimSetTicks(c.ticks);
        // Overwritten before each read, so a value left from the previous case cannot pass.
        ticks = 0xDEADBEEF;
        int status = ErGetTicks(0, &ticks);
        testOk(status == 0 && ticks == c.ticks, "ErGetTicks(0) = %d, %u", status, ticks);
    }
    ticks = 99;
    testOk(ErGetTicks(1, &ticks) != 0, "card 1 does not exist");
    testOk(ErGetTicks(-1, &ticks) != 0, "card -1 does not exist");
    testOk(ErGetTicks(0, nullptr) != 0, "no word to fill: refused");
    sameText(shellOutput("evrSimSetTicks 1.5"), "evrSimSetTicks: ticks '1.5' is not an unsigned 32-bit number\n",
             "fraction refused");
    ErGetTicks(0, &ticks);
    testOk(ticks == 17, "ticks unchanged by the refusal");
}

// What the hook saw. calls adds up over all pulses of testPulse, while the other members hold the
// last call only.
struct HookLog {
    int calls;
    unsigned lastCode;
    epicsTimeStamp lastTs;
    int evrTimeGetResult;   /* a hook may call back into the receiver */
};

void logHook(void *arg, unsigned int eventCode, const epicsTimeStamp *pTimeStamp)
{
    HookLog *log = static_cast<HookLog *>(arg);
    log->calls++;
    log->lastCode = eventCode;
    // Copied by value, so that the test can compare it after evrSimPulse has returned.
    log->lastTs = *pTimeStamp;
    epicsTimeStamp ts;
    log->evrTimeGetResult = evrTimeGet(&ts, eventCode);
}

// Writes the enable through the trigger record and checks that the receiver followed. Each call
// counts as two tests in the plan.
void setTrigger(unsigned enab)
{
    testdbPutFieldOk("EVR:DEZ1:PM10:EVENT1CTRL.ENAB", DBF_USHORT, enab);
    testOk(evrSimTriggerEnabled() == (enab != 0), "  trigger output %s", enab ? "enabled" : "disabled");
}

void testPulse()
{
    testDiag("pulses and the trigger hooks");
    HookLog log = {};
    testOk(evrSimAddTriggerHook(nullptr, nullptr) == -1, "a null hook is refused");
    testOk(evrSimAddTriggerHook(logHook, &log) == 0, "hook added");

    setTrigger(0);
    // The low 17 bits of nsec are the pulse ID, here 100. The increment further down makes it 101
    // and nsec 9 * 131072 + 101 = 1179749, the numbers testReport expects.
    epicsTimeStamp ts = {2000, (9u << 17) | 100u};
    // 300 is above the highest code, 255. It is skipped without stopping the pulse: 41, which
    // follows it, still fires, and 2 of the 3 codes are forwarded.
    unsigned codes[] = {40, 300, 41};
    // Disabling the output holds back only the forwarding. The codes still get their time stamps
    // and the pulse still becomes the current one, as the next three checks show.
    testOk(evrSimPulse(&ts, 0x20000000u, codes, 3) == 0 && log.calls == 0,
           "trigger disabled: nothing forwarded, no hook called");
    expectEvent(40, 0, 2000, ts.nsec, "code 40 fired");
    expectEvent(41, 0, 2000, ts.nsec, "code 41 fired");
    expectPipeline(evrTimeCurrent, 0, 2000, ts.nsec, 0x20000000u, "the pulse is current");

    setTrigger(1);
    ts.nsec++;
    testOk(evrSimPulse(&ts, 0, codes, 3) == 2 && log.calls == 2 && log.lastCode == 41 &&
           log.lastTs.nsec == ts.nsec && log.evrTimeGetResult == 0,
           "trigger enabled: codes in range forwarded, hooks called (%d)", log.calls);
    testOk(evrSimPulse(&ts, 0, nullptr, 0) == 0 && log.calls == 2, "a pulse without codes forwards nothing");

    // Starts at 1 because one hook is already in the list; the refused null hook took no place.
    // The loop fills the list, so the next hook must be refused.
    for (int i = 1; i < EVR_SIM_MAX_HOOKS; i++)
        evrSimAddTriggerHook(logHook, &log);
    testOk(evrSimAddTriggerHook(logHook, &log) == -1, "the hook list is bounded");
    // The hooks stay registered and point to log, which ends with this function. With the output
    // disabled, a later pulse would not call them; testReport also expects it disabled.
    setTrigger(0);
}

void testReport()
{
    testDiag("report");
    // Depends on all tests before it. Code 7 is absent because each write to it was refused, and
    // code 99 because testConcurrent comes later. pulseID is nsec modulo 131072: 999999999 leaves
    // 51711.
    sameText(shellOutput("evrSimReport"),
             "evrSim: event 0 secPastEpoch 7 nsec 8 pulseID 8 status 0\n"
             "evrSim: event 5 secPastEpoch 4294967295 nsec 999999999 pulseID 51711 status 0\n"
             "evrSim: event 6 secPastEpoch 11 nsec 13 pulseID 13 status -2147483648\n"
             "evrSim: event 40 secPastEpoch 2000 nsec 1179749 pulseID 101 status 0\n"
             "evrSim: event 41 secPastEpoch 2000 nsec 1179749 pulseID 101 status 0\n"
             "evrSim: event 255 secPastEpoch 16 nsec 131071 pulseID 131071 status 0\n"
             "evrSim: current pulse secPastEpoch 2000 nsec 1179749 pulseID 101\n"
             "evrSim: modifiers 0x00000000 0x00000000 0x00000000 0x00000000 0x00000000 0x00000000\n"
             "evrSim: ticks 17\n"
             "evrSim: trigger output disabled\n"
             "evrSim: trigger hooks 16\n",
             "the report lists what the receiver holds");
}

/* A writer and a reader at once: every time stamp read is one that was
 * written whole (seconds and nsec written as a pair). */
struct Concurrent {
    // Triggered by the writer as its last use of this struct.
    epicsEventId done;
    int rounds;
};

void writer(void *arg)
{
    Concurrent *c = static_cast<Concurrent *>(arg);
    // The factors 3, 5 and 7 tie each value to its seconds, so the reader can recognise a mixed
    // pair without knowing the round. The largest, 20000 * 7 = 140000, is far from overflowing.
    for (int i = 1; i <= c->rounds; i++) {
        evrSimSetEvent(99, (epicsUInt32) i, (epicsUInt32) i * 3u, 0);
        evrSimSetCurrent((epicsUInt32) i, (epicsUInt32) i * 5u, (epicsUInt32) i * 7u);
    }
    epicsEventMustTrigger(c->done);
}

void testConcurrent()
{
    testDiag("one writer, one reader");
    Concurrent c = {epicsEventMustCreate(epicsEventEmpty), 20000};
    // Both start as consistent zeros. Otherwise the reader could meet the unset code 99, {0,
    // 0x1FFFF}, or the pulse left by testPulse before the writer's first round, and count them as
    // torn.
    evrSimSetEvent(99, 0, 0, 0);
    evrSimSetCurrent(0, 0, 0);
    epicsThreadMustCreate("evrSimWriter", epicsThreadPriorityMedium,
                          epicsThreadGetStackSize(epicsThreadStackSmall), writer, &c);
    int torn = 0;
    for (int i = 0; i < c.rounds; i++) {
        epicsTimeStamp ts;
        evrModifier_ta mod;
        evrTimeGet(&ts, 99);
        if (ts.nsec != ts.secPastEpoch * 3u)
            torn++;
        evrTimeGetFromPipeline(&ts, evrTimeCurrent, mod, nullptr, nullptr, nullptr, nullptr);
        if (ts.nsec != ts.secPastEpoch * 5u || mod[3] != ts.secPastEpoch * 7u)
            torn++;
    }
    // The writer uses c, which lives on this stack, so the function must not destroy the event or
    // return before the writer is done.
    epicsEventMustWait(c.done);
    epicsEventDestroy(c.done);
    testOk(torn == 0, "no torn reads (%d)", torn);
    expectEvent(99, 0, (epicsUInt32) c.rounds, (epicsUInt32) c.rounds * 3u, "the last write stays");
}

} /* namespace */

MAIN(evrSimTimingTest)
{
    // 5, 20, 29, 17, 13, 15, 1 and 2 tests, in the order of the calls below, make 102.
    testPlan(102);
    evrSimTestIocPrepare();
    testdbReadDatabase("ereventRecordTest.db", nullptr, nullptr);
    evrSimTestIocInit();

    // The order matters: the tests share one receiver, and each starts from what the ones before
    // it left there.
    testNeverSet();
    testSetEvent();
    testRefusals();
    testPipeline();
    testTicks();
    testPulse();
    testReport();
    testConcurrent();

    testIocShutdownOk();
    testdbCleanup();
    return testDone();
}
