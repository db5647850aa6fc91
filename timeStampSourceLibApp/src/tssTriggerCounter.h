/* The trigger counter of a pipelined port (not installed): what the port's
 * driver notes for each image (registerTimeStampSource.h), the port's
 * settings and readbacks, and how an image of the port is matched with it.
 */
#ifndef INC_tssTriggerCounter_H
#define INC_tssTriggerCounter_H

#include <atomic>

#include <epicsTypes.h>

#include "tssMatcher.h"

struct adTimeStampSource;

/* Each word on its own: the driver's thread notes the value, the port's
 * time-stamp request takes it (in the same thread), records set and read
 * the rest. */
struct tssTriggerCounter {
    std::atomic<epicsUInt32> value{0};
    std::atomic<bool> noted{false};
    std::atomic<int> use{0};            /* 0 or 1 */
    std::atomic<int> bits{32};          /* 16 or 32 */
    std::atomic<epicsUInt32> last{0};   /* the last value an image took */
    std::atomic<epicsInt32> matched{0}; /* the port's images matched by it */
};

/* Gives a port bound to the pipelined source its counter. At binding,
 * before asyn has the registration; never freed. */
void tssMakeTriggerCounter(adTimeStampSource *pTss);

/* One image of the port: the counter noted for it, taken (true) when the
 * port uses the counter and is its pipeline's only port (the counters of
 * two cameras cannot be matched on one ring); then the image matched by
 * it. The caller holds the pipeline's lock. */
bool tssTakeTriggerCounter(tssMatcher &matcher, tssTriggerCounter *counter, bool onlyPort, epicsUInt32 *pValue);
tssMatcher::Image tssMatchCounted(tssMatcher &matcher, tssTriggerCounter *counter, epicsUInt32 value, double nowUs,
                                  int currentPulse);

/* The port's settings and readbacks, for its records; a port without a
 * counter reads 0 (32 for the width) and refuses every setting but the
 * default. A setting returns 0, or -1 for a value refused (not 0 or 1; not
 * 16 or 32), leaving the one in use in *pValue. */
int tssSetTriggerCounterUse(adTimeStampSource *pTss, epicsInt32 *pValue);
int tssSetTriggerCounterBits(adTimeStampSource *pTss, epicsInt32 *pValue);
extern "C" {
epicsInt32 tssTriggerCounterUse(adTimeStampSource *pTss);
epicsInt32 tssTriggerCounterBits(adTimeStampSource *pTss);
epicsInt32 tssTriggerCounterLast(adTimeStampSource *pTss);
epicsInt32 tssTriggerCounterMatched(adTimeStampSource *pTss);
}

#endif /* INC_tssTriggerCounter_H */
