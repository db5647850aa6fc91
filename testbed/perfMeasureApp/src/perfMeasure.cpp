/* Named time-interval measurements.
 *
 * Each measurement has its own mutex: start, end, calc and reset of one
 * measurement may come from several threads at once, and the three public
 * doubles are written only under it. The list of all measurements has a
 * mutex of its own, taken only to append and to report; it is created on
 * first use, so that measurements can be made from static constructors of
 * other libraries or at any point before iocInit.
 *
 * Times come from the monotonic clock in microseconds, unless a manual clock
 * is set (perfMeasureSetClock). Start, end, calc and reset allocate nothing
 * and take no lock but the measurement's own.
 *
 * After a reset, and on a new measurement, elapsed_time, elapsed_time_min
 * and elapsed_time_max read 0 until the first calc, which sets all three to
 * its interval. A reset does not forget a start already made: the interval
 * in progress is calculated as usual when it ends.
 */
#include <math.h>
#include <string.h>

#include <atomic>

#include <cantProceed.h>
#include <epicsMutex.h>
#include <epicsTime.h>
#include <epicsStdio.h>
#include <epicsStdlib.h>
#include <epicsString.h>
#include <iocsh.h>
#include <tssMutexGuard.h>
#include <epicsExport.h>

#include "perfMeasure.h"
#include "perfMeasureSim.h"

struct perfMeasurePriv {
    struct perfMeasurePriv *next;  /* the list of all, in creation order */
    perfParm_ts *pub;
    char *name;
    char *description;
    epicsMutexId lock;
    double startUs;                /* clock at the last start */
    double endUs;                  /* clock at the last end */
    unsigned int count;            /* intervals calculated since the last reset */
};

namespace {

/* One allocation per measurement; measurements are never freed. */
struct Measurement {
    perfParm_ts pub;
    perfMeasurePriv priv;
};

struct MeasurementList {
    tssLazyMutex lock;
    perfMeasurePriv *head;
    perfMeasurePriv *tail;
};

MeasurementList measurements{};

/* The manual clock in microseconds; negative while the monotonic clock is
 * in use. Read on every start and end, set from the shell: an atomic, not a
 * lock, keeps the measuring paths free of a shared lock. */
std::atomic<double> manualClockUs(-1.0);

double nowUs()
{
    double manual = manualClockUs.load();
    if (manual >= 0.0)
        return manual;
    return (double) epicsMonotonicGet() / 1000.0;
}

bool usable(const perfParm_ts *p)
{
    return p && p->priv;
}

} /* namespace */

extern "C" {

perfParm_ts *makePerfMeasure(const char *name, const char *description)
{
    Measurement *m = static_cast<Measurement *>(
        callocMustSucceed(1, sizeof(Measurement), "makePerfMeasure"));
    perfMeasurePriv *priv = &m->priv;
    priv->pub = &m->pub;
    priv->name = epicsStrDup(name ? name : "");
    priv->description = epicsStrDup(description ? description : "");
    priv->lock = epicsMutexMustCreate();
    m->pub.priv = priv;

    MeasurementList &l = measurements;
    tssMutexGuard guard(l.lock);
    if (l.tail)
        l.tail->next = priv;
    else
        l.head = priv;
    l.tail = priv;
    return &m->pub;
}

int startPerfMeasure(perfParm_ts *p)
{
    if (!usable(p))
        return -1;
    double now = nowUs();
    tssMutexGuard guard(p->priv->lock);
    p->priv->startUs = now;
    return 0;
}

int endPerfMeasure(perfParm_ts *p)
{
    if (!usable(p))
        return -1;
    double now = nowUs();
    tssMutexGuard guard(p->priv->lock);
    p->priv->endUs = now;
    return 0;
}

int calcPerfMeasure(perfParm_ts *p)
{
    if (!usable(p))
        return -1;
    perfMeasurePriv *priv = p->priv;
    tssMutexGuard guard(priv->lock);
    double elapsed = priv->endUs - priv->startUs;
    p->elapsed_time = elapsed;
    if (priv->count == 0) {
        p->elapsed_time_min = elapsed;
        p->elapsed_time_max = elapsed;
    } else {
        if (elapsed < p->elapsed_time_min)
            p->elapsed_time_min = elapsed;
        if (elapsed > p->elapsed_time_max)
            p->elapsed_time_max = elapsed;
    }
    priv->count++;
    return 0;
}

int resetPerfMeasure(perfParm_ts *p)
{
    if (!usable(p))
        return -1;
    tssMutexGuard guard(p->priv->lock);
    p->priv->count = 0;
    p->elapsed_time = 0.0;
    p->elapsed_time_min = 0.0;
    p->elapsed_time_max = 0.0;
    return 0;
}

void perfMeasureSetClock(double us)
{
    manualClockUs.store(us >= 0.0 ? us : -1.0);
}

int perfMeasureReport(const char *name)
{
    bool all = !name || !*name;
    bool found = false;
    MeasurementList &l = measurements;
    tssMutexGuard listGuard(l.lock);
    for (perfMeasurePriv *priv = l.head; priv; priv = priv->next) {
        if (!all && strcmp(priv->name, name) != 0)
            continue;
        found = true;
        double elapsed, min, max;
        unsigned int count;
        {
            tssMutexGuard guard(priv->lock);
            elapsed = priv->pub->elapsed_time;
            min = priv->pub->elapsed_time_min;
            max = priv->pub->elapsed_time_max;
            count = priv->count;
        }
        epicsStdoutPrintf("perf %s elapsed %.4f min %.4f max %.4f count %u: %s\n", priv->name,
                          elapsed, min, max, count, priv->description);
    }
    if (!all && !found) {
        epicsStdoutPrintf("perfMeasureReport: no measurement named %s\n", name);
        return -1;
    }
    return 0;
}

} /* extern "C" */

namespace {

const iocshArg setClockArg0 = {"microseconds", iocshArgString};
const iocshArg *const setClockArgs[] = {&setClockArg0};
const iocshFuncDef setClockDef = {"perfMeasureSetClock", 1, setClockArgs};

/* The argument is parsed here so that a missing or mistyped value is
 * refused instead of silently setting the clock to 0. */
void setClockCall(const iocshArgBuf *args)
{
    const char *text = args[0].sval;
    if (!text || !*text) {
        epicsStdoutPrintf("perfMeasureSetClock: missing microseconds (a negative value returns to the monotonic clock)\n");
        return;
    }
    double us;
    if (epicsParseDouble(text, &us, nullptr) || !isfinite(us)) {
        epicsStdoutPrintf("perfMeasureSetClock: microseconds '%s' is not a number\n", text);
        return;
    }
    perfMeasureSetClock(us);
}

const iocshArg reportArg0 = {"name", iocshArgString};
const iocshArg *const reportArgs[] = {&reportArg0};
const iocshFuncDef reportDef = {"perfMeasureReport", 1, reportArgs};

void reportCall(const iocshArgBuf *args)
{
    perfMeasureReport(args[0].sval);
}

} /* namespace */

extern "C" {

static void perfMeasureRegistrar(void)
{
    iocshRegister(&setClockDef, setClockCall);
    iocshRegister(&reportDef, reportCall);
}

epicsExportRegistrar(perfMeasureRegistrar);

} /* extern "C" */
