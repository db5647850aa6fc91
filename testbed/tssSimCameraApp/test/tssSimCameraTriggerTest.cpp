/* tssSimCameraTriggerTest.cpp: the simulated detector's trigger input.
 *
 * The pulse generator is stepped by hand (evrSimGenStep), so every trigger
 * is known; the camera's readout is 0 unless a case says otherwise, so each
 * image follows its trigger at once and the test waits for it by watching
 * the counters, never by sleeping a guessed time. The port's time-stamp
 * source, bound through asyn, answers from the timing (as the direct source
 * does), or marks the pulse ID invalid, or hands out another pulse ID, or
 * hands out the stamp the test latched at a trigger (as a camera's frame
 * carries the stamp of its own trigger). While the test holds its gate
 * closed, the source keeps the image that asks waiting, so that frame stays
 * in its readout for as long as the test needs.
 */
#include <atomic>
#include <cstring>
#include <string>

#include <epicsEvent.h>
#include <epicsThread.h>
#include <epicsTime.h>
#include <epicsUnitTest.h>
#include <testMain.h>
#include <dbAccess.h>
#include <dbUnitTest.h>
#include <errlog.h>
#include <asynDriver.h>
#include <evrSim.h>
#include <tssSimCamera.h>

#include <testOutputCapture.h>

extern "C" int simDetTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

namespace {

const int trigCode = 140;
const int every = 3;
const epicsUInt32 pulseIdMask = 0x1FFFF;
const char *const port = "CAMT";

enum SourceMode { fromTiming, markInvalid, otherPulse, fromLatch };
std::atomic<int> sourceMode(fromTiming);

/* secPastEpoch in the high word, nsec in the low one. */
std::atomic<epicsUInt64> latchedStamp(0);
std::atomic<bool> gateOpen(true);
std::atomic<int> heldImages(0);
epicsEventId gateEvent;

void latch(const epicsTimeStamp &ts)
{
    latchedStamp = ((epicsUInt64) ts.secPastEpoch << 32) | ts.nsec;
}

void closeGate()
{
    gateOpen = false;
}

void openGate()
{
    gateOpen = true;
    epicsEventMustTrigger(gateEvent);
}

/* The time stamp of the trigger code as the timing gives it now, changed as
 * the mode says. */
void testSource(void *, epicsTimeStamp *pTimeStamp)
{
    if (!gateOpen.load()) {
        heldImages++;
        while (!gateOpen.load())
            epicsEventMustWait(gateEvent);
        heldImages--;
    }
    epicsTimeStamp ts;
    evrTimeGet(&ts, trigCode);
    switch (sourceMode.load()) {
    case fromLatch: {
        epicsUInt64 v = latchedStamp.load();
        ts.secPastEpoch = (epicsUInt32) (v >> 32);
        ts.nsec = (epicsUInt32) v;
        break;
    }
    case markInvalid:
        ts.nsec |= pulseIdMask;
        break;
    case otherPulse:
        ts.nsec = (ts.nsec & ~pulseIdMask) | (((ts.nsec & pulseIdMask) + 1) % EVR_SIM_PULSE_ID_WRAP);
        break;
    default:
        break;
    }
    *pTimeStamp = ts;
}

tssSimCameraId det;

tssSimCameraCounters counters()
{
    tssSimCameraCounters c;
    memset(&c, 0, sizeof(c));
    tssSimCameraReadCounters(det, &c);
    return c;
}

/* Waits until the source holds an image at its closed gate; bounded. */
bool waitHeld()
{
    for (int i = 0; i < 5000; i++) {
        if (heldImages.load() > 0)
            return true;
        epicsThreadSleep(0.001);
    }
    return false;
}

/* Waits until the port has delivered `images` images; bounded. */
bool waitImages(epicsUInt32 images)
{
    for (int i = 0; i < 5000; i++) {
        if (counters().images >= images)
            return true;
        epicsThreadSleep(0.001);
    }
    return false;
}

epicsUInt32 pulseNumber()
{
    evrSimGenStats stats;
    evrSimGenGetStats(&stats);
    return stats.pulses;
}

/* Steps pulses up to and including the next firing of the trigger code;
 * returns that pulse's time stamp. */
epicsTimeStamp stepToTrigger()
{
    epicsTimeStamp wall, cur = {0, 0};
    for (;;) {
        bool fires = pulseNumber() % every == 0;
        epicsTimeGetCurrent(&wall);
        evrSimGenStep(&wall);
        if (fires) {
            evrTimeGetFromPipeline(&cur, evrTimeCurrent, NULL, NULL, NULL, NULL, NULL);
            return cur;
        }
    }
}

void setEnab(unsigned enab)
{
    testdbPutFieldOk("EVR:DEZ1:PM10:EVENT1CTRL.ENAB", DBF_USHORT, enab);
}

/* One trigger, one image; returns the counters after it. */
tssSimCameraCounters triggerAndWait(epicsTimeStamp *pTrigger = NULL)
{
    epicsUInt32 before = counters().images;
    epicsTimeStamp ts = stepToTrigger();
    if (pTrigger)
        *pTrigger = ts;
    if (!waitImages(before + 1))
        testDiag("no image came for the trigger");
    return counters();
}

void testConfigTrigger()
{
    testDiag("tssSimCameraConfigTrigger");
    struct {
        const char *port;
        int code;
        double readout, jitter;
        int status;
        const char *message;
    } rows[] = {
        {"", trigCode, 0, 0, -1, "tssSimCameraConfigTrigger: portName is required\n"},
        {"NOPE", trigCode, 0, 0, -1, "tssSimCameraConfigTrigger: no such port NOPE\n"},
        {port, 256, 0, 0, -1, "tssSimCameraConfigTrigger: eventCode 256 is not 0 to 255\n"},
        {port, -1, 0, 0, -1, "tssSimCameraConfigTrigger: eventCode -1 is not 0 to 255\n"},
        {port, trigCode, -1, 0, -1,
         "tssSimCameraConfigTrigger: readoutMs -1 is not 0 or more and below 10000\n"},
        {port, trigCode, 10000, 0, -1,
         "tssSimCameraConfigTrigger: readoutMs 10000 is not 0 or more and below 10000\n"},
        {port, trigCode, 1, 2, -1, "tssSimCameraConfigTrigger: jitterMs 2 is not 0 to the readout time\n"},
        {port, trigCode, 0, 0, 0, ""},
        {port, trigCode, 0, 0, -1, "tssSimCameraConfigTrigger: port CAMT already has a trigger source\n"},
    };
    for (const auto &r : rows) {
        StdoutCapture console;
        int status = tssSimCameraConfigTrigger(r.port, r.code, r.readout, r.jitter);
        std::string text = console.text();
        testOk(status == r.status && text == r.message, "(%s, %d, %g, %g) = %d", r.port, r.code,
               r.readout, r.jitter, status);
        if (text != r.message)
            testDiag("got \"%s\"", text.c_str());
    }
    testOk(counters().ignoreBusy == 0, "the C configuration leaves ignoreBusy off");
}

/* The shell's optional fifth argument, ignoreBusy, on ports of their own:
 * a port takes its trigger source once. Code 141 never fires. */
void testConfigTriggerShell()
{
    testDiag("tssSimCameraConfigTrigger from the shell");
    if (tssSimCameraConfig("CAMS") != 0 || tssSimCameraConfig("CAMV") != 0)
        testAbort("cannot create the shell's ports");
    struct {
        const char *cmd;
        const char *message;
    } rows[] = {
        {"tssSimCameraConfigTrigger CAMS 141 5 0 2", "tssSimCameraConfigTrigger: ignoreBusy 2 is not 0 or 1\n"},
        {"tssSimCameraConfigTrigger CAMS 141 5 0 -1", "tssSimCameraConfigTrigger: ignoreBusy -1 is not 0 or 1\n"},
        {"tssSimCameraConfigTrigger CAMS 141 5 0 on", "tssSimCameraConfigTrigger: ignoreBusy on is not 0 or 1\n"},
        {"tssSimCameraConfigTrigger CAMS 141 5 0 0.5", "tssSimCameraConfigTrigger: ignoreBusy 0.5 is not 0 or 1\n"},
        {"tssSimCameraConfigTrigger CAMS 141 5 0 1x", "tssSimCameraConfigTrigger: ignoreBusy 1x is not 0 or 1\n"},
        {"tssSimCameraConfigTrigger CAMS 141 -5 0 1",
         "tssSimCameraConfigTrigger: readoutMs -5 is not 0 or more and below 10000\n"},
    };
    tssSimCameraId cams = tssSimCameraFind("CAMS"), camv = tssSimCameraFind("CAMV");
    for (const auto &r : rows)
        sameText(shellOutput(r.cmd), r.message, r.cmd);
    tssSimCameraCounters c;
    tssSimCameraReadCounters(cams, &c);
    testOk(c.eventCode == -1 && c.ignoreBusy == 0, "refused: CAMS has no trigger source yet");

    struct {
        const char *cmd;
        tssSimCameraId det;
        int ignoreBusy;
    } good[] = {
        {"tssSimCameraConfigTrigger CAMS 141 5 0 1", cams, 1},
        {"tssSimCameraConfigTrigger CAMV 141 5 0", camv, 0},
    };
    for (const auto &g : good) {
        StdoutCapture console;
        iocshCmd(g.cmd);
        std::string text = console.text();
        tssSimCameraReadCounters(g.det, &c);
        testOk(text.empty() && c.eventCode == 141 && c.readoutMs == 5 && c.ignoreBusy == g.ignoreBusy,
               "%s: ignoreBusy %d", g.cmd, c.ignoreBusy);
        if (!text.empty())
            testDiag("got \"%s\"", text.c_str());
    }
}

/* Every forwarded trigger gives one image, which carries its pulse ID. */
void testOneImagePerTrigger()
{
    testDiag("one image per forwarded trigger");
    sourceMode = fromTiming;
    setEnab(1);
    tssSimCameraCounters before = counters();
    const int n = 10;
    epicsTimeStamp last = {0, 0};
    bool each = true;
    for (int i = 0; i < n; i++) {
        tssSimCameraCounters c = triggerAndWait(&last);
        each = each && c.images == before.images + i + 1 && c.matched == c.images - before.images + before.matched &&
               c.triggerPulseId == (last.nsec & pulseIdMask) && c.imagePulseId == c.triggerPulseId &&
               c.imageTime.secPastEpoch == last.secPastEpoch && c.imageTime.nsec == last.nsec;
    }
    tssSimCameraCounters c = counters();
    testOk(each, "each of %d triggers gave an image stamped with its pulse ID", n);
    testOk(c.triggers == before.triggers + n && c.images == before.images + n &&
           c.matched == before.matched + n && c.invalid == before.invalid &&
           c.mismatched == before.mismatched && c.lost == before.lost,
           "triggers +%u, images +%u, matched +%u; invalid, mismatched, lost unchanged",
           c.triggers - before.triggers, c.images - before.images, c.matched - before.matched);

    /* Pulses between the trigger's firings give no image. */
    epicsTimeStamp wall;
    epicsTimeGetCurrent(&wall);
    while (pulseNumber() % every == 0)
        evrSimGenStep(&wall);
    evrSimGenStep(&wall);
    epicsThreadSleep(0.05);
    testOk(counters().images == c.images && counters().triggers == c.triggers,
           "pulses without the trigger code give no image");
}

/* While the trigger record disables the trigger, the camera gets nothing. */
void testDisabled()
{
    testDiag("trigger disabled");
    setEnab(0);
    tssSimCameraCounters before = counters();
    for (int i = 0; i < 3; i++)
        stepToTrigger();
    epicsThreadSleep(0.05);
    tssSimCameraCounters c = counters();
    testOk(c.triggers == before.triggers && c.images == before.images,
           "3 trigger firings while disabled: no trigger, no image");
    setEnab(1);
    c = triggerAndWait();
    testOk(c.triggers == before.triggers + 1 && c.images == before.images + 1,
           "enabled again: the next firing gives an image");
}

/* Each image counts as exactly one of matched, invalid, mismatched. */
void testClassification()
{
    testDiag("matched, invalid, mismatched");
    struct {
        SourceMode mode;
        int matched, invalid, mismatched;
        const char *what;
    } rows[] = {
        {fromTiming, 1, 0, 0, "the trigger's pulse ID: matched"},
        {markInvalid, 0, 1, 0, "pulse ID 0x1FFFF: invalid"},
        {otherPulse, 0, 0, 1, "another pulse ID: mismatched"},
        {fromTiming, 1, 0, 0, "the trigger's pulse ID again: matched"},
    };
    for (const auto &r : rows) {
        sourceMode = r.mode;
        tssSimCameraCounters before = counters();
        epicsTimeStamp trig;
        tssSimCameraCounters c = triggerAndWait(&trig);
        epicsUInt32 pid = trig.nsec & pulseIdMask;
        epicsUInt32 wantImagePid = r.mode == markInvalid ? pulseIdMask
                                 : r.mode == otherPulse ? (pid + 1) % EVR_SIM_PULSE_ID_WRAP : pid;
        testOk(c.images == before.images + 1 && c.matched == before.matched + r.matched &&
               c.invalid == before.invalid + r.invalid &&
               c.mismatched == before.mismatched + r.mismatched && c.triggerPulseId == pid &&
               c.imagePulseId == wantImagePid,
               "%s (trigger %u, image %u)", r.what, c.triggerPulseId, c.imagePulseId);
    }
    sourceMode = fromTiming;
}

void testFaults()
{
    testDiag("fault injection");
    sourceMode = fromTiming;

    /* Dropped images: the triggers count, the images never come. */
    tssSimCameraCounters before = counters();
    testOk(tssSimCameraDropImages(det, 2) == 0, "drop the next 2 images");
    for (int i = 0; i < 2; i++)
        stepToTrigger();
    tssSimCameraCounters c = triggerAndWait();
    testOk(c.triggers == before.triggers + 3 && c.lost == before.lost + 2 &&
           c.images == before.images + 1 && c.matched == before.matched + 1,
           "3 triggers: lost +%u, images +%u, matched +%u", c.lost - before.lost,
           c.images - before.images, c.matched - before.matched);

    /* A delayed image holds back the one behind it; by the time it comes
     * the timing has moved on to the next trigger. */
    before = counters();
    testOk(tssSimCameraDelayImage(det, 500) == 0, "delay the next image by 500 ms");
    epicsTimeStamp first = stepToTrigger();
    epicsTimeStamp second = stepToTrigger();
    testOk(counters().images == before.images, "the delayed image and the one behind it wait");
    testOk(waitImages(before.images + 2), "both come");
    c = counters();
    testOk(c.delayed == before.delayed + 1 && c.mismatched == before.mismatched + 1 &&
           c.matched == before.matched + 1 && c.triggerPulseId == (second.nsec & pulseIdMask),
           "delayed +1: it took the pulse ID %u of the next trigger (mismatched), which matched",
           second.nsec & pulseIdMask);
    (void) first;

    /* A timing failure: the camera is still triggered; evrTimeGet fails. */
    before = counters();
    testOk(tssSimCameraFailTimeGet(det) == 0, "fail the next evrTimeGet of the camera's code");
    epicsTimeStamp ts;
    c = triggerAndWait();
    testOk(evrTimeGet(&ts, trigCode) != 0 && c.images == before.images + 1,
           "the firing fails in evrTimeGet and still triggers an image");
    c = triggerAndWait();
    testOk(evrTimeGet(&ts, trigCode) == 0, "the firing after succeeds");

    /* A repeated pulse ID: the timing reports the previous trigger's pulse
     * again, for the trigger as for the image, so the image matches what
     * the camera was told. */
    epicsTimeStamp previous;
    triggerAndWait(&previous);
    before = counters();
    testOk(tssSimCameraRepeatPulseId(det) == 0, "repeat the next pulse ID");
    c = triggerAndWait();
    testOk(c.matched == before.matched + 1 && c.imagePulseId == (previous.nsec & pulseIdMask) &&
           c.triggerPulseId == (previous.nsec & pulseIdMask),
           "the trigger and its image carry the previous trigger's pulse ID %u", c.imagePulseId);
    c = triggerAndWait();
    testOk(c.matched == before.matched + 2 && c.imagePulseId != (previous.nsec & pulseIdMask),
           "the trigger after carries its own pulse ID %u", c.imagePulseId);

    /* More triggers than the queue holds: the surplus is refused. */
    before = counters();
    testOk(tssSimCameraSetReadout(det, 300, 0) == 0, "readout 300 ms");
    for (int i = 0; i < TSS_SIM_CAMERA_TRIGGER_QUEUE + 1; i++)
        stepToTrigger();
    tssSimCameraSetReadout(det, 0, 0);
    testOk(waitImages(before.images + TSS_SIM_CAMERA_TRIGGER_QUEUE), "the queued images come");
    epicsThreadSleep(0.05);
    c = counters();
    testOk(c.images == before.images + TSS_SIM_CAMERA_TRIGGER_QUEUE && c.overruns == before.overruns + 1 &&
           c.lost == before.lost + 1 && c.triggers == before.triggers + TSS_SIM_CAMERA_TRIGGER_QUEUE + 1,
           "%d triggers: %d images, one overrun counted as lost", TSS_SIM_CAMERA_TRIGGER_QUEUE + 1,
           TSS_SIM_CAMERA_TRIGGER_QUEUE);

    struct {
        int status;
        const char *what;
    } refusals[] = {
        {tssSimCameraDropImages(NULL, 1), "drop on no detector"},
        {tssSimCameraDropImages(det, -1), "drop of -1 images"},
        {tssSimCameraDelayImage(det, -1), "delay of -1 ms"},
        {tssSimCameraFailTimeGet(NULL), "failure on no detector"},
        {tssSimCameraRepeatPulseId(tssSimCameraFind("CAMU")), "repeat on a port without trigger"},
        {tssSimCameraSetReadout(det, 1, 2), "jitter above the readout"},
        {tssSimCameraReadCounters(NULL, &c), "counters of no detector"},
    };
    for (const auto &r : refusals)
        testOk(r.status == -1, "refused: %s", r.what);
}

/* The port's jitter draws after seeding it, as the port makes them. */
double drawAfterSeed(epicsUInt32 *state)
{
    epicsUInt32 x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return (double) x / 2147483647.5 - 1.0;
}

/* A burst of jitter: the next images take the burst's jitter. An image is
 * never out before its due time, so with a seeded draw each image's
 * trigger-to-image time is at least what the draw makes it; a draw that
 * takes it past the readout shows the burst's jitter at work. */
void testJitterBurst()
{
    testDiag("bursts of jitter");
    sourceMode = fromTiming;
    const double readoutMs = 40, burstMs = 30;
    /* A seed whose first draw lies above one half. */
    epicsUInt32 seed = 1, state;
    for (;; seed++) {
        state = seed;
        if (drawAfterSeed(&state) > 0.5)
            break;
    }
    state = seed;
    testOk(tssSimCameraSetReadout(det, readoutMs, 0) == 0 && tssSimCameraSetBurstJitter(det, burstMs) == 0 &&
           tssSimCameraSeedJitter(det, seed) == 0 && tssSimCameraJitterBurst(det, 3) == 0,
           "readout %g ms without jitter; a burst of 3 images with %g ms", readoutMs, burstMs);
    tssSimCameraCounters before = counters();
    testOk(before.burstLeft == 3 && before.burstJitterMs == burstMs, "3 images left in the burst");
    bool atLeast = true;
    double firstDueUs = 0;
    for (int i = 0; i < 3; i++) {
        double dueUs = (readoutMs + burstMs * drawAfterSeed(&state)) * 1e3;
        if (i == 0)
            firstDueUs = dueUs;
        tssSimCameraCounters c = triggerAndWait();
        atLeast = atLeast && c.trigToImageUs >= dueUs - 1;
        if (c.trigToImageUs < dueUs - 1)
            testDiag("image %d after %.0f us, due after %.0f us", i, c.trigToImageUs, dueUs);
    }
    tssSimCameraCounters c = counters();
    testOk(atLeast && firstDueUs > (readoutMs + burstMs / 2) * 1e3,
           "each image no earlier than its burst draw made it; the first after %.0f us", firstDueUs);
    testOk(c.burstImages == before.burstImages + 3 && c.burstLeft == 0 && c.matched == before.matched + 3,
           "3 burst images, all matched; the burst is over");
    c = triggerAndWait();
    testOk(c.burstImages == before.burstImages + 3 && c.trigToImageUs >= readoutMs * 1e3 - 1,
           "the next image takes the port's own jitter again");

    /* A dropped trigger gives no image and leaves the burst as it is. */
    before = counters();
    tssSimCameraSetReadout(det, 0, 0);
    tssSimCameraJitterBurst(det, 2);
    tssSimCameraDropImages(det, 1);
    stepToTrigger();
    triggerAndWait();
    c = triggerAndWait();
    testOk(c.lost == before.lost + 1 && c.burstImages == before.burstImages + 2 && c.burstLeft == 0,
           "a burst of 2 across a dropped trigger: 2 burst images, 1 lost");
    testOk(tssSimCameraJitterBurst(det, 5) == 0 && tssSimCameraJitterBurst(det, 0) == 0 &&
           counters().burstLeft == 0, "a burst of 0 ends one");
    testOk(tssSimCameraJitterBurst(det, -1) == -1 && tssSimCameraJitterBurst(NULL, 1) == -1 &&
           tssSimCameraSetBurstJitter(det, -1) == -1 && tssSimCameraSetBurstJitter(det, 10000) == -1 &&
           tssSimCameraSeedJitter(NULL, 1) == -1, "bad bursts are refused");

    struct {
        const char *cmd;
        const char *message;
    } rows[] = {
        {"tssSimCameraJitterBurst", "tssSimCameraJitterBurst: portName is required\n"},
        {"tssSimCameraJitterBurst NOPE 1 1", "tssSimCameraJitterBurst: no such port NOPE\n"},
        {"tssSimCameraJitterBurst CAMT", "tssSimCameraJitterBurst: count is required\n"},
        {"tssSimCameraJitterBurst CAMT -1 1", "tssSimCameraJitterBurst: count -1 is not an integer of 0 or more\n"},
        {"tssSimCameraJitterBurst CAMT 2", "tssSimCameraJitterBurst: jitterMs is required\n"},
        {"tssSimCameraJitterBurst CAMT 2 1e5", "tssSimCameraJitterBurst: jitterMs 100000 is not 0 or more and below 10000\n"},
        {"tssSimCameraJitterBurst CAMT 2 1.5", ""},
    };
    for (const auto &r : rows)
        sameText(shellOutput(r.cmd), r.message, r.cmd);
    c = counters();
    testOk(c.burstLeft == 2 && c.burstJitterMs == 1.5, "the shell set a burst of 2 with 1.5 ms");
    tssSimCameraJitterBurst(det, 0);
}

/* The history of the last images: what each got, when it was due and how
 * late the camera itself delivered it. */
void testHistory()
{
    testDiag("history of the last images");
    sourceMode = fromTiming;
    tssSimCameraSetReadout(det, 0, 0);
    epicsTimeStamp first, second;
    triggerAndWait(&first);
    tssSimCameraDelayImage(det, 20);
    triggerAndWait(&second);
    tssSimCameraImageRecord recs[TSS_SIM_CAMERA_HISTORY];
    int n = tssSimCameraRecentImages(det, recs, TSS_SIM_CAMERA_HISTORY);
    int last = 0;
    tssSimCameraLastImage(port, &last, NULL);
    epicsUInt32 images = counters().images;
    testOk(n == (int) (images < TSS_SIM_CAMERA_HISTORY ? images : TSS_SIM_CAMERA_HISTORY) &&
           recs[n - 1].number == (epicsUInt32) last,
           "%d images in the history, the newest (%d) last", n, last);
    const tssSimCameraImageRecord &a = recs[n - 2], &b = recs[n - 1];
    testOk(a.triggerPulseId == (first.nsec & pulseIdMask) && a.imagePulseId == a.triggerPulseId && !a.delayed &&
           a.dueUs == 0 && a.lateUs >= 0 && b.number == a.number + 1,
           "an image without delay: pulse ID %u, due at once, delivered %.0f us after", a.imagePulseId, a.lateUs);
    testOk(b.triggerPulseId == (second.nsec & pulseIdMask) && b.delayed && b.dueUs == 20000 &&
           b.trigToImageUs >= b.dueUs && b.lateUs >= 0 && b.lateUs <= b.trigToImageUs - b.dueUs,
           "a delayed image: due after %.0f us, came after %.0f us", b.dueUs, b.trigToImageUs);
    tssSimCameraImageRecord one;
    testOk(tssSimCameraRecentImages(det, &one, 1) == 1 && one.number == b.number &&
           tssSimCameraRecentImages(NULL, &one, 1) == -1 && tssSimCameraRecentImages(det, NULL, 1) == -1,
           "a buffer of one takes the newest; no id or buffer is refused");
}

/* Triggers while the camera reads out. Each frame's image is held in the
 * source until the triggers meant to come during its readout are stepped,
 * so they do, however loaded the machine; the image carries the stamp of
 * its own trigger. With a readout of 0 the extra triggers come while the
 * image is on its way out (the source holds it); with a longer one, while
 * the frame mostly still waits for its readout to end. */
void testIgnoreBusy()
{
    testDiag("triggers while the camera reads out");
    sourceMode = fromLatch;
    const int frames = 8;
    struct {
        int ignoreBusy;
        int during;                 /* triggers during each frame's readout */
        double readoutMs;
    } rows[] = {
        {1, 1, 0},
        {1, 2, 0},
        {1, 1, 50},
        {0, 1, 0},
    };
    for (const auto &r : rows) {
        testOk(tssSimCameraSetIgnoreBusy(det, r.ignoreBusy) == 0 &&
               tssSimCameraSetReadout(det, r.readoutMs, 0) == 0 && counters().ignoreBusy == r.ignoreBusy,
               "ignoreBusy %d, readout %g ms, %d trigger(s) during each readout", r.ignoreBusy, r.readoutMs,
               r.during);
        tssSimCameraCounters before = counters();
        epicsUInt32 taken[frames];
        bool held = true;
        for (int i = 0; i < frames; i++) {
            epicsUInt32 images = counters().images;
            closeGate();
            epicsTimeStamp ts = stepToTrigger();
            latch(ts);
            taken[i] = ts.nsec & pulseIdMask;
            if (r.readoutMs == 0 && !waitHeld())
                testDiag("frame %d: its image never reached the source", i);
            for (int k = 0; k < r.during; k++)
                stepToTrigger();
            held = held && counters().images == images;
            openGate();
            if (!waitImages(images + (r.ignoreBusy ? 1 : 1 + r.during)))
                testDiag("frame %d: no image came", i);
        }
        tssSimCameraCounters c = counters();
        epicsUInt32 triggers = frames * (1 + r.during), extra = frames * r.during;
        testOk(held, "no image came out while its frame was held");
        if (r.ignoreBusy) {
            testOk(c.triggers - before.triggers == triggers && c.images - before.images == frames &&
                   c.ignored - before.ignored == extra && c.lost - before.lost == extra,
                   "%u triggers: images +%u, ignored +%u, lost +%u", triggers, c.images - before.images,
                   c.ignored - before.ignored, c.lost - before.lost);
            testOk(c.matched - before.matched == frames && c.mismatched == before.mismatched &&
                   c.invalid == before.invalid && c.overruns == before.overruns,
                   "every image matched, none mismatched, invalid or overrun");
            tssSimCameraImageRecord recs[frames];
            int n = tssSimCameraRecentImages(det, recs, frames);
            bool each = n == frames;
            for (int i = 0; each && i < n; i++)
                each = recs[i].triggerPulseId == taken[i] && recs[i].imagePulseId == taken[i];
            testOk(each, "each image belongs to the trigger the camera took");
        } else {
            testOk(c.triggers - before.triggers == triggers && c.images - before.images == triggers &&
                   c.ignored == before.ignored && c.lost == before.lost,
                   "%u triggers: images +%u, none ignored or lost", triggers, c.images - before.images);
        }
    }

    /* A dropped trigger reads nothing out: the next one is taken, and the
     * one during that frame's readout is ignored. */
    tssSimCameraSetIgnoreBusy(det, 1);
    tssSimCameraCounters before = counters();
    tssSimCameraDropImages(det, 1);
    closeGate();
    stepToTrigger();
    epicsTimeStamp ts = stepToTrigger();
    latch(ts);
    waitHeld();
    stepToTrigger();
    openGate();
    waitImages(before.images + 1);
    tssSimCameraCounters c = counters();
    testOk(c.images == before.images + 1 && c.lost == before.lost + 2 && c.ignored == before.ignored + 1 &&
           c.matched == before.matched + 1 && c.triggerPulseId == (ts.nsec & pulseIdMask),
           "dropped, taken, ignored: one image, for the second trigger; lost +2, ignored +1");

    tssSimCameraSetIgnoreBusy(det, 0);
    struct {
        int status;
        const char *what;
    } refusals[] = {
        {tssSimCameraSetIgnoreBusy(det, 2), "ignoreBusy 2"},
        {tssSimCameraSetIgnoreBusy(det, -1), "ignoreBusy -1"},
        {tssSimCameraSetIgnoreBusy(NULL, 1), "ignoreBusy on no detector"},
    };
    for (const auto &r : refusals)
        testOk(r.status == -1, "refused: %s", r.what);
    testOk(counters().ignoreBusy == 0, "a refused value leaves ignoreBusy as it was");
    tssSimCameraSetReadout(det, 0, 0);
    sourceMode = fromTiming;
}

/* The records: counters read through device support, faults written. */
void testRecords()
{
    testDiag("records");
    sourceMode = fromTiming;
    triggerAndWait();
    tssSimCameraCounters c = counters();
    struct {
        const char *rec;
        epicsUInt32 want;
    } reads[] = {
        {"TST:CamTriggers", c.triggers},
        {"TST:CamImages", c.images},
        {"TST:CamMatched", c.matched},
        {"TST:CamInvalid", c.invalid},
        {"TST:CamMismatched", c.mismatched},
        {"TST:CamLost", c.lost},
        {"TST:CamOverruns", c.overruns},
        {"TST:CamIgnored", c.ignored},
        {"TST:CamDelayed", c.delayed},
        {"TST:CamTriggerPulseId", c.triggerPulseId},
        {"TST:CamImagePulseId", c.imagePulseId},
        {"TST:CamEventCode_RBV", (epicsUInt32) trigCode},
    };
    for (const auto &r : reads) {
        std::string proc = std::string(r.rec) + ".PROC";
        testdbPutFieldOk(proc.c_str(), DBF_LONG, 1);
        testdbGetFieldEqual(r.rec, DBF_LONG, (epicsInt32) r.want);
    }
    dbCommon *prec = testdbRecordPtr("TST:CamImagePulseId");
    testOk(prec && prec->time.secPastEpoch == c.imageTime.secPastEpoch &&
           prec->time.nsec == c.imageTime.nsec,
           "a counter record carries the last image's time stamp (pulse ID %u)",
           prec ? prec->time.nsec & pulseIdMask : 0);

    testdbPutFieldOk("TST:CamDropImages", DBF_LONG, 1);
    stepToTrigger();
    epicsThreadSleep(0.05);
    testdbPutFieldOk("TST:CamLost.PROC", DBF_LONG, 1);
    testdbGetFieldEqual("TST:CamLost", DBF_LONG, (epicsInt32) c.lost + 1);

    testdbPutFieldOk("TST:CamReadout", DBF_LONG, 2000);
    testdbPutFieldOk("TST:CamJitter", DBF_LONG, 500);
    testdbPutFieldOk("TST:CamReadout_RBV.PROC", DBF_LONG, 1);
    testdbGetFieldEqual("TST:CamReadout_RBV", DBF_LONG, 2000);
    testdbPutFieldOk("TST:CamJitter_RBV.PROC", DBF_LONG, 1);
    testdbGetFieldEqual("TST:CamJitter_RBV", DBF_LONG, 500);
    testdbPutFieldOk("TST:CamJitter", DBF_LONG, 0);
    testdbPutFieldOk("TST:CamReadout", DBF_LONG, 0);

    /* A delay in microseconds, and a burst of jitter. */
    c = counters();
    testdbPutFieldOk("TST:CamDelayImageUs", DBF_LONG, 1500);
    tssSimCameraCounters d = triggerAndWait();
    testOk(d.delayed == c.delayed + 1 && d.trigToImageUs >= 1499,
           "CamDelayImageUs 1500: the image comes after %.0f us", d.trigToImageUs);
    testdbPutFieldOk("TST:CamBurstJitter", DBF_LONG, 2000);
    testdbPutFieldOk("TST:CamJitterBurst", DBF_LONG, 1);
    testdbPutFieldOk("TST:CamBurstJitter_RBV.PROC", DBF_LONG, 1);
    testdbGetFieldEqual("TST:CamBurstJitter_RBV", DBF_LONG, 2000);
    testdbPutFieldOk("TST:CamJitterBurst_RBV.PROC", DBF_LONG, 1);
    testdbGetFieldEqual("TST:CamJitterBurst_RBV", DBF_LONG, 1);
    tssSimCameraSetReadout(det, 3, 0);
    triggerAndWait();
    tssSimCameraSetReadout(det, 0, 0);
    testdbPutFieldOk("TST:CamBurstImages.PROC", DBF_LONG, 1);
    testdbGetFieldEqual("TST:CamBurstImages", DBF_LONG, (epicsInt32) d.burstImages + 1);

    /* Ignoring triggers while busy: the shell's setting shows from the
     * start, and the record switches the mode. */
    testdbGetFieldEqual("TSTS:CamIgnoreBusy", DBF_LONG, 1);
    testdbGetFieldEqual("TSTS:CamIgnoreBusy_RBV", DBF_STRING, "On");
    testdbGetFieldEqual("TST:CamIgnoreBusy", DBF_LONG, 0);
    struct {
        const char *value;
        int ignoreBusy;
        epicsUInt32 images, ignored;    /* of a trigger and one during its readout */
    } modes[] = {
        {"On", 1, 1, 1},
        {"Off", 0, 2, 0},
    };
    for (const auto &m : modes) {
        testdbPutFieldOk("TST:CamIgnoreBusy", DBF_STRING, m.value);
        testOk(counters().ignoreBusy == m.ignoreBusy, "CamIgnoreBusy %s: ignoreBusy %d", m.value,
               counters().ignoreBusy);
        testdbPutFieldOk("TST:CamIgnoreBusy_RBV.PROC", DBF_LONG, 1);
        testdbGetFieldEqual("TST:CamIgnoreBusy_RBV", DBF_LONG, m.ignoreBusy);
        c = counters();
        closeGate();
        stepToTrigger();
        waitHeld();
        stepToTrigger();
        openGate();
        waitImages(c.images + m.images);
        d = counters();
        testOk(d.images == c.images + m.images && d.ignored == c.ignored + m.ignored,
               "two triggers within one readout: images +%u, ignored +%u", d.images - c.images,
               d.ignored - c.ignored);
    }

    testdbPutFieldOk("TST:CamResetCounters", DBF_LONG, 1);
    testdbPutFieldOk("TST:CamImages.PROC", DBF_LONG, 1);
    testdbGetFieldEqual("TST:CamImages", DBF_LONG, 0);
    c = triggerAndWait();
    testOk(c.images == 1 && c.matched == 1 && c.lost == 0, "counting starts again after a reset");

    const char *bad[] = {"TST:badPort", "TST:badParam", "TST:badDirection", "TST:badLink",
                         "TST:badBiParam", "TST:badBoParam"};
    for (const char *name : bad) {
        dbCommon *p = testdbRecordPtr(name);
        testOk(p && p->pact, "%s is disabled by its bad link", name);
    }
}

} /* namespace */

MAIN(tssSimCameraTriggerTest)
{
    testPlan(166);
    testdbPrepare();
    gateEvent = epicsEventMustCreate(epicsEventEmpty);
    testdbReadDatabase("simDetTestIoc.dbd", NULL, NULL);
    simDetTestIoc_registerRecordDeviceDriver(pdbbase);
    tssSimCameraStatus(0, 0);

    if (tssSimCameraConfig(port) != 0 || tssSimCameraConfig("CAMU") != 0)
        testAbort("cannot create the detector ports");
    det = tssSimCameraFind(port);
    testOk(det != NULL && tssSimCameraFind("NOPE") == NULL, "ports are found by name");
    testConfigTrigger();
    testConfigTriggerShell();

    asynUser *pasynUser = pasynManager->createAsynUser(NULL, NULL);
    if (pasynManager->connectDevice(pasynUser, port, 0) != asynSuccess ||
        pasynManager->registerTimeStampSource(pasynUser, NULL, testSource) != asynSuccess)
        testAbort("cannot bind a source to %s: %s", port, pasynUser->errorMessage);

    evrSimGenEvent(trigCode, every, 0);
    evrSimGenTrigger(trigCode, NULL);

    testdbReadDatabase("tssSimCameraTriggerTest.db", NULL, NULL);
    testdbReadDatabase("tssSimCamera.db", "../../Db", "P=TST:,PORT=CAMT,SCAN=Passive");
    testdbReadDatabase("tssSimCamera.db", "../../Db", "P=TSTS:,PORT=CAMS,SCAN=Passive");
    eltc(0);
    testIocInitOk();
    eltc(1);

    testOneImagePerTrigger();
    testDisabled();
    testClassification();
    testFaults();
    testJitterBurst();
    testHistory();
    testIgnoreBusy();
    testRecords();

    testIocShutdownOk();
    pasynManager->freeAsynUser(pasynUser);
    testdbCleanup();
    return testDone();
}
