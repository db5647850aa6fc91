/* Several cameras stamping images from their own threads while triggers are
 * captured and records read the counters. Everything must finish, the ring
 * must stay consistent, and every capture must go to exactly one image. */
#include <vector>
#include <set>

#include <epicsUnitTest.h>
#include <testMain.h>
#include <dbUnitTest.h>
#include <dbLock.h>
#include <epicsThread.h>
#include <epicsEvent.h>
#include <epicsMutex.h>

#include "registerTimeStampSource.h"
#include "tssTestSupport.h"
#include "tssPipelineFixture.h"

namespace {

const int nPorts = 4;
const int imagesPerPort = 500;
const int nTriggers = nPorts * imagesPerPort;
const int maxInFlight = 20; /* captures not yet taken by an image; below the ring size */

/* Hands out one image per stored capture and keeps the trigger from running
 * more than maxInFlight captures ahead, as a camera's exposure queue does. */
class Pacer {
public:
    Pacer() : captured(0), claimed(0), stamped(0) {}
    void captureDone()
    {
        epicsMutexLock(lock.id);
        captured++;
        epicsMutexUnlock(lock.id);
        capture.signal();
    }
    void waitForRoom()
    {
        for (;;) {
            epicsMutexLock(lock.id);
            bool room = captured - stamped < maxInFlight;
            epicsMutexUnlock(lock.id);
            if (room)
                return;
            image.wait(1.0);
        }
    }
    /* Claims one stored capture for an image. */
    void claim()
    {
        for (;;) {
            epicsMutexLock(lock.id);
            bool ok = claimed < captured;
            if (ok)
                claimed++;
            epicsMutexUnlock(lock.id);
            if (ok)
                return;
            capture.wait(1.0);
        }
    }
    void imageDone()
    {
        epicsMutexLock(lock.id);
        stamped++;
        epicsMutexUnlock(lock.id);
        image.signal();
        capture.signal(); /* wake another camera that may wait for a claim */
    }

private:
    struct Lock {
        Lock() : id(epicsMutexMustCreate()) {}
        ~Lock() { epicsMutexDestroy(id); }
        epicsMutexId id;
    } lock;
    epicsEvent capture, image;
    int captured, claimed, stamped;
};

Pacer pacer;

struct Camera {
    char name[16];
    TestPort *port;
    std::vector<int> pulseIds;
    int invalid;
    epicsEvent done;
};
Camera cameras[nPorts];

void cameraThread(void *arg)
{
    Camera *c = static_cast<Camera *>(arg);
    for (int i = 0; i < imagesPerPort; i++) {
        pacer.claim();
        epicsTimeStamp ts = c->port->image();
        int pulseId = ts.nsec & 0x1FFFF;
        if (pulseId == 0x1FFFF)
            c->invalid++;
        else
            c->pulseIds.push_back(pulseId);
        pacer.imageDone();
    }
    c->done.signal();
}

epicsEvent triggersDone;
int refused = 0;

void triggerThread(void *)
{
    for (int i = 0; i < nTriggers; i++) {
        pacer.waitForRoom();
        if (trigger((i * 3) % 131040) != 0)
            refused++;
        pacer.captureDone();
    }
    triggersDone.signal();
}

std::atomic<bool> stopReading(false);
std::atomic<int> ringViolations(0);
std::atomic<int> reads(0);
epicsEvent readerDone;

/* Reads counters through records, as periodic scans do, and samples the ring
 * invariant under the pipeline lock. */
void readerThread(void *)
{
    dbCommon *prec = testdbRecordPtr("TST:resync");
    while (!stopReading) {
        dbScanLock(prec);
        dbProcess(prec);
        dbScanUnlock(prec);
        epicsMutexLock(tssPipelineMutex());
        if (tssDefaultState().tssBufferCount < 0 || tssDefaultState().tssBufferCount > 25 ||
            tssDefaultState().tssBufferHead != (tssDefaultState().tssBufferTail + tssDefaultState().tssBufferCount) % 25)
            ringViolations++;
        epicsMutexUnlock(tssPipelineMutex());
        reads++;
        epicsThreadSleep(0.0001);
    }
    readerDone.signal();
}

} // namespace

MAIN(tssConcurrencyTest)
{
    testPlan(6);
    tssTestIocPrepare();
    testdbReadDatabase("tssPipelineTest.db", NULL, "P=TST:");

    for (int i = 0; i < nPorts; i++) {
        Camera &c = cameras[i];
        epicsSnprintf(c.name, sizeof(c.name), "CAM%d", i);
        c.invalid = 0;
        c.port = pipelinedCamera(c.name, "tssConcurrencyTest.db");
    }
    testdbReadDatabase("tssConcurrencyReader.db", NULL, "P=TST:,PORT=CAM0");

    StdoutCapture out;
    testIocInitOk();
    /* Measured times stay 0: no image is ever late. */
    setClock(0);
    setAcquisition(1);
    out.take();

    epicsThreadCreate("reader", epicsThreadPriorityMedium, epicsThreadGetStackSize(epicsThreadStackMedium),
                      readerThread, NULL);
    for (int i = 0; i < nPorts; i++)
        epicsThreadCreate(cameras[i].name, epicsThreadPriorityMedium,
                          epicsThreadGetStackSize(epicsThreadStackMedium), cameraThread, &cameras[i]);
    epicsThreadCreate("trigger", epicsThreadPriorityMedium, epicsThreadGetStackSize(epicsThreadStackMedium),
                      triggerThread, NULL);

    /* A deadlock shows as a timeout here rather than a hung test. */
    bool finished = triggersDone.wait(120.0);
    for (int i = 0; i < nPorts; i++)
        finished = cameras[i].done.wait(120.0) && finished;
    stopReading = true;
    finished = readerDone.wait(10.0) && finished;
    testOk(finished, "all threads finished");
    if (!finished)
        testAbort("deadlock: threads did not finish");

    std::set<int> seen;
    int stamped = 0, invalid = 0;
    bool unique = true;
    for (const Camera &c : cameras) {
        invalid += c.invalid;
        for (int p : c.pulseIds) {
            stamped++;
            unique = seen.insert(p).second && unique;
        }
    }
    PipelineState s = pipelineState();
    testOk(refused == 0, "every trigger was captured (%d refused)", refused);
    testOk(stamped == nTriggers && invalid == 0, "%d images stamped from captures, %d invalid", stamped, invalid);
    testOk(unique && (int) seen.size() == nTriggers, "every capture went to exactly one image");
    testState(s.count == 0 && s.head == s.tail && s.resync == 0, s, "ring empty at the end, no resynchronisation");
    testOk(ringViolations == 0 && reads > 0, "ring invariant held in %d samples", reads.load());
    setClock(-1);

    testIocShutdownOk();
    testdbCleanup();
    return testDone();
}
