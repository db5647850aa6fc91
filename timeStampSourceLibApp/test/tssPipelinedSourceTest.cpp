/* The pipelined source: images stamped through asyn from the ring that real
 * sub records fill, under the manual measurement clock. */
#include <limits.h>

#include <epicsUnitTest.h>
#include <testMain.h>
#include <dbUnitTest.h>
#include <registryFunction.h>

#include "registerTimeStampSource.h"
#include "tssTestSupport.h"
#include "tssPipelineFixture.h"

namespace {

// The low 17 bits stay free for the pulse ID: 3u << 17 is 393216, so pulse ID 300 gives nsec
// 393516.
const epicsUInt32 triggerNsecHigh = 3u << 17; /* what trigger() puts above the pulse ID */

// Holds references to the port and the capture, so both must outlive it. The constructor looks
// PORTP up by name and reads its scan lists through the result, so the port has to be registered
// first.
struct Fixture {
    TestPort &port;
    adTimeStampSource_p pTss;
    ScanCounter scans, slowScans;
    StdoutCapture &out;
    Fixture(TestPort &p, StdoutCapture &o)
        : port(p), pTss(find_timeStampSource("PORTP")), scans(pTss->ioScanPvt), slowScans(pTss->slowIoScanPvt),
          out(o)
    {
    }
    /* Empty ring, acquisition on, trigger enabled, no request. */
    void restart()
    {
        // The order matters. With acquisition off, the restart record drops a pending request
        // instead of enabling the trigger; switching on is then a real change of state, which
        // empties the ring and writes the enable.
        setAcquisition(0);
        processRecord("TST:restart");
        setAcquisition(1);
        out.take();
    }
    /* A capture at clock 0 and its image at clock `elapsed`. */
    epicsTimeStamp captureAndImage(int pulseId, double elapsed)
    {
        // The capture is made at clock 0, so the interval the pipeline measures at the image is
        // `elapsed` itself.
        setClock(0);
        trigger(pulseId);
        setClock(elapsed);
        return port.image();
    }
};

// True if ts is what trigger() supplied for pulseId at its default second 1000. A marked stamp has
// all 17 pulse ID bits set, so pulseId no longer matters there: 300 gives nsec 393516 unmarked and
// 524287 marked.
bool isCapture(const epicsTimeStamp &ts, int pulseId, bool marked = false)
{
    epicsUInt32 nsec = triggerNsecHigh | (epicsUInt32) pulseId;
    if (marked)
        nsec |= 0x1FFFF;
    bool same = ts.secPastEpoch == 1000 && ts.nsec == nsec;
    if (!same)
        testDiag("time stamp %u.%09u, not the capture's %u.%09u", ts.secPastEpoch, ts.nsec, 1000u, nsec);
    return same;
}

// Has to run before any other image or statistics reset, because it expects the start values
// lastPulseId -1 and elapsedMin 100000.
void testEmptyRingAtStartUp(Fixture &f)
{
    /* Nothing captured yet: the event's own time stamp with the invalid
     * pulse ID, so that an invalid image never goes back in time. */
    evrSimSetEvent(triggerEvent, 4242, 5u << 17 | 77, 0);
    PipelineState before = pipelineState();
    unsigned scans = f.scans.served(), slowScans = f.slowScans.served();
    epicsTimeStamp ts = f.port.image();
    // The event's nsec is 5 * 131072 + 77 = 655437; with the pulse ID bits all set it becomes
    // 786431, while the part above them is kept.
    testOk(ts.secPastEpoch == 4242 && ts.nsec == ((5u << 17) | 0x1FFFF),
           "empty ring: event seconds and nsec, pulse ID bits set (got %u, %u)", ts.secPastEpoch, ts.nsec);
    PipelineState after = pipelineState();
    testState(after.resync == before.resync && after.lost == before.lost && after.lastPulseId == -1 &&
                  after.elapsedMin == 100000 && after.count == 0, after,
              "  nothing counted");
    testOk(f.scans.served() == scans + 1 && f.slowScans.served() == slowScans, "  one scan of the port's list, no slow one");
}

// Relies on no image having been timed before it: min and max can both be 5000 only if this is the
// first interval measured.
void testNormalAndRepeated(Fixture &f)
{
    f.restart();
    epicsTimeStamp ts = f.captureAndImage(300, 5000.5);
    PipelineState s = pipelineState();
    testOk(isCapture(ts, 300), "first image takes the capture (lastPulseId was -1)");
    testState(s.elapsed == 5000 && s.elapsedMin == 5000 && s.elapsedMax == 5000 && s.lastPulseId == 300 && s.count == 0, s,
              "  elapsed 5000, min replaces 100000, max 5000, entry removed");

    /* The same pulse ID twice in a row. */
    setClock(0);
    // The ring accepts the duplicate; it is noticed only when the second image takes its entry and
    // finds the pulse ID equal to the last one used.
    trigger(310);
    trigger(310);
    setClock(100);
    testOk(isCapture(f.port.image(), 310), "first of two equal captures stamped normally");
    PipelineState before = pipelineState();
    long cnt = trigCount();
    unsigned scans = f.scans.served();
    ts = f.port.image();
    PipelineState after = pipelineState();
    testOk(isCapture(ts, 310, true), "repeated pulse ID: the entry's time stamp, marked invalid");
    testState(after.resync == before.resync + 1 && after.count == 0 && after.head == 0 && after.tail == 0 &&
                  after.lastPulseId == 131071, after,
              "  resync +1, ring emptied, lastPulseId 131071");
    // The repeated image is rejected without being timed, so the 100 us of the image before it
    // remains the last elapsed time.
    testState(after.elapsed == before.elapsed && after.elapsedMin == before.elapsedMin &&
                  after.elapsedMax == before.elapsedMax && after.lost == before.lost &&
                  after.lostPulseId == before.lostPulseId, after,
              "  statistics and lost images unchanged");
    testTrigger(0, cnt + 1, "  trigger disabled");
    testOk(f.scans.served() == scans + 1, "  one scan of the port's list");
    processRecord("TST:restart");
    testEqualLong(trigEnab(), 1, "  the request was raised: restart enables");
}

/* The late-image tolerance in use, set through the pipeline as its record
 * sets it. */
void setTolerance(epicsInt32 us)
{
    // A nonzero return means the value was not taken. The test aborts then, since the checks after
    // it would run against another tolerance.
    if (tssSetLateTolerance(tssDefaultPipeline(), &us) != 0)
        testAbort("tolerance %d refused", us);
}

void testLateImages(Fixture &f)
{
    /* Unset, the tolerance is the longest readout served: 250 ms. Exactly
     * that is in time. */
    f.restart();
    epicsTimeStamp ts = f.captureAndImage(400, 250000);
    PipelineState s = pipelineState();
    testOk(isCapture(ts, 400) && s.count == 0 && s.elapsed == 250000, "image at exactly 250 ms stamped normally");
    testEqualLong(trigEnab(), 1, "  trigger still enabled");

    /* Just above it, the pipeline resynchronises, counted apart. */
    PipelineState before = pipelineState();
    // This counter is not part of PipelineState, so it is read on its own.
    long lateBefore = tssDefaultState().tssLateResyncCount;
    // The lateness check has to use the time before truncation: 250000.0001 is stored as elapsed
    // 250000, which alone would pass as in time.
    ts = f.captureAndImage(403, 250000.0001);
    s = pipelineState();
    testOk(isCapture(ts, 403, true), "image just above the tolerance marked invalid");
    testState(s.count == 0 && s.head == 0 && s.resync == before.resync && s.elapsed == 250000 &&
                  tssDefaultState().tssLateResyncCount == lateBefore + 1,
              s, "  ring emptied, late resync +1, resync unchanged, statistics updated");
    testEqualLong(trigEnab(), 0, "  trigger disabled");
    processRecord("TST:restart");
    testEqualLong(trigEnab(), 1, "  request raised: restart enables");

    /* A tolerance set is used as it is. */
    f.restart();
    setTolerance(16667);
    ts = f.captureAndImage(500, 16667);
    testOk(isCapture(ts, 500), "tolerance 16667 us: an image at 16667 us stamped");
    ts = f.captureAndImage(503, 16667.5);
    testOk(isCapture(ts, 503, true), "  one at 16667.5 us marked invalid");

    /* A time beyond the range of int saturates. */
    f.restart();
    // The largest tolerance an int can hold is 2147483647 us. 1e13 us is still above it, so the
    // image is late as well as saturated.
    setTolerance(INT_MAX);
    ts = f.captureAndImage(506, 1e13);
    s = pipelineState();
    testOk(isCapture(ts, 506, true) && s.elapsed == INT_MAX && s.elapsedMax == INT_MAX,
           "an interval beyond int saturates (elapsed %d)", s.elapsed);
    // The tolerance belongs to the shared pipeline; without this, INT_MAX would stay in force for
    // the tests that follow.
    setTolerance(0);
    f.restart();
}

void testTruncation(Fixture &f)
{
    // Times are cut, not rounded: 49.6 becomes 49 and lowers the minimum, while 50.7 becomes 50
    // and leaves the maximum at 50. A step without a reset builds on the minimum and maximum of
    // the steps before it.
    struct Step {
        bool reset;
        double elapsed;
        int wantElapsed, wantMin, wantMax;
    } steps[] = {
        {true, 50.0, 50, 50, 50},
        {false, 49.6, 49, 49, 50},
        {true, 50.0, 50, 50, 50},
        {false, 50.4, 50, 50, 50},
        {false, 50.7, 50, 50, 50},
        {false, 73.9, 73, 50, 73},
    };
    f.restart();
    int pulse = 1000;
    for (const Step &st : steps) {
        if (st.reset)
            processRecord("TST:reset");
        // Each pulse ID is new, 3 above the last, so no image is rejected as a repeat.
        f.captureAndImage(pulse += 3, st.elapsed);
        PipelineState s = pipelineState();
        testOk(s.elapsed == st.wantElapsed && s.elapsedMin == st.wantMin && s.elapsedMax == st.wantMax,
               "%selapsed %g: last %d min %d max %d (got %d %d %d)", st.reset ? "after a reset, " : "", st.elapsed,
               st.wantElapsed, st.wantMin, st.wantMax, s.elapsed, s.elapsedMin, s.elapsedMax);
    }
}

void testLostImages(Fixture &f)
{
    // P is the entry the image takes, the oldest, and N the newest capture held. Lost images are
    // the distance divided by the spacing of 3, less one: (500 - 488) / 3 - 1 = 3, the last of
    // them 500 - 3 = 497. In the wrap case the IDs run from 131030 to 131039 and on from 0 to 5, a
    // distance of 15, so 4 are lost. A lostPulseId of -1 means the value must not change.
    struct Case {
        const char *what;
        int ring[5];
        int held;
        int lost[5]; /* lost images added by each successive image */
        int lostPulseId[5];
    } cases[] = {
        {"N 500, P 488", {488, 500}, 2, {3}, {497}},
        {"N 500, P 497", {497, 500}, 2, {0}, {-1}},
        {"wrap: N 5, P 131030", {131030, 5}, 2, {4}, {2}},
        {"N equal to P", {600}, 1, {0}, {-1}},
        {"backlog counted again", {488, 491, 494, 497, 500}, 5, {3, 2, 1, 0, 0}, {497, 497, 497, -1, -1}},
    };
    for (const Case &c : cases) {
        f.restart();
        setClock(0);
        for (int i = 0; i < c.held; i++)
            trigger(c.ring[i]);
        // Only the backlog case takes an image for each entry. P then moves up while N stays 500,
        // so the same gap is counted as 3, 2, 1 and 0. In the other cases, an entry left over is
        // dropped by the next restart().
        int images = c.held == 5 ? 5 : 1;
        for (int i = 0; i < images; i++) {
            PipelineState before = pipelineState();
            unsigned slow = f.slowScans.served();
            epicsTimeStamp ts = f.port.image();
            PipelineState after = pipelineState();
            bool slowWanted = c.lost[i] > 0;
            testOk(isCapture(ts, c.ring[i]) && after.lost == before.lost + c.lost[i] &&
                       (c.lostPulseId[i] < 0 ? after.lostPulseId == before.lostPulseId
                                             : after.lostPulseId == c.lostPulseId[i]),
                   "%s, image %d: lost +%d (got +%d), last lost pulse ID %d", c.what, i + 1, c.lost[i],
                   after.lost - before.lost, after.lostPulseId);
            testOk(f.slowScans.served() == slow + (slowWanted ? 1 : 0), "  %s slow scan", slowWanted ? "one" : "no");
        }
    }

    /* A spacing below 1 must never reach the division. */
    f.restart();
    // The spacing is shared state, so it is changed under the pipeline's lock. With the usual 3,
    // the captures 700 and 730 would count 30 / 3 - 1 = 9 lost images.
    epicsMutexLock(tssPipelineMutex());
    tssDefaultState().tssImageFiducials = 0;
    epicsMutexUnlock(tssPipelineMutex());
    trigger(700);
    trigger(730);
    PipelineState before = pipelineState();
    epicsTimeStamp ts = f.port.image();
    testOk(isCapture(ts, 700) && pipelineState().lost == before.lost, "spacing 0: image stamped, nothing counted");
    epicsMutexLock(tssPipelineMutex());
    // Puts the spacing back to 3, on which the lost image counts depend.
    tssDefaultState().tssImageFiducials = 3;
    epicsMutexUnlock(tssPipelineMutex());
}

void testNullHandle(Fixture &f)
{
    // The source is fetched from the registry and called directly, because an image through the
    // port would come with the port's own registration instead of NULL.
    timeStampCallback source = (timeStampCallback) registryFunctionFind("PipelinedTimeStampSource");
    f.restart();
    trigger(900);
    PipelineState before = pipelineState();
    unsigned scans = f.scans.served();
    // Arbitrary values that no capture here has, so a write to the time stamp would show. The
    // capture held in the ring does the same for a removed entry.
    epicsTimeStamp ts = {5, 6};
    source(NULL, &ts);
    PipelineState after = pipelineState();
    testOk(ts.secPastEpoch == 5 && ts.nsec == 6 && after.count == before.count && after.tail == before.tail &&
               f.scans.served() == scans,
           "null private pointer: time stamp, ring and scans untouched");
}

} // namespace

MAIN(tssPipelinedSourceTest)
{
    // The plan must equal the number of checks run: a new row in testTruncation adds one, and each
    // image in testLostImages adds two.
    testPlan(48);
    tssTestIocPrepare();

    TestPort port("PORTP");
    testEqual1(registerUserTimeStampSource("PORTP", "PipelinedTimeStampSource"), 0);
    setEventCode_timeStampSource(find_timeStampSource("PORTP"), triggerEvent);
    testdbReadDatabase("tssPipelineTest.db", NULL, "P=TST:");
    testdbReadDatabase("tssPipelinedSourceTest.db", NULL, "P=TST:,PORT=PORTP");

    /* The deterministic rules of the ring: a clock that stands between
     * captures, as the tests set it. */
    setClock(standingClockUs);
    StdoutCapture out;
    testIocInitOk();
    // Drops what initialisation printed, so that it does not mix with later output.
    out.take();
    Fixture f(port, out);

    testEmptyRingAtStartUp(f);
    testNormalAndRepeated(f);
    testLateImages(f);
    testTruncation(f);
    testLostImages(f);
    testNullHandle(f);
    setClock(standingClockUs);

    testIocShutdownOk();
    testdbCleanup();
    return testDone();
}
