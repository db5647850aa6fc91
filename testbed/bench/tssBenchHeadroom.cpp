/* Headroom of the whole simulated chain: how many cameras one IOC serves.
 *
 * Each camera HEADn is triggered on every pulse of the generator at the
 * beam's 360 Hz (event 140 on every pulse, on the camera's own trigger
 * output), reads out for 5 ms (0.3 ms jitter) on its own thread and asks
 * asyn for its time stamp, which the pipelined source answers from the
 * camera's own pipeline (tssCreatePipeline, tssUsePipeline, as the demo's
 * CAM3 and CAM4). One capture record on the trigger's EPICS event feeds
 * every pipeline: cameras on one trigger event read one time stamp, so one
 * capture serves them all, and the event thread processes one record per
 * pulse rather than one per camera. Each pipeline has its own trigger
 * record, so that a resynchronisation stops its own camera only. The
 * deployment's templates supply the records: the capture, each pipeline's
 * (acquisition, restart, spacing 1), each port's parameter records (on its
 * scan lists, processed after every image), each camera's counters.
 *
 * A probe record on the same EPICS event, processed right after the
 * capture, reads the trigger code's time stamp as the capture does: it
 * counts the processings that find the same pulse ID as the one before (the
 * trigger fired again before the capture ran) and, with a trigger hook,
 * the longest time from a trigger to its processing.
 *
 * A trial switches acquisition on for its cameras (off for the others),
 * runs the generator for the given time, stops it and lets the images in
 * flight come out. It passes when every camera got its triggers, no image
 * carried another trigger's pulse ID, and the images marked invalid and
 * the triggers that gave no image are below headroomInvalidShare of the
 * triggers. The number of cameras rises 1, 2, 4, 8, 12, 15 (the stand-in
 * receiver's trigger outputs but output 0) until a trial fails; the counts between the
 * last pass and that failure are then tried.
 */
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sched.h>

#include <epicsThread.h>
#include <epicsTime.h>
#include <dbAccess.h>
#include <dbLock.h>
#include <registryFunction.h>
#include <subRecord.h>
#include <evrTime.h>
#include <evrSim.h>
#include <tssSimCamera.h>

#include "registerTimeStampSource.h"
#include "tssBenchAlloc.h"
#include "tssBenchHeadroom.h"

namespace {

const int trigCode = 140;
const double rateHz = 360;
const double readoutMs = 5.0;
const double jitterMs = 0.3;
/* Output 0 is the default pipeline's trigger (the micro-benchmarks'):
 * each camera hangs on one of the others. */
const int cameraCount = EVR_SIM_TRIGGER_OUTPUTS - 1;

const epicsUInt32 pulseIdMask = 0x1FFFF;

bool loaded = false;

std::string portOf(int i)
{
    return "HEAD" + std::to_string(i + 1);
}

std::string prefixOf(int i)
{
    return "HEAD:" + portOf(i) + ":";
}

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

DBADDR addressOf(const std::string &name)
{
    DBADDR addr;
    if (dbNameToAddr(name.c_str(), &addr) != 0) {
        fprintf(stderr, "tssBench: no record %s\n", name.c_str());
        exit(1);
    }
    return addr;
}

void putLong(const std::string &name, epicsInt32 value)
{
    DBADDR addr = addressOf(name);
    if (dbPutField(&addr, DBR_LONG, &value, 1) != 0) {
        fprintf(stderr, "tssBench: cannot write %s\n", name.c_str());
        exit(1);
    }
}

/* A parameter record's value as its device support reads it now. */
epicsInt32 readLong(const std::string &name)
{
    DBADDR addr = addressOf(name);
    dbScanLock(addr.precord);
    dbProcess(addr.precord);
    dbScanUnlock(addr.precord);
    epicsInt32 value = 0;
    long options = 0, count = 1;
    dbGetField(&addr, DBR_LONG, &value, &options, &count, NULL);
    return value;
}

/* Waits until every camera has delivered an image for every trigger it was
 * given (or counted it lost), at most two seconds. */
void drain(tssSimCameraId *cams)
{
    for (int i = 0; i < 200; i++) {
        bool done = true;
        for (int c = 0; c < cameraCount; c++) {
            tssSimCameraCounters n;
            tssSimCameraReadCounters(cams[c], &n);
            done = done && n.images + n.lost >= n.triggers;
        }
        if (done)
            return;
        epicsThreadSleep(0.01);
    }
}

void setAcquisition(int cameras)
{
    for (int c = 0; c < cameraCount; c++)
        putLong(prefixOf(c) + "TSS:Acquisition", c < cameras ? 1 : 0);
}

HeadroomTrial trial(tssSimCameraId *cams, int cameras, double seconds)
{
    HeadroomTrial t;
    t.cameras = cameras;

    /* Every pipeline off, then the trial's on: each learns its window
     * afresh. */
    setAcquisition(0);
    epicsThreadSleep(0.1);
    setAcquisition(cameras);

    probeCount.store(triggerCount.load());
    unsigned long dup0 = probeDuplicates.load();
    probeMaxLatencyNs.store(0);
    tssSimCameraCounters c0[cameraCount];
    epicsInt32 resync0[cameraCount];
    for (int c = 0; c < cameras; c++) {
        tssSimCameraReadCounters(cams[c], &c0[c]);
        resync0[c] = readLong(prefixOf(c) + "ResyncCount");
    }
    evrSimGenStats g0, g1;
    evrSimGenGetStats(&g0);

    evrSimGenStart(rateHz);
    unsigned long allocs0 = tssBenchProcessAllocs();
    epicsThreadSleep(seconds);
    t.allocs = tssBenchProcessAllocs() - allocs0;
    evrSimGenStop();
    epicsThreadSleep((readoutMs + jitterMs) / 1000.0 + 0.05);
    drain(cams);
    evrSimGenGetStats(&g1);

    unsigned long fewest = ~0ul;
    for (int c = 0; c < cameras; c++) {
        tssSimCameraCounters c1;
        tssSimCameraReadCounters(cams[c], &c1);
        unsigned long triggers = c1.triggers - c0[c].triggers;
        if (triggers < fewest)
            fewest = triggers;
        t.triggers += triggers;
        t.images += c1.images - c0[c].images;
        t.matched += c1.matched - c0[c].matched;
        t.invalid += c1.invalid - c0[c].invalid;
        t.mismatched += c1.mismatched - c0[c].mismatched;
        t.lost += c1.lost - c0[c].lost;
        t.resyncs += static_cast<unsigned long>(readLong(prefixOf(c) + "ResyncCount") - resync0[c]);
    }
    t.latePulses = (g1.latePulses - g0.latePulses) + (g1.skippedPulses - g0.skippedPulses);
    t.duplicateCaptures = probeDuplicates.load() - dup0;
    t.maxCaptureLatencyUs = probeMaxLatencyNs.load() / 1000.0;
    double expected = rateHz * seconds;
    double allowed = headroomInvalidShare * t.triggers;

    char why[160] = "";
    if (fewest < 0.98 * expected)
        snprintf(why, sizeof(why), "a camera got %lu triggers of %.0f expected", fewest, expected);
    else if (t.mismatched > 0)
        snprintf(why, sizeof(why), "%lu images with another trigger's pulse ID", t.mismatched);
    else if (t.invalid + t.lost >= allowed)
        snprintf(why, sizeof(why), "%lu invalid and %lu lost of %lu triggers (%.3f%%)", t.invalid, t.lost,
                 t.triggers, 100.0 * (t.invalid + t.lost) / t.triggers);
    t.why = why;
    t.passed = t.why.empty();
    return t;
}

std::string allowedCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return "?";
    std::string text;
    for (int i = 0; i < CPU_SETSIZE; i++) {
        if (!CPU_ISSET(i, &set))
            continue;
        int j = i;
        while (j + 1 < CPU_SETSIZE && CPU_ISSET(j + 1, &set))
            j++;
        text += (text.empty() ? "" : ",") + std::to_string(i) + (j > i ? "-" + std::to_string(j) : "");
        i = j;
    }
    return text + " (" + std::to_string(CPU_COUNT(&set)) + " cores)";
}

} // namespace

void tssBenchHeadroomLoad(const char *top)
{
    std::string db = std::string(top) + "/db/";
    std::string code = std::to_string(trigCode);
    std::string pipelines;
    for (int c = 0; c < cameraCount; c++) {
        std::string port = portOf(c), p = prefixOf(c);
        std::string trigger = p + "Trigger";
        if (tssSimCameraConfig(port.c_str()) != 0 || tssSimCameraConfigOutput(port.c_str(), c + 1) != 0 ||
            tssSimCameraConfigTrigger(port.c_str(), trigCode, readoutMs, jitterMs) != 0 ||
            tssCreatePipeline(port.c_str(), trigger.c_str()) != 0 ||
            registerUserTimeStampSource(port.c_str(), "PipelinedTimeStampSource") != 0 ||
            tssUsePipeline(port.c_str(), port.c_str()) != 0) {
            fprintf(stderr, "tssBench: cannot set up camera %s of the chain\n", port.c_str());
            exit(1);
        }
        loadOrDie(db + "tssCameraPipeline.db", "P=" + p + ",PORT=" + port + ",ACQUIRE=0,FIDUCIALS=1");
        loadOrDie(db + "tssTrigger.db", "TRIG=" + trigger + ",OUTPUT=" + std::to_string(c + 1) + ",ENAB=0");
        loadOrDie(db + "tssPort.db", "P=" + p + ",PORT=" + port + ",EVENT_CODE=" + code);
        loadOrDie(db + "tssSimCamera.db", "P=" + p + ",PORT=" + port);
        pipelines += (pipelines.empty() ? "" : " ") + port;
    }
    loadOrDie(db + "tssCapture.db", "P=HEAD:,TRIG_EVENT=" + code + ",PIPELINES='" + pipelines + "'");
    registryFunctionAdd("tssBenchProbe", reinterpret_cast<REGISTRYFUNCTION>(tssBenchProbe));
    loadOrDie(std::string(top) + "/testbed/bench/tssBenchHeadroom.db", "EVNT=" + code + ",TRIG_EVENT=" + code);
    if (evrSimAddTriggerHookOn(probeHook, NULL, trigCode, 1) != 0) {
        fprintf(stderr, "tssBench: no room for the probe's trigger hook\n");
        exit(1);
    }
    loaded = true;
}

void tssBenchHeadroom(double durationSeconds, HeadroomResult *result)
{
    result->durationSeconds = durationSeconds;
    result->camerasLoaded = cameraCount;
    result->cpus = allowedCpus();
    tssSimCameraId cams[cameraCount];
    for (int c = 0; c < cameraCount; c++) {
        cams[c] = tssSimCameraFind(portOf(c).c_str());
        if (!loaded || !cams[c]) {
            result->failure = "the chain's cameras are missing";
            return;
        }
    }
    tssSimCameraStatus(0, 0);
    if (evrSimGenEvent(trigCode, 1, 0) != 0 || evrSimGenTrigger(trigCode, std::to_string(trigCode).c_str()) != 0 ||
        evrSimSetCodeOutputs(trigCode, ((1u << cameraCount) - 1) << 1) != 0) {
        result->failure = "the generator refused the trigger schedule";
        return;
    }
    result->ran = true;

    auto run = [&](int cameras) {
        HeadroomTrial t = trial(cams, cameras, durationSeconds);
        fprintf(stderr, "  headroom %d cameras: %s %s\n", cameras, t.passed ? "pass" : "FAIL", t.why.c_str());
        result->trials.push_back(t);
        return t.passed;
    };
    const int ladder[] = {1, 2, 4, 8, 12, cameraCount};
    int passed = 0, failedAt = 0;
    for (int cameras : ladder) {
        if (!run(cameras)) {
            failedAt = cameras;
            break;
        }
        passed = cameras;
    }
    for (int cameras = passed + 1; failedAt > 0 && cameras < failedAt; cameras++) {
        if (!run(cameras)) {
            failedAt = cameras;
            break;
        }
        passed = cameras;
    }
    setAcquisition(0);
    result->mostPassed = passed;
    result->firstFailed = failedAt;
}
