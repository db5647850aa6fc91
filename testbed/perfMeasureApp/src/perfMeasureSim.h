/* Controls of the measurement library for tests, the simulation and the
 * operator's shell. Code measuring intervals uses perfMeasure.h only.
 */
#ifndef INC_perfMeasureSim_H
#define INC_perfMeasureSim_H

#include <shareLib.h>

#include "perfMeasure.h"

#ifdef __cplusplus
extern "C" {
#endif

/* From now on every measurement reads a manual clock that stands at exactly
 * us microseconds, until the next call. A negative us (or NaN) returns to
 * the monotonic clock. */
epicsShareFunc void perfMeasureSetClock(double us);

/* Prints, through epicsStdoutPrintf, one line per measurement in creation
 * order, or only for the measurements called name when name is neither NULL
 * nor empty:
 *   "perf <name> elapsed <e> min <min> max <max> count <n>: <description>"
 * where n counts the intervals calculated since the last reset. Returns 0,
 * or -1 when name is given and no measurement has that name. */
epicsShareFunc int perfMeasureReport(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* INC_perfMeasureSim_H */
