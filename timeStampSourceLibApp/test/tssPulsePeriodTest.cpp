/* The pulse period, the shell variable tssPulsePeriodUs: what iocInit makes
 * of each value, and the value reaching the pipeline. */
#include <cmath>
#include <string>

#include <epicsUnitTest.h>
#include <testMain.h>
#include <dbUnitTest.h>
#include <iocsh.h>

#include "registerTimeStampSource.h"
#include "tssPipeline.h"
#include "tssPulsePeriod.h"
#include "tssTestSupport.h"
#include "testOutputCapture.h"

extern "C" double tssPulsePeriodUs;

namespace {

const char *const refused = "ERROR: tssPulsePeriodUs %s refused: a pulse period lies from 10 to 1000000 us; the "
                            "default 2777.7777 us is used\n";

const struct {
    double value;
    const char *shown;      /* as the message prints it; NULL: accepted */
    double inUse;
} cases[] = {
    {2777.7777, NULL, 2777.7777},
    {1000, NULL, 1000},
    {10, NULL, 10},
    {1e6, NULL, 1e6},
    {9.99, "9.99", 2777.7777},
    {0, "0", 2777.7777},
    {-2777.7777, "-2777.7777", 2777.7777},
    {1000001, "1000001", 2777.7777},
    {NAN, "nan", 2777.7777},
    {INFINITY, "inf", 2777.7777},
    {-INFINITY, "-inf", 2777.7777},
};

void checkValues()
{
    for (const auto &c : cases) {
        tssPulsePeriodUs = c.value;
        StdoutCapture out;
        double inUse = tssPulsePeriodAtInit();
        sameText(out.take(), c.shown ? fmt(refused, c.shown) : "",
                 fmt("%s: %s", c.shown ? c.shown : fmt("%.10g", c.value).c_str(),
                     c.shown ? "refused with its message" : "accepted silently").c_str());
        testOk(inUse == c.inUse && tssPulsePeriodUs == c.inUse, "  %.4f us in use, the variable %.4f", inUse,
               tssPulsePeriodUs);
        double again = tssPulsePeriodAtInit();
        testOk(again == c.inUse && out.take().empty(), "  the next iocInit: %.4f us, without a word", again);
    }
}

} // namespace

MAIN(tssPulsePeriodTest)
{
    const int n = static_cast<int>(sizeof(cases) / sizeof(cases[0]));
    testPlan(n * 3 + 1);
    checkValues();

    /* The shell's value reaches the pipelines at iocInit: three pulses of
     * 1000 us. (One IOC: the module's registrars run once a process.) */
    tssTestIocPrepare();
    iocshCmd("var tssPulsePeriodUs 1000");
    testIocInitOk();
    StdoutCapture report;
    tssReport();
    testOk(report.text().find("capture spacing 3000 us") != std::string::npos,
           "var tssPulsePeriodUs 1000: the pipeline's capture spacing 3000 us");
    testIocShutdownOk();
    testdbCleanup();
    return testDone();
}
