/* Fixture of the pipeline tests: the sub records of the trigger path, the
 * trigger record, and a view of the pipeline state read under its lock. */
#ifndef INC_tssPipelineFixture_H
#define INC_tssPipelineFixture_H

#include <stdio.h>

#include <epicsStdio.h>

#include <epicsUnitTest.h>
#include <dbUnitTest.h>
#include <dbAccess.h>
#include <iocsh.h>
#include <evrSim.h>

#include "registerTimeStampSource.h"
#include "tssPipeline.h"
#include "tssTestSupport.h"

/* Event code of the trigger in the test databases. */
const int triggerEvent = 40;
const char *const triggerRec = "EVR:DEZ1:PM10:EVENT1CTRL";

struct PipelineState {
    int head, tail, count, acquisition, resync, invalid, lost, lostPulseId, lastPulseId, fiducials;
    int elapsed, elapsedMin, elapsedMax;
};

inline PipelineState pipelineState()
{
    PipelineState s;
    epicsMutexId lock = tssPipelineMutex();
    epicsMutexLock(lock);
    s.head = tssDefaultState().tssBufferHead;
    s.tail = tssDefaultState().tssBufferTail;
    s.count = tssDefaultState().tssBufferCount;
    s.acquisition = tssDefaultState().tssBufferAcquisitionState;
    s.resync = tssDefaultState().tssResyncCount;
    s.invalid = tssDefaultState().tssInvalidPulseIdCount;
    s.lost = tssDefaultState().tssLostImages;
    s.lostPulseId = tssDefaultState().tssLostPulseId;
    s.lastPulseId = tssDefaultState().tssLastPulseId;
    s.fiducials = tssDefaultState().tssImageFiducials;
    s.elapsed = tssDefaultState().tssElapsed;
    s.elapsedMin = tssDefaultState().tssElapsedMin;
    s.elapsedMax = tssDefaultState().tssElapsedMax;
    epicsMutexUnlock(lock);
    return s;
}

/* A check of the pipeline's state; on failure the message is followed by
 * the whole state, so that it says which value was wrong. */
inline bool testState(bool ok, const PipelineState &s, const char *what)
{
    testOk(ok, "%s", what);
    if (!ok)
        testDiag("ring head %d tail %d count %d, acquisition %d, resync %d, invalid %d, lost %d (pulse IDs %d), "
                 "last pulse ID %d, fiducials %d, elapsed %d (min %d, max %d)",
                 s.head, s.tail, s.count, s.acquisition, s.resync, s.invalid, s.lost, s.lostPulseId,
                 s.lastPulseId, s.fiducials, s.elapsed, s.elapsedMin, s.elapsedMax);
    return ok;
}

inline long trigEnab() { return getLong("EVR:DEZ1:PM10:EVENT1CTRL.ENAB"); }
inline long trigCount() { return getLong("EVR:DEZ1:PM10:EVENT1CTRL.CNT"); }

/* A check of the trigger record: its ENAB and how often it was processed,
 * both named in the message. */
inline bool testTrigger(long enab, long count, const char *what)
{
    long gotEnab = trigEnab(), gotCount = trigCount();
    return testOk(gotEnab == enab && gotCount == count, "%s: ENAB %ld, processed %ld times (expected %ld, %ld)", what,
                  gotEnab, gotCount, enab, count);
}

/* One trigger: the event receiver holds pulseId for the trigger's event
 * code, and the tssStart record captures it. Returns the record's VAL. */
inline int trigger(int pulseId, epicsUInt32 sec = 1000, int status = 0)
{
    evrSimSetEvent(triggerEvent, sec, (epicsUInt32) (3u << 17) | (epicsUInt32) pulseId, status);
    processRecord("TST:start");
    return (int) getDouble("TST:start.VAL");
}

/* A of a sub record is a process-passive field: the put processes it. */
inline void setAcquisition(double requested)
{
    putDouble("TST:acq.A", requested);
}

/* Where a test's clock stands when it does not set another: captures made
 * at one moment leave the matching to the order of the ring alone. */
const double standingClockUs = 1e6;

/* Every measurement reads this clock (microseconds) until the next call. */
inline void setClock(double us)
{
    char cmd[80];
    epicsSnprintf(cmd, sizeof(cmd), "perfMeasureSetClock %.10g", us);
    iocshCmd(cmd);
}

/* Shows the pipeline's counters on the records of port now, as its refresh
 * does at most ten times a second, and waits until they are processed. */
inline void showPipeline(const char *port)
{
    scanIoRequest(tssPipelineScanList(find_timeStampSource(port)));
    testSyncCallback();
}

/* A camera port bound to the pipelined source on the trigger's event code,
 * with the records of db loaded for it (macros P=TST:<name>:,PORT=<name>).
 * Call before iocInit; the port lives as long as the test. */
inline TestPort *pipelinedCamera(const char *name, const char *db)
{
    TestPort *port = new TestPort(name);
    {
        /* Cameras of one test share the one pipeline on purpose: the
         * warning that a second one gets is tssRegistryTest's. */
        StdoutCapture quiet;
        if (registerUserTimeStampSource(name, "PipelinedTimeStampSource") != 0)
            testAbort("cannot bind %s to the pipelined source", name);
    }
    setEventCode_timeStampSource(find_timeStampSource(name), triggerEvent);
    char macros[64];
    epicsSnprintf(macros, sizeof(macros), "P=TST:%s:,PORT=%s", name, name);
    testdbReadDatabase(db, NULL, macros);
    return port;
}

#endif /* INC_tssPipelineFixture_H */
