/* The pulse period of the timing system, an IOC shell variable. */
#include <epicsStdio.h>
#include <epicsExport.h>

#include "tssPulseId.h"
#include "tssPulsePeriod.h"

extern "C" {
// Keeps the pulse period in one exported double that the shell writes directly; the range is
// checked only at init, so the plain getter relies on that call having come first.
double tssPulsePeriodUs = tss::pulsePeriodUs;
epicsExportAddress(double, tssPulsePeriodUs);
}

double tssPulsePeriodAtInit()
{
    // NaN fails both comparisons and is refused too; 1000 passes, 5 does not.
    if (!tss::usablePulsePeriod(tssPulsePeriodUs)) {
        epicsStdoutPrintf("ERROR: tssPulsePeriodUs %.10g refused: a pulse period lies from %.10g to %.10g us; the default "
                          "%.4f us is used\n",
                          tssPulsePeriodUs, tss::minPulsePeriodUs, tss::maxPulsePeriodUs, tss::pulsePeriodUs);
        // Stored back, not just returned, so tssPulsePeriodSet later gives the same period.
        tssPulsePeriodUs = tss::pulsePeriodUs;
    }
    return tssPulsePeriodUs;
}

double tssPulsePeriodSet()
{
    return tssPulsePeriodUs;
}
