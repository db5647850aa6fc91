/* tssBench: the cost of a time stamp.
 *
 * Runs a real IOC core in this process (the module, asyn, the timing and
 * measurement libraries, the records of tssBench.db) and measures, on
 * Google Benchmark:
 *   - the image path: asyn's default source, the direct source and the
 *     pipelined source, each through asyn's updateTimeStamp + getTimeStamp as
 *     a camera driver calls them;
 *   - the trigger path: tssStart through the processing of its sub record,
 *     and getPulseId alone;
 *   - the floor: the primitives those paths cannot avoid, measured here in
 *     the same process;
 *   - scaling across ports stamping from their own threads, and the cost of
 *     records on a port's I/O-interrupt list;
 *   - heap allocations during every timed loop (tssBenchAlloc.cpp);
 * and prints one table at the end. The headroom of the whole chain is
 * testbed/bench/headroom, on the demo's IOC.
 *
 * The pipelined source consumes one capture per image, and matches them by
 * time against the pulses: its loops make each image's capture, with a
 * fresh pulse ID, outside the timed part just before the image, as a camera
 * with one frame in flight sees it, and time each image alone (two clock
 * reads, taken off in the table). Capture loops give each capture a fresh
 * pulse ID the same way and empty the ring outside the timed part.
 */
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <epicsExit.h>
#include <epicsEvent.h>
#include <epicsMutex.h>
#include <epicsStdio.h>
#include <epicsThread.h>
#include <epicsTime.h>
#include <dbAccess.h>
#include <dbLock.h>
#include <dbScan.h>
#include <dbStaticLib.h>
#include <iocInit.h>
#include <registryFunction.h>
#include <subRecord.h>
#include <asynDriver.h>
#include <evrTime.h>
#include <evrSim.h>
#include <perfMeasure.h>
#include <perfMeasureSim.h>

#include "registerTimeStampSource.h"
#include "tssPipeline.h"
#include "tssMutexGuard.h"
#include "tssBenchAlloc.h"

extern "C" int tssBench_registerRecordDeviceDriver(struct dbBase *pdbbase);

namespace {

using Clock = std::chrono::steady_clock;

/* Event code of the trigger and of every port. */
const int triggerEvent = 40;
/* The ring's size: a batch of captures fills it exactly. */
const int ringSize = 25;
const int maxPorts = 8;
const epicsUInt32 pulseIdMask = 0x1FFFF;
const int pulseIdWrap = 131040;
const epicsUInt32 benchSec = 1000000000u;
/* Pulses between the captures of a loop (0.83 s at 360 Hz). */
const int captureSpacing = 300;
/* Record counts on an I/O-interrupt list. */
const int recordCounts[] = {0, 16, 256};
/* Parameters of the records on ioScanPvt: the port's snapshot (read under
 * the registration's lock) and pipeline counters (read under tssMutex). */
const char *const scanParams[] = {"ActivePulseID", "CurrentPulseID", "DiffPulseID",
                                  "CurrentTimeSlot", "ErTicks",  "BufferCount",
                                  "ElapsedTime", "ElapsedTimeMin", "ElapsedTimeMax",
                                  "ResyncCount"};

/* ---- the IOC ---------------------------------------------------------- */

struct Port {
    asynUser *user;
    adTimeStampSource_p pTss;
};

Port noopPort;
Port defaultPorts[maxPorts];
Port directPorts[maxPorts];
Port pipePorts[maxPorts];
Port ownPorts[maxPorts];    /* pipelined ports, each with a pipeline of its own */
dbCommon *ownStartRecords[maxPorts];
/* Pulse ID of each own pipeline's last capture; only its thread writes it. */
int ownNextPulseId[maxPorts];
/* Each own pipeline's event code: its captures and images never read
 * another port's event. */
inline int ownEvent(int i) { return 100 + i; }
/* A pipelined port with a pipeline of its own whose camera hands its
 * trigger counter over (the driver's note before each image), on an event
 * code of its own. */
Port counterPort;
dbCommon *counterStartRecord;
tssTriggerCounter *counterHandle;
epicsUInt32 counterValue = 0;
int counterPulseId = 0;
const int counterEvent = 99;
Port scanPorts[3];  /* pipelined ports with 0, 16 and 256 records on ioScanPvt */

dbCommon *triggerRecord;
dbCommon *startRecord;
dbCommon *noopRecord;
dbCommon *restartRecord;
perfParm_ts *floorPerf;
epicsMutexId floorMutex;

/* Pulse ID of the benchmark's last capture; under tssMutex. */
int nextPulseId;

void fail(const char *what)
{
    fprintf(stderr, "tssBench: %s\n", what);
    exit(1);
}

void noopSource(void *, epicsTimeStamp *) {}

long tssBenchNoop(subRecord *)
{
    return 0;
}

asynUser *makePort(const char *name)
{
    if (pasynManager->registerPort(name, 0, 1, 0, 0) != asynSuccess)
        fail("cannot register a port");
    asynUser *user = pasynManager->createAsynUser(NULL, NULL);
    if (pasynManager->connectDevice(user, name, 0) != asynSuccess)
        fail("cannot connect to a port");
    return user;
}

Port boundPort(const char *name, const char *source)
{
    Port port;
    port.user = makePort(name);
    if (registerUserTimeStampSource(name, source) != 0)
        fail("cannot bind a port");
    port.pTss = find_timeStampSource(name);
    if (!port.pTss)
        fail("no registration for a bound port");
    setEventCode_timeStampSource(port.pTss, triggerEvent);
    return port;
}

dbCommon *recordOf(const char *name)
{
    DBADDR addr;
    if (dbNameToAddr(name, &addr) != 0)
        fail("a record of tssBench.db is missing");
    return addr.precord;
}

void putDouble(const char *pv, double value)
{
    DBADDR addr;
    if (dbNameToAddr(pv, &addr) != 0 || dbPutField(&addr, DBR_DOUBLE, &value, 1) != 0)
        fail("cannot write a field");
}

/* The index of a record count (0, 16, 256) in recordCounts. */
int listOf(benchmark::State &state)
{
    for (int list = 0; list < 3; list++)
        if (recordCounts[list] == state.range(0))
            return list;
    fail("no port has that many records on its list");
    return 0;
}

std::string exeDir()
{
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        return ".";
    path[n] = '\0';
    std::string s(path);
    return s.substr(0, s.rfind('/'));
}

void startIoc()
{
    /* The IOC's Channel Access server stays on the loopback interface. */
    setenv("EPICS_CAS_INTF_ADDR_LIST", "127.0.0.1", 0);
    setenv("EPICS_CAS_AUTO_BEACON_ADDR_LIST", "NO", 0);
    setenv("EPICS_CAS_BEACON_ADDR_LIST", "127.0.0.1", 0);

    std::string dir = exeDir() + "/..";
    if (dbLoadDatabase((dir + "/O.Common/tssBench.dbd").c_str(), NULL, NULL) != 0)
        fail("cannot load tssBench.dbd");
    tssBench_registerRecordDeviceDriver(pdbbase);
    registryFunctionAdd("tssBenchNoop", reinterpret_cast<REGISTRYFUNCTION>(tssBenchNoop));

    noopPort.user = makePort("NOOP");
    if (pasynManager->registerTimeStampSource(noopPort.user, NULL, noopSource) != asynSuccess)
        fail("cannot bind the no-op source");
    char name[32];
    for (int i = 0; i < maxPorts; i++) {
        snprintf(name, sizeof(name), "DEFAULT%d", i + 1);
        defaultPorts[i].user = makePort(name);
        defaultPorts[i].pTss = NULL;
        snprintf(name, sizeof(name), "DIRECT%d", i + 1);
        directPorts[i] = boundPort(name, "DiraVarorIdovod");
        snprintf(name, sizeof(name), "PIPE%d", i + 1);
        pipePorts[i] = boundPort(name, "PipelinedTimeStampSource");
    }
    for (int i = 0; i < maxPorts; i++) {
        char trigger[64];
        snprintf(name, sizeof(name), "OWN%d", i + 1);
        snprintf(trigger, sizeof(trigger), "BENCH:%s:noTrigger", name);
        ownPorts[i] = boundPort(name, "PipelinedTimeStampSource");
        setEventCode_timeStampSource(ownPorts[i].pTss, ownEvent(i));
        if (tssCreatePipeline(name, trigger) != 0 || tssUsePipeline(name, name) != 0)
            fail("cannot give a port a pipeline of its own");
        char macros[64];
        snprintf(macros, sizeof(macros), "PIPELINE=%s,EVENT=%d", name, ownEvent(i));
        if (dbLoadRecords((dir + "/tssBenchOwn.db").c_str(), macros) != 0)
            fail("cannot load tssBenchOwn.db");
    }
    counterPort = boundPort("CTR", "PipelinedTimeStampSource");
    setEventCode_timeStampSource(counterPort.pTss, counterEvent);
    if (tssCreatePipeline("CTR", "BENCH:CTR:trigger") != 0 || tssUsePipeline("CTR", "CTR") != 0)
        fail("cannot give the counter's port a pipeline of its own");
    /* Its readbacks passive, so that its images request an empty list as
     * those of the per-image row do. */
    if (dbLoadRecords((dir + "/tssBenchCounter.db").c_str(), "PIPELINE=CTR,EVENT=99") != 0 ||
        dbLoadRecords((dir + "/../../db/tssTriggerCounter.db").c_str(), "P=BENCH:CTR:,PORT=CTR,USE=1,SCAN=Passive") != 0)
        fail("cannot load the counter's records");
    scanPorts[0] = pipePorts[0];
    scanPorts[1] = boundPort("SCAN16", "PipelinedTimeStampSource");
    scanPorts[2] = boundPort("SCAN256", "PipelinedTimeStampSource");

    if (dbLoadRecords((dir + "/tssBench.db").c_str(), NULL) != 0)
        fail("cannot load tssBench.db");
    for (int list = 1; list < 3; list++) {
        for (int n = 0; n < recordCounts[list]; n++) {
            char macros[128];
            snprintf(macros, sizeof(macros), "PORT=%s,N=%d,PARAM=%s",
                     list == 1 ? "SCAN16" : "SCAN256", n,
                     scanParams[n % (sizeof(scanParams) / sizeof(scanParams[0]))]);
            if (dbLoadRecords((dir + "/tssBenchScan.db").c_str(), macros) != 0)
                fail("cannot load tssBenchScan.db");
        }
    }

    if (iocInit() != 0)
        fail("iocInit failed");

    triggerRecord = recordOf("EVR:DEZ1:PM10:EVENT1CTRL");
    startRecord = recordOf("BENCH:start");
    noopRecord = recordOf("BENCH:noop");
    restartRecord = recordOf("BENCH:restart");
    floorMutex = epicsMutexMustCreate();
    floorPerf = makePerfMeasure("BenchFloor", "Floor of the measurement calls");

    /* The trigger's pulse is the current one; each capture of a loop
     * advances both (nextPulse). */
    evrSimSetEvent(triggerEvent, benchSec, 1u << 20, 0);
    evrSimSetCurrent(benchSec, 1u << 20, 2u << 29);
    evrSimSetTicks(12345);

    /* Acquisition on: the trigger record is enabled, captures are stored. */
    putDouble("BENCH:acq.A", 1);
    putDouble("BENCH:acq.PROC", 1);
    for (int i = 0; i < maxPorts; i++) {
        char pv[64];
        snprintf(pv, sizeof(pv), "BENCH:OWN%d:acq.A", i + 1);
        putDouble(pv, 1);
        snprintf(pv, sizeof(pv), "BENCH:OWN%d:start", i + 1);
        ownStartRecords[i] = recordOf(pv);
        evrSimSetEvent(ownEvent(i), benchSec, 1u << 20, 0);
        tssPipeline *own = tssPipelineOfPort(ownPorts[i].pTss);
        tssMutexGuard guard(tssPipelineLock(own));
        tssPipelineState(own)->tssImageFiducials = captureSpacing * ringSize;
    }

    {
        tssPipeline *own = tssPipelineOfPort(counterPort.pTss);
        tssMutexGuard guard(tssPipelineLock(own));
        tssPipelineState(own)->tssImageFiducials = captureSpacing;
    }
    counterStartRecord = recordOf("BENCH:CTR:start");
    counterHandle = tssFindTriggerCounter("CTR");
    if (!counterHandle)
        fail("the counter's port has no trigger counter");

    /* The expected spacing of the default pipeline's captures is theirs.
     * (The own pipelines above take a ring's worth of captures before their
     * images: their spacing covers them, so that no image taken in order
     * counts the captures behind it as lost.) */
    epicsMutexLock(tssPipelineMutex());
    tssDefaultState().tssImageFiducials = captureSpacing;
    epicsMutexUnlock(tssPipelineMutex());
}

/* ---- helpers of the loops --------------------------------------------- */

inline epicsTimeStamp stamp(asynUser *user)
{
    epicsTimeStamp ts;
    pasynManager->updateTimeStamp(user);
    pasynManager->getTimeStamp(user, &ts);
    return ts;
}

inline bool invalid(const epicsTimeStamp &ts)
{
    return (ts.nsec & pulseIdMask) == pulseIdMask;
}

/* Keeps the compiler from dropping a time stamp that nothing reads. */
inline void keep(epicsTimeStamp ts)
{
    benchmark::DoNotOptimize(ts);
}

/* A loop that cannot go on. The harness's own report of such a run differs
 * between its releases, so the failure is also noted here for the table. */
std::atomic<int> loopFailures(0);
std::string loopFailure;

void skipLoop(benchmark::State &state, const char *why)
{
    loopFailure = why;
    loopFailures++;
    state.SkipWithError(why);
}

inline void processRecord(dbCommon *prec)
{
    dbScanLock(prec);
    dbProcess(prec);
    dbScanUnlock(prec);
}

/* The next trigger: its pulse fires the trigger code and becomes the
 * current pulse, captureSpacing pulses after the one before. The loops make
 * captures far faster than the pulses say they come; the pipeline takes a
 * capture that runs early for its pulse as the time of that pulse, and a
 * pause of the harness, far shorter than the spacing, never takes an image
 * out of its window. The caller holds tssMutex. */
inline void nextPulse()
{
    nextPulseId = (nextPulseId + captureSpacing) % pulseIdWrap;
    epicsUInt32 nsec = (1u << 20) | static_cast<epicsUInt32>(nextPulseId);
    evrSimSetEvent(triggerEvent, benchSec, nsec, 0);
    evrSimSetCurrent(benchSec, nsec, 2u << 29);
}

/* One capture with a fresh pulse ID, as one trigger makes it. The caller
 * holds tssMutex. */
inline void captureLocked()
{
    nextPulse();
    getPulseId(triggerEvent);
}

void capture()
{
    epicsMutexLock(tssPipelineMutex());
    captureLocked();
    epicsMutexUnlock(tssPipelineMutex());
}

void resetRing()
{
    epicsMutexLock(tssPipelineMutex());
    tssDefaultState().tssBufferHead = 0;
    tssDefaultState().tssBufferTail = 0;
    tssDefaultState().tssBufferCount = 0;
    epicsMutexUnlock(tssPipelineMutex());
}

int resyncCount()
{
    epicsMutexLock(tssPipelineMutex());
    int n = tssDefaultState().tssResyncCount;
    epicsMutexUnlock(tssPipelineMutex());
    return n;
}

/* A pipelined loop starts from an empty ring and a running trigger, with the
 * window of trigger-to-image times to be learned afresh: an earlier loop may
 * have left captures behind, which a pause between loops makes late, and a
 * late image disables the trigger. The trigger comes back once whatever an
 * earlier loop left on its way has drained (captures whose images never
 * came, images of no capture): the restart record is processed until it
 * does, as its periodic scan would. */
void preparePipeline()
{
    processRecord(restartRecord);
    putDouble("BENCH:acq.A", 0);
    putDouble("BENCH:acq.A", 1);
    for (int tries = 0; !evrSimTriggerEnabled(); tries++) {
        if (tries == 300)
            fail("the trigger did not come back after acquisition was switched on");
        epicsThreadSleep(0.01);
        processRecord(restartRecord);
    }
    resetRing();
}

double seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

double processCpuNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

/* Heap allocations made during a loop: by the loop's thread, and by the whole
 * process. The second is kept only for single-threaded loops: around a
 * threaded loop the other threads of the harness start and report, and
 * their allocations would be counted with the loop's. */
class AllocWindow {
public:
    AllocWindow() : thread(tssBenchThreadAllocs()), process(tssBenchProcessAllocs()) {}
    void report(benchmark::State &state)
    {
        double byThread = static_cast<double>(tssBenchThreadAllocs() - thread);
        double byProcess = static_cast<double>(tssBenchProcessAllocs() - process);
        state.counters["allocs"] = byThread;
        if (state.threads() == 1)
            state.counters["allocsAll"] = byProcess;
    }

private:
    unsigned long thread, process;
};

/* Counts the processings of one I/O-interrupt list and lets a loop wait until
 * every request made so far has been served. */
class ScanWatch {
public:
    ScanWatch() : served(0), target(0), event(epicsEventMustCreate(epicsEventEmpty)) {}
    void attach(IOSCANPVT list) { scanIoSetComplete(list, done, this); }
    unsigned long count() const { return served.load(); }
    bool waitFor(unsigned long n)
    {
        target.store(n);
        while (served.load() < n) {
            if (epicsEventWaitWithTimeout(event, 10.0) == epicsEventWaitTimeout &&
                served.load() < n)
                return false;
        }
        return true;
    }

private:
    static void done(void *arg, IOSCANPVT, int)
    {
        ScanWatch *w = static_cast<ScanWatch *>(arg);
        if (++w->served >= w->target.load())
            epicsEventSignal(w->event);
    }
    std::atomic<unsigned long> served;
    std::atomic<unsigned long> target;
    epicsEventId event;
};

ScanWatch scanWatch[3];

/* Times body once per iteration, counting the loop's allocations. */
template <typename Body>
inline void timedLoop(benchmark::State &state, Body body)
{
    AllocWindow allocs;
    for (auto _ : state)
        body();
    allocs.report(state);
    state.SetItemsProcessed(state.iterations());
}

/* ---- floor ------------------------------------------------------------ */

void BM_FloorMutex(benchmark::State &state)
{
    timedLoop(state, [&] {
        epicsMutexLock(floorMutex);
        epicsMutexUnlock(floorMutex);
    });
}

void BM_FloorTimeGetCurrent(benchmark::State &state)
{
    epicsTimeStamp ts;
    timedLoop(state, [&] {
        epicsTimeGetCurrent(&ts);
        benchmark::DoNotOptimize(ts);
    });
}

void BM_FloorAsynNoop(benchmark::State &state)
{
    timedLoop(state, [&] { keep(stamp(noopPort.user)); });
}

void BM_FloorErGetTicks(benchmark::State &state)
{
    epicsUInt32 ticks;
    timedLoop(state, [&] {
        ErGetTicks(0, &ticks);
        benchmark::DoNotOptimize(ticks);
    });
}

void BM_FloorEvrTimeGet(benchmark::State &state)
{
    epicsTimeStamp ts;
    timedLoop(state, [&] {
        evrTimeGet(&ts, triggerEvent);
        benchmark::DoNotOptimize(ts);
    });
}

void BM_FloorEvrTimeGetFromPipeline(benchmark::State &state)
{
    epicsTimeStamp ts;
    evrModifier_ta modifiers;
    timedLoop(state, [&] {
        evrTimeGetFromPipeline(&ts, evrTimeCurrent, modifiers, NULL, NULL, NULL, NULL);
        benchmark::DoNotOptimize(ts);
        benchmark::DoNotOptimize(modifiers);
    });
}

void BM_FloorPerfStart(benchmark::State &state)
{
    timedLoop(state, [&] { startPerfMeasure(floorPerf); });
}

void BM_FloorPerfEndCalc(benchmark::State &state)
{
    timedLoop(state, [&] {
        endPerfMeasure(floorPerf);
        calcPerfMeasure(floorPerf);
    });
}

void BM_FloorTriggerProcess(benchmark::State &state)
{
    timedLoop(state, [&] { processRecord(triggerRecord); });
}

void BM_FloorSubProcess(benchmark::State &state)
{
    timedLoop(state, [&] { processRecord(noopRecord); });
}

/* Times batches of scanIoRequest on the ioScanPvt of scanPorts[list]. With
 * records on the list, the loop then waits (untimed) until every request is
 * served, so that the callback queue never overflows. */
void scanIoLoop(benchmark::State &state, int batch)
{
    int list = listOf(state);
    IOSCANPVT pvt = scanPorts[list].pTss->ioScanPvt;
    ScanWatch &watch = scanWatch[list];
    unsigned long requested = watch.count();
    long calls = 0;
    AllocWindow allocs;
    for (auto _ : state) {
        Clock::time_point t0 = Clock::now();
        for (int i = 0; i < batch; i++)
            scanIoRequest(pvt);
        Clock::time_point t1 = Clock::now();
        state.SetIterationTime(seconds(t0, t1));
        calls += batch;
        if (list != 0) {
            requested += batch;
            if (!watch.waitFor(requested)) {
                skipLoop(state, "I/O-interrupt requests were not served");
                break;
            }
        }
    }
    allocs.report(state);
    state.SetItemsProcessed(calls);
}

/* scanIoRequest on a port's ioScanPvt with 0, 16 or 256 records on it. With
 * records each request queues the list for a callback thread; a batch of 25
 * requests is timed. */
void BM_FloorScanIo(benchmark::State &state)
{
    scanIoLoop(state, ringSize);
}

/* scanIoRequest on a list whose records were all served before: the
 * request wakes the callback thread, as at every image of a camera running at
 * any real frame rate. Timed one request at a time; the clock reads are
 * taken off in the table. */
void BM_FloorScanIoSpaced(benchmark::State &state)
{
    scanIoLoop(state, 1);
}

/* ---- image paths ------------------------------------------------------ */

void BM_AsynDefault(benchmark::State &state)
{
    timedLoop(state, [&] { keep(stamp(defaultPorts[0].user)); });
}

void BM_Direct(benchmark::State &state)
{
    timedLoop(state, [&] { keep(stamp(directPorts[0].user)); });
}

/* The pipelined source per image, with 0, 16 or 256 records on the port's
 * ioScanPvt. An iteration is 25 images, each timed alone after its capture
 * is made untimed. With records, the loop then waits until the callback
 * thread has served every request; "sustained" is the time per image
 * including that wait and the captures, and "cpu" the CPU time of every
 * thread of the process per image, its capture included. */
void BM_Pipelined(benchmark::State &state)
{
    int list = listOf(state);
    Port &port = scanPorts[list];
    ScanWatch &watch = scanWatch[list];
    preparePipeline();
    int resyncBefore = resyncCount();
    unsigned long requested = watch.count();
    long calls = 0, bad = 0;
    double sustained = 0, cpu = 0;
    AllocWindow allocs;
    for (auto _ : state) {
        double c0 = processCpuNs();
        Clock::time_point start = Clock::now();
        double timed = 0;
        for (int i = 0; i < ringSize; i++) {
            capture();
            Clock::time_point t0 = Clock::now();
            bad += invalid(stamp(port.user));
            Clock::time_point t1 = Clock::now();
            timed += seconds(t0, t1);
        }
        state.SetIterationTime(timed);
        calls += ringSize;
        if (list != 0) {
            requested += ringSize;
            if (!watch.waitFor(requested)) {
                skipLoop(state, "I/O-interrupt requests were not served");
                break;
            }
        }
        sustained += seconds(start, Clock::now()) * 1e9;
        cpu += processCpuNs() - c0;
    }
    allocs.report(state);
    state.SetItemsProcessed(calls);
    state.counters["invalid"] = static_cast<double>(bad);
    state.counters["resync"] = resyncCount() - resyncBefore;
    if (calls > 0) {
        state.counters["sustainedNs"] = sustained / calls;
        state.counters["cpuNs"] = cpu / calls;
    }
}

/* The pipelined source per image when the timing cannot tell the captures
 * apart (the measurement clock stands still): each image takes the oldest
 * capture in order, the rule before a window is learned. Beside the row
 * above (matched by time in the learned window), it shows what the window
 * costs. */
void BM_PipelinedInOrder(benchmark::State &state)
{
    preparePipeline();
    perfMeasureSetClock(1e6);
    int resyncBefore = resyncCount();
    long calls = 0, bad = 0;
    AllocWindow allocs;
    for (auto _ : state) {
        capture();
        Clock::time_point t0 = Clock::now();
        bad += invalid(stamp(scanPorts[0].user));
        Clock::time_point t1 = Clock::now();
        state.SetIterationTime(seconds(t0, t1));
        calls++;
    }
    allocs.report(state);
    perfMeasureSetClock(-1);
    state.SetItemsProcessed(calls);
    state.counters["invalid"] = static_cast<double>(bad);
    state.counters["resync"] = resyncCount() - resyncBefore;
}

/* The pipelined source per image when the records on its ioScanPvt have
 * been served before the next image comes, as at any camera's frame rate:
 * each image is timed alone, after the records of the one before it are
 * processed. The two clock reads around it are measured by floor/clockPair
 * and taken off in the table. */
void BM_PipelinedSpaced(benchmark::State &state)
{
    int list = listOf(state);
    Port &port = scanPorts[list];
    ScanWatch &watch = scanWatch[list];
    preparePipeline();
    int resyncBefore = resyncCount();
    unsigned long requested = watch.count();
    long calls = 0, bad = 0;
    AllocWindow allocs;
    for (auto _ : state) {
        capture();
        Clock::time_point t0 = Clock::now();
        bad += invalid(stamp(port.user));
        Clock::time_point t1 = Clock::now();
        state.SetIterationTime(seconds(t0, t1));
        calls++;
        if (list != 0) {
            requested++;
            if (!watch.waitFor(requested)) {
                skipLoop(state, "I/O-interrupt requests were not served");
                break;
            }
        }
    }
    allocs.report(state);
    state.SetItemsProcessed(calls);
    state.counters["invalid"] = static_cast<double>(bad);
    state.counters["resync"] = resyncCount() - resyncBefore;
}

/* Two reads of the monotonic clock, as the single-image loops make them. */
void BM_FloorClockPair(benchmark::State &state)
{
    timedLoop(state, [&] {
        Clock::time_point t0 = Clock::now();
        Clock::time_point t1 = Clock::now();
        benchmark::DoNotOptimize(t0);
        benchmark::DoNotOptimize(t1);
    });
}

/* One trigger of the counter's camera, captured by its record. */
void counterCapture()
{
    counterPulseId = (counterPulseId + captureSpacing) % pulseIdWrap;
    epicsUInt32 nsec = (1u << 20) | static_cast<epicsUInt32>(counterPulseId);
    evrSimSetEvent(counterEvent, benchSec, nsec, 0);
    evrSimSetCurrent(benchSec, nsec, 2u << 29);
    processRecord(counterStartRecord);
}

/* Acquisition switched on anew: the first trigger is the probe, whose image
 * anchors the counter; then the restart brings the trigger back. */
void prepareCounter()
{
    /* The trigger comes back at the pulse current then: the counter's own. */
    evrSimSetCurrent(benchSec, (1u << 20) | static_cast<epicsUInt32>(counterPulseId), 2u << 29);
    putDouble("BENCH:CTR:acq.A", 0);
    putDouble("BENCH:CTR:acq.A", 1);
    counterCapture();
    tssNoteTriggerCounter(counterHandle, ++counterValue);
    if (invalid(stamp(counterPort.user)))
        fail("the probe's image of the counter's camera was marked invalid");
    putDouble("BENCH:CTR:restart.PROC", 1);
}

/* The pipelined source per image matched by the camera's trigger counter:
 * an iteration is 25 images, each timed alone with the driver's note of
 * its counter, after its capture is made untimed. Beside "per image"
 * (matched by time in the learned window), it shows what the counter
 * costs. */
void BM_PipelinedCounter(benchmark::State &state)
{
    prepareCounter();
    long calls = 0, bad = 0;
    AllocWindow allocs;
    for (auto _ : state) {
        double timed = 0;
        for (int i = 0; i < ringSize; i++) {
            counterCapture();
            Clock::time_point t0 = Clock::now();
            tssNoteTriggerCounter(counterHandle, ++counterValue);
            bad += invalid(stamp(counterPort.user));
            Clock::time_point t1 = Clock::now();
            timed += seconds(t0, t1);
        }
        state.SetIterationTime(timed);
        calls += ringSize;
    }
    allocs.report(state);
    state.SetItemsProcessed(calls);
    state.counters["invalid"] = static_cast<double>(bad);
    state.counters["resync"] = 0;
}

/* The pipelined source when the ring is empty: the image gets the invalid
 * marker. */
void BM_PipelinedEmpty(benchmark::State &state)
{
    preparePipeline();
    timedLoop(state, [&] { keep(stamp(pipePorts[0].user)); });
}

/* ---- trigger path ----------------------------------------------------- */

/* tssStart through the processing of its sub record, as the scan thread of
 * a trigger does it, each capture with a fresh pulse ID (set untimed) and
 * timed alone. A batch of 25 captures fills the ring; it is emptied untimed
 * between batches. */
void BM_CaptureRecord(benchmark::State &state)
{
    preparePipeline();
    int resyncBefore = resyncCount();
    long calls = 0;
    AllocWindow allocs;
    for (auto _ : state) {
        double timed = 0;
        for (int i = 0; i < ringSize; i++) {
            epicsMutexLock(tssPipelineMutex());
            nextPulse();
            epicsMutexUnlock(tssPipelineMutex());
            Clock::time_point t0 = Clock::now();
            processRecord(startRecord);
            Clock::time_point t1 = Clock::now();
            timed += seconds(t0, t1);
        }
        state.SetIterationTime(timed);
        calls += ringSize;
        resetRing();
    }
    allocs.report(state);
    state.SetItemsProcessed(calls);
    state.counters["resync"] = resyncCount() - resyncBefore;
}

/* getPulseId alone, with tssMutex held as its callers hold it. */
void BM_GetPulseId(benchmark::State &state)
{
    preparePipeline();
    int resyncBefore = resyncCount();
    epicsMutexId lock = tssPipelineMutex();
    long calls = 0;
    AllocWindow allocs;
    for (auto _ : state) {
        epicsMutexLock(lock);
        double timed = 0;
        for (int i = 0; i < ringSize; i++) {
            nextPulse();
            Clock::time_point t0 = Clock::now();
            getPulseId(triggerEvent);
            Clock::time_point t1 = Clock::now();
            timed += seconds(t0, t1);
        }
        tssDefaultState().tssBufferHead = 0;
        tssDefaultState().tssBufferTail = 0;
        tssDefaultState().tssBufferCount = 0;
        epicsMutexUnlock(lock);
        state.SetIterationTime(timed);
        calls += ringSize;
    }
    allocs.report(state);
    state.SetItemsProcessed(calls);
    state.counters["resync"] = resyncCount() - resyncBefore;
}

/* ---- scaling ---------------------------------------------------------- */

/* Each thread stamps images on a port of its own. */
void scaleStamp(benchmark::State &state, Port *ports)
{
    asynUser *user = ports[state.thread_index()].user;
    keep(stamp(user));
    timedLoop(state, [&] { keep(stamp(user)); });
}

void BM_ScaleDefault(benchmark::State &state)
{
    scaleStamp(state, defaultPorts);
}

void BM_ScaleDirect(benchmark::State &state)
{
    scaleStamp(state, directPorts);
}

/* The three timing calls of every image, from every thread at once: the
 * part of the direct source that all ports share. */
void BM_ScaleTimingCalls(benchmark::State &state)
{
    epicsTimeStamp ts, current;
    evrModifier_ta modifiers;
    epicsUInt32 ticks;
    timedLoop(state, [&] {
        ErGetTicks(0, &ticks);
        evrTimeGet(&ts, triggerEvent);
        evrTimeGetFromPipeline(&current, evrTimeCurrent, modifiers, NULL, NULL, NULL, NULL);
        benchmark::DoNotOptimize(ts);
        benchmark::DoNotOptimize(current);
        benchmark::DoNotOptimize(ticks);
    });
}

/* Each thread makes one capture (a fresh pulse ID from the event receiver,
 * getPulseId under tssMutex), then stamps one image on its own pipelined
 * port. Captures thus keep up with images exactly: the ring never runs
 * empty and never holds more than one entry per thread. */
void BM_ScalePipelined(benchmark::State &state)
{
    if (state.thread_index() == 0)
        preparePipeline();
    asynUser *user = pipePorts[state.thread_index()].user;
    epicsMutexId lock = tssPipelineMutex();
    int resyncBefore = state.thread_index() == 0 ? resyncCount() : 0;
    long bad = 0;
    AllocWindow allocs;
    for (auto _ : state) {
        epicsMutexLock(lock);
        captureLocked();
        epicsMutexUnlock(lock);
        bad += invalid(stamp(user));
    }
    allocs.report(state);
    state.SetItemsProcessed(state.iterations());
    state.counters["invalid"] = static_cast<double>(bad);
    if (state.thread_index() == 0)
        state.counters["resync"] = resyncCount() - resyncBefore;
}

/* Each thread captures on its own event code through its own capture
 * record, into the pipeline of its own port, then stamps one image on that
 * port: nothing of the module is shared between the threads, only the
 * timing library (its lock, in the stand-in) and the IOC core. */
void BM_ScaleOwnPipelines(benchmark::State &state)
{
    int i = state.thread_index();
    asynUser *user = ownPorts[i].user;
    dbCommon *start = ownStartRecords[i];
    long bad = 0;
    AllocWindow allocs;
    for (auto _ : state) {
        ownNextPulseId[i] = (ownNextPulseId[i] + captureSpacing) % pulseIdWrap;
        evrSimSetEvent(ownEvent(i), benchSec, (1u << 20) | static_cast<epicsUInt32>(ownNextPulseId[i]), 0);
        processRecord(start);
        bad += invalid(stamp(user));
    }
    allocs.report(state);
    state.SetItemsProcessed(state.iterations());
    state.counters["invalid"] = static_cast<double>(bad);
}

/* The same ports, images alone: each thread makes a ring's worth of
 * captures with the timer stopped (the writes of the stand-in receiver's
 * time stamps, which play the timing system, take its one writer lock),
 * then times a ring's worth of images. */
void BM_ScaleOwnImages(benchmark::State &state)
{
    int i = state.thread_index();
    asynUser *user = ownPorts[i].user;
    dbCommon *start = ownStartRecords[i];
    long bad = 0, images = 0;
    AllocWindow allocs;
    for (auto _ : state) {
        state.PauseTiming();
        for (int k = 0; k < ringSize; k++) {
            ownNextPulseId[i] = (ownNextPulseId[i] + captureSpacing) % pulseIdWrap;
            evrSimSetEvent(ownEvent(i), benchSec, (1u << 20) | static_cast<epicsUInt32>(ownNextPulseId[i]), 0);
            processRecord(start);
        }
        state.ResumeTiming();
        for (int k = 0; k < ringSize; k++)
            bad += invalid(stamp(user));
        images += ringSize;
    }
    allocs.report(state);
    state.SetItemsProcessed(images);
    state.counters["invalid"] = static_cast<double>(bad);
}

/* ---- the table -------------------------------------------------------- */

struct Result {
    double ns = NAN;         /* median ns per call (per image in all, for threads) */
    double sustainedNs = NAN;
    double cpuNs = NAN;
    double allocs = 0;       /* by the loops' threads, every repetition */
    double allocsAll = 0;    /* by the whole process */
    double invalid = 0;
    double resync = 0;
    int threads = 1;
    bool error = false;
    std::string errorMessage;
};

std::map<std::string, Result> results;

std::string keyOf(const benchmark::BenchmarkReporter::Run &run)
{
    benchmark::BenchmarkName name = run.run_name;
    name.repetitions.clear();
    name.iterations.clear();
    name.min_time.clear();
    return name.str();
}

double counter(const benchmark::BenchmarkReporter::Run &run, const char *name)
{
    auto it = run.counters.find(name);
    return it == run.counters.end() ? NAN : it->second.value;
}

/* Collects the runs; prints a line per benchmark to stderr as it goes. */
class Collector : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context &) override { return true; }
    void ReportRuns(const std::vector<Run> &runs) override
    {
        int failures = loopFailures.load();
        bool failed = failures != seenFailures;
        seenFailures = failures;
        for (const Run &run : runs) {
            Result &r = results[keyOf(run)];
            r.threads = static_cast<int>(run.threads);
            if (failed) {
                if (!r.error)
                    fprintf(stderr, "  %-40s FAILED: %s\n", keyOf(run).c_str(), loopFailure.c_str());
                r.error = true;
                r.errorMessage = loopFailure;
                continue;
            }
            if (run.run_type == Run::RT_Iteration) {
                r.allocs += counter(run, "allocs");
                double all = counter(run, "allocsAll");
                if (!std::isnan(all))
                    r.allocsAll += all;
                double bad = counter(run, "invalid");
                if (!std::isnan(bad))
                    r.invalid += bad;
                double resync = counter(run, "resync");
                if (!std::isnan(resync))
                    r.resync += resync;
                if (run.repetitions <= 1) {
                    take(r, run);
                    fprintf(stderr, "  %-40s %10.1f ns\n", keyOf(run).c_str(), r.ns);
                }
            } else if (run.aggregate_name == "median") {
                take(r, run);
                fprintf(stderr, "  %-40s %10.1f ns\n", keyOf(run).c_str(), r.ns);
            }
        }
    }

private:
    int seenFailures = 0;
    static void take(Result &r, const Run &run)
    {
        double ips = counter(run, "items_per_second");
        r.ns = ips > 0 ? 1e9 / ips : NAN;
        r.sustainedNs = counter(run, "sustainedNs");
        r.cpuNs = counter(run, "cpuNs");
    }
};

const Result *find(const std::string &key)
{
    auto it = results.find(key);
    return it == results.end() || it->second.error ? NULL : &it->second;
}

double ns(const std::string &key)
{
    const Result *r = find(key);
    return r ? r->ns : NAN;
}

/* A floor: the sum of measured primitives, each with a multiplicity. */
typedef std::vector<std::pair<std::string, int>> Floor;

double floorNs(const Floor &floor)
{
    double sum = 0;
    for (const auto &part : floor)
        sum += ns(part.first) * part.second;
    return sum;
}

struct Row {
    std::string label;
    std::string key;
    Floor floor;
    bool lessClock;   /* timed one call at a time: take the clock reads off */
};

const char *const kMutex = "floor/mutex";
const char *const kClockPair = "floor/clockPair";
const char *const kTimeGetCurrent = "floor/epicsTimeGetCurrent";
const char *const kAsynNoop = "floor/asynNoop";
const char *const kErGetTicks = "floor/ErGetTicks";
const char *const kEvrTimeGet = "floor/evrTimeGet";
const char *const kFromPipeline = "floor/evrTimeGetFromPipeline";
const char *const kPerfStart = "floor/startPerfMeasure";
const char *const kPerfEndCalc = "floor/endPerfMeasure+calcPerfMeasure";
const char *const kTrigger = "floor/triggerRecordProcess";
const char *const kSub = "floor/subRecordProcess";

std::string scanIoKey(int n)
{
    return "floor/scanIoRequest/" + std::to_string(n) + "/manual_time";
}

std::string spacedKey(int n)
{
    return "image/pipelinedSpaced/" + std::to_string(n) + "/manual_time";
}

std::string scanIoSpacedKey(int n)
{
    return "floor/scanIoRequestSpaced/" + std::to_string(n) + "/manual_time";
}

std::string pipelinedKey(int n)
{
    return "image/pipelined/" + std::to_string(n) + "/manual_time";
}

void printRule()
{
    printf("%s\n", std::string(108, '-').c_str());
}

std::string allocText(const Result *r)
{
    if (!r)
        return "-";
    char buf[64];
    snprintf(buf, sizeof(buf), "%.0f/%.0f", r->allocs, r->allocsAll);
    return buf;
}

std::string missingText(const std::string &key)
{
    auto it = results.find(key);
    if (it != results.end() && it->second.error)
        return "failed: " + it->second.errorMessage;
    return "not run";
}

void printPath(const Row &row, double asynNs)
{
    const Result *r = find(row.key);
    if (!r) {
        printf("%-56s %10s\n", row.label.c_str(), missingText(row.key).c_str());
        return;
    }
    double value = row.lessClock ? r->ns - ns(kClockPair) : r->ns;
    double fl = row.floor.empty() ? NAN : floorNs(row.floor);
    char flText[32] = "-", ratio[32] = "-", asynRatio[32] = "-";
    if (!std::isnan(fl)) {
        snprintf(flText, sizeof(flText), "%.1f", fl);
        snprintf(ratio, sizeof(ratio), "%.2f", value / fl);
    }
    if (!std::isnan(asynNs))
        snprintf(asynRatio, sizeof(asynRatio), "%.2f", value / asynNs);
    printf("%-56s %10.1f %10s %8s %8s %10s", row.label.c_str(), value, flText, ratio, asynRatio,
           allocText(r).c_str());
    if (r->invalid > 0 || r->resync > 0)
        printf("  (%.0f invalid, %.0f resync)", r->invalid, r->resync);
    printf("\n");
}

void printTable(const std::vector<Row> &paths, const std::vector<Row> &floors)
{
    double asynNs = ns("image/asynDefault");

    printf("\n");
    printRule();
    printf("%-56s %10s %10s %8s %8s %10s\n", "path", "ns/call", "floor ns", "x floor", "x asyn",
           "allocs");
    printRule();
    for (const Row &row : paths)
        printPath(row, asynNs);

    printf("\nrecords on ioScanPvt, pipelined source, 25 images back to back, per image:\n");
    printf("  %-54s %10s %10s\n", "", "wall ns", "CPU ns");
    for (int list = 0; list < 3; list++) {
        const Result *r = find(pipelinedKey(recordCounts[list]));
        char label[80];
        snprintf(label, sizeof(label), "%d records, until every record is served",
                 recordCounts[list]);
        if (r)
            printf("  %-54s %10.1f %10.1f\n", label, r->sustainedNs, r->cpuNs);
        else
            printf("  %-54s %10s\n", label, missingText(pipelinedKey(recordCounts[list])).c_str());
    }

    printf("\nfloor: primitives, measured in the same process\n");
    for (const Row &row : floors) {
        const Result *r = find(row.key);
        if (!r)
            printf("  %-54s %10s\n", row.label.c_str(), missingText(row.key).c_str());
        else
            printf("  %-54s %10.1f %10s %8s %8s %10s\n", row.label.c_str(),
                   row.lessClock ? r->ns - ns(kClockPair) : r->ns, "", "", "",
                   allocText(r).c_str());
    }

    printf("\nscaling: N ports stamping from their own threads at once (efficiency: rate over N times the 1-port rate)\n");
    printf("  %-38s %6s %16s %14s %11s %10s\n", "", "ports", "images/s in all", "ns per image",
           "efficiency", "allocs");
    struct Family {
        const char *label;
        const char *name;
    } families[] = {{"asyn default source", "scale/asynDefault"},
                    {"direct source", "scale/direct"},
                    {"its three timing calls alone", "scale/timingCalls"},
                    {"pipelined source, capture + image", "scale/pipelined"},
                    {"own pipelines, capture record + image", "scale/ownPipelines"},
                    {"own pipelines, images alone", "scale/ownImages"}};
    for (const Family &f : families) {
        double one = NAN;
        for (int n = 1; n <= maxPorts; n *= 2) {
            std::string key = std::string(f.name) + "/real_time/threads:" + std::to_string(n);
            const Result *r = find(key);
            if (!r) {
                printf("  %-38s %6d %16s\n", n == 1 ? f.label : "", n, missingText(key).c_str());
                continue;
            }
            double rate = 1e9 / r->ns;
            if (n == 1)
                one = rate;
            char extra[64] = "";
            if (r->invalid > 0 || r->resync > 0)
                snprintf(extra, sizeof(extra), "  (%.0f invalid, %.0f resync)", r->invalid,
                         r->resync);
            printf("  %-38s %6d %16.0f %14.1f %10.0f%% %10s%s\n", n == 1 ? f.label : "", n, rate,
                   r->ns * n, 100.0 * rate / (one * n), allocText(r).c_str(), extra);
        }
    }
    printRule();
}

void printMachine()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, model = "unknown";
    while (std::getline(cpuinfo, line)) {
        if (line.compare(0, 10, "model name") == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    printf("machine: %s, %u CPUs online\n", model.c_str(), std::thread::hardware_concurrency());
}

/* A quick check that the allocation counter sees operator new. */
void checkAllocCounter()
{
    unsigned long before = tssBenchThreadAllocs();
    int *p = new int(1);
    benchmark::DoNotOptimize(p);
    delete p;
    if (tssBenchThreadAllocs() == before)
        fail("the allocation counter does not see operator new");
}

} // namespace

int main(int argc, char *argv[])
{
    std::vector<char *> args;
    std::string minTime = "--benchmark_min_time=0.2";
    std::string repetitions = "--benchmark_repetitions=5";
    args.push_back(argv[0]);
    args.push_back(&minTime[0]);
    args.push_back(&repetitions[0]);
    for (int i = 1; i < argc; i++)
        args.push_back(argv[i]);
    int nargs = static_cast<int>(args.size());
    benchmark::Initialize(&nargs, args.data());
    if (benchmark::ReportUnrecognizedArguments(nargs, args.data()))
        return 1;

    checkAllocCounter();
    startIoc();

    using benchmark::RegisterBenchmark;
    RegisterBenchmark(kMutex, BM_FloorMutex);
    RegisterBenchmark(kClockPair, BM_FloorClockPair);
    RegisterBenchmark(kTimeGetCurrent, BM_FloorTimeGetCurrent);
    RegisterBenchmark(kAsynNoop, BM_FloorAsynNoop);
    RegisterBenchmark(kErGetTicks, BM_FloorErGetTicks);
    RegisterBenchmark(kEvrTimeGet, BM_FloorEvrTimeGet);
    RegisterBenchmark(kFromPipeline, BM_FloorEvrTimeGetFromPipeline);
    RegisterBenchmark(kPerfStart, BM_FloorPerfStart);
    RegisterBenchmark(kPerfEndCalc, BM_FloorPerfEndCalc);
    RegisterBenchmark(kTrigger, BM_FloorTriggerProcess);
    RegisterBenchmark(kSub, BM_FloorSubProcess);
    /* Loops that wait for a callback thread to serve records spend most of
     * their time untimed; they run a fixed number of iterations instead of
     * filling the minimum time with timed work. */
    RegisterBenchmark("floor/scanIoRequest", BM_FloorScanIo)->Arg(0)->UseManualTime();
    RegisterBenchmark("floor/scanIoRequest", BM_FloorScanIo)->Arg(16)->Iterations(1000)->UseManualTime();
    RegisterBenchmark("floor/scanIoRequest", BM_FloorScanIo)->Arg(256)->Iterations(200)->UseManualTime();
    RegisterBenchmark("floor/scanIoRequestSpaced", BM_FloorScanIoSpaced)->Arg(16)->Iterations(20000)->UseManualTime();
    RegisterBenchmark("floor/scanIoRequestSpaced", BM_FloorScanIoSpaced)->Arg(256)->Iterations(3000)->UseManualTime();
    RegisterBenchmark("image/asynDefault", BM_AsynDefault);
    RegisterBenchmark("image/direct", BM_Direct);
    RegisterBenchmark("image/pipelinedEmpty", BM_PipelinedEmpty);
    RegisterBenchmark("image/pipelined", BM_Pipelined)->Arg(0)->UseManualTime();
    RegisterBenchmark("image/pipelined", BM_Pipelined)->Arg(16)->Iterations(2000)->UseManualTime();
    RegisterBenchmark("image/pipelined", BM_Pipelined)->Arg(256)->Iterations(200)->UseManualTime();
    RegisterBenchmark("image/pipelinedInOrder", BM_PipelinedInOrder)->UseManualTime();
    RegisterBenchmark("image/pipelinedCounter", BM_PipelinedCounter)->UseManualTime();
    RegisterBenchmark("image/pipelinedSpaced", BM_PipelinedSpaced)->Arg(0)->UseManualTime();
    RegisterBenchmark("image/pipelinedSpaced", BM_PipelinedSpaced)->Arg(16)->Iterations(20000)->UseManualTime();
    RegisterBenchmark("image/pipelinedSpaced", BM_PipelinedSpaced)->Arg(256)->Iterations(3000)->UseManualTime();
    RegisterBenchmark("capture/tssStartRecord", BM_CaptureRecord)->UseManualTime();
    RegisterBenchmark("capture/getPulseId", BM_GetPulseId)->UseManualTime();
    for (int n = 1; n <= maxPorts; n *= 2) {
        RegisterBenchmark("scale/asynDefault", BM_ScaleDefault)->Threads(n)->UseRealTime();
        RegisterBenchmark("scale/direct", BM_ScaleDirect)->Threads(n)->UseRealTime();
        RegisterBenchmark("scale/timingCalls", BM_ScaleTimingCalls)->Threads(n)->UseRealTime();
        RegisterBenchmark("scale/pipelined", BM_ScalePipelined)->Threads(n)->UseRealTime();
        RegisterBenchmark("scale/ownPipelines", BM_ScaleOwnPipelines)->Threads(n)->UseRealTime();
        RegisterBenchmark("scale/ownImages", BM_ScaleOwnImages)->Threads(n)->Iterations(1000)->UseRealTime();
    }

    for (int list = 1; list < 3; list++)
        scanWatch[list].attach(scanPorts[list].pTss->ioScanPvt);

    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);

    /* What both sources do first: the timing snapshot under the port's
     * lock, and the scan request. The direct source reads its clock too,
     * for its readout check. The pipeline reads its clock through the
     * measurement library (one end and calculation); an image that takes a
     * capture ends the capture's measurement too, and requests the
     * pipeline's own list. */
    Floor refresh = {{kAsynNoop, 1}, {kMutex, 1}, {kErGetTicks, 1}, {kEvrTimeGet, 1},
                     {kFromPipeline, 1}, {scanIoKey(0), 1}};
    Floor direct = refresh;
    direct.push_back({kPerfEndCalc, 1});
    Floor pipelined = refresh;
    pipelined.push_back({scanIoKey(0), 1});
    pipelined.push_back({kMutex, 1});
    pipelined.push_back({kPerfEndCalc, 2});
    Floor empty = refresh;
    empty.push_back({scanIoKey(0), 1});
    empty.push_back({kMutex, 1});
    empty.push_back({kPerfEndCalc, 1});
    Floor capture = {{kSub, 1}, {kMutex, 1}, {kEvrTimeGet, 1}, {kPerfStart, 3}, {kPerfEndCalc, 2}};
    Floor pulseId = {{kEvrTimeGet, 1}, {kPerfStart, 2}, {kPerfEndCalc, 1}};

    std::vector<Row> paths = {
        {"asyn default source, unbound port", "image/asynDefault",
         {{kAsynNoop, 1}, {kTimeGetCurrent, 1}}, false},
        {"direct source through asyn", "image/direct", direct, false},
        {"pipelined source through asyn, per image", pipelinedKey(0), pipelined, true},
        {"pipelined source, in order (clock standing still)", "image/pipelinedInOrder/manual_time", pipelined, true},
        {"pipelined source, by the camera's trigger counter", "image/pipelinedCounter/manual_time", pipelined, true},
        {"pipelined source, ring empty (invalid marker)", "image/pipelinedEmpty", empty, false},
    };
    for (int list = 1; list < 3; list++) {
        int n = recordCounts[list];
        Floor backToBack = pipelined;
        backToBack.push_back({scanIoKey(0), -1});
        backToBack.push_back({scanIoKey(n), 1});
        Floor spaced = pipelined;
        spaced.push_back({scanIoKey(0), -1});
        spaced.push_back({scanIoSpacedKey(n), 1});
        spaced.push_back({kClockPair, -1});
        paths.push_back({"pipelined, " + std::to_string(n) + " records on ioScanPvt, images spaced",
                         spacedKey(n), spaced, true});
        paths.push_back({"pipelined, " + std::to_string(n) + " records on ioScanPvt, back to back",
                         pipelinedKey(n), backToBack, true});
    }
    paths.push_back({"capture: tssStart through sub record processing",
                     "capture/tssStartRecord/manual_time", capture, true});
    paths.push_back({"capture: getPulseId alone (lock held)", "capture/getPulseId/manual_time",
                     pulseId, true});

    std::vector<Row> floors = {
        {"epicsMutex lock+unlock, uncontended", kMutex, {}, false},
        {"two reads of the monotonic clock", kClockPair, {}, false},
        {"epicsTimeGetCurrent", kTimeGetCurrent, {}, false},
        {"asyn updateTimeStamp+getTimeStamp, no-op source", kAsynNoop, {}, false},
        {"ErGetTicks", kErGetTicks, {}, false},
        {"evrTimeGet", kEvrTimeGet, {}, false},
        {"evrTimeGetFromPipeline", kFromPipeline, {}, false},
        {"startPerfMeasure", kPerfStart, {}, false},
        {"endPerfMeasure + calcPerfMeasure", kPerfEndCalc, {}, false},
        {"trigger record lock/process/unlock", kTrigger, {}, false},
        {"sub record (no-op routine) lock/process/unlock", kSub, {}, false},
        {"scanIoRequest, list empty", scanIoKey(0), {}, false},
    };
    for (int list = 1; list < 3; list++) {
        int n = recordCounts[list];
        floors.push_back({"scanIoRequest, " + std::to_string(n) + " records, back to back",
                          scanIoKey(n), {}, false});
        floors.push_back({"scanIoRequest, " + std::to_string(n) + " records, waking the callback thread",
                          scanIoSpacedKey(n), {}, true});
    }

    printMachine();
    printTable(paths, floors);
    printf("allocs: heap allocations during the timed loops, by the loops' threads / by the whole process\n");
    printf("floors: refresh = asyn no-op + mutex + ErGetTicks + evrTimeGet + evrTimeGetFromPipeline + scanIoRequest(empty);\n"
           "        direct = refresh + endPerfMeasure/calcPerfMeasure (the readout check's clock);\n"
           "        pipelined = refresh + scanIoRequest(empty) + mutex + 2 endPerfMeasure/calcPerfMeasure (the clock, the capture's);\n"
           "        ring empty = refresh + scanIoRequest(empty) + mutex + endPerfMeasure/calcPerfMeasure;\n"
           "        asyn default = asyn no-op + epicsTimeGetCurrent;\n"
           "        tssStart = sub record processing + mutex + evrTimeGet + 3 startPerfMeasure + 2 endPerfMeasure/calcPerfMeasure;\n"
           "        getPulseId = evrTimeGet + 2 startPerfMeasure + endPerfMeasure/calcPerfMeasure;\n"
           "        with records, scanIoRequest(empty) is replaced by scanIoRequest on the list, back to back or waking\n");
    fflush(stdout);
    benchmark::Shutdown();
    epicsExit(0);
    return 0;
}
