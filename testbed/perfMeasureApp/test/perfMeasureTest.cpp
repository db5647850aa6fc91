/* The measurement library: exact intervals under the manual clock, minimum
 * and maximum across resets, the interval count, the report line, the
 * return to the monotonic clock, and one measurement used by two threads. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>

#include <dbAccess.h>
#include <dbUnitTest.h>
#include <epicsEvent.h>
#include <epicsMutex.h>
#include <epicsStdio.h>
#include <epicsThread.h>
#include <epicsUnitTest.h>
#include <iocsh.h>
#include <testMain.h>

#include "perfMeasure.h"
#include "perfMeasureSim.h"
#include "testOutputCapture.h"

extern "C" int perfMeasureTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

namespace {

/* Made before main runs, as other libraries' static constructors do. */
perfParm_ts *const madeEarly = makePerfMeasure("Static", "made before main");

void setClock(const char *us)
{
    std::string cmd = std::string("perfMeasureSetClock ") + us;
    sameText(shellOutput(cmd.c_str()), "", cmd.c_str());
}

void testMake()
{
    testDiag("making measurements");
    testOk(madeEarly != nullptr, "a measurement made by a static constructor");
    sameText(shellOutput("perfMeasureReport Static"),
             "perf Static elapsed 0.0000 min 0.0000 max 0.0000 count 0: made before main\n",
             "it is listed, all values 0 before the first interval");

    /* Both texts are copied: the caller's buffer is reused at once. */
    char name[30], description[30];
    perfParm_ts *p[3];
    for (int i = 0; i < 3; i++) {
        epicsSnprintf(name, sizeof(name), "Copy-%d", i);
        epicsSnprintf(description, sizeof(description), "text %d", i);
        p[i] = makePerfMeasure(name, description);
    }
    strcpy(name, "overwritten");
    strcpy(description, "overwritten");
    testOk(p[0] && p[1] && p[2] && p[0] != p[1] && p[1] != p[2], "three distinct measurements");
    sameText(shellOutput("perfMeasureReport Copy-1"),
             "perf Copy-1 elapsed 0.0000 min 0.0000 max 0.0000 count 0: text 1\n", "texts kept as given");
    perfParm_ts *none = makePerfMeasure(nullptr, nullptr);
    testOk(none != nullptr, "no texts at all still makes a measurement");
}

/* A sequence of intervals on one measurement, each made exact by the
 * manual clock, with resets in between. */
void testIntervals()
{
    testDiag("intervals under the manual clock");
    perfParm_ts *p = makePerfMeasure("Interval", "Time between trigger and image tagging");
    struct Step {
        bool reset;          /* reset before the interval */
        const char *start, *end;   /* clock readings, as typed at the shell */
        double elapsed, min, max;
        unsigned count;
    } steps[] = {
        {false, "1000.0", "17666.6662", 17666.6662 - 1000.0, 17666.6662 - 1000.0, 17666.6662 - 1000.0, 1},
        {false, "20000", "20250.5", 250.5, 250.5, 17666.6662 - 1000.0, 2},
        {false, "30000", "60000", 30000, 250.5, 30000, 3},
        {false, "60000", "61000", 1000, 250.5, 30000, 4},
        {true, "70000", "75000", 5000, 5000, 5000, 1},
        {false, "80000", "80100", 100, 100, 5000, 2},
        {false, "90000", "99000", 9000, 100, 9000, 3},
        {true, "100000", "100000", 0, 0, 0, 1},
        {false, "0", "3e6", 3e6, 0, 3e6, 2},
        {true, "5", "3", -2, -2, -2, 1},
    };
    for (const Step &s : steps) {
        if (s.reset)
            testOk(resetPerfMeasure(p) == 0, "reset");
        setClock(s.start);
        startPerfMeasure(p);
        setClock(s.end);
        endPerfMeasure(p);
        calcPerfMeasure(p);
        testOk(p->elapsed_time == s.elapsed && p->elapsed_time_min == s.min && p->elapsed_time_max == s.max,
               "%s to %s: elapsed %.4f min %.4f max %.4f", s.start, s.end, p->elapsed_time,
               p->elapsed_time_min, p->elapsed_time_max);
        char want[200];
        epicsSnprintf(want, sizeof(want),
                      "perf Interval elapsed %.4f min %.4f max %.4f count %u: "
                      "Time between trigger and image tagging\n",
                      s.elapsed, s.min, s.max, s.count);
        sameText(shellOutput("perfMeasureReport Interval"), want, "  report line");
    }

    /* After a reset everything reads 0 until the next calc. */
    resetPerfMeasure(p);
    testOk(p->elapsed_time == 0 && p->elapsed_time_min == 0 && p->elapsed_time_max == 0,
           "reset: elapsed, min and max read 0");
    sameText(shellOutput("perfMeasureReport Interval"),
             "perf Interval elapsed 0.0000 min 0.0000 max 0.0000 count 0: "
             "Time between trigger and image tagging\n",
             "  count 0 after the reset");

    /* A start made before a reset is still measured after it. */
    setClock("1000");
    startPerfMeasure(p);
    resetPerfMeasure(p);
    setClock("1400");
    endPerfMeasure(p);
    calcPerfMeasure(p);
    testOk(p->elapsed_time == 400 && p->elapsed_time_min == 400 && p->elapsed_time_max == 400,
           "an interval begun before a reset ends after it (%.4f)", p->elapsed_time);

    /* calc without a new end repeats the last interval, and counts it. */
    calcPerfMeasure(p);
    sameText(shellOutput("perfMeasureReport Interval"),
             "perf Interval elapsed 400.0000 min 400.0000 max 400.0000 count 2: "
             "Time between trigger and image tagging\n",
             "calc again: same interval, counted");

    testOk(startPerfMeasure(nullptr) == -1 && endPerfMeasure(nullptr) == -1 &&
           calcPerfMeasure(nullptr) == -1 && resetPerfMeasure(nullptr) == -1,
           "a null handle is refused by every operation");
}

void testClockCommand()
{
    testDiag("the clock command");
    perfParm_ts *p = makePerfMeasure("Clock", "");
    perfMeasureSetClock(500);
    startPerfMeasure(p);

    struct Case {
        const char *cmd;
        const char *message;
    } refused[] = {
        {"perfMeasureSetClock abc", "perfMeasureSetClock: microseconds 'abc' is not a number\n"},
        {"perfMeasureSetClock 12us", "perfMeasureSetClock: microseconds '12us' is not a number\n"},
        {"perfMeasureSetClock inf", "perfMeasureSetClock: microseconds 'inf' is not a number\n"},
        {"perfMeasureSetClock",
         "perfMeasureSetClock: missing microseconds (a negative value returns to the monotonic clock)\n"},
    };
    for (const Case &c : refused)
        sameText(shellOutput(c.cmd), c.message, c.cmd);
    endPerfMeasure(p);
    calcPerfMeasure(p);
    testOk(p->elapsed_time == 0, "the refusals left the manual clock at 500 (elapsed %.4f)", p->elapsed_time);

    /* The C call takes the same values. */
    perfMeasureSetClock(16666.6662 + 1000.0);
    startPerfMeasure(p);
    perfMeasureSetClock(1000.0);
    endPerfMeasure(p);
    calcPerfMeasure(p);
    testOk(p->elapsed_time == 1000.0 - (16666.6662 + 1000.0), "perfMeasureSetClock() reads exactly (%.4f)",
           p->elapsed_time);

    sameText(shellOutput("perfMeasureReport NoSuch"), "perfMeasureReport: no measurement named NoSuch\n",
             "an unknown name is reported");
    int noSuch = 0, clock = -1;
    std::string printed;
    {
        StdoutCapture out;
        noSuch = perfMeasureReport("NoSuch");
        clock = perfMeasureReport("Clock");
        printed = out.text();
    }
    testOk(noSuch == -1 && clock == 0, "perfMeasureReport() results %d and %d", noSuch, clock);
    sameText(printed,
             "perfMeasureReport: no measurement named NoSuch\n"
             "perf Clock elapsed -16666.6662 min -16666.6662 max 0.0000 count 2: \n",
             "  perfMeasureReport() prints what the command prints");
}

void testRealClock()
{
    testDiag("back to the monotonic clock");
    perfParm_ts *p = makePerfMeasure("Real", "monotonic");
    /* A manual reading far beyond the monotonic clock (about 158 years in
     * microseconds): an end on the monotonic clock lands before it. */
    setClock("5e15");
    startPerfMeasure(p);
    setClock("-1");
    endPerfMeasure(p);
    calcPerfMeasure(p);
    testOk(p->elapsed_time < 0, "a negative value returns to the monotonic clock (%.4f)", p->elapsed_time);

    startPerfMeasure(p);
    endPerfMeasure(p);
    calcPerfMeasure(p);
    testOk(p->elapsed_time >= 0 && isfinite(p->elapsed_time), "monotonic interval not negative (%.4f)",
           p->elapsed_time);

    perfMeasureSetClock(-0.5);
    startPerfMeasure(p);
    perfMeasureSetClock(-1e9);
    endPerfMeasure(p);
    calcPerfMeasure(p);
    testOk(p->elapsed_time >= 0 && p->elapsed_time < 1e9, "any negative value means the monotonic clock (%.4f)",
           p->elapsed_time);
}

/* Two threads run start, end and calc on one measurement while the main
 * thread switches the manual clock between two readings. Every interval is
 * then one of three values, and no calc is lost. */
struct Shared {
    perfParm_ts *p;
    int rounds;
    int calcRounds;
    std::atomic<int> running;
    std::atomic<int> startTogether;
    std::atomic<int> calcTogether;
    std::atomic<int> badElapsed;
    epicsEventId done;
    epicsMutexId readLock; /* the fields are written under the measurement's own lock */
};

const double lowUs = 1000.0;
const double highUs = 17666.6662;

bool expectedInterval(double e)
{
    return e == 0.0 || e == highUs - lowUs || e == lowUs - highUs;
}

/* Both workers leave together, so that their loops overlap. */
void barrier(std::atomic<int> &arrived)
{
    arrived++;
    while (arrived.load() < 2)
        std::this_thread::yield();
}

void worker(void *arg)
{
    Shared *s = static_cast<Shared *>(arg);
    barrier(s->startTogether);
    for (int i = 0; i < s->rounds; i++) {
        startPerfMeasure(s->p);
        endPerfMeasure(s->p);
        /* A reader of the public fields keeps other calcs away while it
         * reads; start and end still run against the other thread's calc. */
        epicsMutexMustLock(s->readLock);
        calcPerfMeasure(s->p);
        double e = s->p->elapsed_time;
        epicsMutexUnlock(s->readLock);
        if (!expectedInterval(e))
            s->badElapsed++;
    }
    /* calc alone, as fast as it goes: a count kept outside the
     * measurement's lock loses some of these. */
    barrier(s->calcTogether);
    for (int i = 0; i < s->calcRounds; i++)
        calcPerfMeasure(s->p);
    if (--s->running == 0)
        epicsEventMustTrigger(s->done);
}

void testTwoThreads()
{
    testDiag("two threads on one measurement");
    Shared s;
    s.p = makePerfMeasure("Shared", "two threads");
    s.rounds = 20000;
    s.calcRounds = 200000;
    s.running = 2;
    s.startTogether = 0;
    s.calcTogether = 0;
    s.badElapsed = 0;
    s.done = epicsEventMustCreate(epicsEventEmpty);
    s.readLock = epicsMutexMustCreate();
    perfMeasureSetClock(lowUs);
    for (int t = 0; t < 2; t++)
        epicsThreadMustCreate(t ? "perfWorkerB" : "perfWorkerA", epicsThreadPriorityMedium,
                              epicsThreadGetStackSize(epicsThreadStackSmall), worker, &s);
    unsigned long switches = 0;
    while (s.running > 0) {
        perfMeasureSetClock(switches++ % 2 ? lowUs : highUs);
        std::this_thread::yield();
    }
    epicsEventMustWait(s.done);
    epicsEventDestroy(s.done);
    epicsMutexDestroy(s.readLock);

    testOk(s.badElapsed == 0, "every interval read is one of the possible ones (%d others, %lu clock switches)",
           s.badElapsed.load(), switches);
    testOk(expectedInterval(s.p->elapsed_time_min) && expectedInterval(s.p->elapsed_time_max) &&
           s.p->elapsed_time_min <= s.p->elapsed_time_max,
           "min %.4f and max %.4f are possible intervals", s.p->elapsed_time_min, s.p->elapsed_time_max);
    char want[200];
    epicsSnprintf(want, sizeof(want), "count %u:", 2u * (unsigned) (s.rounds + s.calcRounds));
    std::string line = shellOutput("perfMeasureReport Shared");
    testOk(line.find(want) != std::string::npos, "no calc lost: %s", line.substr(0, line.size() - 1).c_str());
    perfMeasureSetClock(-1);
}

void testReportAll()
{
    testDiag("report of every measurement");
    perfMeasureSetClock(0);
    std::string all = shellOutput("perfMeasureReport");
    std::string empty = shellOutput("perfMeasureReport \"\"");
    sameText(empty, all, "an empty name reports every measurement too");
    const char *names[] = {"Static", "Copy-0", "Copy-1", "Copy-2", "", "Interval", "Clock", "Real", "Shared"};
    size_t at = 0;
    bool inOrder = true;
    for (const char *n : names) {
        size_t found = all.find(std::string("perf ") + n + " elapsed", at);
        if (found == std::string::npos) {
            inOrder = false;
            testDiag("%s missing or out of order", n);
        } else {
            at = found;
        }
    }
    int lines = 0;
    for (char c : all)
        lines += c == '\n';
    testOk(inOrder && lines == 9, "nine lines, in creation order (%d)", lines);
    perfMeasureSetClock(-1);
}

} /* namespace */

MAIN(perfMeasureTest)
{
    testPlan(74);
    testdbPrepare();
    testdbReadDatabase("perfMeasureTestIoc.dbd", nullptr, nullptr);
    perfMeasureTestIoc_registerRecordDeviceDriver(pdbbase);
    testIocInitOk();

    testMake();
    testIntervals();
    testClockCommand();
    testRealClock();
    testTwoThreads();
    testReportAll();

    testIocShutdownOk();
    testdbCleanup();
    return testDone();
}
