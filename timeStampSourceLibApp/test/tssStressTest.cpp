/* Everything that meets in the pipeline at once: eight cameras stamping
 * images from their own threads, triggers captured from another, parameter
 * records on I/O Intr and periodic scans, longout writes, and acquisition
 * toggled with restarts in between. The run is bounded by operation counts,
 * never by time. It must finish, the ring must be consistent whenever it is
 * looked at, and no capture may reach more than one image, nor an image get a
 * pulse ID that was never captured. How many resynchronisations and invalid
 * images the toggling causes depends on the scheduling; only what holds for
 * every interleaving is asserted. */
#include <string>
#include <vector>
#include <set>
#include <atomic>

#include <epicsUnitTest.h>
#include <testMain.h>
#include <dbUnitTest.h>
#include <callback.h>
#include <epicsThread.h>
#include <epicsEvent.h>
#include <epicsStdio.h>
#include <evrSim.h>

#include "registerTimeStampSource.h"
#include "tssTestSupport.h"
#include "tssPipelineFixture.h"

namespace {

const int nPorts = 8;
const int imagesPerPort = 1500;
const int nTriggers = nPorts * imagesPerPort; /* one per image, so every camera gets its share */
const int maxAhead = 20;                      /* image tokens the trigger may run ahead */
const int ringSize = 25;
const int invalidPulseId = 0x1FFFF;
const epicsUInt32 nsecHigh = 3u << 17; /* what trigger() puts above the pulse ID */
const int otherEvent = 41;             /* the second event code the ports are switched to */
const int finalPulseId = nTriggers + 1000; /* first of the round after the load */
static_assert(finalPulseId + 3 < 131040 / 4, "pulse IDs stay well below the wrap");

/* Acquisition goes off in the middle of every cycle of triggers and comes
 * back a little later; an even number of toggles leaves it on. */
const int cyclePeriod = 100;
const int offAt = 50, onAt = 70;
/* Early in every cycle the trigger captures a burst, more than the ring
 * holds, before it hands out the burst's image tokens: the ring fills and a
 * capture is refused, unless a late image or a toggle emptied it first. */
const int burstFrom = 10, burstTo = 40;
static_assert(nTriggers % cyclePeriod == 0, "the last trigger hands out its token");
const int nToggles = 2 * (nTriggers / cyclePeriod);
const int writePeriod = 8; /* one longout write per this many triggers */
const int nWrites = nTriggers / writePeriod;

/* A stall (deadlock, lost wake-up) fails the test here instead of hanging
 * it. Generous: the test also runs under ThreadSanitizer. */
const double watchdogSeconds = 120.0;

/* Each capture's seconds carry its pulse ID too, so that an image can tell a
 * time stamp copied whole from one capture. */
epicsUInt32 secondsOf(int pulseId) { return 1000u + (epicsUInt32) pulseId; }

/* Pacing: every trigger issues one image token (those of a burst at its
 * end); a camera takes a token before each image. The trigger waits while
 * maxAhead tokens are ahead of the images done. Waits are on events that the
 * other side signals after each step, so no thread polls or sleeps. */
std::atomic<int> issued(0), claimed(0), imagesDone(0);
epicsEvent triggerWake, togglerWake, writerWake, observerWake;

/* Acquisition as the toggler last set it, and a phase that is odd while a
 * toggle is under way. A trigger that sees the same even phase before and
 * after its capture knows the acquisition state during it. */
std::atomic<int> phase(0), acquisitionOn(1);

struct Worker {
    const char *name;
    epicsEvent done;
};

struct Camera {
    char name[16];
    TestPort *port;
    ScanCounter *scans;
    epicsEvent wake;
    Worker worker;
    std::vector<int> valid; /* pulse IDs of the images stamped valid, in order */
    int invalid, malformed, outOfOrder;
    epicsTimeStamp firstMalformed;
};
Camera cameras[nPorts];

void startWorker(Worker &w, const char *name, EPICSTHREADFUNC body, void *arg)
{
    w.name = name;
    if (!epicsThreadCreate(name, epicsThreadPriorityMedium, epicsThreadGetStackSize(epicsThreadStackMedium), body,
                           arg))
        testAbort("cannot create thread %s", name);
}

/* Waits for a worker; a stall ends the test. */
void awaitWorker(Worker &w)
{
    if (!w.done.wait(watchdogSeconds)) {
        testFail("stall: thread %s did not finish within %.0f s", w.name, watchdogSeconds);
        testAbort("stall: thread %s did not finish within %.0f s", w.name, watchdogSeconds);
    }
}

void cameraThread(void *arg)
{
    Camera &c = *static_cast<Camera *>(arg);
    int last = -1;
    for (int n = 0; n < imagesPerPort; n++) {
        for (;;) {
            int token = claimed.load();
            if (token < issued.load()) {
                if (claimed.compare_exchange_weak(token, token + 1))
                    break;
                continue;
            }
            c.wake.wait();
        }
        epicsTimeStamp ts = c.port->image();
        int pulseId = (int) (ts.nsec & 0x1FFFF);
        if (pulseId == invalidPulseId) {
            c.invalid++;
        } else if (pulseId >= 1 && pulseId <= nTriggers && (ts.nsec & ~0x1FFFFu) == nsecHigh &&
                   ts.secPastEpoch == secondsOf(pulseId)) {
            /* The ring is first in, first out and the pulse IDs grow, so one
             * camera's images come in increasing order. */
            if (pulseId <= last)
                c.outOfOrder++;
            last = pulseId;
            c.valid.push_back(pulseId);
        } else {
            if (c.malformed++ == 0)
                c.firstMalformed = ts;
        }
        imagesDone++;
        triggerWake.signal();
    }
    c.worker.done.signal();
}

/* What the trigger thread learned of each capture. */
struct Captures {
    std::vector<int> stored;    /* accepted while acquisition was on throughout */
    std::vector<int> uncertain; /* accepted while a toggle was under way */
    std::vector<int> off;       /* while acquisition was off throughout: not stored */
    std::vector<int> refused;   /* VAL 1: full ring, resynchronisation */
    int refusedWhileOff = 0;
    std::string printed;
    Worker worker;
} captures;

void triggerThread(void *)
{
    StdoutCapture out;
    for (int i = 0; i < nTriggers; i++) {
        while (issued.load() - imagesDone.load() >= maxAhead)
            triggerWake.wait();
        int pulseId = i + 1;
        int before = phase.load();
        int on = acquisitionOn.load();
        int refused = trigger(pulseId, secondsOf(pulseId));
        bool steady = before % 2 == 0 && phase.load() == before;
        if (refused) {
            captures.refused.push_back(pulseId);
            if (steady && !on)
                captures.refusedWhileOff++;
        } else if (!steady) {
            captures.uncertain.push_back(pulseId);
        } else if (on) {
            captures.stored.push_back(pulseId);
        } else {
            captures.off.push_back(pulseId);
        }
        int inCycle = i % cyclePeriod;
        if (inCycle < burstFrom || inCycle >= burstTo - 1) {
            issued.store(i + 1);
            for (Camera &c : cameras)
                c.wake.signal();
        }
        togglerWake.signal();
        writerWake.signal();
        observerWake.signal();
    }
    captures.printed = out.text();
    captures.worker.done.signal();
}

struct Toggler {
    std::string printed, expected;
    Worker worker;
} toggler;

/* Toggles acquisition on a schedule of trigger counts and asks for the
 * trigger to come back after every trigger it sees. */
void togglerThread(void *)
{
    StdoutCapture out;
    for (int j = 0; j < nToggles; j++) {
        bool off = j % 2 == 0;
        int due = (j / 2) * cyclePeriod + (off ? offAt : onAt);
        while (issued.load() < due) {
            processRecord("TST:restart");
            togglerWake.wait();
        }
        phase++;
        setAcquisition(off ? 0 : 1);
        acquisitionOn.store(off ? 0 : 1);
        phase++;
        char line[64];
        epicsSnprintf(line, sizeof(line), "TSS: tssImageAcquisition(%d, %d)\n", off ? 1 : 0, off ? 0 : 1);
        toggler.expected += line;
        processRecord("TST:restart");
        if (j % 4 == 3)
            processRecord("TST:reset");
    }
    toggler.printed = out.text();
    toggler.worker.done.signal();
}

/* Writes the ports' event codes and the pulse spacing through longout
 * records, spread over the run. */
struct Writer {
    int eventCode[nPorts];
    int fiducials = 3;
    Worker worker;
} writer;

void writerThread(void *)
{
    for (int w = 1; w <= nWrites; w++) {
        while (issued.load() < w * writePeriod)
            writerWake.wait();
        int k = w % nPorts;
        int code = (w / nPorts) % 2 ? otherEvent : triggerEvent;
        int fiducials = 1 + w % 4;
        char pv[64];
        epicsSnprintf(pv, sizeof(pv), "TST:%s:eventCodeOut", cameras[k].name);
        putDouble(pv, code);
        epicsSnprintf(pv, sizeof(pv), "TST:%s:fiducialsOut", cameras[k].name);
        putDouble(pv, fiducials);
        writer.eventCode[k] = code;
        writer.fiducials = fiducials;
    }
    writer.worker.done.signal();
}

/* Looks at the pipeline once per trigger, under its lock, and at the records
 * that read it. Counters only grow, so a record's value is never above the
 * counter read after it. */
struct Observer {
    std::atomic<bool> stop{false};
    int observations = 0, ringViolations = 0, counterViolations = 0, recordViolations = 0;
    PipelineState firstBad;
    Worker worker;
} observer;

bool ringConsistent(const PipelineState &s)
{
    return s.count >= 0 && s.count <= ringSize && s.head >= 0 && s.head < ringSize && s.tail >= 0 &&
           s.tail < ringSize && s.head == (s.tail + s.count) % ringSize &&
           (s.acquisition == 0 || s.acquisition == 1);
}

long recordValue(const Camera &c, const char *field)
{
    char pv[64];
    epicsSnprintf(pv, sizeof(pv), "TST:%s:%s", c.name, field);
    return getLong(pv);
}

void observerThread(void *)
{
    PipelineState previous = pipelineState();
    for (;;) {
        const Camera &c = cameras[observer.observations % nPorts];
        long resync = recordValue(c, "resync");
        long lost = recordValue(c, "imageLostCount");
        long invalid = recordValue(c, "invalidCount");
        long count = recordValue(c, "bufferCount");
        long countPeriodic = recordValue(c, "bufferCountPeriodic");

        PipelineState s = pipelineState();
        if (!ringConsistent(s) && observer.ringViolations++ == 0)
            observer.firstBad = s;
        if (s.resync < previous.resync || s.lost < previous.lost || s.invalid < previous.invalid)
            observer.counterViolations++;
        if (count < 0 || count > ringSize || countPeriodic < 0 || countPeriodic > ringSize || resync < 0 ||
            resync > s.resync || lost < 0 || lost > s.lost || invalid < 0 || invalid > s.invalid)
            observer.recordViolations++;
        previous = s;
        observer.observations++;

        if (observer.stop)
            break;
        observerWake.wait();
    }
    observer.worker.done.signal();
}

/* After the load: with everything else stopped, a fresh acquisition must
 * still hand three captures to three images in order, and nothing to a
 * fourth. */
struct FinalRound {
    int firstPulseId = finalPulseId;
    int refused = 0;
    epicsTimeStamp images[4];
    PipelineState after;
    Worker worker;
} finalRound;

void finalRoundThread(void *)
{
    StdoutCapture out; /* the acquisition lines */
    /* A clock that stands, well after the load: what the load left on its
     * way is out, and no image is late. */
    setClock(1e12);
    setAcquisition(0);
    setAcquisition(1);
    for (int k = 0; k < 3; k++)
        finalRound.refused += trigger(finalRound.firstPulseId + k, secondsOf(finalRound.firstPulseId + k));
    for (int k = 0; k < 4; k++)
        finalRound.images[k] = cameras[k].port->image();
    finalRound.after = pipelineState();
    setClock(-1);
    finalRound.worker.done.signal();
}

void checkCaptures(const std::set<int> &stored, const std::set<int> &uncertain, const std::set<int> &notStored)
{
    std::set<int> seen;
    int duplicates = 0, neverCaptured = 0, fromNotStored = 0, valid = 0;
    for (const Camera &c : cameras) {
        for (int p : c.valid) {
            valid++;
            if (!seen.insert(p).second)
                duplicates++;
            if (notStored.count(p))
                fromNotStored++;
            else if (!stored.count(p) && !uncertain.count(p))
                neverCaptured++;
        }
    }
    testDiag("%d images stamped valid from %zu captures stored, %zu uncertain, %zu off, %zu refused", valid,
             stored.size(), uncertain.size(), captures.off.size(), captures.refused.size());
    testOk(neverCaptured == 0 && fromNotStored == 0,
           "every valid pulse ID was captured (%d never captured, %d refused or taken while off)", neverCaptured,
           fromNotStored);
    testOk(duplicates == 0, "no capture reached two images (%d duplicates)", duplicates);
}

} // namespace

MAIN(tssStressTest)
{
    testPlan(17);
    tssTestIocPrepare();
    testdbReadDatabase("tssPipelineTest.db", NULL, "P=TST:");
    for (int i = 0; i < nPorts; i++) {
        Camera &c = cameras[i];
        epicsSnprintf(c.name, sizeof(c.name), "CAM%d", i);
        c.invalid = c.malformed = c.outOfOrder = 0;
        c.port = pipelinedCamera(c.name, "tssStressTest.db");
        writer.eventCode[i] = triggerEvent;
    }
    /* Room for every scan request the run can make (two per image at most),
     * even if the callback threads never got to run during it: then each
     * image's request of its port's list is served exactly once. */
    if (callbackSetQueueSize(4 * nTriggers) != 0)
        testAbort("callback queues already made");

    StdoutCapture out;
    testIocInitOk();
    setAcquisition(1);
    evrSimSetEvent(otherEvent, 2000, 0, 0);
    out.take();
    for (Camera &c : cameras)
        c.scans = new ScanCounter(find_timeStampSource(c.name)->ioScanPvt);

    startWorker(observer.worker, "observer", observerThread, NULL);
    for (Camera &c : cameras)
        startWorker(c.worker, c.name, cameraThread, &c);
    startWorker(toggler.worker, "toggler", togglerThread, NULL);
    startWorker(writer.worker, "writer", writerThread, NULL);
    startWorker(captures.worker, "trigger", triggerThread, NULL);

    awaitWorker(captures.worker);
    for (Camera &c : cameras)
        awaitWorker(c.worker);
    awaitWorker(toggler.worker);
    awaitWorker(writer.worker);
    observer.stop = true;
    observerWake.signal();
    awaitWorker(observer.worker);
    testPass("all %d threads finished", nPorts + 4);

    /* The ring, as every observer saw it. */
    testOk(observer.ringViolations == 0 && observer.observations > 0,
           "ring consistent in all %d observations (%d not)", observer.observations, observer.ringViolations);
    if (observer.ringViolations)
        testDiag("first: head %d tail %d count %d acquisition %d", observer.firstBad.head, observer.firstBad.tail,
                 observer.firstBad.count, observer.firstBad.acquisition);
    testOk(observer.counterViolations == 0 && observer.recordViolations == 0,
           "counters never went back, records read values in range (%d, %d violations)",
           observer.counterViolations, observer.recordViolations);

    /* The images, as the cameras saw them. */
    int valid = 0, invalid = 0, malformed = 0, outOfOrder = 0;
    for (const Camera &c : cameras) {
        valid += (int) c.valid.size();
        invalid += c.invalid;
        malformed += c.malformed;
        outOfOrder += c.outOfOrder;
        if (c.malformed)
            testDiag("%s: first malformed time stamp %u.%09u", c.name, c.firstMalformed.secPastEpoch,
                     c.firstMalformed.nsec);
    }
    testOk(valid + invalid == nTriggers, "%d images: %d valid + %d invalid (%d neither)", nTriggers, valid, invalid,
           malformed);
    testOk(outOfOrder == 0, "each camera's valid pulse IDs increase (%d out of order)", outOfOrder);

    /* Captures against images. */
    std::set<int> stored(captures.stored.begin(), captures.stored.end());
    std::set<int> uncertain(captures.uncertain.begin(), captures.uncertain.end());
    std::set<int> notStored(captures.off.begin(), captures.off.end());
    notStored.insert(captures.refused.begin(), captures.refused.end());
    checkCaptures(stored, uncertain, notStored);

    /* Counters: every capture refused on a full ring resynchronised the
     * pipeline (the pulse IDs are valid and never repeat). Eight cameras on
     * one ring on the running clock also make the learning of a window see
     * images that disagree, which resynchronises too; and a capture thrown
     * away is counted lost only when no image comes for it, which the many
     * images of the other cameras do: so neither count equals the refusals. */
    PipelineState s = pipelineState();
    int refused = (int) captures.refused.size();
    testOk(captures.refusedWhileOff == 0, "no capture refused while acquisition was off (%d)",
           captures.refusedWhileOff);
    testOk(s.resync >= refused, "ResyncCount %d >= %d captures refused (ImageLostCount %d)",
           s.resync, refused, s.lost);
    testOk(s.invalid == 0, "no invalid pulse ID captured (PulseIdInvalidCount %d)", s.invalid);
    testOk(captures.printed.empty(), "the trigger path printed nothing");
    if (!captures.printed.empty())
        testDiag("printed: %s", captures.printed.c_str());
    sameText(toggler.printed, toggler.expected, "each toggle printed the state it left and the one requested");

    /* The longout writes took effect: the last ones are in place. */
    int codesWrong = 0;
    for (int k = 0; k < nPorts; k++)
        if (getEventCode_timeStampSource(find_timeStampSource(cameras[k].name)) != writer.eventCode[k])
            codesWrong++;
    testOk(codesWrong == 0 && s.fiducials == writer.fiducials,
           "last EventCode of each port and ImageFiducials %d in place (%d ports differ)", s.fiducials, codesWrong);

    /* Still working after the load. */
    startWorker(finalRound.worker, "finalRound", finalRoundThread, NULL);
    awaitWorker(finalRound.worker);
    bool inOrder = finalRound.refused == 0;
    for (int k = 0; k < 3; k++) {
        int p = finalRound.firstPulseId + k;
        const epicsTimeStamp &ts = finalRound.images[k];
        inOrder = inOrder && ts.secPastEpoch == secondsOf(p) && ts.nsec == (nsecHigh | (epicsUInt32) p);
    }
    testOk(inOrder, "after the load three captures go to three images in order");
    testOk((finalRound.images[3].nsec & 0x1FFFF) == (epicsUInt32) invalidPulseId,
           "  and a fourth image finds the ring empty");
    testOk(finalRound.after.count == 0 && finalRound.after.head == finalRound.after.tail &&
               finalRound.after.head == 3,
           "  ring empty at head 3 (head %d tail %d count %d)", finalRound.after.head, finalRound.after.tail,
           finalRound.after.count);

    /* Scan requests: one of the port's list per image, each served. */
    callbackQueueStats stats;
    callbackQueueStatus(0, &stats);
    int scansWrong = 0;
    for (int k = 0; k < nPorts; k++) {
        unsigned want = imagesPerPort + (k < 4 ? 1 : 0);
        unsigned got = cameras[k].scans->served();
        if (got != want) {
            scansWrong++;
            testDiag("%s: %u scans of its list served, %u images", cameras[k].name, got, want);
        }
    }
    testOk(scansWrong == 0 && stats.numOverflow[priorityLow] == 0,
           "each image's scan request served once (%d ports differ, %d overflows)", scansWrong,
           stats.numOverflow[priorityLow]);

    testIocShutdownOk();
    testdbCleanup();
    return testDone();
}
