/* The trigger counter a port's driver hands over with each image. */
#include <new>

#include <cantProceed.h>

#include <epicsExport.h>
#include "registerTimeStampSource.h"
#include "tssTriggerCounter.h"
#include "tssPipeline.h"

// mallocMustSucceed does not return without memory, so the placement new needs no null check. The
// member initialisers leave the counter unused, 32 bits wide and with nothing noted.
void tssMakeTriggerCounter(adTimeStampSource *pTss)
{
    pTss->triggerCounter =
        new (mallocMustSucceed(sizeof(tssTriggerCounter), "tssMakeTriggerCounter")) tssTriggerCounter();
}

// NULL comes back for a null name, for a port not registered and for a port without a counter;
// tssNoteTriggerCounter accepts that NULL and does nothing.
tssTriggerCounter *tssFindTriggerCounter(const char *portName)
{
    if (!portName)
        return NULL;
    adTimeStampSource_p pTss = find_timeStampSource(portName);
    return pTss ? pTss->triggerCounter : NULL;
}

void tssNoteTriggerCounter(tssTriggerCounter *counter, epicsUInt32 value)
{
    if (!counter)
        return;
    // The value goes in before the flag, whose release store pairs with the acquire exchange in
    // tssTakeTriggerCounter: whoever sees the flag set also sees this value. Swapping the two
    // stores would break that.
    counter->value.store(value, std::memory_order_relaxed);
    counter->noted.store(true, std::memory_order_release);
}

bool tssTakeTriggerCounter(tssMatcher &matcher, tssTriggerCounter *counter, bool onlyPort, epicsUInt32 *pValue)
{
    if (!counter)
        return false;
    const bool use = counter->use.load(std::memory_order_relaxed) == 1 && onlyPort;
    const int bits = counter->bits.load(std::memory_order_relaxed);
    // Runs before the check for a noted value, so the matcher follows a changed setting, or a
    // second port on the pipeline, even at an image that brings no counter.
    if (use != matcher.counterUsed() || bits != matcher.counterBits())
        matcher.setCounter(use, bits);
    /* A value is for one image only, used or not. */
    if (!counter->noted.load(std::memory_order_relaxed))
        return false;
    // The exchange clears the flag even while use is off; otherwise a value noted then would go to
    // a later image once use is turned on.
    const bool noted = counter->noted.exchange(false, std::memory_order_acquire);
    if (!use || !noted)
        return false;
    *pValue = counter->value.load(std::memory_order_relaxed);
    return true;
}

tssMatcher::Image tssMatchCounted(tssMatcher &matcher, tssTriggerCounter *counter, epicsUInt32 value, double nowUs,
                                  int currentPulse)
{
    // The matcher's count before and after the call tells whether this image was matched by its
    // counter; the pipeline's lock keeps other images from moving it in between.
    const long before = matcher.counterMatched();
    tssMatcher::Image verdict = matcher.image(nowUs, currentPulse, value);
    // With 16 bits, a value of 0x12345 is kept as 0x2345.
    counter->last.store(value & (matcher.counterBits() == 16 ? 0xFFFFu : 0xFFFFFFFFu), std::memory_order_relaxed);
    if (matcher.counterMatched() != before)
        counter->matched.fetch_add(1, std::memory_order_relaxed);
    return verdict;
}

/* At once, so that a run of the trigger that starts before the next image
 * begins as the probe the counter needs. */
static void applySetting(adTimeStampSource *pTss)
{
    // Not checked for null: both setters return before this call when the port has no counter.
    tssTriggerCounter *counter = pTss->triggerCounter;
    tssPipelineUseCounter(tssPipelineOfPort(pTss), counter->use.load(std::memory_order_relaxed),
                          counter->bits.load(std::memory_order_relaxed));
}

int tssSetTriggerCounterUse(adTimeStampSource *pTss, epicsInt32 *pValue)
{
    tssTriggerCounter *counter = pTss->triggerCounter;
    if (!counter || (*pValue != 0 && *pValue != 1)) {
        if (!counter && *pValue == 0)
            return 0;
        *pValue = tssTriggerCounterUse(pTss);
        return -1;
    }
    counter->use.store(*pValue, std::memory_order_relaxed);
    applySetting(pTss);
    return 0;
}

int tssSetTriggerCounterBits(adTimeStampSource *pTss, epicsInt32 *pValue)
{
    tssTriggerCounter *counter = pTss->triggerCounter;
    // With 16 in use, writing 24 returns -1 and leaves 16 in *pValue.
    if (!counter || (*pValue != 16 && *pValue != 32)) {
        if (!counter && *pValue == 32)
            return 0;
        *pValue = tssTriggerCounterBits(pTss);
        return -1;
    }
    counter->bits.store(*pValue, std::memory_order_relaxed);
    applySetting(pTss);
    return 0;
}

extern "C" {

epicsInt32 tssTriggerCounterUse(adTimeStampSource *pTss)
{
    return pTss->triggerCounter ? pTss->triggerCounter->use.load(std::memory_order_relaxed) : 0;
}

epicsInt32 tssTriggerCounterBits(adTimeStampSource *pTss)
{
    return pTss->triggerCounter ? pTss->triggerCounter->bits.load(std::memory_order_relaxed) : 32;
}

/* Shown as the record's signed 32-bit value. */
epicsInt32 tssTriggerCounterLast(adTimeStampSource *pTss)
{
    // A last value of 0xFFFFFFFF reads as -1.
    return pTss->triggerCounter ? static_cast<epicsInt32>(pTss->triggerCounter->last.load(std::memory_order_relaxed))
                                : 0;
}

epicsInt32 tssTriggerCounterMatched(adTimeStampSource *pTss)
{
    return pTss->triggerCounter ? pTss->triggerCounter->matched.load(std::memory_order_relaxed) : 0;
}

} // extern "C"
