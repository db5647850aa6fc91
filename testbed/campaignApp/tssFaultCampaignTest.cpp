/* tssFaultCampaignTest: a randomized fault campaign against the demo IOC's
 * configuration.
 *
 * The program is the demo IOC in-process: the demo's databases (pipeline,
 * trigger record, image spacing, window, port and camera records, the
 * receiver's fault records), CAM1 on the pipelined source's default
 * pipeline and CAM2 on the direct one, with event 140 as their trigger, and
 * CAM3 (2 ms) and CAM4 (12 ms) on pipelines of their own, triggered by
 * event 150 through trigger records of their own and fed by one capture,
 * the pulse generator at 360 Hz. CAM5, on event 140 too but on a pipeline,
 * trigger output and capture of its own, ignores the triggers that come
 * while it reads out; it acquires in its own run only (below). The restart
 * records scan every 0.1 s instead of every second, so that a
 * resynchronisation costs little. For each readout of CAM1 in the table
 * below it injects faults one after the other, drawn at random, into every
 * pipelined camera at once (a camera's own faults to each camera, with
 * values of its own; those of the trigger path and of the host once),
 * through the records an operator or a CA client writes, and checks after
 * each, for every pipelined camera against its own readout and window:
 *   - no image carries a wrong pulse ID (the camera's CamMismatched stays);
 *   - the pipeline's lost count moved by exactly the frames the camera
 *     really dropped;
 *   - the images marked invalid stay within the fault's bound (below);
 *   - images come again: the fault settles (the trigger back on, the window
 *     in use, settleImages images in a row carrying their own pulse ID)
 *     within a bound.
 *
 * One more run has CAM5 alone: a 10 ms readout at 120 Hz (8.33 ms), so
 * that it takes every other trigger and ignores the one between, through
 * the same kinds of fault. From timing alone the ignored trigger looks like
 * an image held up by a spacing, so its images are marked invalid; their
 * number is shown, not bounded. What is checked: no wrong pulse ID; the
 * lost count, ignored triggers and dropped frames together, exactly the
 * camera's; images come again after every fault. Each of its runs of the
 * trigger leaves ignored triggers to settle, and the pipeline settles them
 * when the restart brings the trigger back; so the lost counts are compared
 * at that moment: the camera's as it was while the trigger was off, the
 * pipeline's just after it came back.
 *
 * In-process rather than over Channel Access: every check reads the
 * counters at the moment it needs them, at no cost, so that hundreds of
 * faults fit in the time a CA client takes for a few dozen reads. The
 * faults still go in through the records.
 *
 * Reproducible: the seed (printed; TSS_CAMPAIGN_SEED sets it, otherwise it
 * is drawn from the clock) fixes every draw, of each readout's faults, their
 * values, the pauses between them and the camera's own jitter. The IOC's
 * threads still run in real time, so the moment a fault meets the pulse
 * train differs from run to run; a fault that fails is printed with its
 * readout, its number and its values, enough to inject it again by hand.
 * TSS_CAMPAIGN_FAULTS sets the faults per readout (default 100);
 * TSS_CAMPAIGN_SECONDS bounds each readout's share of the run (default 24 s;
 * a soak sets both high). TSS_CAMPAIGN_KINDS limits the draw to some kinds
 * of fault ("late,busy"; the keys are kindKeys below). TSS_CAMPAIGN_CPUS
 * names the cores the IOC and the busy processes share ("0,1"; "any" leaves
 * the process unpinned); by default the first two the process may use, so
 * that busy processes load the IOC's own cores.
 *
 * What timing cannot tell apart is kept out of the draw. An image delayed
 * by almost exactly a whole number of trigger spacings arrives when the
 * image of a later trigger is due, so it looks exactly like that many
 * dropped frames followed by an on-time image: no rule based on time can
 * give it anything but the later trigger's pulse ID. Delays are therefore
 * drawn either beyond the late-image tolerance (the oldest capture is then
 * too old whatever the image) or clearly between the windows of two
 * spacings, at least the window's half-width plus windowMarginUs away from
 * every expected time E + k * spacing. The same holds for jitter: a burst
 * stays within half a spacing, so that no image can come within the window
 * of a neighbour's capture. The other faults carry no such limit.
 *
 * Bounds of invalid images per fault. A resynchronisation stops the trigger;
 * the image that caused it and every image still in flight are marked
 * invalid: at most 2 + ceil((R + S) / spacing) for a readout R and a window
 * half-width S (perResync below). A drop, a late capture, a timing failure,
 * a repeated pulse ID and a burst of CPU load cause at most one; a held
 * callback thread at most two (the restart may come during the hold); a
 * delay D also the images queued behind it and those of the triggers that
 * fire during it, 3 + ceil(max(D, R) / spacing); a burst of N jittered
 * images at most N plus one resynchronisation.
 *
 * The host's own load (builds, other processes: make runtests runs this
 * alone, after its other tests) can hold up the camera's thread as well.
 * The camera notes, for every image, how much later it delivered it than a punctual camera
 * would have. An image that this took out of the window may cost one more
 * resynchronisation, and the bound grows by perResync for each. A wrong
 * pulse ID fails the campaign whatever held the image up: the pipeline
 * marks invalid what it cannot place. The fault's wrong images are shown
 * with the camera's own delivery times.
 *
 * A camera that ignores triggers while busy has limits of its own. The
 * image of the trigger after an ignored one comes its readout plus a
 * spacing after the ignored trigger's capture. A burst of jitter therefore
 * keeps its readout above one spacing: below, the camera would take a
 * neighbouring trigger now and then, a window learned from such images
 * could reach the capture of an ignored trigger, and the image after it
 * take that capture. Its delays keep clear of the windows of the captures
 * before their own as well (E - k * spacing).
 *
 * Under AddressSanitizer the IOC runs slower and on ordinary priorities:
 * the figures that need it to keep real time (invalid images per fault, the
 * settling time, the lost count, which relies on images of discarded
 * captures arriving before the restart) are expected failures there (todo);
 * a wrong pulse ID stays a failure. Under ThreadSanitizer the campaign is
 * skipped, as the end-to-end test is.
 */
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <dbAccess.h>
#include <dbUnitTest.h>
#include <epicsStdio.h>
#include <epicsThread.h>
#include <epicsTime.h>
#include <epicsUnitTest.h>
#include <errlog.h>
#include <iocsh.h>
#include <testMain.h>

#include <evrSim.h>
#include <tssSimCamera.h>
#include <registerTimeStampSource.h>
#include <tssTestSupport.h>
#include <testOutputCapture.h>

extern "C" int tssCampaignIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

namespace {

#ifdef TSS_SANITIZER
const char *const sanitizer = TSS_SANITIZER;
#else
const char *const sanitizer = "";
#endif

const int trigEvent = 140;
const double pulseUs = 1e6 / 360.0;
const int settleImages = 10;        /* images in a row with their own pulse ID */
const double windowMarginUs = 1000; /* delays this far beyond a window's edge */
const char *const enabPv = "EVR:DEZ1:PM10:EVENT1CTRL.ENAB";
/* A burst keeps a camera that ignores triggers while busy this far above
 * one spacing of readout. */
const double busyMarginUs = 500;

/* The faults behind failed checks, shown again at the end, where a log cut
 * to its last lines still holds them. */
std::vector<std::string> failedFaults;

struct Readout {
    double readoutMs, jitterMs;
    int every;                      /* a trigger every this many pulses */
    int toleranceUs;                /* late-image tolerance set; 0: none (the longest readout, 250 ms) */
    bool ignoreBusy;                /* triggers while reading out are ignored */
    bool counter;                   /* the camera hands its trigger counter over, and the port uses it */
};

/* No setting: every readout as the pipeline takes it out of the box.
 * Every third pulse (8.33 ms) up to 20 ms (two to three frames in flight);
 * 50 ms takes every sixth pulse (16.7 ms, three frames in flight). */
const Readout readouts[] = {
    {2, 0.2, 3, 0},
    {5, 0.3, 3, 0},
    {12, 0.5, 3, 0},
    {20, 0.5, 3, 0},
    {50, 1.0, 6, 0},
};

/* splitmix64: the same draws on every platform. */
struct Random {
    epicsUInt64 state;
    explicit Random(epicsUInt64 seed) : state(seed) {}
    epicsUInt64 next()
    {
        epicsUInt64 z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double uniform(double lo, double hi) { return lo + (hi - lo) * (double) (next() >> 11) / 9007199254740992.0; }
    int integer(int lo, int hi) { return lo + (int) (next() % (epicsUInt64) (hi - lo + 1)); }
};

enum Kind {
    kDrop, kDelay, kLateCapture, kBusyCallback, kJitterBurst, kCpuLoad, kTimingFailure,
    kRepeatPulseId, nKinds
};
const char *const kindNames[nKinds] = {
    "drop", "delay", "late capture", "busy callback", "jitter burst", "cpu load",
    "timing failure", "repeated pulse ID",
};
/* Names for TSS_CAMPAIGN_KINDS, which limits the draw to some kinds. */
const char *const kindKeys[nKinds] = {"drop", "delay", "late", "busy", "burst", "load", "fail", "repeat"};

struct Fault {
    Kind kind;
    int count;          /* frames dropped, burst images, busy processes */
    double us;          /* delay, lateness, hold, burst jitter, load duration */
};

std::string describe(const Fault &f)
{
    char text[96];
    switch (f.kind) {
    case kDrop:         epicsSnprintf(text, sizeof(text), "drop %d", f.count); break;
    case kDelay:        epicsSnprintf(text, sizeof(text), "delay %.0f us", f.us); break;
    case kLateCapture:  epicsSnprintf(text, sizeof(text), "late capture %.0f us", f.us); break;
    case kBusyCallback: epicsSnprintf(text, sizeof(text), "busy callback %.0f us", f.us); break;
    case kJitterBurst:  epicsSnprintf(text, sizeof(text), "jitter burst %d images +-%.0f us", f.count, f.us); break;
    case kCpuLoad:      epicsSnprintf(text, sizeof(text), "cpu load %d for %.0f us", f.count, f.us); break;
    default:            epicsSnprintf(text, sizeof(text), "%s", kindNames[f.kind]); break;
    }
    return text;
}

/* The campaign's findings and figures go to stderr, which a test harness
 * shows, as TAP comments: make runtests prints them for every run, and a
 * failure comes with the fault, the seed and what the pipeline did. */
void note(const char *format, ...) EPICS_PRINTF_STYLE(1, 2);
void note(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fputs("# ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
}

/* Records of the demo IOC. A write must take: the campaign cannot go on
 * past a refused one. */
void writeLong(const char *pv, long value)
{
    if (putLong(pv, (epicsInt32) value) != 0)
        testAbort("cannot write %s", pv);
}

/* A record's value after processing it, as a client reading it now sees it. */
long readRecord(const char *name)
{
    char pv[80];
    epicsSnprintf(pv, sizeof(pv), "%s.PROC", name);
    writeLong(pv, 1);
    return getLong(name);
}

double nowSec()
{
    return (double) epicsMonotonicGet() / 1e9;
}

/* One pipelined camera of the campaign, with its pipeline's records: CAM1
 * on the IOC's default pipeline (the records SIM:TSS:...), CAM3 and CAM4 on
 * pipelines of their own fed by one capture of event 150, CAM5 on one of
 * its own fed by a capture of event 140 of its own. */
struct Cam {
    const char *name;
    std::string prefix;             /* of the camera's and its port's records */
    std::string acquisitionPv, fiducialsPv, tolerancePv, enabPv;
    int output;                     /* the receiver's trigger output */
    tssSimCameraId id;
};

const int nCams = 4;
Cam cams[nCams];

struct Snapshot {
    tssSimCameraCounters cam;
    long lost, invalid, resync, lateResync;
    long reallyLost;                /* the camera's lost count that lost is to equal */
    epicsUInt32 races;              /* writes of its trigger that raced a firing */
    evrSimGenStats gen;
};

Snapshot snapshot(const Cam &c)
{
    Snapshot s;
    /* A camera that hands its counter over is matched at once: the losses
     * its images show are counted as they come, and the camera's and the
     * pipeline's counts are read between two of its images. */
    for (int tries = 0; tries < 10; tries++) {
        tssSimCameraReadCounters(c.id, &s.cam);
        s.reallyLost = (long) (s.cam.triggerCounter ? s.cam.lostBeforeImage : s.cam.lost);
        s.lost = readRecord((c.prefix + "ImageLostCount").c_str());
        s.invalid = readRecord((c.prefix + "ImageInvalidCount").c_str());
        s.resync = readRecord((c.prefix + "ResyncCount").c_str());
        s.lateResync = readRecord((c.prefix + "LateResyncCount").c_str());
        tssSimCameraCounters after;
        tssSimCameraReadCounters(c.id, &after);
        if (!s.cam.triggerCounter || after.images == s.cam.images)
            break;
    }
    s.races = evrSimTriggerOutputRaces(c.output);
    evrSimGenGetStats(&s.gen);
    return s;
}

tssSimCameraCounters camera(const Cam &c)
{
    tssSimCameraCounters counters;
    tssSimCameraReadCounters(c.id, &counters);
    return counters;
}

/* The window in use, us: centre and half-width (0 while none). */
void window(const Cam &c, double *pExpected, double *pSpread)
{
    *pExpected = (double) readRecord((c.prefix + "ElapsedExpected_RBV").c_str());
    *pSpread = (double) readRecord((c.prefix + "ElapsedSpread_RBV").c_str());
}

/* The run's settings */
struct Settings {
    epicsUInt64 seed;
    int faults;
    double seconds;
    std::string cpus;               /* empty: unpinned */
    std::vector<Kind> kinds;        /* drawn from */
    double settleBoundSec;
};

std::string envOr(const char *name, const char *fallback)
{
    const char *v = getenv(name);
    return v && *v ? v : fallback;
}

/* The first two cores this process may use, as a list. */
std::string defaultCpus()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return "";
    std::string list;
    int n = 0;
    for (int c = 0; c < CPU_SETSIZE && n < 2; c++)
        if (CPU_ISSET(c, &set)) {
            list += (n ? "," : "") + std::to_string(c);
            n++;
        }
    return n == 2 ? list : "";
}

bool pinProcess(const std::string &list)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    size_t pos = 0;
    while (pos < list.size()) {
        char *end;
        long first = strtol(list.c_str() + pos, &end, 10), last = first;
        if (*end == '-')
            last = strtol(end + 1, &end, 10);
        for (long c = first; c <= last && c >= 0 && c < CPU_SETSIZE; c++)
            CPU_SET((int) c, &set);
        pos = (size_t) (end - list.c_str());
        if (pos < list.size() && list[pos] != ',')
            return false;
        pos++;
    }
    return sched_setaffinity(0, sizeof(set), &set) == 0;
}

/* One readout's campaign */
struct Result {
    int faults = 0;
    epicsUInt32 images = 0, wrong = 0, ignored = 0;
    long cameraLate = 0;            /* images the camera delivered outside the window */
    long lostCounted = 0, lostReally = 0;
    long invalid = 0, pipelineInvalid = 0;
    long uncounted = 0;             /* lost frames of firings no pulse placed */
    int overBound = 0, lostWrong = 0, stalls = 0, invalidDisagree = 0;
    long maxInvalid = 0;
    double longestSettle = 0;
    int perKind[nKinds] = {};
    long maxInvalidPerKind[nKinds] = {};
};

/* One camera's part of a readout's campaign: its readout, its window, its
 * figures, and its own draw of each fault. */
struct CamPhase {
    Cam *cam;
    Readout r;
    double spacingUs;
    double expectedUs, spreadUs;    /* the window, as last read */
    double toleranceUs;
    Result result;
    Fault fault;                    /* this camera's share of the fault */
    std::string unsettled;          /* what it lacked when a fault did not settle */
    Snapshot first, before;

    /* A camera that ignores triggers while busy is compared at a settled
     * moment (settleStep): the last one, and the steps towards the next. */
    Snapshot settled;
    enum Step { awaitFault, awaitImage, awaitGap, awaitRestart, done_ } step;
    epicsUInt32 imagesAtDone, gapTriggers, gapLost;
    double gapSince;

    CamPhase(Cam &c, const Readout &readout)
        : cam(&c), r(readout), spacingUs(readout.every * pulseUs), expectedUs(0), spreadUs(0),
          toleranceUs(readout.toleranceUs > 0 ? readout.toleranceUs : 250000), fault(), step(awaitFault), imagesAtDone(0), gapTriggers(0), gapLost(0), gapSince(0)
    {
    }

    double spread() const { return std::min(spreadUs, 0.4 * spacingUs); }

    /* Invalid images of one resynchronisation: the image that caused it
     * and those still in flight. */
    long perResync() const
    {
        return 2 + (long) std::ceil((r.readoutMs * 1e3 + spread()) / spacingUs);
    }

    long bound(const Fault &f) const
    {
        switch (f.kind) {
        case kDelay:        return 2 + (long) std::ceil(std::max(f.us, r.readoutMs * 1e3) / spacingUs) + 1;
        case kBusyCallback: return 2 * perResync();
        case kJitterBurst:  return f.count + perResync();
        default:            return perResync();
        }
    }

    /* A delay that timing can tell from dropped frames: beyond the
     * tolerance, or clearly between two windows. For a camera that ignores
     * triggers, the windows of the captures before the image's own count
     * too. */
    bool delayAllowed(double d) const
    {
        if (d > toleranceUs + windowMarginUs)
            return true;
        if (d > toleranceUs - windowMarginUs)
            return false;
        int k = r.ignoreBusy ? -(int) std::ceil((expectedUs + spread() + windowMarginUs) / spacingUs) : 0;
        for (; expectedUs + k * spacingUs - spread() - windowMarginUs < d; k++)
            if (std::fabs(d - (expectedUs + k * spacingUs)) < spread() + windowMarginUs)
                return false;
        return true;
    }

    /* The values of the faults that each camera takes on its own. */
    void drawOwn(Fault &f, Random &rnd) const
    {
        switch (f.kind) {
        case kDrop:
            f.count = rnd.integer(1, 4);
            break;
        case kDelay:
            do
                f.us = rnd.uniform(0, toleranceUs + 2 * spacingUs);
            while (!delayAllowed(f.us));
            break;
        case kJitterBurst:
            if (r.ignoreBusy) {
                /* Two images come in each run of its trigger, and each run
                 * ends in a drain: a longer burst would outlast the
                 * settling bound. */
                f.count = rnd.integer(2, 4);
                f.us = rnd.uniform(r.jitterMs * 1e3, r.readoutMs * 1e3 - spacingUs - busyMarginUs);
            } else {
                f.count = rnd.integer(2, 8);
                f.us = rnd.uniform(std::min(spread(), 0.5 * spacingUs), 0.5 * spacingUs);
            }
            break;
        default:
            break;
        }
    }

    std::string pv(const char *record) const { return cam->prefix + record; }

    /* The faults of one camera, through its records. Timing failures and
     * repeated pulse IDs hit the camera's trigger event code, and so every
     * pipeline that the code's capture feeds. */
    void injectOwn(const Fault &f) const
    {
        switch (f.kind) {
        case kDrop:          writeLong(pv("CamDropImages").c_str(), f.count); break;
        case kDelay:         writeLong(pv("CamDelayImageUs").c_str(), lround(f.us)); break;
        case kJitterBurst:
            writeLong(pv("CamBurstJitter").c_str(), lround(f.us));
            writeLong(pv("CamJitterBurst").c_str(), f.count);
            break;
        case kTimingFailure: writeLong(pv("CamFailTimeGet").c_str(), 1); break;
        case kRepeatPulseId: writeLong(pv("CamRepeatPulseId").c_str(), 1); break;
        default: break;
        }
    }

    /* Frames the camera dropped on request: lost neither to a full queue
     * nor while busy. */
    static epicsUInt32 dropped(const tssSimCameraCounters &c) { return c.lost - c.overruns - c.ignored; }

    /* Whether the fault has done all it was asked to, from the counters. */
    bool done(const Fault &f, const tssSimCameraCounters &c, const evrSimGenStats &g,
              epicsUInt32 busyBefore) const
    {
        switch (f.kind) {
        case kDrop:          return dropped(c) >= dropped(before.cam) + (epicsUInt32) f.count;
        case kDelay:         return c.delayed > before.cam.delayed;
        case kLateCapture:   return g.lateEvents > before.gen.lateEvents;
        case kBusyCallback:  return evrSimBusyCallbacksDone() > busyBefore;
        case kJitterBurst:   return c.burstLeft == 0;
        case kTimingFailure: return g.failuresInjected > before.gen.failuresInjected;
        case kRepeatPulseId: return g.repeatsInjected > before.gen.repeatsInjected;
        default:             return true;
        }
    }

    /* The trigger output off now and the camera given no trigger since
     * triggers. */
    bool triggerOff(epicsUInt32 triggers) const
    {
        return getLong(cam->enabPv.c_str()) == 0 && !evrSimTriggerOutputEnabled(cam->output) &&
               camera(*cam).triggers == triggers;
    }

    /* One step towards a settled moment of a camera that ignores triggers
     * while busy; true once there, with settled taken. The fault done and an
     * image after it; then a pause of the trigger: every trigger the camera
     * lost up to then belongs to the run just stopped, which the pipeline
     * settles when the restart brings the trigger back. The camera's count
     * is taken in the pause, the pipeline's once the camera sees a trigger
     * again, well before the new run can be settled (a drain takes longer
     * than any readout). */
    bool settleStep(bool withFault, const tssSimCameraCounters &c, const evrSimGenStats &g, epicsUInt32 busyBefore)
    {
        switch (step) {
        case awaitFault:
            if (withFault && !done(fault, c, g, busyBefore))
                return false;
            imagesAtDone = c.images;
            step = awaitImage;
            /* fall through */
        case awaitImage:
            if (c.images == imagesAtDone)
                return false;
            step = awaitGap;
            gapSince = 0;
            /* fall through */
        case awaitGap:
            /* Off at two reads a pulse apart, with no trigger between: no
             * trigger let through before the output went off is still on its
             * way to the camera. */
            if (!triggerOff(c.triggers)) {
                gapSince = 0;
                return false;
            }
            if (gapSince == 0) {
                gapSince = nowSec();
                gapTriggers = c.triggers;
                return false;
            }
            if (nowSec() - gapSince < 1.5 * pulseUs / 1e6)
                return false;
            if (camera(*cam).triggers != gapTriggers) {
                gapSince = 0;
                return false;
            }
            gapLost = camera(*cam).lost;
            step = awaitRestart;
            return false;
        case awaitRestart:
            if (c.triggers == gapTriggers)
                return false;
            settled = snapshot(*cam);
            settled.reallyLost = (long) gapLost;
            step = done_;
            return true;
        default:
            return true;
        }
    }

    void check(const Fault &f, const Snapshot &b, const Snapshot &a, double took)
    {
        result.faults++;
        result.perKind[f.kind]++;
        long invalid = (long) (a.cam.invalid - b.cam.invalid);
        long wrong = (long) (a.cam.mismatched - b.cam.mismatched);
        long really = a.reallyLost - b.reallyLost;
        long counted = a.lost - b.lost;
        long pipelineInvalid = a.invalid - b.invalid;
        result.maxInvalid = std::max(result.maxInvalid, invalid);
        result.maxInvalidPerKind[f.kind] = std::max(result.maxInvalidPerKind[f.kind], invalid);
        if (took > result.longestSettle)
            result.longestSettle = took;
        const int failedBefore = failures();
        std::string problems;
        if (wrong > 0) {
            problems += " wrong pulse IDs " + std::to_string(wrong) + ";";
            showImages(f, a.cam.images - b.cam.images, false);
        }
        /* A camera that ignores triggers is compared only when settled; one
         * that did not settle is a failure of its own. */
        if (r.ignoreBusy && !r.counter && took < 0) {
            problems += " lost count not settled;";
        } else if (!r.counter && counted < really && really - counted <= unplaceable(f, b, a)) {
            /* The firing given the pulse ID before is counted by no pulse:
             * when its run stops at once, the frame it lost goes
             * uncounted. So does one that fired while the pipeline wrote
             * its trigger, between its two reads of the current pulse.
             * Fewer, never more. */
            result.uncounted += really - counted;
            problems += " lost counted " + std::to_string(counted) + ", really " + std::to_string(really) +
                        " (" + std::to_string(really - counted) + " firing(s) no pulse placed: a repeated pulse's, "
                        "or one during a write of the trigger (" + std::to_string(a.races - b.races) + "));";
        } else if (counted != really) {
            result.lostWrong++;
            problems += " lost counted " + std::to_string(counted) + ", really " + std::to_string(really) + ";";
        }
        if (r.counter) {
            /* Matched by the counter, only an image whose capture failed or
             * repeated a pulse ID is marked invalid. */
            long allowed = f.kind == kTimingFailure || f.kind == kRepeatPulseId ? 1 : 0;
            if (invalid > allowed) {
                result.overBound++;
                problems += " invalid " + std::to_string(invalid) + " above " + std::to_string(allowed) + ";";
                showImages(f, a.cam.images - b.cam.images, true);
            }
        } else if (!r.ignoreBusy) {
            /* Each image that the camera itself delivered outside the window
             * may resynchronise the pipeline once more, whatever the fault. */
            long cameraLate = lateImages(a.cam.images - b.cam.images);
            long allowed = bound(f) + cameraLate * perResync();
            /* Each stop of the trigger costs at most the images then on
             * their way; a burst of jitter wider than the window, a capture
             * late by more than a spacing or a host under load may stop it
             * more than once. */
            long stops = (a.resync - b.resync) + (a.lateResync - b.lateResync);
            allowed = std::max(allowed, (f.kind == kJitterBurst ? f.count : 0) + stops * perResync());
            if (invalid > allowed) {
                result.overBound++;
                problems += " invalid " + std::to_string(invalid) + " above " + std::to_string(allowed) + ";";
                showImages(f, a.cam.images - b.cam.images, true);
            }
            result.cameraLate += cameraLate;
            if (cameraLate > 0)
                problems += " " + std::to_string(cameraLate) + " image(s) delivered late by the camera itself;";
        }
        /* A snapshot reads the camera's counts before the pipeline's, and
         * the pipeline counts an image as it stamps it, before the camera
         * does: one image on its way between them shows in the pipeline's
         * count alone. Counted from the start, the two may differ by that
         * image and no more. */
        long skew = (a.invalid - (long) a.cam.invalid) - (first.invalid - (long) first.cam.invalid);
        if (skew < -1 || skew > 1) {
            result.invalidDisagree++;
            problems += " pipeline marked " + std::to_string(pipelineInvalid) + " invalid, camera saw " +
                        std::to_string(invalid) + ";";
        }
        if (took < 0) {
            result.stalls++;
            problems += " no recovery within bound" + (unsettled.empty() ? std::string() : " (" + unsettled + ")") + ";";
        }
        if (problems.empty())
            return;
        char line[1024];
        epicsSnprintf(line, sizeof(line), "%s readout %g ms fault %d (%s; window %.0f +- %.0f us):%s resyncs +%ld, "
                      "late resyncs +%ld, triggers forwarded +%u, blocked +%u",
                      cam->name, r.readoutMs, result.faults, describe(f).c_str(), expectedUs, spread(),
                      problems.c_str(), a.resync - b.resync, a.lateResync - b.lateResync,
                      a.gen.triggersForwarded - b.gen.triggersForwarded, a.gen.triggersBlocked - b.gen.triggersBlocked);
        note("%s", line);
        if (wrong > 0 || failures() > failedBefore)
            failedFaults.push_back(line);
    }

    /* Firings of the fault that no pulse can place. */
    static long unplaceable(const Fault &f, const Snapshot &b, const Snapshot &a)
    {
        return (f.kind == kRepeatPulseId ? 1 : 0) + (long) (a.races - b.races);
    }

    int failures() const
    {
        return result.lostWrong + result.overBound + result.stalls + result.invalidDisagree;
    }

    /* The camera's history of the last fault's images (at most the last
     * TSS_SIM_CAMERA_HISTORY). */
    int recentImages(epicsUInt32 images, tssSimCameraImageRecord *recs, int *pFrom)
    {
        int n = tssSimCameraRecentImages(cam->id, recs, TSS_SIM_CAMERA_HISTORY);
        *pFrom = images < (epicsUInt32) n ? n - (int) images : 0;
        return n;
    }

    /* Whether the camera's own lateness took an image out of the window:
     * without it the image would have come within the window, or it alone
     * is wider than the half-width. */
    bool pushedOut(const tssSimCameraImageRecord &h) const
    {
        if (h.lateUs > spread())
            return true;
        double punctual = h.trigToImageUs - h.lateUs;
        bool wouldFit = punctual >= expectedUs - spread() && punctual <= expectedUs + spread();
        return wouldFit && h.trigToImageUs > expectedUs + spread();
    }

    /* Images the camera itself delivered outside the window (pushedOut). */
    long lateImages(epicsUInt32 images)
    {
        tssSimCameraImageRecord recs[TSS_SIM_CAMERA_HISTORY];
        int from, n = recentImages(images, recs, &from);
        long late = 0;
        for (int i = from; i < n; i++)
            late += pushedOut(recs[i]);
        return late;
    }

    /* Pulses from the trigger's to the image's, in trigger spacings; 0 when
     * they are no whole number of spacings apart. */
    int spacingsOn(const tssSimCameraImageRecord &h) const
    {
        int lead = ((int) h.imagePulseId - (int) h.triggerPulseId + EVR_SIM_PULSE_ID_WRAP) % EVR_SIM_PULSE_ID_WRAP;
        if (lead > EVR_SIM_PULSE_ID_WRAP / 2)
            lead -= EVR_SIM_PULSE_ID_WRAP;
        return lead % r.every == 0 ? lead / r.every : 0;
    }

    /* Prints the fault's wrong images, and its invalid ones too when asked,
     * each with the camera's own delivery time. */
    void showImages(const Fault &f, epicsUInt32 images, bool invalidToo)
    {
        tssSimCameraImageRecord recs[TSS_SIM_CAMERA_HISTORY];
        int from, n = recentImages(images, recs, &from);
        for (int i = from; i < n; i++) {
            const tssSimCameraImageRecord &h = recs[i];
            bool invalid = h.imagePulseId == 0x1FFFF;
            if (h.imagePulseId == h.triggerPulseId || (invalid && !invalidToo))
                continue;
            char got[48];
            if (invalid)
                epicsSnprintf(got, sizeof(got), "was marked invalid");
            else
                epicsSnprintf(got, sizeof(got), "got pulse ID %u (%+d spacings)", h.imagePulseId, spacingsOn(h));
            note("  %s %s: image %u of trigger %u %s, %.0f us after its trigger, due after %.0f us, "
                     "%.0f us late by the camera itself%s",
                     cam->name, describe(f).c_str(), h.number, h.triggerPulseId, got, h.trigToImageUs, h.dueUs,
                     h.lateUs, h.delayed ? ", delayed on request" : "");
        }
    }

    /* The last figures: a camera that ignores triggers as last settled. */
    void finish()
    {
        Snapshot last = r.ignoreBusy && !r.counter ? settled : snapshot(*cam);
        result.images = last.cam.images - first.cam.images;
        result.wrong = last.cam.mismatched - first.cam.mismatched;
        result.ignored = last.cam.ignored - first.cam.ignored;
        result.lostCounted = last.lost - first.lost;
        result.lostReally = last.reallyLost - first.reallyLost;
        result.invalid = (long) (last.cam.invalid - first.cam.invalid);
        result.pipelineInvalid = last.invalid - first.invalid;
    }

    void report() const
    {
        const Result &x = result;
        if (r.counter)
            note("%s (ignores triggers while reading out, matched by its trigger counter), readout %g ms: %d faults, "
                     "%u images, %u wrong, invalid %ld (%.2f per fault, at most %ld), %u triggers ignored, "
                     "lost counted %ld vs really lost %ld, longest recovery %.3f s",
                     cam->name, r.readoutMs, x.faults, x.images, x.wrong, x.invalid,
                     x.faults ? (double) x.invalid / x.faults : 0.0, x.maxInvalid, x.ignored, x.lostCounted,
                     x.lostReally, x.longestSettle);
        else if (r.ignoreBusy)
            note("%s (ignores triggers while reading out), readout %g ms: %d faults, %u images, %u wrong, "
                     "invalid %ld (%.2f per fault, at most %ld; not bounded), %u triggers ignored, "
                     "lost counted %ld vs really lost %ld, longest recovery %.3f s",
                     cam->name, r.readoutMs, x.faults, x.images, x.wrong, x.invalid,
                     x.faults ? (double) x.invalid / x.faults : 0.0, x.maxInvalid, x.ignored, x.lostCounted,
                     x.lostReally, x.longestSettle);
        else
            note("%s, readout %g ms: %d faults, %u images, %u wrong, invalid %ld (%.2f per fault, at most %ld), "
                     "lost counted %ld vs really lost %ld, longest recovery %.3f s, %ld images delivered late by "
                     "the camera itself",
                     cam->name, r.readoutMs, x.faults, x.images, x.wrong, x.invalid,
                     x.faults ? (double) x.invalid / x.faults : 0.0, x.maxInvalid, x.lostCounted, x.lostReally,
                     x.longestSettle, x.cameraLate);
        std::string kinds;
        for (int k = 0; k < nKinds; k++)
            kinds += std::string(k ? ", " : "") + kindNames[k] + " " + std::to_string(x.perKind[k]) +
                     " (invalid at most " + std::to_string(x.maxInvalidPerKind[k]) + ")";
        note("  %s", kinds.c_str());
    }
};

/* The readouts of the cameras beside CAM1: on event 150, a trigger every
 * third pulse, whatever CAM1's readout. */
const Readout cam3Readout = {2, 0.2, 3, 0};
const Readout cam4Readout = {12, 0.5, 3, 0};
/* CAM5 in a run of its own: a readout longer than the spacing of a trigger
 * every third pulse (8.33 ms), so that it ignores every other trigger. */
const Readout cam5Readout = {10, 0.3, 3, 0, true};
/* CAM5 again, handing its trigger counter over: every image matched by it. */
const Readout cam5CounterReadout = {10, 0.3, 3, 0, true, true};

/* One run of the campaign: a readout of CAM1's table, with CAM3 and CAM4
 * beside it, or CAM5 alone. Every fault goes to every pipelined camera of
 * the run at once (those of one camera to each camera, with values of its
 * own; those of the trigger path and of the host once), and each camera is
 * checked against its own bounds. The cameras of other runs are off. */
struct Phase {
    Settings &settings;
    Random rnd;
    int index;
    std::vector<CamPhase> parts;

    Phase(const Readout &readout, Settings &s, int idx) : settings(s), rnd(s.seed * 1000003u + idx), index(idx)
    {
        parts.emplace_back(cams[0], readout);
        parts.emplace_back(cams[1], cam3Readout);
        parts.emplace_back(cams[2], cam4Readout);
    }

    /* The ignore-busy runs, by timing or by the trigger counter. */
    Phase(Settings &s, int idx, const Readout &readout) : settings(s), rnd(s.seed * 1000003u + idx), index(idx)
    {
        parts.emplace_back(cams[3], readout);
    }

    /* The run's camera on event 140, which the trigger path's faults hit. */
    CamPhase &lead() { return parts[0]; }

    Fault draw()
    {
        Fault f = {settings.kinds[rnd.integer(0, (int) settings.kinds.size() - 1)], 0, 0};
        const CamPhase &c1 = lead();
        double s = c1.spread(), readoutUs = c1.r.readoutMs * 1e3;
        switch (f.kind) {
        case kLateCapture:
            /* The late event is the lead camera's trigger's (event 140). */
            f.us = rnd.uniform(s + windowMarginUs, std::max(readoutUs, c1.spacingUs) + 2 * c1.spacingUs);
            break;
        case kBusyCallback:
            f.us = rnd.uniform(s + windowMarginUs, 3 * c1.spacingUs);
            break;
        case kCpuLoad:
            f.count = rnd.integer(2, 4);
            f.us = rnd.uniform(100000, 500000);
            break;
        default:
            break;
        }
        for (CamPhase &p : parts) {
            p.fault = f;
            p.drawOwn(p.fault, rnd);
        }
        return f;
    }

    void inject(const Fault &f)
    {
        switch (f.kind) {
        case kLateCapture:  writeLong("SIM:EvrLateEvent", lround(f.us)); break;
        case kBusyCallback: writeLong("SIM:EvrBusyCallback", lround(f.us)); break;
        case kCpuLoad:
            if (evrSimCpuLoad(f.count, settings.cpus.c_str()) != 0)
                note("cannot start %d busy processes", f.count);
            epicsThreadSleep(f.us / 1e6);
            evrSimCpuLoad(0, NULL);
            break;
        default:
            for (CamPhase &p : parts)
                p.injectOwn(p.fault);
            break;
        }
    }

    epicsUInt32 busyBefore = 0;
    std::string unsettledReport;    /* tssReport when a trigger stayed off */

    /* Waits until the fault is done and every pipeline has settled: its
     * trigger on, a window in use, settleImages images in a row that carry
     * their own pulse ID; a camera that ignores triggers while busy at a
     * settled moment (CamPhase::settleStep). Returns the seconds it took,
     * or -1 after the bound. */
    double settle(bool withFault)
    {
        double start = nowSec();
        const size_t n = parts.size();
        std::vector<epicsUInt32> runFrom(n), lastInvalid(n), lastMismatched(n);
        /* What each camera last lacked, shown when the bound runs out. */
        std::vector<std::string> lacks(n);
        for (size_t i = 0; i < n; i++) {
            tssSimCameraCounters c = camera(*parts[i].cam);
            runFrom[i] = c.matched;
            lastInvalid[i] = c.invalid;
            lastMismatched[i] = c.mismatched;
            parts[i].step = CamPhase::awaitFault;
        }
        while (nowSec() - start < settings.settleBoundSec) {
            evrSimGenStats g;
            evrSimGenGetStats(&g);
            bool all = true;
            for (size_t i = 0; i < n; i++) {
                CamPhase &p = parts[i];
                tssSimCameraCounters c = camera(*p.cam);
                if (p.r.ignoreBusy && !p.r.counter) {
                    bool ok = p.settleStep(withFault, c, g, busyBefore);
                    lacks[i] = ok ? "" : "no settled moment";
                    all = ok && all;
                    continue;
                }
                bool faultDone = !withFault || p.done(p.fault, c, g, busyBefore);
                bool triggerOn = getLong(p.cam->enabPv.c_str()) == 1;
                /* Matched by the counter, no window is learned. */
                bool windowKnown = p.r.counter || readRecord(p.pv("ElapsedExpected_RBV").c_str()) > 0;
                bool steady = faultDone && triggerOn && windowKnown && c.burstLeft == 0;
                if (!steady || c.invalid != lastInvalid[i] || c.mismatched != lastMismatched[i]) {
                    lacks[i] = !faultDone ? "fault not done" : !triggerOn ? "trigger off" :
                               !windowKnown ? "no window" : c.burstLeft ? "burst going on" :
                               "an image marked invalid";
                    runFrom[i] = c.matched;
                    lastInvalid[i] = c.invalid;
                    lastMismatched[i] = c.mismatched;
                    all = false;
                } else if (c.matched - runFrom[i] < (epicsUInt32) settleImages) {
                    lacks[i] = std::to_string(c.matched - runFrom[i]) + " images in a row with their own pulse ID";
                    all = false;
                } else {
                    lacks[i].clear();
                }
            }
            if (all)
                return nowSec() - start;
            epicsThreadSleep(0.002);
        }
        for (size_t i = 0; i < n; i++)
            parts[i].unsettled = lacks[i];
        /* Where the trigger stayed off, what the pipelines hold now. */
        for (const std::string &lack : lacks)
            if (lack == "trigger off") {
                unsettledReport = shellOutput("tssReport");
                break;
            }
        return -1;
    }

    /* The figures a fault is checked against: a camera that ignores
     * triggers as last settled, the others as they are now. */
    Snapshot current(CamPhase &p) const
    {
        return p.r.ignoreBusy && !p.r.counter ? p.settled : snapshot(*p.cam);
    }

    /* Acquisition off and on again: each pipeline starts afresh and learns
     * its window. Returns false when images do not come back. */
    bool restartAcquisition()
    {
        double longest = 0;
        for (CamPhase &p : parts) {
            writeLong(p.cam->acquisitionPv.c_str(), 0);
            longest = std::max(longest, p.r.readoutMs + 4 * p.r.jitterMs);
        }
        epicsThreadSleep(longest / 1e3 + 0.05);
        for (CamPhase &p : parts)
            writeLong(p.cam->acquisitionPv.c_str(), 1);
        return settle(false) >= 0;
    }

    bool start()
    {
        for (Cam &c : cams) {
            bool used = false;
            for (const CamPhase &p : parts)
                used = used || p.cam == &c;
            if (!used)
                writeLong(c.acquisitionPv.c_str(), 0);
        }
        for (CamPhase &p : parts) {
            writeLong(p.cam->acquisitionPv.c_str(), 0);
            writeLong(p.cam->fiducialsPv.c_str(), p.r.every);
            writeLong(p.cam->tolerancePv.c_str(), (long) p.r.toleranceUs);
            writeLong(p.pv("CamReadout").c_str(), lround(p.r.readoutMs * 1e3));
            writeLong(p.pv("CamJitter").c_str(), lround(p.r.jitterMs * 1e3));
            writeLong(p.pv("CamIgnoreBusy").c_str(), p.r.ignoreBusy ? 1 : 0);
            if (p.cam == &cams[3]) {
                writeLong(p.pv("CamTriggerCounter").c_str(), p.r.counter ? 1 : 0);
                writeLong(p.pv("TriggerCounterUse").c_str(), p.r.counter ? 1 : 0);
            }
            tssSimCameraSeedJitter(p.cam->id, (epicsUInt32) rnd.next());
        }
        evrSimGenEvent(trigEvent, lead().r.every, 0);
        epicsThreadSleep(0.2);
        return restartAcquisition();
    }

    void run()
    {
        const CamPhase &c1 = lead();
        if (c1.r.ignoreBusy)
            note("%s alone, ignoring triggers while it reads out: readout %g ms (jitter +-%g ms), a trigger every "
                 "%d pulses (%.2f ms), tolerance %.0f us; it takes every other trigger",
                 c1.cam->name, c1.r.readoutMs, c1.r.jitterMs, c1.r.every, c1.spacingUs / 1e3, c1.toleranceUs);
        else
            note("readout %g ms (jitter +-%g ms), a trigger every %d pulses (%.2f ms), tolerance %.0f us; beside "
                 "it CAM3 (%g ms) and CAM4 (%g ms) on pipelines of their own, every %d pulses",
                 c1.r.readoutMs, c1.r.jitterMs, c1.r.every, c1.spacingUs / 1e3, c1.toleranceUs,
                 cam3Readout.readoutMs, cam4Readout.readoutMs, cam3Readout.every);
        if (!start()) {
            for (CamPhase &p : parts) {
                Snapshot s = snapshot(*p.cam);
                window(*p.cam, &p.expectedUs, &p.spreadUs);
                note("%s: images did not come back after acquisition was switched on: window %.0f +- %.0f us, "
                     "lost counted %ld (really %u), resyncs %ld, images %u, invalid %u",
                     p.cam->name, p.expectedUs, p.spreadUs, s.lost, s.cam.lost, s.resync, s.cam.images,
                     s.cam.invalid);
                p.result.stalls++;
            }
            return;
        }
        for (CamPhase &p : parts)
            p.first = current(p);
        double t0 = nowSec();
        while (lead().result.faults < settings.faults && nowSec() - t0 < settings.seconds) {
            for (CamPhase &p : parts)
                window(*p.cam, &p.expectedUs, &p.spreadUs);
            Fault f = draw();
            /* The fault meets the pulse train at any phase. */
            epicsThreadSleep(rnd.uniform(0, c1.spacingUs) / 1e6);
            for (CamPhase &p : parts)
                p.before = current(p);
            busyBefore = evrSimBusyCallbacksDone();
            inject(f);
            unsettledReport.clear();
            double took = settle(true);
            for (CamPhase &p : parts)
                p.check(p.fault, p.before, took < 0 ? snapshot(*p.cam) : current(p), took);
            if (!unsettledReport.empty()) {
                size_t from = 0, to;
                while ((to = unsettledReport.find('\n', from)) != std::string::npos) {
                    const std::string line = "    " + unsettledReport.substr(from, to - from);
                    note("%s", line.c_str());
                    failedFaults.push_back(line);
                    from = to + 1;
                }
            }
            if (took < 0 && !restartAcquisition())
                break;
        }
        for (CamPhase &p : parts) {
            p.finish();
            p.report();
        }
    }
};

/* Checks that need the IOC to keep real time: expected failures under a
 * sanitizer. */
void realTimeOk(bool ok, const std::string &what)
{
    if (*sanitizer)
        testTodoBegin("real-time figure under a sanitizer");
    testOk(ok, "%s", what.c_str());
    if (*sanitizer)
        testTodoEnd();
}

/* The campaign runs on an EPICS thread of the priority of the CA server's
 * clients, as the writes and reads of a client do in an IOC. On the
 * process's first thread it would take the pipeline's and the callback
 * queues' locks at ordinary priority, and busy processes that preempt it
 * there would hold up the IOC's real-time threads waiting on them, a
 * priority inversion no IOC has. */
struct CampaignRun {
    Settings *settings;
    int total;
    epicsEventId done;
};

/* The test points of one camera of a run: five for every camera. */
void testPart(const CamPhase &p, const char *what)
{
    const Result &x = p.result;
    testOk(x.wrong == 0, "%s: no image with a wrong pulse ID in %u (%d faults)", what, x.images, x.faults);
    realTimeOk(x.lostWrong == 0 && x.lostCounted == x.lostReally - x.uncounted,
               std::string(what) + ": lost counted " + std::to_string(x.lostCounted) + " = really lost " +
                   std::to_string(x.lostReally) + (x.uncounted ? " less " + std::to_string(x.uncounted) +
                                                   " firing(s) no pulse placed" : std::string()) +
                   ", after every fault");
    if (p.r.counter)
        realTimeOk(x.ignored > 0 && x.overBound == 0,
                   std::string(what) + ": the camera ignored " + std::to_string(x.ignored) + " triggers while "
                       "reading out; no image invalid but one per timing failure or repeated pulse ID (at most " +
                       std::to_string(x.maxInvalid) + " a fault)");
    else if (p.r.ignoreBusy)
        /* Without it the run would check a camera that queues its
         * triggers, as the other runs do. */
        testOk(x.ignored > 0, "%s: the camera ignored %u triggers while reading out (its %ld invalid images "
               "are not bounded)", what, x.ignored, x.invalid);
    else
        realTimeOk(x.overBound == 0, std::string(what) + ": invalid images per fault within the bound (at most " +
                                         std::to_string(x.maxInvalid) + ")");
    realTimeOk(x.stalls == 0, std::string(what) + ": images came back after every fault (longest " +
                                  std::to_string(x.longestSettle) + " s)");
    testOk(x.invalidDisagree == 0 && std::labs(x.invalid - x.pipelineInvalid) <= 1,
           "%s: the pipeline's invalid count %ld is the camera's %ld (one image on its way between the "
           "two counts aside)", what, x.pipelineInvalid, x.invalid);
}

const int nReadouts = (int) (sizeof(readouts) / sizeof(readouts[0]));
/* Test points: five per camera of each run (three in each of CAM1's
 * readouts, CAM5 in the last two), and the number of faults. */
const int nTests = 5 * (3 * nReadouts + 2) + 1;

void runCampaign(void *arg)
{
    CampaignRun *run = static_cast<CampaignRun *>(arg);
    for (int i = 0; i < nReadouts; i++) {
        Phase phase(readouts[i], *run->settings, i);
        phase.run();
        run->total += phase.lead().result.faults;
        for (const CamPhase &p : phase.parts) {
            char what[96];
            if (&p == &phase.parts[0])
                epicsSnprintf(what, sizeof(what), "readout %g ms: %s", p.r.readoutMs, p.cam->name);
            else
                epicsSnprintf(what, sizeof(what), "beside CAM1 at %g ms: %s (%g ms)", readouts[i].readoutMs,
                              p.cam->name, p.r.readoutMs);
            testPart(p, what);
        }
    }
    Phase busy(*run->settings, nReadouts, cam5Readout);
    busy.run();
    run->total += busy.lead().result.faults;
    char what[96];
    epicsSnprintf(what, sizeof(what), "ignoring triggers while busy, readout %g ms: %s", busy.lead().r.readoutMs,
                  busy.lead().cam->name);
    testPart(busy.lead(), what);
    Phase counted(*run->settings, nReadouts + 1, cam5CounterReadout);
    counted.run();
    run->total += counted.lead().result.faults;
    epicsSnprintf(what, sizeof(what), "by its trigger counter, ignoring triggers while busy, readout %g ms: %s",
                  counted.lead().r.readoutMs, counted.lead().cam->name);
    testPart(counted.lead(), what);
    epicsEventMustTrigger(run->done);
}

void loadDemo()
{
    testdbPrepare();
    testdbReadDatabase("tssCampaignIoc.dbd", NULL, NULL);
    tssCampaignIoc_registerRecordDeviceDriver(pdbbase);

    evrSimGenEvent(40, 1, 0);
    evrSimGenEvent(trigEvent, 3, 0);
    evrSimGenTrigger(trigEvent, "140");
    /* CAM3 and CAM4 as the demo has them: event 150, one pulse after 140,
     * outputs 1 and 2 of the receiver, a pipeline each. */
    evrSimGenEvent(150, 3, 1);
    evrSimGenAddTrigger(150, "150");
    evrSimSetCodeOutputs(150, 1u << 1 | 1u << 2);
    /* CAM5: event 140 on output 3 as well, with a pipeline and a capture of
     * its own. */
    evrSimSetCodeOutputs(trigEvent, 1u << 0 | 1u << 3);
    if (tssSimCameraConfig("CAM1") || tssSimCameraConfigTrigger("CAM1", trigEvent, 5, 0.3) ||
        tssSimCameraConfig("CAM2") || tssSimCameraConfigTrigger("CAM2", trigEvent, 2, 0.2) ||
        tssSimCameraConfig("CAM3") || tssSimCameraConfigOutput("CAM3", 1) ||
        tssSimCameraConfigTrigger("CAM3", 150, cam3Readout.readoutMs, cam3Readout.jitterMs) ||
        tssSimCameraConfig("CAM4") || tssSimCameraConfigOutput("CAM4", 2) ||
        tssSimCameraConfigTrigger("CAM4", 150, cam4Readout.readoutMs, cam4Readout.jitterMs) ||
        registerUserTimeStampSource("CAM1", "PipelinedTimeStampSource") ||
        registerUserTimeStampSource("CAM2", "DiraVarorIdovod") ||
        tssCreatePipeline("CAM3", "SIM:CAM3:Trigger") || tssCreatePipeline("CAM4", "SIM:CAM4:Trigger") ||
        registerUserTimeStampSource("CAM3", "PipelinedTimeStampSource") ||
        registerUserTimeStampSource("CAM4", "PipelinedTimeStampSource") ||
        tssUsePipeline("CAM3", "CAM3") || tssUsePipeline("CAM4", "CAM4") ||
        tssSimCameraConfig("CAM5") || tssSimCameraConfigOutput("CAM5", 3) ||
        tssSimCameraConfigTrigger("CAM5", trigEvent, cam5Readout.readoutMs, cam5Readout.jitterMs) ||
        tssCreatePipeline("CAM5", "SIM:CAM5:Trigger") ||
        registerUserTimeStampSource("CAM5", "PipelinedTimeStampSource") || tssUsePipeline("CAM5", "CAM5"))
        testAbort("cannot configure the cameras");
    cams[0] = {"CAM1", "SIM:CAM1:", "SIM:TSS:Acquisition", "SIM:TSS:ImageFiducials", "SIM:TSS:LateTolerance",
               enabPv, 0, tssSimCameraFind("CAM1")};
    const char *const own[] = {"CAM3", "CAM4", "CAM5"};
    for (int i = 1; i < nCams; i++) {
        std::string p = std::string("SIM:") + own[i - 1] + ":";
        cams[i] = {own[i - 1], p, p + "TSS:Acquisition", p + "TSS:ImageFiducials", p + "TSS:LateTolerance",
                   p + "Trigger.ENAB", i, tssSimCameraFind(own[i - 1])};
    }

    const char *path = "../../../db:../../iocBoot/iocTssSim";
    testdbReadDatabase("tssPipeline.db", path, "P=SIM:,TRIG_EVENT=140,ACQUIRE=1,RESTART=.1 second");
    testdbReadDatabase("evrTrigger.db", path, NULL);
    testdbReadDatabase("tssImageFiducials.db", path, "P=SIM:,PORT=CAM1,FIDUCIALS=3");
    testdbReadDatabase("tssWindow.db", path, "P=SIM:,PORT=CAM1");
    testdbReadDatabase("tssPort.db", path, "P=SIM:CAM1:,PORT=CAM1,EVENT_CODE=140");
    testdbReadDatabase("tssPort.db", path, "P=SIM:CAM2:,PORT=CAM2,EVENT_CODE=140");
    testdbReadDatabase("tssSimCamera.db", path, "P=SIM:CAM1:,PORT=CAM1");
    testdbReadDatabase("tssSimCamera.db", path, "P=SIM:CAM2:,PORT=CAM2");
    for (const char *name : {"CAM3", "CAM4"}) {
        char macros[128];
        epicsSnprintf(macros, sizeof(macros), "P=SIM:%s:,PORT=%s,ACQUIRE=1,RESTART=.1 second", name, name);
        testdbReadDatabase("tssCameraPipeline.db", path, macros);
        epicsSnprintf(macros, sizeof(macros), "P=SIM:%s:,PORT=%s", name, name);
        testdbReadDatabase("tssWindow.db", path, macros);
        testdbReadDatabase("tssSimCamera.db", path, macros);
        epicsSnprintf(macros, sizeof(macros), "P=SIM:%s:,PORT=%s,EVENT_CODE=150", name, name);
        testdbReadDatabase("tssPort.db", path, macros);
        epicsSnprintf(macros, sizeof(macros), "TRIG=SIM:%s:Trigger,OUTPUT=%d", name, name[3] == '3' ? 1 : 2);
        testdbReadDatabase("tssTrigger.db", path, macros);
    }
    testdbReadDatabase("tssCapture.db", path, "P=SIM:EV150:,TRIG_EVENT=150,PIPELINES='CAM3 CAM4'");
    /* CAM5 acquires in its own run only: off, and its trigger with it. */
    testdbReadDatabase("tssCameraPipeline.db", path, "P=SIM:CAM5:,PORT=CAM5,ACQUIRE=0,RESTART=.1 second");
    testdbReadDatabase("tssWindow.db", path, "P=SIM:CAM5:,PORT=CAM5");
    testdbReadDatabase("tssSimCamera.db", path, "P=SIM:CAM5:,PORT=CAM5");
    testdbReadDatabase("tssPort.db", path, "P=SIM:CAM5:,PORT=CAM5,EVENT_CODE=140");
    testdbReadDatabase("tssTrigger.db", path, "TRIG=SIM:CAM5:Trigger,OUTPUT=3,ENAB=0");
    testdbReadDatabase("tssCapture.db", path, "P=SIM:EV140:,TRIG_EVENT=140,PIPELINES=CAM5");
    testdbReadDatabase("tssTriggerCounter.db", path, "P=SIM:CAM5:,PORT=CAM5");
    testdbReadDatabase("evrSimFaults.db", path, "P=SIM:");
    tssSimCameraStatus(0, 0);
    eltc(0);
    testIocInitOk();
    eltc(1);
}

} /* namespace */

MAIN(tssFaultCampaignTest)
{
    testPlan(nTests);
    if (strcmp(sanitizer, "tsan") == 0) {
        testSkip(nTests, "the IOC cannot keep real time under ThreadSanitizer");
        return testDone();
    }

    Settings settings;
    std::string seedText = envOr("TSS_CAMPAIGN_SEED", "");
    settings.seed = seedText.empty() ? (epicsMonotonicGet() ^ ((epicsUInt64) getpid() << 32)) % 1000000000u
                                     : strtoull(seedText.c_str(), NULL, 0);
    settings.faults = atoi(envOr("TSS_CAMPAIGN_FAULTS", "100").c_str());
    settings.seconds = atof(envOr("TSS_CAMPAIGN_SECONDS", "24").c_str());
    settings.settleBoundSec = *sanitizer ? 10.0 : 2.0;
    std::string kinds = "," + envOr("TSS_CAMPAIGN_KINDS", "") + ",";
    for (int k = 0; k < nKinds; k++)
        if (kinds == ",," || kinds.find(std::string(",") + kindKeys[k] + ",") != std::string::npos)
            settings.kinds.push_back(static_cast<Kind>(k));
    if (settings.kinds.empty())
        testAbort("TSS_CAMPAIGN_KINDS names none of drop,delay,late,busy,burst,load,fail,repeat");
    std::string cpus = envOr("TSS_CAMPAIGN_CPUS", "");
    settings.cpus = cpus == "any" ? "" : cpus.empty() ? defaultCpus() : cpus;
    /* Before any thread is made, so that every thread of the IOC inherits
     * the cores. */
    if (!settings.cpus.empty() && !pinProcess(settings.cpus)) {
        note("cannot pin to cores %s; unpinned", settings.cpus.c_str());
        settings.cpus.clear();
    }
    note("seed %llu (TSS_CAMPAIGN_SEED=%llu repeats the draws), %d faults per readout, at most %g s each, "
             "cores %s", (unsigned long long) settings.seed, (unsigned long long) settings.seed, settings.faults,
             settings.seconds, settings.cpus.empty() ? "any" : settings.cpus.c_str());

    loadDemo();
    evrSimGenStart(360);

    CampaignRun run = {&settings, 0, epicsEventMustCreate(epicsEventEmpty)};
    epicsThreadMustCreate("campaign", epicsThreadPriorityCAServerLow,
                          epicsThreadGetStackSize(epicsThreadStackBig), runCampaign, &run);
    epicsEventMustWait(run.done);
    epicsEventDestroy(run.done);
    int total = run.total;
    testOk(total >= 100, "%d faults in all", total);
    if (!failedFaults.empty()) {
        note("the faults behind failed checks (seed %llu)%s:", (unsigned long long) settings.seed,
             *sanitizer ? ", expected failures under a sanitizer but for a wrong pulse ID" : "");
        for (const std::string &line : failedFaults)
            note("  %s", line.c_str());
    }

    /* No image may reach the pipeline once the IOC is shut down: with the
     * pulses stopped, every image in flight comes out first. */
    evrSimGenStop();
    evrSimCpuLoad(0, NULL);
    const char *ports[] = {"CAM1", "CAM2", "CAM3", "CAM4", "CAM5"};
    for (const char *port : ports) {
        tssSimCameraId det = tssSimCameraFind(port);
        tssSimCameraCounters c;
        for (int i = 0; i < 2000 && tssSimCameraReadCounters(det, &c) == 0 && c.images + c.lost < c.triggers; i++)
            epicsThreadSleep(0.005);
    }
    /* The direct camera is no part of the checks: an image of it held up
     * past the next trigger is marked invalid when it asks within its
     * readout of that trigger, and takes that trigger's pulse ID when it
     * asks later. Shown for the soaks. */
    tssSimCameraCounters direct;
    if (tssSimCameraReadCounters(tssSimCameraFind("CAM2"), &direct) == 0)
        note("CAM2 (direct source): %u images, %u matched, %u marked invalid, %u with another trigger's pulse ID",
             direct.images, direct.matched, direct.invalid, direct.mismatched);
    testIocShutdownOk();
    testdbCleanup();
    return testDone();
}
