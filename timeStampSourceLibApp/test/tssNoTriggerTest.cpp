/* The pipeline before its init routine runs, and in an IOC that has no
 * trigger record. */
#include <epicsUnitTest.h>
#include <testMain.h>
#include <dbUnitTest.h>

#include "registerTimeStampSource.h"
#include "tssTestSupport.h"
#include "tssPipelineFixture.h"

// Runs one camera port through the pipeline in stages: an image before iocInit, the init routines,
// acquisition on, one accepted and one refused capture, a restart, then a late image. The stages
// share one ring and its counters, so their order matters: each check relies on what the previous
// stage left behind.
MAIN(tssNoTriggerTest)
{
    testPlan(12);
    tssTestIocPrepare();

    /* A camera may deliver images before IOC initialisation. */
    TestPort port("PORTN");
    testEqual1(registerUserTimeStampSource("PORTN", "PipelinedTimeStampSource"), 0);
    setEventCode_timeStampSource(find_timeStampSource("PORTN"), triggerEvent);
    evrSimSetEvent(triggerEvent, 321, 5, 0);
    epicsTimeStamp ts = port.image();
    // The seconds are the event's 321, but the pulse ID is 131071 (0x1FFFF), not the event's 5,
    // because no capture is in the ring yet.
    testStamp(ts, 321, 131071, "image before IOC initialisation: empty ring, marked invalid");
    epicsMutexId lock = tssPipelineMutex();
    testOk(lock != NULL, "the pipeline lock exists before the init routine ran");

    testdbReadDatabase("tssNoTriggerTest.db", NULL, "P=TST:");
    StdoutCapture out;
    testIocInitOk();
    endsWithText(out.take(),
             "ERROR: Failed to find EVR trigger ENABLE record\n"
             "ERROR: Failed to find EVR trigger ENABLE record\n",
             "each init routine reports the missing trigger record");
    testOk(tssPipelineMutex() == lock, "a second init routine keeps the lock in use");

    setAcquisition(1);
    sameText(out.take(), "TSS: tssImageAcquisition(0, 1)\n", "acquisition switched on without a trigger record");
    testEqualLong(pipelineState().acquisition, 1, "  state 1");

    PipelineState before = pipelineState();
    long val = trigger(100);
    testState(val == 0 && pipelineState().count == 1, pipelineState(), "capture stored: VAL 0");
    // 0x1FFFF is the invalid marker itself. The refusal also drops the valid capture of pulse 100,
    // so count goes from 1 to 0.
    testEqualLong(trigger(0x1FFFF), 1, "invalid pulse ID refused");
    PipelineState after = pipelineState();
    testState(after.resync == before.resync + 1 && after.count == 0, after, "  resync counted, ring emptied");
    processRecord("TST:restart");
    testEqualLong(pipelineState().acquisition, 1, "restart without a trigger record leaves the rest as it was");

    /* No trigger record: the trigger counts as disabled, so a late image is
     * stamped from the ring rather than resynchronised. */
    setClock(0);
    trigger(200);
    setClock(1e6);
    ts = port.image();
    after = pipelineState();
    // The pulse ID fills the low 17 bits: 3 * 131072 + 200 = 393416. Elapsed is the clock's step
    // from 0 to 1e6.
    testOk(ts.nsec == (3u << 17 | 200) && after.count == 0 && after.elapsed == 1000000,
           "late image stamped from the ring and removed (nsec %u)", ts.nsec);
    setClock(-1);

    testIocShutdownOk();
    testdbCleanup();
    return testDone();
}
