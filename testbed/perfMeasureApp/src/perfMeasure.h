/* Named time-interval measurements.
 *
 * A measurement is started, ended and then calculated: the interval between
 * the last start and end lands in elapsed_time and is folded into the
 * minimum and maximum since the last reset. All times are in microseconds.
 * The operations on one measurement are safe against each other from several
 * threads. Measurements are never freed.
 */
#ifndef INC_perfMeasure_H
#define INC_perfMeasure_H

#include <epicsTypes.h>
#include <shareLib.h>

#ifdef __cplusplus
extern "C" {
#endif

struct perfMeasurePriv;

typedef struct perfParm_s {
    double elapsed_time;      /* last calculated interval, microseconds */
    double elapsed_time_min;  /* smallest interval since the last reset */
    double elapsed_time_max;  /* largest interval since the last reset */
    struct perfMeasurePriv *priv; /* the library's own bookkeeping */
} perfParm_ts;

/* A new measurement; the library keeps its own copies of both texts.
 * Safe to call at any time, also from static constructors of other
 * libraries. Never returns NULL. */
epicsShareFunc perfParm_ts *makePerfMeasure(const char *name, const char *description);
epicsShareFunc int startPerfMeasure(perfParm_ts *p);
epicsShareFunc int endPerfMeasure(perfParm_ts *p);
epicsShareFunc int calcPerfMeasure(perfParm_ts *p);
epicsShareFunc int resetPerfMeasure(perfParm_ts *p);

#ifdef __cplusplus
}
#endif

#endif /* INC_perfMeasure_H */
