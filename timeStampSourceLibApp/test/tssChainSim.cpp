/* The simulated chain. Each camera has a pipeline of its own (a matcher and
 * a trigger enable); cameras on one event code share its capture stream.
 *
 * What the simulation models, as the IOC meets it:
 * - pulses every 2777.7777 us with 17-bit pulse IDs that wrap at 131040;
 *   an event code fires every `spacing` pulses;
 * - a trigger reaches a camera when its pipeline's enable is on at the
 *   pulse; writing the enable takes a little time, and a pulse may fire in
 *   between (the pipeline reads the pulse before and after);
 * - a capture runs on the event's callback thread, some microseconds after
 *   its pulse, later on a heavy tail, or all at once after the thread was
 *   held up; it reads the latest pulse of its event code as it runs, so a
 *   late one reads a later trigger's pulse ID;
 * - a camera reads out for its readout +- jitter and delivers frames in
 *   order on its own thread, which can be held up; it drops frames, and may
 *   ignore triggers while it reads out;
 * - an image asks for its stamp as it is delivered, with the pulse current
 *   then;
 * - the operator switches acquisition off and on, changes readouts, writes
 *   settings, good and bad, and the trigger's enable behind the pipeline's
 *   back, which the pipeline sees at the camera's next event; the restart
 *   record runs periodically, and the pipeline brings the trigger back
 *   itself when the drain is over. */
#include <algorithm>
#include <cmath>
#include <queue>
#include <vector>
#include <cstdio>
#include <cstdlib>

#include "tssMatcher.h"
#include "tssChainSim.h"

using namespace tss;

namespace {

struct Random {
    std::uint64_t s;
    explicit Random(std::uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
    std::uint64_t next()
    {
        std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double uniform() { return (next() >> 11) * (1.0 / 9007199254740992.0); }
    bool chance(double p) { return p > 0 && uniform() < p; }
    double between(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    /* A heavy tail: mostly short, now and then up to limit. */
    double tail(double limit) { return limit * std::pow(uniform(), 4.0); }
};

enum Kind { pulseEvent, captureEvent, imageEvent, restartEvent, drainEndEvent, operatorEvent };

struct Event {
    double t;
    int kind;
    int camera;
    long serial;                    /* keeps equal times in the order scheduled */
    long a;                         /* capture: the pulse; image: the frame */
    bool operator>(const Event &o) const { return t > o.t || (t == o.t && serial > o.serial); }
};

struct Frame {
    int pulseId;                    /* the trigger's */
    std::uint32_t counter;          /* the camera's trigger counter with it */
    double deliverUs;
};

struct Camera {
    tssMatcher matcher;
    bool enab = false;              /* the trigger's enable as the pulses see it */
    bool written = false;           /* as the pipeline last wrote it */
    bool everWritten = false;
    bool meddled = false;           /* the operator wrote the enable since the pipeline last looked */
    bool rewrite = false;           /* the pipeline writes the enable again, as its matcher wants it */
    double readoutUs = 0;
    double deliveredUs = 0;         /* the camera thread's last delivery */
    double busyUntilUs = 0;
    double heldUntilUs = 0;         /* the camera thread held up until then */
    int acquisition = 0;
    std::vector<Frame> frames;      /* frames in flight, by serial */
    long nextFrame = 0;
    int event = 0;                  /* its event code's index */
    std::uint32_t counter = 0;      /* the triggers it received, ignored and dropped ones too */
    double drainEndUs = NAN;        /* the pipeline's restart timer is set for then; NaN: not set */
};

struct Code {
    int latestPulse = -1;           /* the latest pulse the code fired at */
    int previousPulse = -1;
    double callbackFreeUs = 0;      /* the callback thread's next free moment */
};

class Chain {
public:
    Chain(const tssSimScenario &sc, std::uint64_t seed) : sc(sc), rnd(seed), cams(sc.cameras), codes(sc.cameras)
    {
        for (int i = 0; i < sc.cameras; i++) {
            Camera &cam = cams[i];
            cam.readoutUs = sc.readoutUs + (sc.cameras > 1 ? sc.readoutSpreadUs * i / (sc.cameras - 1) : 0);
            cam.event = sc.sharedEvent ? 0 : i;
            cam.frames.reserve(64);
            /* Close below the 32-bit wrap, which the run then crosses. */
            cam.counter = 0xFFFFFFFFu - 300u - static_cast<std::uint32_t>(i);
            if (sc.counterBits > 0)
                cam.matcher.setCounter(true, sc.counterBits);
            cam.matcher.setPulsePeriod(sc.pulsePeriodUs);
        }
        firstPulse = sc.startPulse >= 0 ? sc.startPulse : pulseIdWrap - 700;
        push(0, pulseEvent, -1, 0);
        for (int i = 0; i < sc.cameras; i++) {
            push(rnd.between(0, sc.restartUs), restartEvent, i, 0);
            push(rnd.between(1000, 20000), operatorEvent, i, 1);
        }
    }

    tssSimResult run(long images)
    {
        wanted = images;
        while (!queue.empty() && !(result.images >= wanted && finishing && queue.top().t > endUs)) {
            Event e = queue.top();
            queue.pop();
            now = e.t;
            if (!finishing && result.images >= wanted)
                finish();
            switch (e.kind) {
            case pulseEvent: pulse(e.a); break;
            case captureEvent: captureRuns(e.camera, static_cast<int>(e.a)); break;
            case imageEvent: imageComes(e.camera, e.a); break;
            case restartEvent: restartRuns(e.camera); break;
            case drainEndEvent: drainEnds(e.camera); break;
            case operatorEvent: operatorActs(e.camera, e.a); break;
            }
        }
        for (Camera &cam : cams)
            result.lostCounted += cam.matcher.shown.tssLostImages;
        result.simulatedSeconds = now / 1e6;
        return result;
    }

private:
    const tssSimScenario &sc;
    Random rnd;
    std::vector<Camera> cams;
    std::vector<Code> codes;
    std::priority_queue<Event, std::vector<Event>, std::greater<Event>> queue;
    long serial = 0;
    double now = 0;
    int firstPulse = 0;
    long wanted = 0;
    bool finishing = false;
    double endUs = 0;
    tssSimResult result;

    void push(double t, int kind, int camera, long a) { queue.push(Event{t, kind, camera, serial++, a}); }

    /* A fault happens now; recovery is the time from the last fault to the
     * next image stamped right. */
    double lastFaultUs = -1, lastRightUs = 0;
    void fault()
    {
        result.faults++;
        lastFaultUs = now;
    }

    int pulseIdAt(long k) const
    {
        return k == repeatedK ? repeatedId : static_cast<int>((firstPulse + k) % pulseIdWrap);
    }
    long repeatedK = -1;            /* a pulse whose ID repeats the one before */
    int repeatedId = 0;
    /* The latest pulse at t, and the latest before t, by the pulses' own
     * times (as the pulse events are scheduled). */
    long pulseAt(double t) const
    {
        long k = static_cast<long>(std::floor(t / sc.pulsePeriodUs));
        while (k * sc.pulsePeriodUs > t)
            k--;
        while ((k + 1) * sc.pulsePeriodUs <= t)
            k++;
        return k;
    }
    long pulseBefore(double t) const
    {
        long k = pulseAt(t);
        return k * sc.pulsePeriodUs < t ? k : k - 1;
    }

    /* The end: acquisition off everywhere, and time for every run to drain
     * and settle. */
    void finish()
    {
        finishing = true;
        for (int i = 0; i < sc.cameras; i++) {
            cams[i].acquisition = 0;
            cams[i].matcher.acquisition(0, now);
            sync(i);
        }
        endUs = now + 3e6;
    }

    /* The pipeline after an event: the enable as its matcher wants it, and
     * the trigger back when the drain is over. */
    void sync(int i)
    {
        write(i);
        restartWhenDrained(i);
    }

    void write(int i)
    {
        Camera &cam = cams[i];
        bool want = cam.matcher.triggerWanted();
        if (want == cam.written && !cam.rewrite)
            return;
        observeTrigger(i);
        want = cam.matcher.triggerWanted();
        cam.rewrite = false;
        if (want && cam.matcher.shown.tssBufferAcquisitionState != 1)
            result.triggerOnWhileOff++;
        cam.written = want;
        /* The pulses before the write saw the old value. */
        long before = pulseBefore(now);
        double writeUs = sc.writeRaceP > 0 && rnd.chance(sc.writeRaceP) ? sc.pulsePeriodUs : 0;
        long after = pulseBefore(now + writeUs);
        /* Which pulses see the new value: those after the write, and a
         * pulse during it one way or the other. */
        cam.enab = want;
        pendingEnab = before != after && rnd.chance(0.5) ? after : -1;
        pendingCamera = i;
        bool unknown = sc.startUnknown && !cam.everWritten;
        cam.everWritten = true;
        cam.matcher.triggerWritten(want, unknown ? -1 : pulseIdAt(before), unknown ? -1 : pulseIdAt(after), now);
        if (cam.matcher.triggerWanted() != want || cam.rewrite)
            write(i);
    }

    /* As the pipeline does after every event: the trigger back at once when
     * the drain is over, else a timer for when it will be. */
    void restartWhenDrained(int i)
    {
        Camera &cam = cams[i];
        if (!cam.matcher.restartPending())
            return;
        if (cam.matcher.restartDue(now)) {
            cam.matcher.restart(now);
            write(i);
            if (!cam.matcher.restartPending())
                return;
        }
        const double dueUs = cam.matcher.restartDueUs();
        if (std::isnan(dueUs) || dueUs == cam.drainEndUs)
            return;
        cam.drainEndUs = dueUs;
        push(std::max(dueUs + 200, now + 1000), drainEndEvent, i, 0);
    }

    void drainEnds(int i)
    {
        cams[i].drainEndUs = NAN;
        observeTrigger(i);
        restartWhenDrained(i);
    }
    long pendingEnab = -1;          /* a pulse during a write that still saw the old value */
    int pendingCamera = -1;

    void pulse(long k)
    {
        const double t = k * sc.pulsePeriodUs;
        const int pid = pulseIdAt(k);
        if (!finishing || now < endUs)
            push((k + 1) * sc.pulsePeriodUs, pulseEvent, -1, k + 1);
        if ((k % sc.spacing) != 0)
            return;
        for (int c = 0; c < (sc.sharedEvent ? 1 : sc.cameras); c++) {
            Code &code = codes[c];
            /* A camera's own capture record hangs on its trigger output: it
             * runs only for the pulses the trigger forwards. One shared by
             * several cameras runs on every firing. */
            bool forwarded = cams[c].enab != (pendingEnab == k && pendingCamera == c);
            if (!sc.sharedEvent && !forwarded)
                continue;
            code.previousPulse = code.latestPulse;
            code.latestPulse = pid;
            if (code.previousPulse >= 0 && rnd.chance(sc.repeatPulseP)) {
                /* The event and the current pulse both read the ID before,
                 * until the next pulse. */
                code.latestPulse = code.previousPulse;
                repeatedK = k;
                repeatedId = code.previousPulse;
                fault();
            }
            /* The capture, on the code's callback thread. */
            double runUs = std::max(t + 15 + rnd.between(0, 40), code.callbackFreeUs);
            if (rnd.chance(sc.captureTailP)) {
                runUs += rnd.tail(sc.captureTailUs);
                fault();
            }
            if (rnd.chance(sc.callbackStallP)) {
                runUs += sc.callbackStallUs;
                fault();
            }
            code.callbackFreeUs = runUs + 5;
            push(runUs, captureEvent, c, k);
        }
        for (int i = 0; i < sc.cameras; i++) {
            Camera &cam = cams[i];
            bool on = cam.enab;
            if (pendingEnab == k && pendingCamera == i)
                on = !on;
            if (cam.written && !on && cam.acquisition == 1)
                result.keptFromCamera++;
            if (on)
                trigger(i, pid, t);
        }
    }

    void trigger(int i, int pid, double t)
    {
        Camera &cam = cams[i];
        cam.counter++;
        if (rnd.chance(sc.counterResetP)) {
            cam.counter = 0;
            fault();
        }
        if (sc.ignoreBusy && t < cam.busyUntilUs) {
            result.reallyLost++;
            return;
        }
        double deliverUs = t + cam.readoutUs + rnd.between(-sc.jitterUs, sc.jitterUs);
        if (rnd.chance(sc.delayP)) {
            deliverUs += sc.delayUs;
            fault();
        }
        deliverUs = std::max(deliverUs, cam.deliveredUs + 30);
        cam.busyUntilUs = deliverUs;
        if (rnd.chance(sc.dropP)) {
            result.reallyLost++;
            fault();
            return;
        }
        cam.deliveredUs = deliverUs;
        long serialNo = cam.nextFrame++;
        cam.frames.push_back(Frame{pid, cam.counter, deliverUs});
        push(deliverUs, imageEvent, i, serialNo);
    }

    void captureRuns(int c, int k)
    {
        (void)k;
        Code &code = codes[c];
        int pid = code.latestPulse;
        bool failed = rnd.chance(sc.timingFailP);
        if (rnd.chance(sc.repeatP) && code.previousPulse >= 0) {
            pid = code.previousPulse;
            fault();
        }
        if (failed)
            fault();
        for (int i = 0; i < sc.cameras; i++) {
            if (cams[i].event != c)
                continue;
            observeTrigger(i);
            cams[i].matcher.capture(1000000u, static_cast<std::uint32_t>(pid) | 0x3A00000u, failed, now);
            sync(i);
        }
    }

    void imageComes(int i, long frame)
    {
        Camera &cam = cams[i];
        if (now < cam.heldUntilUs) {
            /* The camera's thread is held up: the frame comes when it goes
             * on, in order. */
            push(cam.heldUntilUs + 30 * (frame % 8), imageEvent, i, frame);
            return;
        }
        if (rnd.chance(sc.stallP)) {
            cam.heldUntilUs = now + (1 + static_cast<int>(rnd.uniform() * sc.stallSpacings)) * sc.spacing *
                                        sc.pulsePeriodUs;
            fault();
            push(cam.heldUntilUs, imageEvent, i, frame);
            return;
        }
        const Frame &f = cam.frames.front();
        int truth = f.pulseId;
        std::uint32_t counter = f.counter & (sc.counterBits == 16 ? 0xFFFFu : 0xFFFFFFFFu);
        cam.frames.erase(cam.frames.begin());
        if (sc.counterBits > 0 && cam.matcher.counterAhead(counter))
            observeTrigger(i);
        tssMatcher::Image verdict = sc.counterBits > 0 ? cam.matcher.image(now, pulseIdAt(pulseAt(now)), counter)
                                                       : cam.matcher.image(now, pulseIdAt(pulseAt(now)));
        result.images++;
        if (std::getenv("TSS_SIM_TRACE"))
            std::fprintf(stderr, "image t %.0f truth %d kind %d state %d held %d resync %d late %d\n", now, truth,
                         verdict.kind, cam.matcher.state(), cam.matcher.held(), cam.matcher.shown.tssResyncCount,
                         cam.matcher.shown.tssLateResyncCount);
        if (verdict.kind == tssMatcher::Image::stamped) {
            if (pulseIdOf(verdict.nsec) == truth) {
                result.right++;
                if (lastFaultUs > lastRightUs)
                    result.longestRecoveryUs = std::max(result.longestRecoveryUs, now - lastFaultUs);
                lastRightUs = now;
            }
            else {
                result.wrong++;
                if (std::getenv("TSS_SIM_DEBUG") && result.wrong < 4)
                    std::fprintf(stderr, "WRONG cam %d t %.0f truth %d got %d state %d centre %.0f half %.0f readout %.0f held %d lost %d\n",
                                 i, now, truth, pulseIdOf(verdict.nsec), cam.matcher.state(), cam.matcher.windowCentreUs(),
                                 cam.matcher.windowHalfWidthUs(), cam.readoutUs, cam.matcher.held(), cam.matcher.shown.tssLostImages);
            }
        } else {
            result.invalid++;
        }
        sync(i);
        if (!finishing && rnd.chance(sc.readoutChangeP)) {
            cam.readoutUs = rnd.between(1000, 100000);
            fault();
        }
        if (!finishing && rnd.chance(sc.toggleP)) {
            fault();
            push(now + rnd.between(0, cam.readoutUs), operatorEvent, i, 0);
        }
        if (!finishing && rnd.chance(sc.settingP)) {
            fault();
            setting(i);
        }
        if (!finishing && rnd.chance(sc.meddleP)) {
            fault();
            cam.enab = !cam.enab;
            cam.meddled = true;
            push(now + rnd.between(0, sc.meddleUs), operatorEvent, i, 2);
        }
    }

    /* The pipeline looks at its trigger record before each capture, each
     * write of the enable and, matched by a counter, each image beyond the
     * firings counted. */
    void observeTrigger(int i)
    {
        Camera &cam = cams[i];
        if (cam.matcher.shown.tssBufferAcquisitionState != 1 || (!cam.meddled && cam.enab == cam.written))
            return;
        cam.meddled = false;
        cam.rewrite = true;
        cam.matcher.triggerDisturbed(now);
    }

    /* Good settings and bad: the window around the readout or a trigger
     * spacing off, a tolerance short or long. */
    void setting(int i)
    {
        Camera &cam = cams[i];
        observeTrigger(i);
        double spacingUs = sc.spacing * sc.pulsePeriodUs;
        switch (rnd.next() % 6) {
        case 0: cam.matcher.setExpected(cam.readoutUs); break;
        case 1: cam.matcher.setExpected(std::max(1.0, cam.readoutUs - spacingUs)); break;
        case 2: cam.matcher.setSpread(rnd.between(100, 0.6 * spacingUs)); break;
        case 3: cam.matcher.setTolerance(rnd.between(1000, 300000)); break;
        case 4: cam.matcher.setExpected(0); cam.matcher.setSpread(0); break;
        default: cam.matcher.setTolerance(0); break;
        }
        sync(i);
    }

    void restartRuns(int i)
    {
        observeTrigger(i);
        cams[i].matcher.restart(now);
        sync(i);
        if (!finishing || now < endUs)
            push(now + sc.restartUs, restartEvent, i, 0);
    }

    /* a: 1 switches on; 0 switches off and, a moment later, on again; 2
     * writes the trigger's enable back as the pipeline wrote it. */
    void operatorActs(int i, long a)
    {
        Camera &cam = cams[i];
        if (finishing)
            return;
        if (a == 2) {
            cam.enab = cam.written;
            cam.meddled = true;
            return;
        }
        observeTrigger(i);
        if (a == 1) {
            /* Any value but 1 is off; now and then one that is neither. */
            cam.acquisition = 1;
            if (sc.counterRestarts)
                cam.counter = 0;
            cam.matcher.acquisition(1, now);
        } else {
            static const int offValues[] = {0, 0, 0, 2, 65536, -1};
            cam.acquisition = 0;
            cam.matcher.acquisition(offValues[rnd.next() % 6], now);
            if (cam.matcher.triggerWanted())
                result.triggerOnWhileOff++;
            push(now + rnd.between(0, 2 * cam.readoutUs), operatorEvent, i, 1);
        }
        sync(i);
    }
};

} // namespace

tssSimResult tssSimRun(const tssSimScenario &scenario, std::uint64_t seed, long images)
{
    Chain chain(scenario, seed);
    return chain.run(images);
}
