/* The matcher over millions of simulated images: every scenario of the
 * chain, seeded, checked against the truth. No image may carry another
 * trigger's pulse ID; the lost count equals the frames really dropped (never
 * more); invalid images stay within what each fault kind costs; the trigger
 * is never on while acquisition is off.
 *
 *   TSS_SIM_SEED=n     the seed of every scenario (printed; default 1)
 *   TSS_SIM_IMAGES=n   images per scenario, for soaks */
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <string>

#include <epicsUnitTest.h>
#include <testMain.h>

#include "tssChainSim.h"
#include "tssMatcher.h"

namespace {

const double ms = 1000;

/* Faults cost the images in flight when they happen (a run stops and
 * drains), and the first images after acquisition starts are learned. */
std::vector<tssSimScenario> scenarios()
{
    std::vector<tssSimScenario> all;
    auto add = [&](tssSimScenario s) { all.push_back(s); };
    tssSimScenario s;

    s = tssSimScenario(); s.name = "fault-free, 5 ms"; s.minRightShare = 0.99; add(s);
    s = tssSimScenario(); s.name = "fault-free, 1 ms, every pulse"; s.spacing = 1; s.readoutUs = 1 * ms;
    s.jitterUs = 100; s.minRightShare = 0.99; add(s);
    s = tssSimScenario(); s.name = "fault-free, 20 ms"; s.readoutUs = 20 * ms; s.jitterUs = 500;
    s.minRightShare = 0.99; add(s);
    s = tssSimScenario(); s.name = "fault-free, 50 ms"; s.readoutUs = 50 * ms; s.jitterUs = 500;
    s.minRightShare = 0.99; add(s);
    s = tssSimScenario(); s.name = "fault-free, 100 ms"; s.readoutUs = 100 * ms; s.jitterUs = 500;
    s.minRightShare = 0.99; add(s);
    s = tssSimScenario(); s.name = "fault-free, 5 ms, pulses 1000 us apart"; s.pulsePeriodUs = 1000;
    s.minRightShare = 0.99; add(s);
    /* Triggers 3 ms apart: four frames in flight, each drop costs those. */
    s = tssSimScenario(); s.name = "drops, 12 ms, pulses 1000 us apart"; s.pulsePeriodUs = 1000;
    s.readoutUs = 12 * ms; s.dropP = 1e-3; s.maxInvalidPerFault = 6; add(s);
    s = tssSimScenario(); s.name = "four cameras, 2 to 50 ms, one event"; s.cameras = 4; s.sharedEvent = true;
    s.readoutUs = 2 * ms; s.readoutSpreadUs = 48 * ms; s.minRightShare = 0.99; add(s);

    s = tssSimScenario(); s.name = "drops, 5 ms"; s.dropP = 1e-3; s.maxInvalidPerFault = 3; add(s);
    s = tssSimScenario(); s.name = "drops, two cameras on one capture"; s.cameras = 2; s.sharedEvent = true;
    s.readoutUs = 2 * ms; s.readoutSpreadUs = 10 * ms; s.dropP = 1e-3; s.startUnknown = true;
    s.maxInvalidPerFault = 4; add(s);
    s = tssSimScenario(); s.name = "drops, 12 ms"; s.readoutUs = 12 * ms; s.dropP = 1e-3;
    s.maxInvalidPerFault = 4; add(s);
    s = tssSimScenario(); s.name = "drops, 100 ms"; s.readoutUs = 100 * ms; s.dropP = 3e-4;
    s.maxInvalidPerFault = 14; add(s);
    s = tssSimScenario(); s.name = "late images"; s.readoutUs = 8 * ms; s.delayP = 1e-3; s.delayUs = 6 * ms;
    s.maxInvalidPerFault = 4; add(s);
    s = tssSimScenario(); s.name = "camera thread stalls"; s.readoutUs = 12 * ms; s.stallP = 1e-3;
    s.stallSpacings = 4; s.maxInvalidPerFault = 10; add(s);
    s = tssSimScenario(); s.name = "late captures, heavy tail"; s.readoutUs = 5 * ms; s.captureTailP = 2e-3;
    s.captureTailUs = 30 * ms; s.maxInvalidPerFault = 2; add(s);
    s = tssSimScenario(); s.name = "callback thread stalls"; s.readoutUs = 12 * ms; s.callbackStallP = 5e-4;
    s.callbackStallUs = 40 * ms; s.maxInvalidPerFault = 10; add(s);
    s = tssSimScenario(); s.name = "repeated pulse IDs"; s.repeatP = 1e-3; s.maxInvalidPerFault = 4;
    s.counterInvalidPerFault = 1; add(s);
    /* A firing whose pulse ID the timing system repeats is counted by no
     * pulse: when its run stops at once, a frame it lost goes uncounted. */
    s = tssSimScenario(); s.name = "a pulse ID repeated by the timing system, camera ignoring triggers while busy";
    s.readoutUs = 10 * ms; s.ignoreBusy = true; s.repeatPulseP = 1e-3; s.lostExact = false;
    s.counterInvalidPerFault = 1; add(s);
    s = tssSimScenario(); s.name = "a pulse ID repeated by the timing system"; s.readoutUs = 12 * ms;
    s.repeatPulseP = 1e-3; s.dropP = 1e-3; s.lostExact = false; s.maxInvalidPerFault = 4;
    s.counterInvalidPerFault = 1; add(s);
    s = tssSimScenario(); s.name = "timing failures"; s.timingFailP = 1e-3; s.maxInvalidPerFault = 4;
    s.counterInvalidPerFault = 1; add(s);
    s = tssSimScenario(); s.name = "acquisition toggled, 12 ms"; s.readoutUs = 12 * ms; s.toggleP = 1e-3;
    s.maxInvalidPerFault = 12; s.counterInvalidPerFault = 12; add(s);
    s = tssSimScenario(); s.name = "readout changed at run time"; s.readoutChangeP = 5e-4;
    s.lostExact = false; s.maxInvalidPerFault = 40; add(s);
    s = tssSimScenario(); s.name = "operator settings, good and bad"; s.readoutUs = 12 * ms; s.settingP = 1e-3;
    s.lostExact = false; s.maxInvalidPerFault = 20; add(s);
    s = tssSimScenario(); s.name = "pulses fire while the enable is written"; s.readoutUs = 5 * ms;
    s.dropP = 1e-3; s.writeRaceP = 0.3; s.lostExact = false; s.maxInvalidPerFault = 4;
    s.counterInvalidPerFault = 1; /* the image of a pulse during the enable's write, before any anchor */
    s.recoveryUs = 5e6; /* a restart stopped again by a pulse, three times in ten */
    add(s);
    /* Captures on every firing, whatever reaches the camera; frames in
     * flight; the enable held for up to 1.5 s, across the restarts. A
     * trigger sent behind the pipeline's back while it drains gives an
     * image that the next run must not take for its first trigger's. */
    s = tssSimScenario(); s.name = "an operator writes the trigger's enable, 12 ms"; s.sharedEvent = true;
    s.readoutUs = 12 * ms; s.meddleP = 1e-3; s.meddleUs = 1500 * ms; s.dropP = 1e-3; s.lostExact = false;
    s.maxInvalidPerFault = 6; s.counterInvalidPerFault = 3; add(s);
    /* No restart record at all: the pipeline brings the trigger back itself
     * once the drain is over, a few pulses after the fault. */
    s = tssSimScenario(); s.name = "late images on every pulse, no restart record"; s.spacing = 1;
    s.delayP = 1e-3; s.delayUs = 2 * ms; s.restartUs = 1e12; s.maxInvalidPerFault = 4;
    s.recoveryUs = 20 * tss::pulsePeriodUs; add(s);
    /* A dropped frame's image is waited for as long as the longest readout
     * served takes (250 ms). */
    s = tssSimScenario(); s.name = "drops, 5 ms, no restart record"; s.dropP = 1e-3; s.restartUs = 1e12;
    s.maxInvalidPerFault = 3; s.recoveryUs = 250 * ms + 20 * 3 * tss::pulsePeriodUs; add(s);
    s = tssSimScenario(); s.name = "ignores triggers while busy, 10 ms at 120 Hz"; s.readoutUs = 10 * ms;
    s.ignoreBusy = true; s.maxInvalidPerFault = 1; add(s);
    s = tssSimScenario(); s.name = "everything at once, three cameras"; s.cameras = 3; s.readoutUs = 3 * ms;
    s.readoutSpreadUs = 30 * ms; s.dropP = 5e-4; s.delayP = 5e-4; s.delayUs = 9 * ms; s.stallP = 3e-4;
    s.captureTailP = 5e-4; s.captureTailUs = 20 * ms; s.repeatP = 2e-4; s.timingFailP = 2e-4; s.toggleP = 2e-4;
    s.readoutChangeP = 1e-4; s.settingP = 2e-4; s.writeRaceP = 0.05; s.lostExact = false;
    s.maxInvalidPerFault = 100; s.counterInvalidPerFault = 1; add(s);
    return all;
}

/* What only a counter can get wrong. */
std::vector<tssSimScenario> counterScenarios()
{
    std::vector<tssSimScenario> all;
    tssSimScenario s;
    s = tssSimScenario(); s.name = "a camera's counter starting from 0 while it acquires, 16 bits";
    s.counterBits = 16; s.counterResetP = 1e-3; s.dropP = 1e-3; s.counterInvalidPerFault = 2; all.push_back(s);
    s = tssSimScenario(); s.name = "a camera's counter starting from 0 while it acquires, 32 bits, 50 ms";
    s.counterBits = 32; s.readoutUs = 50 * ms; s.jitterUs = 500; s.counterResetP = 1e-3;
    s.counterInvalidPerFault = 10; all.push_back(s);
    /* Longer than the ring holds triggers (25, 208 ms): the captures of the
     * images held up are gone from it, and lie on the pulse train. */
    s = tssSimScenario(); s.name = "images held up by 300 ms, beyond the ring, 32 bits"; s.counterBits = 32;
    s.delayP = 1e-3; s.delayUs = 300 * ms; s.dropP = 1e-3; all.push_back(s);
    /* Captures on every firing, whatever reaches the camera: the firings
     * and the counter part when an operator writes the trigger's enable. */
    s = tssSimScenario(); s.name = "an operator writes the trigger's enable, ignores triggers while busy, 16 bits";
    s.counterBits = 16; s.sharedEvent = true; s.readoutUs = 10 * ms; s.ignoreBusy = true; s.meddleP = 1e-3;
    s.meddleUs = 30 * ms; s.counterInvalidPerFault = 1; all.push_back(s);
    return all;
}

/* Seeds that once found a fault, each with the scenario it found it in. */
const struct {
    const char *scenario;
    unsigned long seed;
} onceFailed[] = {
    {"everything at once, three cameras", 3},
    {"everything at once, three cameras", 6},
    {"everything at once, three cameras", 7},
    {"everything at once, three cameras", 12},
    {"fault-free, 1 ms, every pulse", 9},
    {"callback thread stalls", 4},
    {"timing failures", 4},
    {"timing failures", 5},
};

/* A drain with nothing on its way and no window known ends at once. One
 * that follows another's change of the trigger record waits for as long as
 * any readout takes (250 ms), since what that change sent the camera is
 * owed to no run; so does one whose run stopped at a capture that repeated
 * a pulse ID, since the pulse ID read when the trigger comes back may be a
 * repeat too, and the run would start at a pulse long past. */
void testDrainWaits()
{
    enum Stop { badPulseId, disturbed, repeatedPulseId };
    static const char *const stopNames[] = {"an invalid pulse ID", "another's change",
                                            "a repeated pulse ID"};
    const struct {
        Stop stop;
        double restartMs;       /* after the stop, or after the change seen */
        bool back;
    } cases[] = {
        {badPulseId, 20, true},
        {disturbed, 20, false},
        {disturbed, 240, false},
        {disturbed, 260, true},
        {repeatedPulseId, 20, false},
        {repeatedPulseId, 240, false},
        {repeatedPulseId, 260, true},
    };
    for (const auto &c : cases) {
        tssMatcher m;
        m.triggerFound(true);
        m.capture(1000, 97, false, 500);                /* before acquisition: the clock is seen to run */
        m.acquisition(1, 600);
        m.triggerWritten(true, 100, 100, 0);
        double from = 1000;
        if (c.stop == repeatedPulseId) {
            m.capture(1000, 103, false, 1000);
            m.capture(1000, 103, false, 9333);          /* the pulse after, under the same pulse ID */
            from = 9333;
            m.triggerWritten(false, 103, 103, from);
            m.image(11000, 103);                        /* the first capture's image: nothing owed */
        } else {
            m.capture(1000, 0x1FFFF, false, 1000);      /* an invalid pulse ID: the run stops */
            m.triggerWritten(false, 101, 101, 1000);
        }
        if (c.stop == disturbed) {
            from = 5000;
            m.triggerDisturbed(from);
        }
        m.restart(from + c.restartMs * 1000);
        testOk(m.triggerWanted() == c.back, "a run stopped by %s, restart %.0f ms on: trigger %s",
               stopNames[c.stop], c.restartMs, c.back ? "back" : "still off");
    }
}

long envLong(const char *name, long fallback)
{
    const char *text = std::getenv(name);
    return text && *text ? std::strtol(text, nullptr, 10) : fallback;
}

} // namespace

MAIN(tssMatcherSimTest)
{
    const std::vector<tssSimScenario> all = scenarios();
    const unsigned long seed = static_cast<unsigned long>(envLong("TSS_SIM_SEED", 1));
    const long images = envLong("TSS_SIM_IMAGES", 500000);
    const int nOnce = static_cast<int>(sizeof(onceFailed) / sizeof(onceFailed[0]));
    const std::vector<tssSimScenario> countedOnly = counterScenarios();
    testPlan((2 * static_cast<int>(all.size()) + static_cast<int>(countedOnly.size()) + nOnce) * 5 + 7);
    testDrainWaits();
    testDiag("seed %lu (TSS_SIM_SEED), %ld images a scenario (TSS_SIM_IMAGES)", seed, images);
    long total = 0;
    std::clock_t cpu0 = std::clock();
    auto check = [&](const tssSimScenario &sc, unsigned long withSeed) {
        const bool counted = sc.counterBits > 0;
        tssSimResult r = tssSimRun(sc, withSeed, images);
        total += r.images;
        testDiag("%s (seed %lu): %ld images (%.0f s), %ld right, %ld invalid, %ld faults, lost %ld counted of %ld",
                 sc.name, withSeed, r.images, r.simulatedSeconds, r.right, r.invalid, r.faults, r.lostCounted,
                 r.reallyLost);
        testOk(r.wrong == 0, "%s: no image carries another trigger's pulse ID (%ld wrong)", sc.name, r.wrong);
        /* An operator's writes to the trigger's enable keep firings from
         * the camera and send it others behind the pipeline's back: the
         * lost count is then only as good as those. */
        const bool exact = sc.lostExact || counted;
        const long slack = sc.meddleP > 0 ? r.keptFromCamera + r.faults : 0;
        testOk(exact ? std::labs(r.lostCounted - r.reallyLost) <= slack : r.lostCounted <= r.reallyLost + slack,
               "%s: lost counted %ld %s really lost %ld (give or take %ld)", sc.name, r.lostCounted,
               exact ? "==" : "<=", r.reallyLost, slack);
        double allowed = 40 + sc.maxInvalidPerFault * r.faults +
                         (sc.minRightShare > 0 ? (1 - sc.minRightShare) * r.images : 0);
        if (sc.ignoreBusy)
            allowed = r.images;
        if (counted)
            allowed = sc.counterInvalidPerFault * r.faults;
        testOk(r.invalid <= allowed, "%s: %ld invalid, at most %.0f", sc.name, r.invalid, allowed);
        testOk(r.triggerOnWhileOff == 0, "%s: trigger never on while acquisition is off (%ld)", sc.name,
               r.triggerOnWhileOff);
        testOk((sc.ignoreBusy && !counted) || r.longestRecoveryUs <= sc.recoveryUs, "%s: recovered within %.2f s (at most %.2f s)",
               sc.name, r.longestRecoveryUs / 1e6, sc.recoveryUs / 1e6);
    };
    for (const tssSimScenario &sc : all)
        check(sc, seed);
    /* Every scenario again, the cameras handing over their trigger counter:
     * 16 and 32 bits by turns, every third starting it from 0 at each
     * acquisition start. */
    std::vector<std::string> counterNames;
    counterNames.reserve(all.size());
    for (size_t i = 0; i < all.size(); i++) {
        tssSimScenario sc = all[i];
        sc.counterBits = i % 2 ? 16 : 32;
        sc.counterRestarts = i % 3 == 0;
        counterNames.push_back(std::string(sc.name) + (i % 2 ? ", counter 16 bits" : ", counter 32 bits") +
                               (sc.counterRestarts ? " from 0" : ""));
        sc.name = counterNames.back().c_str();
        check(sc, seed);
    }
    for (const tssSimScenario &sc : countedOnly)
        check(sc, seed);
    for (const auto &once : onceFailed) {
        const tssSimScenario *found = nullptr;
        for (const tssSimScenario &sc : all)
            if (std::string(sc.name) == once.scenario)
                found = &sc;
        if (!found)
            testAbort("no scenario \"%s\"", once.scenario);
        check(*found, once.seed);
    }
    double cpu = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
    testDiag("%ld images in %.2f s of CPU: %.2f million images per CPU-second", total, cpu,
             cpu > 0 ? total / cpu / 1e6 : 0.0);
    return testDone();
}
