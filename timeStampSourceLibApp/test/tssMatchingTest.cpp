/* Images matched to their captures by time: a camera's life replayed on the
 * manual measurement clock, trigger by trigger, with the faults a real
 * camera and timing system show. Every image must carry its own trigger's
 * pulse ID or be marked invalid, and the lost count must equal the frames
 * that were really dropped. */
#include <vector>
#include <algorithm>
#include <cmath>

#include <epicsUnitTest.h>
#include <testMain.h>
#include <dbUnitTest.h>
#include <alarm.h>

#include "registerTimeStampSource.h"
#include "tssTestSupport.h"
#include "tssPipelineFixture.h"

namespace {

const double spacingUs = 8333.3;  /* every third pulse at 360 Hz */
const double restartEveryUs = 50000;

/* What happens to the camera and the timing system, per trigger number;
 * rows name what they set. */
struct Scenario {
    const char *what;
    double readoutUs;
    int triggers;
    std::vector<int> drop;          /* triggers whose frame the camera drops */
    int delayed = -1;               /* first trigger whose image comes late, -1: none */
    double delayUs = 0;             /* its trigger-to-image time */
    int delayedCount = 1;
    int lateCapture = -1;           /* first trigger whose capture comes late, -1: none */
    double captureDelayUs = 0;
    int lateCaptureCount = 1;
    double tolerance = 0;           /* the late-image tolerance set; 0: none */
    double setExpected = 0;         /* the window's centre set; 0: learn */
    double setSpread = 0;           /* its half-width set; 0: learn */
    int maxInvalid = 0;             /* invalid images allowed */
    int bunched = -1;               /* trigger made up late, right before the next one */
    double bunchCaptureUs = 0;      /* how late the next one's capture runs */
    bool firstBackFault = false;    /* the first trigger after the first restart: frame dropped,
                                     * capture late by captureDelayUs */
    bool bunchFirstBack = false;    /* the first trigger after the first restart made up late */
    int lateTrigger = -1;           /* trigger that fires late (the timing system behind), -1: none */
    double lateTriggerUs = 0;       /* by how much */
    double lateTriggerImageUs = 0;  /* its trigger-to-image time */

    Scenario(const char *w, double readout, int n) : what(w), readoutUs(readout), triggers(n) {}
    Scenario &dropping(std::vector<int> frames) { drop = frames; return *this; }
    Scenario &imageLate(int k, double us, int count = 1) { delayed = k; delayUs = us; delayedCount = count; return *this; }
    Scenario &captureLate(int k, double us, int count = 1)
    {
        lateCapture = k; captureDelayUs = us; lateCaptureCount = count; return *this;
    }
    Scenario &toleranceSet(double us) { tolerance = us; return *this; }
    Scenario &windowSet(double us, double halfWidthUs = 0)
    {
        setExpected = us; setSpread = halfWidthUs; return *this;
    }
    Scenario &invalidAtMost(int n) { maxInvalid = n; return *this; }
    Scenario &madeUpLate(int k, double nextCaptureUs) { bunched = k; bunchCaptureUs = nextCaptureUs; return *this; }
    Scenario &firstBackDropped(double captureUs) { firstBackFault = true; captureDelayUs = captureUs; return *this; }
    Scenario &firstBackMadeUpLate(double nextCaptureUs)
    {
        bunchFirstBack = true; bunchCaptureUs = nextCaptureUs; return *this;
    }
    Scenario &triggerLate(int k, double us, double imageUs)
    {
        lateTrigger = k; lateTriggerUs = us; lateTriggerImageUs = imageUs; return *this;
    }
};

struct Result {
    int images, matched, invalid, wrong, dropped, lostCounted;
    int resync, lateResync, windowExpected;
};

enum Kind { triggerEvent_, captureEvent, imageEvent, restartEvent };

struct Event {
    double t;
    Kind kind;
    int k;                          /* trigger number */
    bool operator<(const Event &o) const { return t < o.t || (t == o.t && kind < o.kind); }
};

int pulseOf(int k) { return 3000 + 3 * k; }

/* The pulse current at time t of a replay that began at t0: one every
 * 2777.7777 us, trigger k's at its nominal time. */
void setCurrentPulse(double t, double t0)
{
    int pulse = 3000 + (int) std::floor((t - t0 + 0.5) / (spacingUs / 3));
    evrSimSetCurrent(1000, (3u << 17) | (epicsUInt32) pulse, 0);
}

/* The clock and the pulse current at time t, moved together under the
 * pipeline's lock: its restart timer, which reads both, never finds the
 * one moved without the other. */
void setTime(double t, double t0)
{
    epicsMutexId lock = tssPipelineMutex();
    epicsMutexLock(lock);
    setClock(t);
    setCurrentPulse(t, t0);
    epicsMutexUnlock(lock);
}

/* A little jitter that repeats from run to run. */
double jitterUs(int k) { return ((k * 7919) % 601) - 300.0; }

void setPipelineLong(const char *parameter, long value)
{
    char pv[64];
    epicsSnprintf(pv, sizeof(pv), "TST:PORTM:set%s", parameter);
    putDouble(pv, (double) value);
}

/* Each replay begins well after the one before ended, on a clock that only
 * goes forward, as a real one does. */
double nextReplayUs = 1e6;

Result replay(TestPort &port, const Scenario &sc)
{
    /* Set up a second before the first trigger; acquisition switched on
     * just before it, with the pulse current then: the trigger event fires
     * every third pulse while acquisition is on, and the first capture
     * comes within a spacing of the start. */
    setTime(nextReplayUs - 1e6, nextReplayUs);
    setAcquisition(0);
    processRecord("TST:restart");
    setPipelineLong("LateTolerance", (long) sc.tolerance);
    setPipelineLong("ElapsedExpected", (long) sc.setExpected);
    setPipelineLong("ElapsedSpread", (long) sc.setSpread);
    setTime(nextReplayUs - 10, nextReplayUs);
    setAcquisition(1);

    std::vector<Event> events;
    const double t0 = nextReplayUs;
    for (int k = 0; k < sc.triggers; k++) {
        double t = t0 + (k == sc.bunched ? (k + 1) * spacingUs - 10.0 : k * spacingUs) +
                   (k == sc.lateTrigger ? sc.lateTriggerUs : 0.0);
        events.push_back({t, triggerEvent_, k});
    }
    for (double t = t0; t < t0 + (sc.triggers + 30) * spacingUs; t += restartEveryUs)
        events.push_back({t, restartEvent, -1});
    std::sort(events.begin(), events.end());

    Result r = {};
    PipelineState before = pipelineState();
    std::vector<bool> fired(sc.triggers, false);
    double lastImageT = 0;
    bool blocked = false, backFaultDone = false;
    int bunched = sc.bunched;
    for (size_t i = 0; i < events.size(); i++) {
        Event e = events[i];
        /* A trigger fires at its moment with the enable as it is then: the
         * pipeline's restart timer comes before or after, never between. */
        bool enabled = true;
        epicsMutexLock(tssPipelineMutex());
        setTime(e.t, t0);
        if (e.kind == triggerEvent_) {
            /* The event code fires whether or not the trigger output
             * forwards it to the camera and the capture record. */
            evrSimSetEvent(triggerEvent, 1000, (3u << 17) | (epicsUInt32) pulseOf(e.k), 0);
            enabled = trigEnab() != 0;
        }
        epicsMutexUnlock(tssPipelineMutex());
        switch (e.kind) {
        case triggerEvent_: {
            if (!enabled) {
                blocked = true;
                break;
            }
            if (sc.bunchFirstBack && blocked && bunched < 0) {
                /* The first trigger after the first restart fires late, right
                 * before the next one. */
                bunched = e.k;
                Event made = {t0 + (e.k + 1) * spacingUs - 10.0, triggerEvent_, e.k};
                events.insert(std::upper_bound(events.begin() + (long) i + 1, events.end(), made), made);
                break;
            }
            fired[e.k] = true;
            bool backFault = sc.firstBackFault && blocked && !backFaultDone;
            backFaultDone = backFaultDone || backFault;
            blocked = false;
            bool lateCapture = sc.lateCapture >= 0 && e.k >= sc.lateCapture && e.k < sc.lateCapture + sc.lateCaptureCount;
            double captureAt = e.t + (lateCapture || backFault ? sc.captureDelayUs : 1.0);
            /* A held-up callback thread runs the made-up trigger's capture
             * only after the next trigger, and that one's later still. */
            if (e.k == bunched)
                captureAt = e.t + 110.0;
            else if (bunched >= 0 && e.k == bunched + 1)
                captureAt = e.t + sc.bunchCaptureUs;
            bool dropped = backFault || std::find(sc.drop.begin(), sc.drop.end(), e.k) != sc.drop.end();
            std::vector<Event> more = {{captureAt, captureEvent, e.k}};
            if (dropped) {
                r.dropped++;
            } else {
                bool late = sc.delayed >= 0 && e.k >= sc.delayed && e.k < sc.delayed + sc.delayedCount;
                double due = e.t + (late ? sc.delayUs
                                         : e.k == sc.lateTrigger ? sc.lateTriggerImageUs : sc.readoutUs + jitterUs(e.k));
                /* Images leave the camera in order: one behind a late image
                 * follows as soon as that one is out. */
                due = std::max(due, lastImageT + 10.0);
                lastImageT = due;
                more.push_back({due, imageEvent, e.k});
            }
            for (const Event &m : more)
                events.insert(std::upper_bound(events.begin() + (long) i + 1, events.end(), m), m);
            break;
        }
        case captureEvent:
            processRecord("TST:start");
            break;
        case imageEvent: {
            epicsTimeStamp ts = port.image();
            int pid = (int) (ts.nsec & 0x1FFFF);
            r.images++;
            if (pid == 0x1FFFF)
                r.invalid++;
            else if (pid == pulseOf(e.k))
                r.matched++;
            else {
                r.wrong++;
                testDiag("%s: image of trigger %d got pulse ID %d, not %d", sc.what, e.k, pid, pulseOf(e.k));
            }
            break;
        }
        case restartEvent:
            processRecord("TST:restart");
            break;
        }
    }
    nextReplayUs = events.back().t + 2e6;
    PipelineState after = pipelineState();
    showPipeline("PORTM");
    r.lostCounted = after.lost - before.lost;
    r.resync = after.resync - before.resync;
    r.lateResync = (int) getLong("TST:PORTM:lateResyncCount");
    r.windowExpected = (int) getLong("TST:PORTM:elapsedExpected");
    return r;
}

void testScenarios(TestPort &port)
{
    /* Invalid images: a fault costs the images on their way when it stops
     * the trigger; with frames in flight the first eight images after
     * acquisition starts are learned unproven, until the drain that proves
     * them. */
    const Scenario scenarios[] = {
        Scenario("healthy, 5 ms readout", 5000, 60),
        /* The run waits for the frame dropped while learning as long as the
         * longest readout served (250 ms); an image of it could still come
         * then, so the next run's learning is unproven: its 8 images are
         * invalid until the drain that follows proves them. */
        Scenario("a frame dropped while learning", 5000, 60).dropping({4}).invalidAtMost(9),
        Scenario("the second frame dropped", 5000, 60).dropping({1}).invalidAtMost(9),
        Scenario("one frame dropped", 5000, 60).dropping({30}).invalidAtMost(2),
        Scenario("three frames dropped in a row", 5000, 60).dropping({30, 31, 32}).invalidAtMost(2),
        Scenario("frames dropped apart", 5000, 80).dropping({20, 35, 50, 65}).invalidAtMost(4),
        Scenario("an image 21 ms late", 5000, 60).imageLate(30, 21000).invalidAtMost(4),
        Scenario("an image 10 ms late", 5000, 60).imageLate(30, 10000).invalidAtMost(3),
        Scenario("a capture after its image", 5000, 60).captureLate(30, 7000).invalidAtMost(2),
        Scenario("a capture late by 2 ms", 5000, 60).captureLate(30, 2000).invalidAtMost(1),
        /* Its image comes first and stops the trigger; the restart that
         * follows comes before the capture does. */
        Scenario("a capture later than the next restart", 5000, 60).captureLate(34, 30000).invalidAtMost(3),
        /* Held up past the next trigger, a capture reads that trigger's
         * pulse ID, as the next capture does. */
        Scenario("a capture late by more than a spacing", 5000, 60).captureLate(30, 8500).invalidAtMost(2),
        Scenario("12 ms readout, two frames in flight, one dropped", 12000, 60).dropping({30}).invalidAtMost(12),
        Scenario("20 ms readout, tolerance 40 ms, two dropped apart", 20000, 80)
            .dropping({30, 50}).toleranceSet(40000).invalidAtMost(14),
        Scenario("50 ms readout, one dropped", 50000, 160).dropping({100}).invalidAtMost(26),
        Scenario("1 ms readout, one dropped", 1000, 60).dropping({30}).invalidAtMost(2),
        Scenario("100 ms readout, one dropped", 100000, 200).dropping({150}).invalidAtMost(40),
        /* A window set that holds the times measured is used. */
        Scenario("window set by the operator, 12 ms", 12000, 120).dropping({80}).windowSet(12000).invalidAtMost(14),
        /* Held up by one capture spacing, an image looks exactly like the
         * next image after a dropped frame: it is marked invalid, with the
         * images behind it, until the trigger has drained. */
        Scenario("an image late by one capture spacing", 5000, 60).imageLate(30, 13333).invalidAtMost(3),
        /* Every image later than the window for a while: the pipeline
         * resynchronises until it forgets the window, and the images still
         * in flight when it last stopped the trigger must not take the
         * captures of the restarted trigger. */
        Scenario("50 ms readout, images 6 ms later for 80 triggers", 50000, 200)
            .imageLate(30, 56000, 80).toleranceSet(80000).invalidAtMost(82),
        /* A trigger made up late fires right before the next; its capture
         * runs after that one's trigger and reads its pulse ID, and the
         * image comes before the next capture shows the repeat. */
        Scenario("a trigger made up late, its capture after the next trigger", 5000, 60)
            .madeUpLate(30, 6000).invalidAtMost(3),
        /* An image held up by four spacings stops the trigger just as the
         * next trigger has fired: that one's capture runs after the stop,
         * and the images queued behind the late one come after it. */
        Scenario("a late image stops the trigger as a trigger fires", 2000, 60)
            .imageLate(30, 4 * spacingUs + 10).captureLate(34, 15).invalidAtMost(6),
        /* A capture run late by most of a spacing: with its own frame
         * dropped, its age by the measurement fits the next trigger's
         * image; by its pulse it does not. */
        Scenario("a frame dropped, its capture run late by most of a spacing", 2000, 60)
            .dropping({30}).captureLate(30, 7500).invalidAtMost(2),
        /* A callback thread behind on every capture from the moment
         * acquisition starts: each image comes before its own capture, and
         * would take the capture of the trigger before. */
        Scenario("every capture 2.5 ms late from the start", 2000, 80).captureLate(0, 2500, 20).invalidAtMost(24),
        /* The first capture after a restart has no capture before it to
         * show that it ran late; with its frame dropped, it fits the next
         * trigger's image. */
        Scenario("the first frame after a restart dropped, its capture 7.5 ms late", 2000, 80)
            .imageLate(30, 21000).firstBackDropped(7500).invalidAtMost(17),
        /* Nor is there one to show that the first trigger after a restart
         * went by without its capture. */
        Scenario("the first trigger after a restart made up late, its capture after the next trigger", 5000, 80)
            .imageLate(30, 21000).firstBackMadeUpLate(6000).invalidAtMost(6),
        /* The same while the window is still learned. */
        Scenario("a trigger made up late while the window is learned", 5000, 60).madeUpLate(3, 6000).invalidAtMost(3),
        /* An image held up, the next trigger late, and that one's image later
         * than the window: it comes in the window of the trigger after,
         * right behind the held-up image, which took its capture. */
        Scenario("an image held up, the next trigger late and its image later", 5000, 60)
            .imageLate(30, 13600).triggerLate(31, 5000, 6500).invalidAtMost(4),
        Scenario("an image held up, the next trigger late and its image later still", 5000, 60)
            .imageLate(30, 13600).triggerLate(31, 5000, 8333).invalidAtMost(4),
    };
    for (const Scenario &row : scenarios) {
        const Scenario &sc = row;
        Result r = replay(port, sc);
        testOk(r.wrong == 0 && r.lostCounted == r.dropped && r.invalid <= sc.maxInvalid,
               "%s: %d images, %d matched, %d invalid (at most %d), %d wrong; lost %d counted, %d dropped",
               sc.what, r.images, r.matched, r.invalid, sc.maxInvalid, r.wrong, r.lostCounted, r.dropped);
        double want = sc.setExpected > 0 ? sc.setExpected : sc.readoutUs;
        testOk(r.windowExpected > want - 1000 && r.windowExpected < want + 1000 &&
                   r.matched >= r.images - r.invalid - r.wrong,
               "  window centre %d us for a %g us readout", r.windowExpected, sc.readoutUs);
    }
}

/* A window set by hand where the camera's images do not come (a 12 ms
 * readout, the window one capture spacing early: set so, each image would
 * fit the next trigger's capture) is not used: the learned one is, its
 * readbacks are in alarm, and the pipeline says why once. */
void testWindowSetAgainstTheCamera(TestPort &port, StdoutCapture &out)
{
    out.take();
    Scenario sc = Scenario("window set one spacing early", 12000, 120).windowSet(3667, 1000).invalidAtMost(12);
    Result r = replay(port, sc);
    std::string said = out.take();
    testOk(r.wrong == 0 && r.matched >= r.images - sc.maxInvalid,
           "%s: %d images, %d matched, %d invalid, %d wrong", sc.what, r.images, r.matched, r.invalid, r.wrong);
    testOk(r.windowExpected > 11000 && r.windowExpected < 13000, "  the learned window is in use (%d us)",
           r.windowExpected);
    testEqualLong(getLong("TST:PORTM:elapsedExpected.SEVR"), MAJOR_ALARM, "  its readback in MAJOR alarm");
    const char *why = "TSS: the window set disagrees with the trigger-to-image times measured and is not used\n";
    size_t first = said.find(why);
    testOk(first != std::string::npos && said.find(why, first + 1) == std::string::npos, "  said once");
    setPipelineLong("ElapsedExpected", 0);
    setPipelineLong("ElapsedSpread", 0);
    showPipeline("PORTM");
    testEqualLong(getLong("TST:PORTM:elapsedExpected.SEVR"), 0, "  with the setting cleared, no alarm");
}

/* Images taken in order before the window is learned, and where the clock
 * stands still: the pulse-ID spacing rule counts, as it always did. */
void testOrderWithoutTiming(TestPort &port)
{
    setPipelineLong("ElapsedExpected", 0);
    setAcquisition(0);
    /* Well after the replays, on a clock that stands from now on, with the
     * pulse current just before the first capture. */
    setClock(nextReplayUs);
    evrSimSetCurrent(1000, (3u << 17) | 487u, 0);
    setAcquisition(0);
    setAcquisition(1);
    for (int pid : {488, 491, 494, 497, 500}) {
        evrSimSetEvent(triggerEvent, 1000, (3u << 17) | (epicsUInt32) pid, 0);
        processRecord("TST:start");
    }
    PipelineState before = pipelineState();
    epicsTimeStamp ts = port.image();
    PipelineState after = pipelineState();
    showPipeline("PORTM");
    long expected = getLong("TST:PORTM:elapsedExpected");
    testOk((ts.nsec & 0x1FFFF) == 488 && after.lost == before.lost + 3 && expected == 0,
           "clock standing still: oldest capture taken (%u), backlog counted by pulse IDs (+%d), no window (%ld)",
           ts.nsec & 0x1FFFF, after.lost - before.lost, expected);
}

/* One trigger at t, its capture right after it, and its image readoutUs
 * later (before the next trigger); returns the image's pulse ID. */
int triggerAndImage(TestPort &port, double t, double t0, int k, double readoutUs)
{
    setTime(t, t0);
    evrSimSetEvent(triggerEvent, 1000, (3u << 17) | (epicsUInt32) pulseOf(k), 0);
    setTime(t + 1, t0);
    processRecord("TST:start");
    setTime(t + readoutUs, t0);
    return (int) (port.image().nsec & 0x1FFFF);
}

/* After a resynchronisation the trigger comes back once the drain is over,
 * by the pipeline itself: the restart record is never processed here. The
 * image comes before the next trigger, so that no other is on its way. */
void testTriggerBackWithoutRestartRecord(TestPort &port)
{
    /* Acquisition on just before the first trigger, with the pulse before
     * its pulse current. */
    const double t0 = nextReplayUs;
    setTime(t0 - 10, t0);
    setAcquisition(0);
    processRecord("TST:restart");
    setAcquisition(1);
    int k = 0, right = 0;
    for (; k < 12; k++)
        right += triggerAndImage(port, t0 + k * spacingUs, t0, k, 5000 + jitterUs(k)) == pulseOf(k);
    testOk(right == 12 && trigEnab() == 1, "restart by itself: 12 images stamped right (%d), trigger on", right);
    /* 8 ms after its trigger, beyond the window of about 5 +- 2.1 ms. */
    int late = triggerAndImage(port, t0 + k * spacingUs, t0, k, 8000);
    testOk(late == 0x1FFFF && trigEnab() == 0, "  a late image: marked invalid (%d), the trigger stopped (ENAB %ld)",
           late, trigEnab());
    /* The clock past the drain's end (the window's far edge after the
     * stop; the trigger between fires while stopped) and no event at all:
     * the pipeline's timer brings the trigger back. Waited for, not timed. */
    k += 2;
    setTime(t0 + k * spacingUs - 10, t0);
    for (int i = 0; i < 1000 && trigEnab() == 0; i++)
        epicsThreadSleep(0.01);
    testEqualLong(trigEnab(), 1, "  the trigger is back without the restart record");
    int next = triggerAndImage(port, t0 + k * spacingUs, t0, k, 5000 + jitterUs(k));
    testEqualLong(next, pulseOf(k), "  the next trigger's image is stamped right");
    nextReplayUs = t0 + (k + 1) * spacingUs + 2e6;
}

/* Values the pipeline cannot use are refused with an alarm, and the record
 * shows the setting in use. */
void testSettingsRefused()
{
    struct Row {
        const char *parameter;
        long good, bad;
    } rows[] = {
        {"LateTolerance", 20000, -1},
        {"ElapsedExpected", 7000, -1},
    };
    for (const Row &r : rows) {
        char pv[64], sevr[64];
        epicsSnprintf(pv, sizeof(pv), "TST:PORTM:set%s", r.parameter);
        epicsSnprintf(sevr, sizeof(sevr), "%s.SEVR", pv);
        setPipelineLong(r.parameter, r.good);
        long accepted = getLong(sevr);
        setPipelineLong(r.parameter, r.bad);
        testOk(accepted == 0 && getLong(sevr) == 3 && getLong(pv) == r.good,
               "%s %ld refused with INVALID severity (%ld), VAL back to %ld (%ld)", r.parameter, r.bad, getLong(sevr),
               r.good, getLong(pv));
    }
    setPipelineLong("LateTolerance", 0);
    setPipelineLong("ElapsedExpected", 0);
}

} // namespace

MAIN(tssMatchingTest)
{
    testPlan(70);
    tssTestIocPrepare();
    TestPort *port = pipelinedCamera("PORTM", "tssMatchingTest.db");
    testdbReadDatabase("tssPipelineTest.db", NULL, "P=TST:");
    StdoutCapture out;
    testIocInitOk();
    out.take();

    testScenarios(*port);
    testWindowSetAgainstTheCamera(*port, out);
    testTriggerBackWithoutRestartRecord(*port);
    testOrderWithoutTiming(*port);
    testSettingsRefused();
    setClock(-1);

    testIocShutdownOk();
    testdbCleanup();
    delete port;
    return testDone();
}
