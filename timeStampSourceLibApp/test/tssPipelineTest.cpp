/* Trigger-time capture and acquisition control, through real sub records and
 * the trigger record. */
#include <math.h>
#include <string>

#include <epicsUnitTest.h>
#include <testMain.h>
#include <dbUnitTest.h>
#include <cstdlib>
#include <epicsMath.h>
#include <alarm.h>
#include <dbCommon.h>

#include "tssTestSupport.h"
#include "tssPipelineFixture.h"

extern "C" int tssRestartWhenDrained;

namespace {

/* Puts the pipeline back to acquisition off, trigger enabled, empty ring and
 * no re-enable request. */
void clean(StdoutCapture &out)
{
    setAcquisition(0);
    processRecord("TST:restart");
    out.take();
}

void testCaptureOutcomes(StdoutCapture &out)
{
    /* Acquisition off, or any state but 1: nothing is stored. */
    const double states[] = {0, 2};
    for (double state : states) {
        setAcquisition(0);
        if (state != 0)
            setAcquisition(state);
        out.take();
        PipelineState before = pipelineState();
        long cnt = trigCount();
        testOk(trigger(100) == 0, "acquisition %g: VAL 0", state);
        PipelineState after = pipelineState();
        testState(after.count == 0 && after.resync == before.resync && after.invalid == before.invalid &&
                      after.lost == before.lost && trigCount() == cnt, after,
                  "  nothing stored or counted, trigger untouched");
        long val = trigger(0x1FFFF);
        testState(val == 0 && pipelineState().invalid == before.invalid, pipelineState(),
                  "  an invalid pulse ID is not even counted: VAL 0");
    }
    clean(out);

    /* Acquisition on: 25 captures fill the ring; the head wraps after 24. */
    setAcquisition(1);
    testEqualLong(trigEnab(), 1, "acquisition on enables the trigger");
    out.take();
    PipelineState before = pipelineState();
    bool allStored = true;
    for (int i = 0; i < 25; i++)
        allStored = allStored && trigger(1000 + 3 * i) == 0;
    PipelineState full = pipelineState();
    testOk(allStored && full.count == 25 && full.head == 0 && full.tail == 0,
           "25 captures stored, head wrapped to 0 (count %d head %d)", full.count, full.head);

    /* The 26th finds the ring full. */
    long cnt = trigCount();
    testEqualLong(trigger(1075), 1, "26th capture refused: VAL 1");
    PipelineState after = pipelineState();
    testState(after.lost == before.lost + 1 && after.resync == before.resync + 1 && after.count == 0 &&
                  after.head == 0 && after.tail == 0, after,
              "  lost +1, resync +1, ring emptied");
    testTrigger(0, cnt + 1, "  trigger disabled and processed once");
    sameText(out.take(), "", "  no message");
    processRecord("TST:restart");
    testTrigger(1, cnt + 2, "  the re-enable request was raised: restart enables");

    /* A successful read with the invalid pulse ID. */
    before = pipelineState();
    cnt = trigCount();
    testEqualLong(trigger(0x1FFFF), 1, "invalid pulse ID refused: VAL 1");
    after = pipelineState();
    testState(after.invalid == before.invalid + 1 && after.resync == before.resync + 1 && after.count == 0, after,
              "  invalid +1, resync +1, ring empty");
    testTrigger(0, cnt + 1, "  trigger disabled");
    sameText(out.take(), "", "  no message");
    processRecord("TST:restart");

    /* A timing failure during acquisition resynchronises twice. */
    trigger(2000);
    before = pipelineState();
    cnt = trigCount();
    testEqualLong(trigger(2003, 1000, -1), 1, "timing failure with acquisition on: VAL 1");
    after = pipelineState();
    testState(after.resync == before.resync + 2 && after.invalid == before.invalid + 1 && after.count == 0, after,
              "  resync +2, invalid +1, ring emptied");
    testTrigger(0, cnt + 1, "  trigger disabled: its enable written once");
    sameText(out.take(), "ERROR: evrTimeGet() returned non-zero value\n", "  message printed once");

    /* ... and once with acquisition off, leaving the request raised. */
    setAcquisition(0);
    out.take();
    before = pipelineState();
    cnt = trigCount();
    testEqualLong(trigger(2006, 1000, -1), 0, "timing failure with acquisition off: VAL 0");
    after = pipelineState();
    testState(after.resync == before.resync + 1 && after.invalid == before.invalid, after, "  resync +1, invalid unchanged");
    testTrigger(0, cnt, "  the trigger, off already, is left alone");
    sameText(out.take(), "ERROR: evrTimeGet() returned non-zero value\n", "  message printed");
    /* Acquisition off keeps the trigger off: the restart drops the request
     * and switching acquisition on enables the trigger. */
    cnt = trigCount();
    processRecord("TST:restart");
    testOk(trigEnab() == 0 && trigCount() == cnt && pipelineState().acquisition == 0,
           "  restart leaves the trigger off while acquisition is off (ENAB %ld)", trigEnab());
    processRecord("TST:restart");
    testTrigger(0, cnt, "  and the request is gone: a second restart does nothing");
    clean(out);
}

void testAcquisitionControl(StdoutCapture &out)
{
    const double inf = epicsINF, nan = epicsNAN;
    /* Acquisition is on for exactly 1 and off for every other value, from
     * either state; a change empties the ring and writes the enable. */
    struct Case {
        int current;
        double a;
        int requested;  /* A truncated, as printed */
        int after;      /* the state afterwards, and the enable */
    } cases[] = {
        {0, 1, 1, 1},
        {1, 1, 1, 1},
        {1, 0, 0, 0},
        {0, 0, 0, 0},
        {1, 2, 2, 0},
        {0, 2, 2, 0},
        {1, 0.9, 0, 0},
        {0, 1.5, 1, 1},
        {1, -0.5, 0, 0},
        {1, nan, 0, 0},
        {0, 1e300, 2147483647, 0},
        {1, -inf, -2147483647 - 1, 0},
        /* no value of the 16 low bits of 1 but 1 itself */
        {1, -65535, -65535, 0},
        {0, -65535, -65535, 0},
        {1, -1, -1, 0},
        {0, 65536, 65536, 0},
        {0, 65537, 65537, 0},
        {1, 65536, 65536, 0},
        {1, 65537, 65537, 0},
    };
    for (const Case &c : cases) {
        /* Bring the pipeline to the current state with one capture held. */
        setAcquisition(0);
        if (c.current != 0)
            setAcquisition(c.current);
        trigger(500);
        out.take();
        int held = pipelineState().count;
        long enab = trigEnab(), cnt = trigCount();

        setAcquisition(c.a);
        PipelineState s = pipelineState();
        char want[80];
        epicsSnprintf(want, sizeof(want), "TSS: tssImageAcquisition(%d, %d)\n", c.current, c.requested);
        testDiag("(current %d, A %g)", c.current, c.a);
        sameText(out.take(), want, "  prints current and requested state");
        if (c.after != c.current) {
            testOk(s.count == 0 && s.head == 0 && s.tail == 0 && s.acquisition == c.after,
                   "  ring emptied, state %d (got %d)", c.after, s.acquisition);
            testOk(trigEnab() == c.after && trigCount() == cnt + 1, "  ENAB %d written and processed (got %ld)",
                   c.after, trigEnab());
        } else {
            testState(s.count == held && s.acquisition == c.current, s, "  ring and state unchanged");
            testTrigger(enab, cnt, "  trigger untouched");
        }
        testOk(getLong("TST:acq.VAL") == c.after, "  VAL %d: acquisition %s", c.after, c.after ? "on" : "off");
    }
    clean(out);
}

/* The readback of acquisition in use, refreshed shortly after each change:
 * waits for it to read want (at most 10 s) and returns what it read. */
long acquisitionReadback(long want)
{
    long got = -1;
    for (int polls = 0; polls < 1000; polls++) {
        got = getLong("TST:acqRbv");
        if (got == want)
            break;
        epicsThreadSleep(0.01);
    }
    return got;
}

/* Acquisition_RBV reads On only while the pipeline captures and its trigger
 * runs: not while a resynchronisation holds the trigger off, and not after
 * acquisition was switched off from another record. */
void testAcquisitionReadback(StdoutCapture &out)
{
    /* The drain of the tests before ends: the images it waits for are
     * given up after a second. */
    setClock(standingClockUs + 2e6);
    processRecord("TST:restart");
    setAcquisition(1);
    testEqualLong(acquisitionReadback(1), 1, "readback On with acquisition on");
    trigger(0x1FFFF);
    testEqualLong(acquisitionReadback(0), 0, "  Off while a resynchronisation holds the trigger off");
    setClock(standingClockUs + 4e6);
    processRecord("TST:restart");
    testEqualLong(acquisitionReadback(1), 1, "  On again once the trigger is back");
    putString("TST:restart.SNAM", "tssImageAcquisition");
    putDouble("TST:restart.A", 0);
    processRecord("TST:restart");
    testEqualLong(acquisitionReadback(0), 0, "  Off after the restart record, switched to tssImageAcquisition, "
                                             "switched acquisition off");
    putString("TST:restart.SNAM", "tssRestart");
    setAcquisition(1);
    setAcquisition(65536);
    testEqualLong(acquisitionReadback(0), 0, "  Off after A 65536");
    clean(out);
}

/* Re-enabling and what it does to the interval between triggers. */
void testRestart(StdoutCapture &out)
{
    /* Start from a raised request: the restart that serves it resets the
     * interval measurement. */
    setAcquisition(1);
    trigger(0x1FFFF);
    processRecord("TST:restart");
    out.take();
    long cnt = trigCount();
    processRecord("TST:restart");
    testTrigger(1, cnt, "restart without a request leaves the trigger alone");

    /* Trigger intervals under the manual clock. */
    setClock(1000);
    trigger(10);
    setClock(3000);
    trigger(13);
    iocshCmd("perfMeasureReport EventIrq");
    sameText(out.take(), "perf EventIrq elapsed 2000.0000 min 2000.0000 max 2000.0000 count 1: Time between EVR record callback\n",
             "consecutive triggers measure their interval");

    /* Without a request restart does not reset the measurement either. */
    processRecord("TST:restart");
    setClock(3500);
    trigger(16);
    iocshCmd("perfMeasureReport EventIrq");
    sameText(out.take(), "perf EventIrq elapsed 500.0000 min 500.0000 max 2000.0000 count 2: Time between EVR record callback\n",
             "restart without a request keeps measuring");

    /* A refused capture raises the request; restart resets the measurement
     * and the next trigger only starts it. */
    trigger(0x1FFFF);
    testEqualLong(trigEnab(), 0, "refused capture disabled the trigger");
    cnt = trigCount();
    processRecord("TST:restart");
    testTrigger(1, cnt + 1, "restart with a request enables the trigger");
    setClock(9000);
    trigger(19);
    iocshCmd("perfMeasureReport EventIrq");
    std::string afterRestart = out.take();
    testOk(afterRestart.find("count 0:") != std::string::npos, "first trigger after restart only starts (%s)",
           afterRestart.c_str());
    setClock(9250);
    trigger(22);
    iocshCmd("perfMeasureReport EventIrq");
    sameText(out.take(), "perf EventIrq elapsed 250.0000 min 250.0000 max 250.0000 count 1: Time between EVR record callback\n",
             "the one after measures again");
    setClock(standingClockUs);
    clean(out);
}

/* The trigger record is the pipeline's: an operator's enable while the
 * trigger drains is seen and written back at the next event, and the
 * drain goes on from there (how long it waits is the matcher's, tested
 * with it). */
void testOperatorEnable(StdoutCapture &out)
{
    setAcquisition(1);
    setClock(2000000);
    trigger(0x1FFFF);
    testEqualLong(trigEnab(), 0, "a refused capture stops the trigger, with nothing on its way");
    out.take();
    testdbPutFieldOk("EVR:DEZ1:PM10:EVENT1CTRL.ENAB", DBR_LONG, 1);
    setClock(2010000);
    processRecord("TST:restart");
    sameText(out.take(),
             "TSS: the trigger record was changed by another than the pipeline: the trigger drains and is written "
             "again, and the next run starts afresh\n",
             "the restart sees the operator's enable");
    testEqualLong(trigEnab(), 0, "the pipeline writes its enable back");
    setClock(2200000);
    processRecord("TST:restart");
    testEqualLong(trigEnab(), 0, "190 ms on, the drain still waits");
    setClock(2300000);
    processRecord("TST:restart");
    testEqualLong(trigEnab(), 1, "290 ms on, the trigger comes back");
    setClock(standingClockUs);
    clean(out);
}

void testStatisticsReset(StdoutCapture &out)
{
    PipelineState s = pipelineState();
    testState(s.elapsedMin == 100000 && s.elapsedMax == 0, s, "before the first reset: min 100000, max 0");
    setAcquisition(1);
    trigger(40);
    trigger(43);
    PipelineState before = pipelineState();
    processRecord("TST:reset");
    s = pipelineState();
    testState(s.elapsedMin == 1000000 && s.elapsedMax == 0, s, "after a reset: min 1000000, max 0");
    testState(s.count == before.count && s.head == before.head && s.elapsed == before.elapsed &&
                  s.resync == before.resync && s.lost == before.lost && s.invalid == before.invalid, s,
              "the reset leaves the ring, the last time and the counters");
    clean(out);
}

bool sameState(const PipelineState &a, const PipelineState &b)
{
    return a.head == b.head && a.tail == b.tail && a.count == b.count && a.acquisition == b.acquisition &&
           a.resync == b.resync && a.invalid == b.invalid && a.lost == b.lost && a.elapsedMin == b.elapsedMin &&
           a.elapsedMax == b.elapsedMax;
}

/* The pipeline's routines reached from records they were not written for:
 * aSub records naming the sub routines, and a sub record whose SNAM is
 * changed (as Channel Access can) to a time-stamp source, which it would
 * call with itself as the registration. Each call changes nothing of the
 * pipeline or the trigger; the first of each routine says so, later ones
 * are silent. The state is one where each routine, rightly called, would
 * change something: acquisition on, a capture held, a re-enable request
 * raised, statistics not at their reset values. */
/* A sub record switched to a routine that keeps its own data in DPVT
 * (Base's asSubInit allocates some there), then back: the pipeline's
 * routine finds data it did not put there and does nothing, with the record
 * in INVALID alarm; the other records of the pipeline, whose DPVT is their
 * own, go on. */
void testForeignDpvt(StdoutCapture &out)
{
    setAcquisition(0);
    setAcquisition(1);
    out.take();
    PipelineState before = pipelineState();
    putString("TST:acq.SNAM", "asSubInit");
    processRecord("TST:acq");
    putString("TST:acq.SNAM", "tssImageAcquisition");
    putDouble("TST:acq.A", 0);
    sameText(out.take(),
             "ERROR: tssImageAcquisition finds data of another routine in DPVT of record TST:acq: it does nothing "
             "there (said once)\n",
             "a routine that finds another routine's DPVT refuses, saying why");
    testEqualLong(getLong("TST:acq.SEVR"), INVALID_ALARM, "  the record in INVALID alarm");
    testEqualLong(pipelineState().acquisition, before.acquisition, "  acquisition unchanged");
    putDouble("TST:acq.A", 0);
    sameText(out.take(), "", "  a second time silently");
    int held = pipelineState().count;
    testOk(trigger(710) == 0 && pipelineState().count == held + 1, "  the capture record of the pipeline goes on");
    processRecord("TST:reset");
    testEqualLong(getLong("TST:reset.SEVR"), 0, "  and its reset record too");
    /* asSubInit's allocation is the record's to free. */
    dbCommon *prec = testRecord("TST:acq");
    dbScanLock(prec);
    free(prec->dpvt);
    prec->dpvt = NULL;
    dbScanUnlock(prec);
}

void testWrongCallers(StdoutCapture &out)
{
    struct Row {
        const char *record;
        const char *snam;       /* put into SNAM first, or NULL */
        std::string message;
    } rows[] = {
        {"TST:aStart", NULL,
         "ERROR: tssStart called from record TST:aStart of type aSub, not sub: it does nothing there (said once)\n"},
        {"TST:aAcq", NULL,
         "ERROR: tssImageAcquisition called from record TST:aAcq of type aSub, not sub: it does nothing there "
         "(said once)\n"},
        {"TST:aReset", NULL,
         "ERROR: tssImageAcquisitionReset called from record TST:aReset of type aSub, not sub: it does nothing "
         "there (said once)\n"},
        {"TST:aRestart", NULL,
         "ERROR: tssRestart called from record TST:aRestart of type aSub, not sub: it does nothing there (said "
         "once)\n"},
        {"TST:restart", "DiraVarorIdovod",
         fmt("ERROR: DiraVarorIdovod called with %p, which is no port registration of registerUserTimeStampSource: "
             "it does nothing (said once)\n",
             (void *) testRecord("TST:restart"))},
        {"TST:restart", "PipelinedTimeStampSource",
         fmt("ERROR: PipelinedTimeStampSource called with %p, which is no port registration of "
             "registerUserTimeStampSource: it does nothing (said once)\n",
             (void *) testRecord("TST:restart"))},
    };
    for (const Row &r : rows) {
        setAcquisition(0);
        setAcquisition(1);
        trigger(600);
        trigger(0x1FFFF);   /* refused: ring emptied, request raised */
        trigger(603);
        out.take();
        PipelineState before = pipelineState();
        long enab = trigEnab(), cnt = trigCount();

        testDiag("%s%s%s", r.record, r.snam ? " with SNAM " : "", r.snam ? r.snam : "");
        if (r.snam)
            putString((std::string(r.record) + ".SNAM").c_str(), r.snam);
        processRecord(r.record);
        sameText(out.take(), r.message, "  refused, saying why");
        processRecord(r.record);
        sameText(out.take(), "", "  a second time silently");
        testOk(sameState(before, pipelineState()) && trigEnab() == enab && trigCount() == cnt,
               "  pipeline and trigger unchanged");
        if (r.snam) {
            /* The record is not left active: given its routine back, it
             * serves the raised request at once. */
            putString((std::string(r.record) + ".SNAM").c_str(), "tssRestart");
            processRecord(r.record);
            testTrigger(1, cnt + 1, "  with SNAM tssRestart again it re-enables the trigger");
        } else {
            testEqualLong(getLong(std::string(r.record) + ".SEVR"), INVALID_ALARM, "  the record in INVALID alarm");
        }
    }
    clean(out);
}

} // namespace

MAIN(tssPipelineTest)
{
    testPlan(157);
    /* The sequences below bring the trigger back by the restart record, at
     * the moments they name. */
    tssRestartWhenDrained = 0;
    tssTestIocPrepare();
    /* The pipeline captures only for a port it serves; this one sends no
     * image. */
    TestPort port("PORTP");
    {
        StdoutCapture quiet;
        if (registerUserTimeStampSource("PORTP", "PipelinedTimeStampSource") != 0)
            testAbort("cannot bind PORTP to the pipelined source");
    }
    testdbReadDatabase("tssPipelineTest.db", NULL, "P=TST:");

    /* The deterministic rules of the ring: a clock that stands between
     * captures, as the tests set it. */
    setClock(standingClockUs);
    StdoutCapture out;
    testIocInitOk();
    std::string init = out.take();
    testOk(init.find("INFO: Found EVR record\n") != std::string::npos, "init routine finds the trigger record");
    testOk(init.find("ERROR: tssStartInit called from record TST:aInit of type aSub, not sub: it does nothing there "
                     "(said once)\n") != std::string::npos,
           "  and refuses the aSub record that names it");
    testTrigger(0, 0, "trigger record starts disabled and unprocessed");

    testStatisticsReset(out);
    testCaptureOutcomes(out);
    testAcquisitionControl(out);
    testRestart(out);
    testOperatorEnable(out);
    testWrongCallers(out);
    testForeignDpvt(out);
    testAcquisitionReadback(out);

    testIocShutdownOk();
    testdbCleanup();
    return testDone();
}
