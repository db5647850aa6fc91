/* Headroom of the whole simulated chain.
 *
 * The chain of the demo IOC, in the benchmark's IOC: the pulse generator
 * fires the trigger code every third pulse; each forwarded trigger goes to
 * the camera CAMH and posts the EPICS event that processes the pipeline's
 * capture record; the camera delivers one image per trigger after a 5 ms
 * readout (0.3 ms jitter) on its own thread and asks asyn for its time stamp,
 * which the pipelined source answers. The deployment's own templates supply
 * the records: the pipeline (capture, acquisition, periodic restart), the
 * pulse spacing, the port's parameter records (processed after every image)
 * and the camera's counters.
 *
 * A probe record on the same EPICS event, processed right after the capture,
 * reads the trigger code's time stamp as the capture does. It counts the
 * processings that find the same pulse ID as the one before (the trigger
 * fired again before the capture ran, so two captures carry one pulse ID and
 * the pipeline must resynchronise at the image), and with a trigger hook it
 * measures the time from each trigger to its processing.
 *
 * A trial runs the generator at one pulse rate for the given time, then
 * stops it and lets the images in flight come out. The heap allocations of
 * the whole process are counted while it runs. It passes when every
 * forwarded trigger gave an image and every image carried its trigger's
 * pulse ID: nothing invalid, mismatched or lost, no resynchronisation. The
 * images that the pipeline counts missing are reported but do not fail a
 * trial: the count assumes at most one capture ahead of the image being
 * stamped, and once the readout spans more than one trigger period it counts
 * the captures of the exposures in flight as missing images, while every
 * stamp stays right. The rates rise until a trial fails or the generator's
 * ceiling is reached; the interval between the last pass and the first
 * failure is then halved twice.
 */
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <epicsThread.h>
#include <epicsTime.h>
#include <epicsMutex.h>
#include <dbAccess.h>
#include <dbLock.h>
#include <registryFunction.h>
#include <subRecord.h>
#include <evrTime.h>
#include <evrSim.h>
#include <tssSimCamera.h>

#include "registerTimeStampSource.h"
#include "tssPipeline.h"
#include "tssBenchAlloc.h"
#include "tssBenchHeadroom.h"

namespace {

const char *const camPort = "CAMH";
const int trigCode = 140;
const int trigEvery = 3;
const double readoutMs = 5.0;
const double jitterMs = 0.3;

const epicsUInt32 pulseIdMask = 0x1FFFF;

bool loaded = false;

/* The probe. The trigger hook (on the generator's thread) numbers the
 * triggers and keeps the time of each; the probe record is processed once
 * per trigger, in order, and numbers its processings the same way, so that
 * processing n belongs to trigger n whatever time stamp it then reads. */
const int probeSlots = 1024;
std::atomic<epicsUInt64> triggerTimeNs[probeSlots];
std::atomic<unsigned long> triggerCount(0);
std::atomic<unsigned long> probeCount(0);
std::atomic<unsigned long> probeDuplicates(0);
std::atomic<epicsUInt64> probeMaxLatencyNs(0);
epicsUInt32 probeLastPulseId = pulseIdMask;   /* only the probe's thread */

void probeHook(void *, unsigned int eventCode, const epicsTimeStamp *)
{
    if (static_cast<int>(eventCode) != trigCode)
        return;
    unsigned long n = triggerCount.load();
    triggerTimeNs[n % probeSlots].store(epicsMonotonicGet());
    triggerCount.store(n + 1);
}

long tssBenchProbe(subRecord *prec)
{
    epicsUInt64 now = epicsMonotonicGet();
    epicsTimeStamp ts;
    evrTimeGet(&ts, static_cast<unsigned int>(prec->a));
    epicsUInt32 pulseId = ts.nsec & pulseIdMask;
    if (pulseId == probeLastPulseId)
        probeDuplicates++;
    probeLastPulseId = pulseId;
    unsigned long n = probeCount.load();
    probeCount.store(n + 1);
    if (n < triggerCount.load()) {
        epicsUInt64 fired = triggerTimeNs[n % probeSlots].load();
        epicsUInt64 latency = now > fired ? now - fired : 0;
        epicsUInt64 seen = probeMaxLatencyNs.load();
        while (latency > seen && !probeMaxLatencyNs.compare_exchange_weak(seen, latency)) {
        }
    }
    return 0;
}

void loadOrDie(const std::string &file, const std::string &macros)
{
    if (dbLoadRecords(file.c_str(), macros.c_str()) != 0) {
        fprintf(stderr, "tssBench: cannot load %s\n", file.c_str());
        exit(1);
    }
}

void processNamed(const char *name)
{
    DBADDR addr;
    if (dbNameToAddr(name, &addr) != 0) {
        fprintf(stderr, "tssBench: no record %s\n", name);
        exit(1);
    }
    dbScanLock(addr.precord);
    dbProcess(addr.precord);
    dbScanUnlock(addr.precord);
}

struct PipelineCounts {
    int resync, lost, invalid;
};

PipelineCounts pipelineCounts()
{
    PipelineCounts c;
    epicsMutexLock(tssPipelineMutex());
    c.resync = tssDefaultState().tssResyncCount;
    c.lost = tssDefaultState().tssLostImages;
    c.invalid = tssDefaultState().tssInvalidPulseIdCount;
    epicsMutexUnlock(tssPipelineMutex());
    return c;
}

/* Waits until the camera has delivered an image for every trigger it was
 * given (or counted it lost), at most two seconds. */
void drain(tssSimCameraId det)
{
    for (int i = 0; i < 200; i++) {
        tssSimCameraCounters c;
        tssSimCameraReadCounters(det, &c);
        if (c.images + c.lost >= c.triggers)
            return;
        epicsThreadSleep(0.01);
    }
}

HeadroomTrial trial(tssSimCameraId det, double rateHz, double seconds)
{
    HeadroomTrial t;
    t.rateHz = rateHz;

    /* A clean start: the trigger running, the ring empty, the deployment's
     * spacing (the micro-benchmarks set their own). */
    processNamed("HEAD:TSS:Restart");
    processNamed("HEAD:TSS:ImageFiducials");
    epicsMutexLock(tssPipelineMutex());
    tssDefaultState().tssBufferHead = 0;
    tssDefaultState().tssBufferTail = 0;
    tssDefaultState().tssBufferCount = 0;
    epicsMutexUnlock(tssPipelineMutex());

    /* Nothing is in flight: the two counts line up again. */
    probeCount.store(triggerCount.load());
    unsigned long dup0 = probeDuplicates.load();
    probeMaxLatencyNs.store(0);
    tssSimCameraCounters c0, c1;
    evrSimGenStats g0, g1;
    tssSimCameraReadCounters(det, &c0);
    evrSimGenGetStats(&g0);
    PipelineCounts p0 = pipelineCounts();

    /* The ring's occupancy is sampled every millisecond while it runs. */
    evrSimGenStart(rateHz);
    unsigned long allocs0 = tssBenchProcessAllocs();
    epicsTime end = epicsTime::getMonotonic() + seconds;
    while (epicsTime::getMonotonic() < end) {
        epicsThreadSleep(0.001);
        epicsMutexLock(tssPipelineMutex());
        int held = tssDefaultState().tssBufferCount;
        epicsMutexUnlock(tssPipelineMutex());
        if (held > t.maxRing)
            t.maxRing = held;
    }
    t.allocs = tssBenchProcessAllocs() - allocs0;
    evrSimGenStop();
    epicsThreadSleep((readoutMs + jitterMs) / 1000.0 + 0.05);
    drain(det);

    tssSimCameraReadCounters(det, &c1);
    evrSimGenGetStats(&g1);
    PipelineCounts p1 = pipelineCounts();

    t.triggers = c1.triggers - c0.triggers;
    t.images = c1.images - c0.images;
    t.matched = c1.matched - c0.matched;
    t.invalid = c1.invalid - c0.invalid;
    t.mismatched = c1.mismatched - c0.mismatched;
    t.lost = c1.lost - c0.lost;
    t.resyncs = static_cast<unsigned long>(p1.resync - p0.resync);
    t.latePulses = g1.latePulses - g0.latePulses;
    t.skippedPulses = g1.skippedPulses - g0.skippedPulses;
    t.blocked = g1.triggersBlocked - g0.triggersBlocked;
    t.duplicateCaptures = probeDuplicates.load() - dup0;
    t.maxCaptureLatencyUs = probeMaxLatencyNs.load() / 1000.0;
    t.countedLost = static_cast<unsigned long>(p1.lost - p0.lost);
    unsigned long pipelineInvalid = static_cast<unsigned long>(p1.invalid - p0.invalid);
    double expected = rateHz * seconds / trigEvery;

    char why[160] = "";
    if (t.triggers == 0)
        snprintf(why, sizeof(why), "no trigger reached the camera");
    else if (t.resyncs > 0 || pipelineInvalid > 0 || t.blocked > 0)
        snprintf(why, sizeof(why), "%lu resyncs, %lu invalid captures, %lu triggers blocked while disabled",
                 t.resyncs, pipelineInvalid, t.blocked);
    else if (t.triggers < 0.98 * expected)
        snprintf(why, sizeof(why), "%lu triggers of %.0f expected: the generator fell behind",
                 t.triggers, expected);
    else if (t.images != t.triggers || t.lost > 0)
        snprintf(why, sizeof(why), "%lu images for %lu triggers, %lu lost", t.images, t.triggers,
                 t.lost);
    else if (t.matched != t.images)
        snprintf(why, sizeof(why), "%lu of %lu images matched (%lu invalid, %lu mismatched)",
                 t.matched, t.images, t.invalid, t.mismatched);
    t.why = why;
    t.passed = t.why.empty();
    return t;
}

} // namespace

void tssBenchHeadroomLoad(const char *top)
{
    std::string db = std::string(top) + "/db/";
    if (tssSimCameraConfig(camPort) != 0 ||
        tssSimCameraConfigTrigger(camPort, trigCode, readoutMs, jitterMs) != 0 ||
        registerUserTimeStampSource(camPort, "PipelinedTimeStampSource") != 0) {
        fprintf(stderr, "tssBench: cannot set up the camera of the chain\n");
        exit(1);
    }
    std::string code = std::to_string(trigCode);
    loadOrDie(db + "tssPipeline.db", "P=HEAD:,TRIG_EVENT=" + code + ",ACQUIRE=1");
    loadOrDie(db + "tssImageFiducials.db", "P=HEAD:,PORT=CAMH,FIDUCIALS=" + std::to_string(trigEvery));
    loadOrDie(db + "tssPort.db", "P=HEAD:CAMH:,PORT=CAMH,EVENT_CODE=" + code);
    loadOrDie(db + "tssSimCamera.db", "P=HEAD:CAMH:,PORT=CAMH");
    registryFunctionAdd("tssBenchProbe", reinterpret_cast<REGISTRYFUNCTION>(tssBenchProbe));
    loadOrDie(std::string(top) + "/testbed/bench/tssBenchHeadroom.db",
              "EVNT=" + code + ",TRIG_EVENT=" + code);
    if (evrSimAddTriggerHook(probeHook, NULL) != 0) {
        fprintf(stderr, "tssBench: no room for the probe's trigger hook\n");
        exit(1);
    }
    loaded = true;
}

void tssBenchHeadroom(double durationSeconds, HeadroomResult *result)
{
    result->durationSeconds = durationSeconds;
    result->maxRateHz = EVR_SIM_GEN_MAX_RATE;
    tssSimCameraId det = tssSimCameraFind(camPort);
    if (!loaded || !det) {
        result->failure = "the chain's camera is missing";
        return;
    }
    tssSimCameraStatus(0, 0);
    if (evrSimGenEvent(trigCode, trigEvery, 0) != 0 ||
        evrSimGenTrigger(trigCode, std::to_string(trigCode).c_str()) != 0) {
        result->failure = "the generator refused the trigger schedule";
        return;
    }
    result->ran = true;

    const double ladder[] = {360, 1000, 2000, 4000, 7000, EVR_SIM_GEN_MAX_RATE};
    double passed = 0, failedAt = 0;
    for (double rate : ladder) {
        HeadroomTrial t = trial(det, rate, durationSeconds);
        fprintf(stderr, "  headroom %7.0f Hz: %s %s\n", rate, t.passed ? "pass" : "FAIL",
                t.why.c_str());
        result->trials.push_back(t);
        if (!t.passed) {
            failedAt = rate;
            break;
        }
        passed = rate;
    }
    for (int step = 0; failedAt > 0 && step < 2; step++) {
        double rate = std::round((passed + failedAt) / 2 / 10) * 10;
        if (rate <= passed || rate >= failedAt)
            break;
        HeadroomTrial t = trial(det, rate, durationSeconds);
        fprintf(stderr, "  headroom %7.0f Hz: %s %s\n", rate, t.passed ? "pass" : "FAIL",
                t.why.c_str());
        result->trials.push_back(t);
        if (t.passed)
            passed = rate;
        else
            failedAt = rate;
    }
    result->highestPassedHz = passed;
    result->lowestFailedHz = failedAt;
}
