/* A camera's trigger counter through the IOC: the driver's C calls, the
 * port's settings and readbacks (tssTriggerCounter.db as installed), and
 * the images of a camera on a pipeline of its own matched by the counter:
 * the probe that anchors it, a dropped frame counted at once, a counter
 * that contradicts the pulse train, an operator's write to the trigger
 * record. The rule itself is the matcher's
 * simulation's to prove. */
#include <string>

#include <epicsUnitTest.h>
#include <testMain.h>
#include <dbUnitTest.h>
#include <evrSim.h>

#include "registerTimeStampSource.h"
#include "tssPipeline.h"
#include "tssTestSupport.h"
#include "tssPipelineFixture.h"

extern "C" int tssRestartWhenDrained;

namespace {

const int counterEvent = 42;
const double pulseUs = 2777.7777;

int pulseIdOf(const epicsTimeStamp &ts) { return (int) (ts.nsec & 0x1FFFF); }

/* The clock and the timing system's current pulse at pulse plus afterUs. */
void at(int pulse, double afterUs = 0)
{
    setClock(pulse * pulseUs + afterUs);
    evrSimSetCurrent(3000, (7u << 17) | (epicsUInt32) (pulse + (int) (afterUs / pulseUs)), 0);
}

/* The trigger fires at pulse and its capture runs 20 us later. */
void fire(int pulse, const char *capture = "TST:C:start")
{
    at(pulse, 20);
    evrSimSetEvent(counterEvent, 3000, (7u << 17) | (epicsUInt32) pulse, 0);
    processRecord(capture);
}

/* An image 5 ms after the trigger of pulse, its counter noted first. */
epicsTimeStamp imageOf(TestPort &port, tssTriggerCounter *counter, int pulse, epicsUInt32 value)
{
    at(pulse, 5000);
    tssNoteTriggerCounter(counter, value);
    return port.image();
}

long readback(const char *pv)
{
    processRecord(pv);
    return getLong(pv);
}

void testHandles()
{
    testOk(tssFindTriggerCounter("PORTC") != NULL, "a pipelined port has a trigger counter");
    testOk(tssFindTriggerCounter("PORTV") == NULL, "a port on the direct source has none");
    testOk(tssFindTriggerCounter("NOSUCH") == NULL && tssFindTriggerCounter(NULL) == NULL,
           "an unknown port, or none, has none");
    tssNoteTriggerCounter(NULL, 5);
    testPass("noting on no counter does nothing");
}

/* Settings refused leave the one in use, with the record in alarm. */
void testSettings()
{
    testOk(readback("TST:C:TriggerCounterUse_RBV") == 1, "the port uses its counter, as the template set it");
    testOk(readback("TST:C:TriggerCounterBits_RBV") == 32, "32 bits wide, the default");
    testdbPutFieldFail(-1, "TST:C:TriggerCounterBits", DBR_LONG, 20);
    testdbGetFieldEqual("TST:C:TriggerCounterBits", DBR_LONG, 32);
    testdbGetFieldEqual("TST:C:TriggerCounterBits.SEVR", DBR_LONG, 3);
    testdbPutFieldFail(-1, "TST:C:TriggerCounterUse", DBR_LONG, 2);
    testdbGetFieldEqual("TST:C:TriggerCounterUse", DBR_LONG, 1);
    testdbPutFieldOk("TST:C:TriggerCounterBits", DBR_LONG, 16);
    testOk(readback("TST:C:TriggerCounterBits_RBV") == 16, "16 bits taken");
    testdbPutFieldOk("TST:C:TriggerCounterBits", DBR_LONG, 32);
    testdbPutFieldOk("TST:V:TriggerCounterUse", DBR_LONG, 0);
    testdbPutFieldFail(-1, "TST:V:TriggerCounterUse", DBR_LONG, 1);
    testdbGetFieldEqual("TST:V:TriggerCounterUse", DBR_LONG, 0);
}

/* The first run of the trigger after acquisition starts is a probe: one
 * trigger, whose image anchors the counter. Then every image takes its
 * trigger's capture by the counter, a dropped frame is counted lost at the
 * next image, and a counter that repeats stops the trigger. */
void testMatching(TestPort &port, tssTriggerCounter *counter)
{
    at(100);
    putDouble("TST:C:acq.A", 1);
    testdbGetFieldEqual("TST:trigC.ENAB", DBR_LONG, 1);
    fire(103);
    testdbGetFieldEqual("TST:trigC.ENAB", DBR_LONG, 0);
    epicsTimeStamp probe = imageOf(port, counter, 103, 0xFFFFFFFEu);
    testOk(pulseIdOf(probe) == 103, "the probe's image takes its trigger's capture (%d)", pulseIdOf(probe));
    testOk(readback("TST:C:CounterMatchedCount") == 1, "counted as matched by the counter");
    testOk(readback("TST:C:TriggerCounter_RBV") == -2, "the counter it carried, shown as a signed value");

    at(106);
    processRecord("TST:C:restart");
    testdbGetFieldEqual("TST:trigC.ENAB", DBR_LONG, 1);
    /* Frames in flight: two triggers fire before the first image comes. */
    fire(109);
    fire(112);
    epicsTimeStamp first = imageOf(port, counter, 109, 0xFFFFFFFFu);
    testOk(pulseIdOf(first) == 109, "the next image, with frames in flight, takes 109 (%d)", pulseIdOf(first));
    fire(115);
    fire(118);
    /* The frame of 112 was dropped; the counter, across its 32-bit wrap,
     * shows it. */
    epicsTimeStamp afterDrop = imageOf(port, counter, 115, 1u);
    testOk(pulseIdOf(afterDrop) == 115, "the image after a dropped frame takes 115 (%d)", pulseIdOf(afterDrop));
    testOk(readback("TST:C:ImageLostCount") == 1, "the dropped frame counted at once");
    testOk(readback("TST:C:CounterMatchedCount") == 3, "three images matched by the counter");

    long resync = readback("TST:C:ResyncCount");
    std::string said;
    epicsTimeStamp repeated;
    {
        StdoutCapture out;
        repeated = imageOf(port, counter, 118, 1u);
        said = out.take();
    }
    testOk(pulseIdOf(repeated) == 0x1FFFF, "an image repeating the counter is marked invalid");
    sameText(said,
             "TSS: pipeline PC: the camera's trigger counter contradicts the pulse train: its images are matched "
             "by timing until a capture anchors it again\n",
             "the pipeline says why");
    testOk(readback("TST:C:ResyncCount") == resync + 1, "and resynchronises");
    testdbGetFieldEqual("TST:trigC.ENAB", DBR_LONG, 0);
}

/* After a drain: the restart at pulse brings the trigger back as a probe,
 * whose image (counter value) anchors the counter; the restart after it,
 * and the next trigger's image is matched by the counter. */
void reanchor(TestPort &port, tssTriggerCounter *counter, int pulse, epicsUInt32 value, const char *probeSays)
{
    at(pulse);
    processRecord("TST:C:restart");
    testdbGetFieldEqual("TST:trigC.ENAB", DBR_LONG, 1);
    fire(pulse + 3);
    testOk(pulseIdOf(imageOf(port, counter, pulse + 3, value)) == pulse + 3, "%s", probeSays);
    at(pulse + 6);
    processRecord("TST:C:restart");
    fire(pulse + 9);
    testOk(pulseIdOf(imageOf(port, counter, pulse + 9, value + 1)) == pulse + 9, "and matched by the counter");
}

/* The counter counts the triggers that reached the camera: an operator's
 * write to the trigger record may keep one from it, so the pipeline looks
 * at the record before each event and anchors the counter anew by a probe
 * when another changed it. Without that, the images after would take the
 * capture of a trigger the camera never saw. */
void testOperatorWrites(TestPort &port, tssTriggerCounter *counter)
{
    /* Each restart comes once the images still owed can no longer come,
     * and after an image more than the trigger sent, a second later. */
    reanchor(port, counter, 220, 10, "anchored again by a probe");

    long resync = readback("TST:C:ResyncCount");
    std::string said;
    testdbPutFieldOk("TST:trigC.ENAB", DBR_LONG, 0);
    {
        StdoutCapture out;
        fire(232);
        said = out.take();
    }
    sameText(said,
             "TSS: pipeline PC: the trigger record was changed by another than the pipeline: the trigger drains and "
             "is written again, and the next run starts afresh\n",
             "the capture after an operator's write to the enable says so");
    testOk(readback("TST:C:ResyncCount") == resync + 1, "and resynchronises");
    testdbPutFieldOk("TST:trigC.ENAB", DBR_LONG, 1);
    fire(235);
    epicsTimeStamp after = imageOf(port, counter, 235, 12);
    testOk(pulseIdOf(after) == 0x1FFFF, "the image of the trigger after is marked invalid, not given 232's (%d)",
           pulseIdOf(after));

    reanchor(port, counter, 640, 13, "the next probe anchors it again");

    /* The capture callback held up: the camera misses the trigger of 652
     * and takes 655's, whose image comes before either capture runs. */
    testdbPutFieldOk("TST:trigC.ENAB", DBR_LONG, 0);
    at(652, 20);
    evrSimSetEvent(counterEvent, 3000, (7u << 17) | 652u, 0);
    testdbPutFieldOk("TST:trigC.ENAB", DBR_LONG, 1);
    at(655, 20);
    evrSimSetEvent(counterEvent, 3000, (7u << 17) | 655u, 0);
    epicsTimeStamp early = imageOf(port, counter, 655, 15);
    testOk(pulseIdOf(early) == 0x1FFFF, "an image ahead of its capture after an operator's write is marked invalid, "
           "not given 652's (%d)", pulseIdOf(early));
}

/* A direct port's records show the default pipeline's values, and so are
 * on its lists; the camera on it is still its only one, and its counter is
 * used. */
void testBesideDirectPort(TestPort &port, tssTriggerCounter *counter)
{
    at(1000);
    putDouble("TST:K:acq.A", 1);
    testdbGetFieldEqual("EVR:DEZ1:PM10:EVENT1CTRL.ENAB", DBR_LONG, 1);
    fire(1003, "TST:K:start");
    testdbGetFieldEqual("EVR:DEZ1:PM10:EVENT1CTRL.ENAB", DBR_LONG, 0);
    epicsTimeStamp probe = imageOf(port, counter, 1003, 7);
    testOk(pulseIdOf(probe) == 1003, "the default pipeline's camera: the probe's image takes its trigger's "
           "capture (%d)", pulseIdOf(probe));
    testOk(readback("TST:K:CounterMatchedCount") == 1,
           "matched by its counter, though a direct port's records are on the pipeline's lists");
}

} // namespace

MAIN(tssTriggerCounterTest)
{
    testPlan(49);
    /* The sequences below bring the trigger back by the restart record, at
     * the pulses they name. */
    tssRestartWhenDrained = 0;
    tssTestIocPrepare();
    TestPort *c = new TestPort("PORTC");
    TestPort *v = new TestPort("PORTV");
    TestPort *k = new TestPort("PORTK");
    {
        StdoutCapture quiet;
        if (registerUserTimeStampSource("PORTC", "PipelinedTimeStampSource") != 0 ||
            registerUserTimeStampSource("PORTK", "PipelinedTimeStampSource") != 0 ||
            registerUserTimeStampSource("PORTV", "DiraVarorIdovod") != 0 ||
            tssCreatePipeline("PC", "TST:trigC") != 0 || tssUsePipeline("PORTC", "PC") != 0)
            testAbort("cannot set up the ports");
    }
    setEventCode_timeStampSource(find_timeStampSource("PORTC"), counterEvent);
    setEventCode_timeStampSource(find_timeStampSource("PORTK"), counterEvent);
    testdbReadDatabase("tssTriggerCounterTest.db", NULL, "P=TST:C:,PORT=PORTC");
    testdbReadDatabase("tssTriggerCounter.db", "../../../db", "P=TST:C:,PORT=PORTC,USE=1");
    testdbReadDatabase("tssTriggerCounter.db", "../../../db", "P=TST:V:,PORT=PORTV");
    testdbReadDatabase("tssTriggerCounter.db", "../../../db", "P=TST:K:,PORT=PORTK,USE=1");
    {
        StdoutCapture quiet;
        at(90);
        testIocInitOk();
    }
    testHandles();
    testSettings();
    {
        StdoutCapture quiet;
        testMatching(*c, tssFindTriggerCounter("PORTC"));
    }
    testOperatorWrites(*c, tssFindTriggerCounter("PORTC"));
    testBesideDirectPort(*k, tssFindTriggerCounter("PORTK"));
    testIocShutdownOk();
    testdbCleanup();
    delete c;
    delete v;
    delete k;
    return testDone();
}
