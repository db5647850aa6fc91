/* The trigger outputs of the simulated receiver: each event code goes out
 * on the outputs it is set to, whichever cameras hang on them, so that the
 * trigger record of an output stops exactly the codes on that output. The
 * trigger records come from the module's template tssTrigger.db, which
 * names their output. */
#include <string.h>

#include <string>

#include <dbAccess.h>
#include <dbUnitTest.h>
#include <epicsStdio.h>
#include <epicsUnitTest.h>
#include <errlog.h>
#include <iocsh.h>
#include <testMain.h>

#include "evrTime.h"
#include "evrSim.h"
#include "testOutputCapture.h"

#include "evrSimTestIoc.h"

namespace {

/* OUT:trig0 to OUT:trig3, the trigger records of outputs 0 to 3 */
const int nTriggers = 4;

// One camera's counter. The hook gets its address as the argument, so the element of hookLogs that
// went up tells which camera was called.
struct HookLog {
    int calls;
};

void logHook(void *arg, unsigned int, const epicsTimeStamp *)
{
    static_cast<HookLog *>(arg)->calls++;
}

/* Cameras: one on output 0 for every code, two for event 150 on outputs 1
 * and 2. None hangs on output 3. */
const int nHooks = 3;
HookLog hookLogs[nHooks];

// Filled by errlogCollect on errlog's own thread. MAIN flushes errlog and removes the listener
// before the first test reads the text, so the tests need no lock.
std::string errlogText;
void errlogCollect(void *, const char *message)
{
    errlogText += message;
}

// Sets an output's enable through its trigger record and not by a call into the receiver. The
// value must be 16 bits wide to match DBR_USHORT. A failed write ends the run, since the cases
// after it would pulse with the wrong outputs enabled.
void putEnab(int output, unsigned enab)
{
    char pv[32];
    epicsSnprintf(pv, sizeof(pv), "OUT:trig%d.ENAB", output);
    DBADDR addr;
    epicsUInt16 value = (epicsUInt16) enab;
    if (dbNameToAddr(pv, &addr) || dbPutField(&addr, DBR_USHORT, &value, 1))
        testAbort("cannot write %s", pv);
}

// Taking the array by reference fixes its length at nTriggers, so a row of another length does not
// compile.
void setEnables(const unsigned (&enab)[nTriggers])
{
    for (int o = 0; o < nTriggers; o++)
        putEnab(o, enab[o]);
}

// Output 0 comes first: {0, 1, 1, 1} gives "0111".
std::string enablesText(const unsigned (&enab)[nTriggers])
{
    std::string text;
    for (int o = 0; o < nTriggers; o++)
        text += enab[o] ? '1' : '0';
    return text;
}

void testTemplateOutputs()
{
    testDiag("the output of each trigger record");
    struct {
        const char *record;
        short tout;
    } cases[] = {
        {"OUT:trig0", 0},      /* tssTrigger.db without OUTPUT */
        {"OUT:trig1", 1},
        {"OUT:trig2", 2},
        {"OUT:trig3", 3},
        {"OUT:tout", 4},       /* TOUT alone */
        {"OUT:emptyInfo", 4},  /* an empty info item leaves TOUT */
        {"OUT:both", 6},       /* the info item sets TOUT */
        {"OUT:badInfo", 4},    /* no output: TOUT stays */
    };
    for (const auto &c : cases) {
        std::string pv = std::string(c.record) + ".TOUT";
        testdbGetFieldEqual(pv.c_str(), DBF_SHORT, c.tout);
    }
    const std::string bad = "OUT:badInfo: info tssTriggerOutput '16' is no trigger output 0 to 15; TOUT 4 stays\n";
    // The second search starts one character after the first hit, so a repeated report fails the
    // test just as an absent one does.
    size_t at = errlogText.find(bad);
    testOk(at != std::string::npos && errlogText.find(bad, at + 1) == std::string::npos,
           "the info item that names no output is reported, once");
}

void testPulses()
{
    testDiag("codes and outputs");
    // forwarded counts codes and calls counts cameras, so the two can differ. 150 on outputs 1 and
    // 2 is one code forwarded but two cameras called; 160 on output 3 is forwarded although no
    // camera is called.
    struct Case {
        const char *what;
        unsigned enab[nTriggers];
        unsigned code;
        int forwarded;
        int calls[nHooks];
    } cases[] = {
        {"140, on output 0 by default", {1, 1, 1, 1}, 140, 1, {1, 0, 0}},
        {"140 with output 0 disabled, the others enabled", {0, 1, 1, 1}, 140, 0, {0, 0, 0}},
        {"150, on outputs 1 and 2, output 0 disabled", {0, 1, 1, 1}, 150, 1, {0, 1, 1}},
        {"150 with output 1 disabled", {1, 0, 1, 1}, 150, 1, {0, 0, 1}},
        {"150 with outputs 1 and 2 disabled, output 0 enabled", {1, 0, 0, 1}, 150, 0, {0, 0, 0}},
        {"160, on output 3 where no camera hangs", {0, 0, 0, 1}, 160, 1, {0, 0, 0}},
        {"160 with output 3 disabled, the others enabled", {1, 1, 1, 0}, 160, 0, {0, 0, 0}},
        {"170, never set: on output 0", {1, 0, 0, 0}, 170, 1, {1, 0, 0}},
    };
    epicsTimeStamp ts = {1000, 1u << 17};
    for (const Case &c : cases) {
        setEnables(c.enab);
        // The counters are cleared for each case, so calls holds the number for this pulse alone.
        for (HookLog &log : hookLogs)
            log.calls = 0;
        ts.nsec++;
        int forwarded = evrSimPulse(&ts, 0, &c.code, 1);
        testOk(forwarded == c.forwarded && hookLogs[0].calls == c.calls[0] && hookLogs[1].calls == c.calls[1] &&
                   hookLogs[2].calls == c.calls[2],
               "%s (outputs 0-3 %s): forwarded %d, cameras called %d %d %d", c.what, enablesText(c.enab).c_str(),
               forwarded, hookLogs[0].calls, hookLogs[1].calls, hookLogs[2].calls);
    }
}

/* A write of an output's enable counts as raced when a code of that output
 * fired between the writer's reads of the current pulse before and after
 * it: the writer cannot tell whether that firing went out. */
void testRaces()
{
    testDiag("writes of an enable that raced a firing");
    // The cases are scripts of these steps. readPulse stands for the writer's look at the current
    // pulse, toggle and rewrite for its write of output 1's enable, and the fire steps for pulses
    // that arrive in between.
    enum Step { readPulse, toggle, fire150, fire160, fireNone, rewrite };
    struct {
        const char *what;
        Step steps[4];
        int raced1, raced3;
    } cases[] = {
        {"output 1 written, then 150 fired", {readPulse, toggle, fire150, readPulse}, 1, 0},
        {"150 fired, then output 1 written", {readPulse, fire150, toggle, readPulse}, 1, 0},
        {"150 fired before the first read", {fire150, readPulse, toggle, readPulse}, 0, 0},
        {"160 fired, on output 3 alone", {readPulse, toggle, fire160, readPulse}, 0, 0},
        {"a pulse without codes", {readPulse, toggle, fireNone, readPulse}, 0, 0},
        {"the enable written again unchanged", {readPulse, rewrite, fire150, readPulse}, 0, 0},
    };
    const unsigned all[nTriggers] = {1, 1, 1, 1};
    setEnables(all);
    epicsTimeStamp ts = {4000, 1u << 17};
    // Follows the enable of output 1 across the cases and must start equal to what setEnables
    // wrote. It is not reset per case: the first toggle writes 0, the second 1, and so on, so both
    // directions of the change are tried. rewrite sends the value already in force.
    unsigned enab1 = 1;
    for (const auto &c : cases) {
        // The race counts run on from case to case, so each case is judged by the difference from
        // its start.
        const epicsUInt32 from1 = evrSimTriggerOutputRaces(1), from3 = evrSimTriggerOutputRaces(3);
        for (Step step : c.steps) {
            epicsTimeStamp current;
            evrModifier_ta modifiers;
            const unsigned code150 = 150, code160 = 160;
            // Advances at every step, also at those that fire nothing, so no two pulses share a
            // time stamp.
            ts.nsec++;
            switch (step) {
            case readPulse:
                // The time stamp read is thrown away. The read itself matters, because it opens or
                // closes the span in which a firing counts as a race; in the third case 150 fires
                // before that span opens and nothing is counted.
                evrTimeGetFromPipeline(&current, evrTimeCurrent, modifiers, NULL, NULL, NULL, NULL);
                break;
            case toggle:   enab1 = !enab1; putEnab(1, enab1); break;
            case rewrite:  putEnab(1, enab1); break;
            case fire150:  evrSimPulse(&ts, 0, &code150, 1); break;
            case fire160:  evrSimPulse(&ts, 0, &code160, 1); break;
            case fireNone: evrSimPulse(&ts, 0, nullptr, 0); break;
            }
        }
        const int raced1 = (int) (evrSimTriggerOutputRaces(1) - from1),
                  raced3 = (int) (evrSimTriggerOutputRaces(3) - from3);
        testOk(raced1 == c.raced1 && raced3 == c.raced3, "%s: raced on output 1 %d, on output 3 %d", c.what,
               raced1, raced3);
    }
    // EVR_SIM_TRIGGER_OUTPUTS is the first number past the last output, so the two calls try both
    // ends of the range.
    testOk(evrSimTriggerOutputRaces(EVR_SIM_TRIGGER_OUTPUTS) == 0 && evrSimTriggerOutputRaces(-1) == 0,
           "outputs out of range: 0");
}

/* The EPICS event of a further trigger is posted only while its output is
 * enabled. */
void testGeneratorEvent()
{
    testDiag("the EPICS event of a trigger on output 3");
    testOk1(evrSimGenEvent(160, 1, 0) == 0);
    testOk1(evrSimGenAddTrigger(160, "160") == 0);
    struct {
        unsigned enab[nTriggers];
        double counted;
    } cases[] = {
        {{0, 0, 0, 1}, 1},
        {{1, 1, 1, 0}, 0},
        {{0, 0, 0, 1}, 1},
    };
    epicsTimeStamp wall = {2000, 0};
    double count = 0;
    for (const auto &c : cases) {
        setEnables(c.enab);
        // Each step gets a new second, so the generator never sees the same wall time twice.
        wall.secPastEpoch++;
        evrSimGenStep(&wall);
        // Waits until the queued callbacks have run. Without it the count could be compared before
        // the record that the event triggers has processed.
        testSyncCallback();
        // The record's count is never cleared, so the expected value is a running sum: 1, 1, 2.
        count += c.counted;
        testdbGetFieldEqual("OUT:count160", DBF_DOUBLE, count);
    }
}

void testShell()
{
    testDiag("evrSimSetCodeOutputs");
    struct {
        const char *cmd;
        const char *message;
    } refusals[] = {
        {"evrSimSetCodeOutputs 150 16", "evrSimSetCodeOutputs: output '16' is not 0 to 15\n"},
        {"evrSimSetCodeOutputs 150 1 -1", "evrSimSetCodeOutputs: output '-1' is not 0 to 15\n"},
        {"evrSimSetCodeOutputs 150 one", "evrSimSetCodeOutputs: output 'one' is not 0 to 15\n"},
        {"evrSimSetCodeOutputs 150 1.5", "evrSimSetCodeOutputs: output '1.5' is not 0 to 15\n"},
        {"evrSimSetCodeOutputs 150", "evrSimSetCodeOutputs: no output given (e.g. evrSimSetCodeOutputs 150 1 2)\n"},
        {"evrSimSetCodeOutputs 256 1", "evrSimSetCodeOutputs: eventCode 256 is out of range 0 to 255\n"},
        {"evrSimSetCodeOutputs -1 1", "evrSimSetCodeOutputs: eventCode -1 is out of range 0 to 255\n"},
        {"evrSimSetCodeOutputs", "evrSimSetCodeOutputs: missing eventCode\n"},
    };
    for (const auto &r : refusals)
        sameText(shellOutput(r.cmd), r.message, r.cmd);
    testOk(evrSimSetCodeOutputs(150, 0) == -1, "no output: refused");
    // The mask has one bit per output, so this bit lies just above the highest valid one.
    testOk(evrSimSetCodeOutputs(150, 1u << EVR_SIM_TRIGGER_OUTPUTS) == -1, "a bit of no output: refused");

    /* Refused, 150 still goes out on outputs 1 and 2 alone. */
    const unsigned enab[nTriggers] = {1, 0, 0, 1};
    // Outputs 1 and 2 are off, 0 and 3 on. Had a refused command put 150 back on output 0, the
    // pulse below would forward 1 instead of 0. That 150 kept both of its outputs shows in the
    // report line "1 2".
    setEnables(enab);
    epicsTimeStamp ts = {3000, 5};
    const unsigned code = 150;
    testOk(evrSimPulse(&ts, 0, &code, 1) == 0, "after the refusals 150 is still off output 0 and 3");

    std::string report = shellOutput("evrSimReport");
    // Output 0 is reported without a number. The enabled and disabled states are those set just
    // above; the outputs of 160, 180 and 181 come from the commands in MAIN.
    const char *lines[] = {
        "evrSim: trigger output enabled\n",
        "evrSim: trigger output 1 disabled\n",
        "evrSim: trigger output 3 enabled\n",
        "evrSim: event 150 goes out on output(s) 1 2\n",
        "evrSim: event 160 goes out on output(s) 3\n",
        "evrSim: event 180 goes out on output(s) 2 5\n",
        "evrSim: event 181 goes out on output(s) 0 7\n",
    };
    // The search includes the newline, so "1 2" does not match a longer list such as "1 2 5". Only
    // the test's message drops it, through the precision strlen(line) - 1.
    for (const char *line : lines)
        testOk(report.find(line) != std::string::npos, "the report says: %.*s", (int) strlen(line) - 1, line);
    testOk(report.find("trigger output 6") == std::string::npos, "an output not in use is not reported");
}

} // namespace

MAIN(evrSimOutputTest)
{
    // 9 tests in testTemplateOutputs, 8 in testPulses, 5 in testGeneratorEvent, 7 in testRaces and
    // 19 in testShell make 48. A case added to a table changes the sum.
    testPlan(48);
    evrSimTestIocPrepare();
    // Output 0 is loaded without the OUTPUT macro so that the template's default is tested as
    // well.
    for (int o = 0; o < nTriggers; o++) {
        char macros[64];
        if (o == 0)
            epicsSnprintf(macros, sizeof(macros), "TRIG=OUT:trig0");
        else
            epicsSnprintf(macros, sizeof(macros), "TRIG=OUT:trig%d,OUTPUT=%d", o, o);
        testdbReadDatabase("tssTrigger.db", "../../../../timeStampSourceLibApp/Db", macros);
    }
    testdbReadDatabase("evrSimOutputTest.db", nullptr, nullptr);
    // The listener must be in place before iocInit, since the bad info item is reported while the
    // records initialise. The flush afterwards makes errlog deliver what is still queued before
    // the listener goes.
    errlogAddListener(errlogCollect, nullptr);
    evrSimTestIocInit();
    errlogFlush();
    errlogRemoveListeners(errlogCollect, nullptr);

    if (evrSimAddTriggerHook(logHook, &hookLogs[0]) || evrSimAddTriggerHookOn(logHook, &hookLogs[1], 150, 1) ||
        evrSimAddTriggerHookOn(logHook, &hookLogs[2], 150, 2))
        testAbort("cannot add the cameras' hooks");
    // Bits 1 and 2 give the mask 6. 150 is set through the C call and 160 through the shell, so
    // both ways are used before the pulses. An accepted command prints nothing, hence the checks
    // for empty output.
    if (evrSimSetCodeOutputs(150, 1u << 1 | 1u << 2))
        testAbort("cannot set the outputs of 150");
    if (!shellOutput("evrSimSetCodeOutputs 160 3").empty())
        testAbort("cannot set the outputs of 160");
    // One command separates its arguments with commas and the other with blanks; both must be
    // accepted.
    if (!shellOutput("evrSimSetCodeOutputs 180,2,5").empty() || !shellOutput("evrSimSetCodeOutputs 181 0 7").empty())
        testAbort("cannot set the outputs of 180 and 181");

    testTemplateOutputs();
    testPulses();
    testGeneratorEvent();
    testRaces();
    testShell();

    testIocShutdownOk();
    testdbCleanup();
    return testDone();
}
