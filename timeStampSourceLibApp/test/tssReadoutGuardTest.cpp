/* The direct source's readout check alone, no IOC: cameras replayed against
 * a pulse train, image by image, as the direct source sees them (the clock
 * as the image asks, the latest event of its code, the current pulse). An
 * image held up until after the next trigger takes that trigger's pulse ID;
 * asking sooner after it than the camera reads out, it must be refused.
 * No image that carries its own trigger's pulse ID may be refused. */
#include <cmath>
#include <vector>

#include <epicsUnitTest.h>
#include <testMain.h>

#include "tssReadoutGuard.h"

using namespace tss;

namespace {

/* Images that ask after the next trigger: count images in a row from image,
 * the first asking afterUs after the trigger that follows the last of them,
 * the others 10 us apart. */
struct Stall {
    int image;
    int count;
    double afterUs;
};

/* One camera's life; rows name what they set. */
struct Row {
    const char *what;
    double readoutUs;
    double jitterUs;                /* each image plus or minus up to this, evenly */
    int spacing;                    /* pulses between triggers */
    int images;
    int firstPulseId = 1000;        /* of the first trigger */
    double setUs = 0;               /* the shortest readout set; 0: learn */
    std::vector<Stall> stalls;
    int stallEvery = 0;             /* a burst of stallCount every stallEvery images, from the 100th */
    int stallCount = 1;
    double clockOriginUs = 5e6;     /* the clock at the first pulse */
    double drift = 0;               /* the pulse period in the clock's time, relative */
    int pauseAt = -1;               /* no trigger for pauseUs before this image */
    double pauseUs = 0;
    int jumpAt = -1;                /* the pulse IDs jump by jumpBy from this image's trigger on */
    int jumpBy = 0;
    int lateEvery = 0;              /* every lateEvery-th image is held up by lateUs */
    double lateUs = 0;
    double currentLagUs = 0;        /* the current pulse reads a pulse this recent as the one before */
    struct Load {
        int from, to;               /* the host holds images from to to (excluded) up */
        double us;
    };
    std::vector<Load> loads;
    int wrongAllowed = 0;           /* images expected to pass with another trigger's pulse ID */

    Row(const char *w, double readout, double jitter, int s, int n)
        : what(w), readoutUs(readout), jitterUs(jitter), spacing(s), images(n) {}
    Row &set(double us) { setUs = us; return *this; }
    Row &stalled(int image, double afterUs, int count = 1) { stalls.push_back({image, count, afterUs}); return *this; }
    Row &stallingEvery(int every, int count) { stallEvery = every; stallCount = count; return *this; }
    Row &startingAt(int pulseId) { firstPulseId = pulseId; return *this; }
    Row &clockFrom(double us) { clockOriginUs = us; return *this; }
    Row &drifting(double d) { drift = d; return *this; }
    Row &paused(int image, double us) { pauseAt = image; pauseUs = us; return *this; }
    Row &jumping(int image, int by) { jumpAt = image; jumpBy = by; return *this; }
    Row &heldUp(int every, double us) { lateEvery = every; lateUs = us; return *this; }
    Row &currentLagging(double us) { currentLagUs = us; return *this; }
    Row &loaded(int from, int to, double us) { loads.push_back({from, to, us}); return *this; }
    Row &passingWrong(int n) { wrongAllowed = n; return *this; }
};

struct Result {
    int images, invalid, wrongPassed, rightRefused, stalled;
    double learnedUs, marginUs;
};

/* Even draws from -1 to 1, the same every run. */
struct Draws {
    unsigned long long state = 88172645463325252ULL;
    double next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<double>(state >> 11) / static_cast<double>(1ULL << 53) * 2 - 1;
    }
};

/* The pulse train: pulse n (counted from the first trigger's) fires at
 * pulseTime(n) and carries pulseId(n). */
struct Train {
    const Row &row;
    double periodUs;
    int pauseFrom;                  /* pulses skipped by the pause come before this trigger */
    int pausePulses;
    explicit Train(const Row &r)
        : row(r), periodUs(pulsePeriodUs * (1 + r.drift)), pauseFrom(r.pauseAt),
          pausePulses(static_cast<int>(std::ceil(r.pauseUs / pulsePeriodUs)))
    {
    }
    int triggerPulse(int k) const
    {
        return k * row.spacing + (pauseFrom >= 0 && k >= pauseFrom ? pausePulses : 0);
    }
    double pulseTime(long n) const { return row.clockOriginUs + n * periodUs; }
    int pulseId(long n) const
    {
        long id = row.firstPulseId + n + (row.jumpAt >= 0 && n >= triggerPulse(row.jumpAt) ? row.jumpBy : 0);
        return static_cast<int>(id % pulseIdWrap);
    }
    /* The last pulse fired at t or before. */
    long pulseAt(double t) const { return static_cast<long>(std::floor((t - row.clockOriginUs) / periodUs)); }
};

bool stalledImage(const Row &row, int k, Stall *pStall, int *pFirst)
{
    for (const Stall &s : row.stalls)
        if (k >= s.image && k < s.image + s.count) {
            *pStall = s;
            *pFirst = s.image;
            return true;
        }
    if (row.stallEvery > 0 && k >= 100) {
        int first = k - (k - 100) % row.stallEvery;
        if (k < first + row.stallCount) {
            /* The bursts ask at times spread over the readout. */
            const double afterUs[] = {0, 0.2, 0.4, 0.6};
            int burst = (k - 100) / row.stallEvery;
            *pStall = {first, row.stallCount, afterUs[burst % 4] * row.readoutUs};
            *pFirst = first;
            return true;
        }
    }
    return false;
}

Result run(const Row &row, tssReadoutGuard &guard)
{
    Train train(row);
    Draws draws;
    Result r = {0, 0, 0, 0, 0, 0, 0};
    double lastAskUs = -1e300;
    for (int k = 0; k < row.images; k++) {
        long own = train.triggerPulse(k);
        double jitter = row.jitterUs * draws.next();
        double askUs = train.pulseTime(own) + row.readoutUs + jitter;
        if (row.lateEvery > 0 && k % row.lateEvery == row.lateEvery - 1)
            askUs += row.lateUs;
        for (const Row::Load &load : row.loads)
            if (k >= load.from && k < load.to)
                askUs += load.us;
        Stall stall;
        int first;
        if (stalledImage(row, k, &stall, &first)) {
            long next = train.triggerPulse(first + stall.count);
            askUs = train.pulseTime(next) + stall.afterUs + 10 * (k - first);
            r.stalled++;
        }
        /* A camera delivers its images in order. */
        askUs = std::max(askUs, lastAskUs + 1);
        lastAskUs = askUs;

        int latest = k;
        while (train.pulseTime(train.triggerPulse(latest + 1)) <= askUs)
            latest++;
        long current = train.pulseAt(askUs);
        if (row.currentLagUs > 0 && askUs - train.pulseTime(current) < row.currentLagUs)
            current--;
        bool passed = guard.image(askUs, train.pulseId(train.triggerPulse(latest)), train.pulseId(current));
        r.images++;
        r.invalid += !passed;
        r.wrongPassed += latest != k && passed;
        r.rightRefused += latest == k && !passed;
    }
    r.learnedUs = guard.learnedAgeUs();
    r.marginUs = guard.marginUs();
    return r;
}

const double ms = 1000;
/* Pulse IDs of the first trigger such that the wrap comes at image 500. */
const int wrapAt500 = pulseIdWrap - 500 * 3;

std::vector<Row> rows()
{
    return {
        Row("steady 2 ms camera at 120 Hz", 2 * ms, 200, 3, 20000),
        Row("steady 2 ms camera at 120 Hz, every 37th image held up 4 ms by the host", 2 * ms, 200, 3, 20000)
            .heldUp(37, 4 * ms),
        Row("steady 1 ms camera at 360 Hz (every pulse)", 1 * ms, 100, 1, 36000),
        Row("the host holds every image up by 1 ms for half a second, then none", 2 * ms, 100, 3, 5000)
            .loaded(1000, 1060, 1 * ms).loaded(2000, 2060, 1 * ms).stallingEvery(300, 1),
        Row("steady 5.5 ms camera at 120 Hz, its images on either side of a pulse", 5.5 * ms, 300, 3, 20000),
        Row("steady 2 ms camera without jitter, on a clock far below zero", 2 * ms, 0, 3, 20000).clockFrom(-3e9),
        Row("a stalled image that asks just after the next trigger", 2 * ms, 200, 3, 2000).stalled(1000, 100),
        Row("stalled images that ask up to 0.7 of the readout after the next trigger", 2 * ms, 200, 3, 2000)
            .stalled(300, 0).stalled(600, 700).stalled(900, 1100).stalled(1200, 1400),
        Row("bursts of four stalled images every 50 images: the learned readout stays", 2 * ms, 200, 3, 20000)
            .stallingEvery(50, 4),
        Row("a stall every 40 images on a 1 ms camera at 360 Hz", 1 * ms, 100, 1, 36000).stallingEvery(40, 1),
        Row("nothing learned yet: a stall passes, as without the check", 2 * ms, 200, 3, 2000)
            .stalled(5, 100).passingWrong(1),
        Row("the shortest readout set: a stall before anything is learned", 2 * ms, 200, 3, 2000)
            .set(2 * ms).stalled(5, 100),
        Row("the shortest readout set: a steady camera passes", 2 * ms, 200, 3, 20000).set(1.8 * ms),
        Row("the shortest readout set: a camera slower than its trigger spacing takes the next trigger's "
            "pulse ID on every image, and is refused",
            12 * ms, 500, 3, 2000)
            .set(11 * ms),
        Row("the pulse IDs wrap between stalls", 2 * ms, 200, 3, 1000)
            .startingAt(wrapAt500).stalled(499, 100).stalled(500, 100).stalled(502, 300),
        Row("the pulse IDs jump (the timing system restarts), a stall after", 2 * ms, 200, 3, 3000)
            .jumping(1500, 54321).stalled(1600, 100),
        Row("a pause of two minutes, a stall after", 2 * ms, 200, 3, 3000).paused(1500, 120e6).stalled(1600, 100),
        Row("a pause of ten seconds while the pulses run fast on the clock, a stall after", 2 * ms, 200, 3, 3000)
            .drifting(-3e-4).paused(1500, 10e6).stalled(1600, 100),
        Row("the pulses run slow on the clock, stalls", 2 * ms, 200, 3, 20000).drifting(3e-4).stallingEvery(200, 1),
        Row("the current pulse read before it turns, the event after", 2 * ms, 200, 3, 20000)
            .currentLagging(2.2 * ms).stallingEvery(100, 1),
    };
}

void testRows()
{
    for (const Row &row : rows()) {
        tssReadoutGuard guard;
        if (row.setUs > 0)
            guard.setShortestReadout(row.setUs);
        Result r = run(row, guard);
        testDiag("%s: %d images, %d stalled, %d refused; learned %.0f us, margin %.0f us", row.what, r.images,
                 r.stalled, r.invalid, r.learnedUs, r.marginUs);
        testOk(r.wrongPassed == row.wrongAllowed, "%s: %d image(s) passed with another trigger's pulse ID (%d expected)",
               row.what, r.wrongPassed, row.wrongAllowed);
        testOk(r.rightRefused == 0, "%s: no image with its own trigger's pulse ID refused (%d)", row.what,
               r.rightRefused);
    }
}

/* The setting: 0 learns, a negative value or NaN is refused and the setting
 * stays. */
void testSetting()
{
    struct Case {
        double us;
        bool accepted;
        double after;
    } cases[] = {
        {2000, true, 2000},
        {-1, false, 2000},
        {std::nan(""), false, 2000},
        {0, true, 0},
        {-2000, false, 0},
        {12000, true, 12000},
    };
    tssReadoutGuard guard;
    for (const Case &c : cases) {
        bool accepted = guard.setShortestReadout(c.us);
        testOk(accepted == c.accepted && guard.shortestReadoutSetting() == c.after,
               "setting %g %s, %g in use (%g)", c.us, c.accepted ? "accepted" : "refused", c.after,
               guard.shortestReadoutSetting());
    }
}

/* Back to learning: the setting's refusals stop once it is 0; forgetting
 * (the event code changed) lets images through until learned anew. */
void testLearnAgain()
{
    Row slow("a camera slower than its trigger spacing", 12 * ms, 500, 3, 200);
    tssReadoutGuard guard;
    guard.setShortestReadout(11 * ms);
    Result set = run(slow, guard);
    guard.setShortestReadout(0);
    Row later = slow;
    later.clockFrom(slow.clockOriginUs + 200 * 3 * pulsePeriodUs).startingAt(slow.firstPulseId + 200 * 3);
    Result learned = run(later, guard);
    testOk(set.invalid == 200 && learned.invalid == 0,
           "12 ms camera at 120 Hz: all 200 images refused with 11 ms set (%d), none with 0 set (%d)", set.invalid,
           learned.invalid);

    /* The same camera on, a stall at its tenth image. */
    Row camera("2 ms camera", 2 * ms, 200, 3, 1000);
    Row on = camera;
    on.clockFrom(camera.clockOriginUs + 1000 * 3 * pulsePeriodUs).startingAt(camera.firstPulseId + 1000 * 3);
    on.stalled(10, 100);
    tssReadoutGuard kept, forgotten;
    run(camera, kept);
    run(camera, forgotten);
    forgotten.forget();
    Result keptOn = run(on, kept), forgottenOn = run(on, forgotten);
    testOk(keptOn.wrongPassed == 0 && forgottenOn.wrongPassed == 1,
           "a stall 10 images on: refused by what was learned (%d passed), passed after forget() (%d)",
           keptOn.wrongPassed, forgottenOn.wrongPassed);
}

/* What is not known is not judged: with 100 ms set, an image 3 pulses
 * after its event is refused, unless a pulse ID is unknown. */
void testUnknownPulses()
{
    struct Case {
        const char *what;
        int event, current;
        bool passes;
    } cases[] = {
        {"both pulse IDs known", 1000, 1003, false},
        {"the event's pulse ID invalid", invalidPulseId, 1003, true},
        {"the current pulse ID invalid", 1000, invalidPulseId, true},
        {"a pulse ID at the wrap", pulseIdWrap, 1003, true},
        {"a negative pulse ID", -1, 1003, true},
        {"the event far ahead of the current pulse (stale half a wrap)", 1000 + 60000, 1000, true},
    };
    for (const Case &c : cases) {
        tssReadoutGuard guard;
        guard.setShortestReadout(100 * ms);
        bool passed = guard.image(0, c.event, c.current);
        testOk(passed == c.passes && guard.invalidImages() == (c.passes ? 0u : 1u), "%s: %s", c.what,
               c.passes ? "passes" : "refused");
    }
}

} // namespace

MAIN(tssReadoutGuardTest)
{
    testPlan(static_cast<int>(rows().size()) * 2 + 6 + 2 + 6);
    testRows();
    testSetting();
    testLearnAgain();
    testUnknownPulses();
    return testDone();
}
