/* Pipelines of their own: cameras whose ports each have a pipeline, fed by
 * one capture record of their shared trigger event, beside a camera on the
 * default pipeline. What one pipeline does must never show in another:
 * captures, resynchronisations, trigger records and counters are each
 * pipeline's own. */
#include <string>

#include <epicsUnitTest.h>
#include <testMain.h>
#include <dbUnitTest.h>
#include <iocsh.h>
#include <evrSim.h>

#include "registerTimeStampSource.h"
#include "tssPipeline.h"
#include "tssTestSupport.h"
#include "tssPipelineFixture.h"
#include "tssMutexGuard.h"

namespace {

const int sharedEvent = 41;

/* A pipelined camera on sharedEvent with the records of one port. */
TestPort *ownCamera(const char *name)
{
    TestPort *port = new TestPort(name);
    {
        StdoutCapture quiet;
        if (registerUserTimeStampSource(name, "PipelinedTimeStampSource") != 0)
            testAbort("cannot bind %s to the pipelined source", name);
    }
    setEventCode_timeStampSource(find_timeStampSource(name), sharedEvent);
    char macros[64];
    epicsSnprintf(macros, sizeof(macros), "P=TST:%s:,PORT=%s", name, name);
    testdbReadDatabase("tssOwnPipelinePort.db", NULL, macros);
    return port;
}

long portValue(const char *port, const char *parameter)
{
    char pv[64];
    epicsSnprintf(pv, sizeof(pv), "TST:%s:%s", port, parameter);
    processRecord(pv);
    return getLong(pv);
}

/* One trigger of the shared event, captured once by the record that feeds
 * both named pipelines. */
int sharedTrigger(int pulseId)
{
    evrSimSetEvent(sharedEvent, 2000, (5u << 17) | (epicsUInt32) pulseId, 0);
    processRecord("TST:AB:start");
    return (int) getDouble("TST:AB:start.VAL");
}

int pulseIdOf(const epicsTimeStamp &ts) { return (int) (ts.nsec & 0x1FFFF); }

/* Each shell refusal with its message; the configuration of main() is left
 * as it is. */
void testRefusals()
{
    struct Row {
        const char *command;
        const char *message;
    } rows[] = {
        {"tssCreatePipeline PA TST:trigA", "tssCreatePipeline, pipeline PA exists already\n"},
        {"tssCreatePipeline PX", "Usage: tssCreatePipeline pipelineName triggerRecord\n"},
        {"tssCreatePipeline \"P X\" TST:trigA",
         "tssCreatePipeline, pipeline name P X refused: at most 31 characters, no blank or comma\n"},
        {"tssCreatePipeline PX .ENAB",
         "tssCreatePipeline, trigger record .ENAB refused: give the record's name (at most 60 characters), "
         "alone for its ENAB or with .FIELD\n"},
        {"tssUsePipeline PORTA PB", "tssUsePipeline, port PORTA has pipeline PA already\n"},
        {"tssUsePipeline PORTN PA", "tssUsePipeline, port PORTN is not registered (registerUserTimeStampSource first)\n"},
        {"tssUsePipeline PORTV PA", "tssUsePipeline, port PORTV is bound to DiraVarorIdovod, not to "
                                    "PipelinedTimeStampSource\n"},
        {"tssUsePipeline PORTD NOSUCH", "tssUsePipeline, cannot find pipeline NOSUCH (tssCreatePipeline first)\n"},
    };
    for (const Row &r : rows)
        sameText(shellOutput(r.command), r.message, (std::string(r.command) + " refused").c_str());
}

/* One capture reaches every pipeline of its record, each port's image takes
 * its own pipeline's copy, and each port's records read their own
 * pipeline's counters. The default pipeline sees none of it. */
void testOneCaptureToMany(TestPort &a, TestPort &b, TestPort &d)
{
    long defaultBefore = portValue("PORTD", "BufferCount");
    testOk(sharedTrigger(100) == 0 && sharedTrigger(103) == 0, "two captures of the shared trigger accepted");
    testOk(portValue("PORTA", "BufferCount") == 2 && portValue("PORTB", "BufferCount") == 2,
           "each named pipeline holds both captures");
    testOk(portValue("PORTD", "BufferCount") == defaultBefore, "the default pipeline holds none of them");

    epicsTimeStamp ia = a.image();
    testOk(pulseIdOf(ia) == 100, "PORTA's image takes pulse ID 100 (%d)", pulseIdOf(ia));
    testOk(portValue("PORTA", "BufferCount") == 1 && portValue("PORTB", "BufferCount") == 2,
           "records of two ports read their own pipelines: PORTA 1, PORTB 2");
    epicsTimeStamp ib1 = b.image();
    epicsTimeStamp ib2 = b.image();
    testOk(pulseIdOf(ib1) == 100 && pulseIdOf(ib2) == 103, "PORTB's images take 100 and 103 too (%d, %d)",
           pulseIdOf(ib1), pulseIdOf(ib2));
    epicsTimeStamp ia2 = a.image();
    testOk(pulseIdOf(ia2) == 103 && portValue("PORTA", "BufferCount") == 0 &&
               portValue("PORTB", "BufferCount") == 0,
           "PORTA's second image takes 103; both rings empty");

    trigger(200);
    epicsTimeStamp id = d.image();
    testOk(pulseIdOf(id) == 200 && portValue("PORTA", "BufferCount") == 0,
           "the default capture feeds the default camera alone (%d)", pulseIdOf(id));
}

/* A resynchronisation of one pipeline stops its own trigger and empties its
 * own ring; the other pipelines, their triggers and the default trigger run
 * on. While its trigger is stopped the shared captures are not its own. */
void testResyncOfOne(TestPort &a)
{
    long resyncA = portValue("PORTA", "ResyncCount");
    long resyncB = portValue("PORTB", "ResyncCount");
    long resyncD = portValue("PORTD", "ResyncCount");
    /* The timing system gives one pulse ID to two triggers. */
    sharedTrigger(300);
    sharedTrigger(300);
    a.image();
    epicsTimeStamp repeat = a.image();
    testOk(pulseIdOf(repeat) == 0x1FFFF, "PORTA's image of the repeated pulse ID is marked invalid");
    testOk(portValue("PORTA", "ResyncCount") == resyncA + 1 && getLong("TST:trigA.ENAB") == 0 &&
               portValue("PORTA", "BufferCount") == 0,
           "PORTA's pipeline resynchronised: ResyncCount +1, its trigger off, its ring empty");
    testOk(portValue("PORTB", "ResyncCount") == resyncB && getLong("TST:trigB.ENAB") == 1 &&
               portValue("PORTB", "BufferCount") == 2,
           "PORTB's pipeline left alone: ResyncCount, trigger on, two captures held");
    testOk(portValue("PORTD", "ResyncCount") == resyncD && trigEnab() == 1,
           "the default pipeline and its trigger left alone");

    sharedTrigger(303);
    testOk(portValue("PORTA", "BufferCount") == 0 && portValue("PORTB", "BufferCount") == 3,
           "with its trigger stopped, PORTA's pipeline takes no share of the next capture");
    processRecord("TST:B:restart");
    testOk(getLong("TST:trigA.ENAB") == 0, "PORTB's restart record leaves PORTA's trigger off");
    /* The restart comes at pulse 306, whose trigger has fired while PORTA's
     * was stopped: its capture, run after the restart, is not PORTA's. */
    evrSimSetCurrent(2000, (5u << 17) | 306u, 0);
    processRecord("TST:A:restart");
    testOk(getLong("TST:trigA.ENAB") == 1, "PORTA's restart record turns it on again");
    sharedTrigger(306);
    testOk(portValue("PORTA", "BufferCount") == 0 && portValue("PORTB", "BufferCount") == 4,
           "the capture of the pulse at which the trigger came back is not PORTA's (held %ld)",
           portValue("PORTA", "BufferCount"));
    sharedTrigger(309);
    testOk(portValue("PORTA", "BufferCount") == 1 && portValue("PORTB", "BufferCount") == 5,
           "and PORTA's pipeline takes its share again from the next trigger on");

    /* Spacing: each pipeline its own. */
    putDouble("TST:PORTA:setFiducials", 6);
    TssPipelineState *sa = tssPipelineState(tssFindPipeline("PA"));
    TssPipelineState *sb = tssPipelineState(tssFindPipeline("PB"));
    int fa, fb, fd;
    {
        tssMutexGuard ga(tssPipelineLock(tssFindPipeline("PA")));
        fa = sa->tssImageFiducials;
    }
    {
        tssMutexGuard gb(tssPipelineLock(tssFindPipeline("PB")));
        fb = sb->tssImageFiducials;
    }
    {
        tssMutexGuard gd(tssPipelineMutex());
        fd = tssDefaultState().tssImageFiducials;
    }
    testOk(fa == 6 && fb == 3 && fd == 3, "ImageFiducials of PORTA sets its pipeline's spacing alone (%d, %d, %d)",
           fa, fb, fd);
}

/* A trigger whose enable field is no enumeration is refused at iocInit, and
 * its pipeline never writes it; a record naming an unknown pipeline drives
 * none. */
void testRefusedAtInit(const std::string &initOutput)
{
    testOk(initOutput.find("ERROR: EVR trigger ENABLE field TST:notEnum.VAL is of type DBF_LONG, not an "
                           "enumerated field (DBF_ENUM or DBF_MENU): pipeline PBAD leaves it alone and cannot "
                           "stop its trigger\n") != std::string::npos,
           "the longout trigger of PBAD refused at iocInit");
    testOk(initOutput.find("ERROR: record TST:nobody:acq names pipeline NOSUCH in info(tssPipeline), which "
                           "tssCreatePipeline did not make: the record drives no pipeline\n") != std::string::npos,
           "an unknown pipeline name reported at iocInit");
    testOk(initOutput.find("INFO: Found EVR record TST:trigA.ENAB of pipeline PA\n") != std::string::npos &&
               initOutput.find("INFO: Found EVR record\n") != std::string::npos,
           "the triggers of PA and of the default pipeline found");
    {
        StdoutCapture quiet;
        putDouble("TST:bad:acq.A", 1);
        putDouble("TST:bad:acq.A", 0);
        putDouble("TST:nobody:acq.A", 0);
    }
    testOk(getLong("TST:notEnum.VAL") == 7, "switching PBAD's acquisition never wrote the longout (%ld)",
           getLong("TST:notEnum.VAL"));
    testOk(getLong("TST:nobody:acq.SEVR") == 3 && getLong("TST:AB:acq.VAL") == 1,
           "the record naming NOSUCH is in INVALID alarm and switched nothing off");
}

/* A pipeline that serves no port is said once at iocInit, captures nothing
 * and never writes its trigger, even with acquisition on: the trigger may be
 * shared with cameras on other sources. */
void testUnserved(const std::string &initOutput)
{
    const char *said = "TSS: pipeline PBO serves no port: it captures nothing and leaves its trigger "
                       "TST:boTrig.VAL alone\n";
    size_t at = initOutput.find(said);
    testOk(at != std::string::npos && initOutput.find(said, at + 1) == std::string::npos,
           "PBO, which serves no port, said so once at iocInit");
    testOk(initOutput.find("TSS: pipeline PA serves no port") == std::string::npos &&
               initOutput.find("TSS: the default pipeline serves no port") == std::string::npos,
           "  and the pipelines that serve a port were not");
    StdoutCapture out;
    putDouble("TST:idle:acq.A", 1);
    evrSimSetEvent(42, 2000, 6u, 0);
    int refused = 0;
    for (int i = 0; i < 40; i++) {
        processRecord("TST:idle:start");
        refused += (int) getDouble("TST:idle:start.VAL");
    }
    out.take();
    testOk(refused == 0 && getLong("TST:boTrig.VAL") == 0,
           "40 captures with acquisition on: none refused, the trigger never written (VAL %ld)",
           getLong("TST:boTrig.VAL"));
    iocshCmd("tssReport");
    std::string report = out.take();
    size_t pbo = report.find("TSS pipeline PBO:");
    testOk(pbo != std::string::npos &&
               report.find("  serves no port: captures nothing, leaves the trigger alone\n  ring: 0 of 25 held", pbo) !=
                   std::string::npos,
           "tssReport: PBO serves no port and holds no capture");
    putDouble("TST:idle:acq.A", 0);
}

/* The listing and the report name a port's pipeline, its trigger and its
 * state. */
void testListing()
{
    StdoutCapture out;
    listUserTimeStampSource("PORTA");
    std::string got = out.take();
    testOk(got.find(" pipeline PA: trigger TST:trigA.ENAB (ENAB on), acquisition 1, ring 1 held, resync 1, "
                    "lost images 0\n") != std::string::npos,
           "listUserTimeStampSource PORTA names pipeline PA with its trigger and state");
    if (got.find(" pipeline PA:") == std::string::npos)
        testDiag("got \"%s\"", got.c_str());
    listUserTimeStampSource("PORTD");
    got = out.take();
    testOk(got.find("pipeline") == std::string::npos, "a port on the default pipeline is listed as before");
    tssReport();
    got = out.take();
    testOk(got.find("TSS pipeline: acquisition 1") == 0 &&
               got.find("TSS pipeline PB: acquisition 1, trigger TST:trigB.ENAB found (ENAB on)") !=
                   std::string::npos,
           "tssReport shows the default pipeline first, then each named one");
}

/* A timing failure of the shared capture is a timing failure of each of
 * its pipelines, counted as the default pipeline counts it: two
 * resynchronisations, one invalid pulse ID, each trigger stopped. */
void testSharedTimingFailure()
{
    const char *ports[] = {"PORTA", "PORTB"};
    long resync[2], invalid[2];
    for (int i = 0; i < 2; i++) {
        resync[i] = portValue(ports[i], "ResyncCount");
        invalid[i] = portValue(ports[i], "PulseIdInvalidCount");
    }
    int val;
    {
        StdoutCapture out;
        evrSimSetEvent(sharedEvent, 2000, (5u << 17) | 900u, -1);
        processRecord("TST:AB:start");
        val = (int) getDouble("TST:AB:start.VAL");
        testOk(out.take() == "ERROR: evrTimeGet() returned non-zero value\n",
               "the failure of the one capture is reported once");
    }
    for (int i = 0; i < 2; i++)
        testOk(val == 1 && portValue(ports[i], "ResyncCount") == resync[i] + 2 &&
                   portValue(ports[i], "PulseIdInvalidCount") == invalid[i] + 1,
               "%s's pipeline: ResyncCount +2, PulseIdInvalidCount +1", ports[i]);
    testOk(getLong("TST:trigA.ENAB") == 0 && getLong("TST:trigB.ENAB") == 0 && trigEnab() == 1,
           "both triggers of the capture stopped, the default trigger not");
    processRecord("TST:A:restart");
    processRecord("TST:B:restart");
    testOk(getLong("TST:trigA.ENAB") == 1 && getLong("TST:trigB.ENAB") == 1, "their restart records restart them");
}

} // namespace

MAIN(tssOwnPipelineTest)
{
    testPlan(49);
    tssTestIocPrepare();
    TestPort *d = pipelinedCamera("PORTD", "tssOwnPipelinePort.db");
    TestPort *v = new TestPort("PORTV");
    TestPort *a = ownCamera("PORTA");
    TestPort *b = ownCamera("PORTB");
    {
        StdoutCapture quiet;
        registerUserTimeStampSource("PORTV", "DiraVarorIdovod");
        testOk(tssCreatePipeline("PA", "TST:trigA") == 0 && tssCreatePipeline("PB", "TST:trigB.ENAB") == 0 &&
                   tssCreatePipeline("PBAD", "TST:notEnum.VAL") == 0,
               "three pipelines made");
        testOk(tssUsePipeline("PORTA", "PA") == 0 && tssUsePipeline("PORTB", "PB") == 0,
               "PORTA and PORTB take one each");
    }
    {
        StdoutCapture out;
        testOk(tssCreatePipeline("PSHARE", "TST:trigA.ENAB") == 0 &&
                   out.take() == "tssCreatePipeline, pipeline PSHARE: trigger record TST:trigA is pipeline PA's as "
                                 "well: a resynchronisation of either stops the other's camera\n",
               "a second pipeline on a trigger record is made, with a warning");
        testOk(tssCreatePipeline("PBO", "TST:boTrig.VAL") == 0 && out.take().empty(),
               "a pipeline on a bo's VAL is made");
    }
    testRefusals();
    testdbReadDatabase("tssOwnPipelineTest.db", NULL, NULL);
    std::string initOutput;
    {
        StdoutCapture out;
        /* Captures routed to pipelines, not matched by time: a clock that
         * stands. */
        setClock(standingClockUs);
        testIocInitOk();
        setAcquisition(1);
        putDouble("TST:AB:acq.A", 1);
        initOutput = out.take();
    }
    testOk(initOutput.find("WARNING: EVR trigger field TST:boTrig.VAL of pipeline PBO is an enumeration but no "
                           "enable (ENAB): the pipeline writes it 0 to stop its trigger and 1 to start it\n") !=
               std::string::npos,
           "  and warned of at iocInit: an enumeration, but no enable");
    {
        StdoutCapture out;
        iocshCmd("tssCreatePipeline PLATE TST:trigA");
        testOk(out.take() == "tssCreatePipeline, pipeline PLATE refused: pipelines are made before iocInit\n",
               "no pipeline made after iocInit");
    }

    testRefusedAtInit(initOutput);
    testUnserved(initOutput);
    testOneCaptureToMany(*a, *b, *d);
    testResyncOfOne(*a);
    testListing();
    testSharedTimingFailure();

    testIocShutdownOk();
    testdbCleanup();
    delete a;
    delete b;
    delete v;
    delete d;
    return testDone();
}
