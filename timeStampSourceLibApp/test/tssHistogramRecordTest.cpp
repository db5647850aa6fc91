/* The histogram records of a pipeline (tssHistogram.db, as installed): a
 * camera's images stamped on the manual measurement clock, the waveform and
 * its values read back against a histogram fed the same trigger-to-image
 * times, the range settings, the window's edges and the statistics reset. */
#include <string>
#include <vector>
#include <cmath>

#include <epicsUnitTest.h>
#include <testMain.h>
#include <dbUnitTest.h>
#include <alarm.h>

#include "registerTimeStampSource.h"
#include "tssTestSupport.h"
#include "tssPipelineFixture.h"
#include "tssHistogram.h"
#include "tssMutexGuard.h"

namespace {

const double spacingUs = 8333.3;     /* every third pulse at 360 Hz */
const char *const prefix = "TST:PORTH:TSS:";
double clockUs = 1e6;
int pulse = 3000;

std::string pv(const char *name) { return std::string(prefix) + name; }

long readLong(const char *name)
{
    processRecord(pv(name));
    return getLong(pv(name));
}

/* One trigger, captured now, and its image elapsedUs later; returns whether
 * the image took its trigger's pulse ID. */
bool triggerAndImage(TestPort &port, double elapsedUs)
{
    clockUs += spacingUs;
    pulse += 3;
    setClock(clockUs);
    evrSimSetCurrent(1000, (3u << 17) | (epicsUInt32) pulse, 0);
    trigger(pulse);
    setClock(clockUs + elapsedUs);
    epicsTimeStamp ts = port.image();
    return (int) (ts.nsec & 0x1FFFF) == pulse;
}

/* The window in use, as the pipeline holds it. */
void windowInUse(int &expected, int &spread)
{
    tssMutexGuard guard(tssPipelineMutex());
    expected = tssDefaultState().tssWindowExpected;
    spread = tssDefaultState().tssWindowSpread;
}

void testHistogramOf(const char *what, const std::vector<int> &counts)
{
    processRecord(pv("Histogram"));
    testdbGetArrFieldEqual(pv("Histogram").c_str(), DBF_LONG, tssHistogram::bins, counts.size(), counts.data());
    testDiag("%s", what);
}

/* Images with a range set: the waveform holds what a histogram of the same
 * range makes of the same times, the times past the range counted above. */
void testRangeSet(TestPort &port)
{
    testdbPutFieldOk(pv("HistogramLow").c_str(), DBF_LONG, 1000);
    testdbPutFieldOk(pv("HistogramHigh").c_str(), DBF_LONG, 4500);
    tssHistogram reference;
    reference.setLow(1000);
    reference.setHigh(4500);
    int stamped = 0;
    for (int k = 0; k < 40; k++) {
        double elapsed = 3800 + (k * 37) % 1100;   /* 3800..4899 us, around a 4.3 ms readout */
        if (triggerAndImage(port, elapsed)) {
            stamped++;
            reference.add(elapsed, 0, 0);
        }
    }
    testOk(stamped == 40, "every image stamped with its trigger's pulse ID (%d of 40)", stamped);
    std::vector<int> counts(tssHistogram::bins);
    for (int i = 0; i < tssHistogram::bins; i++)
        counts[i] = reference.count(i);
    testHistogramOf("counts per bin as the histogram of the same times", counts);
    testOk(reference.above() > 0, "the times reach past the range (%d above)", reference.above());
    testEqualLong(readLong("HistogramAbove"), reference.above(), "HistogramAbove");
    testEqualLong(readLong("HistogramBelow"), 0, "HistogramBelow");
    testEqualLong(readLong("HistogramImages"), 40, "HistogramImages: every image stamped");
    testEqualLong(readLong("HistogramLow_RBV"), 1000, "HistogramLow_RBV: the range set");
    testEqualLong(readLong("HistogramHigh_RBV"), 4500, "HistogramHigh_RBV: the range set");
    std::vector<int> centres(tssHistogram::bins);
    for (int i = 0; i < tssHistogram::bins; i++)
        centres[i] = (int) (1000 + (i + 0.5) * 3500.0 / tssHistogram::bins);
    processRecord(pv("HistogramBins"));
    testdbGetArrFieldEqual(pv("HistogramBins").c_str(), DBF_LONG, tssHistogram::bins, centres.size(), centres.data());

    /* A negative range is refused: the setting and the counts stay. */
    testdbPutFieldFail(-1, pv("HistogramLow").c_str(), DBF_LONG, -5);
    testdbGetFieldEqual(pv("HistogramLow").c_str(), DBF_LONG, 1000);
    testdbGetFieldEqual(pv("HistogramLow.SEVR").c_str(), DBF_LONG, INVALID_ALARM);
    testEqualLong(readLong("HistogramImages"), 40, "a refused range keeps the counts");
}

/* The window's edges are the window in use. */
void testWindowEdges()
{
    int expected, spread;
    windowInUse(expected, spread);
    testOk(expected > 0 && spread > 0, "a window was learned (%d +- %d us)", expected, spread);
    testEqualLong(readLong("WindowLow"), expected - spread, "WindowLow: centre minus half-width");
    testEqualLong(readLong("WindowHigh"), expected + spread, "WindowHigh: centre plus half-width");
}

/* The statistics reset empties the histogram; with both settings 0 the
 * next image takes the range from the window. */
void testResetAndWindowRange(TestPort &port)
{
    processRecord("TST:reset");
    testHistogramOf("the reset empties every bin", std::vector<int>(tssHistogram::bins, 0));
    testEqualLong(readLong("HistogramImages"), 0, "HistogramImages after the reset");
    testEqualLong(readLong("HistogramAbove"), 0, "HistogramAbove after the reset");

    testdbPutFieldOk(pv("HistogramLow").c_str(), DBF_LONG, 0);
    testdbPutFieldOk(pv("HistogramHigh").c_str(), DBF_LONG, 0);
    testEqualLong(readLong("HistogramHigh_RBV"), 0, "no range with both settings 0 before an image");
    testOk1(triggerAndImage(port, 4300));
    int expected, spread;
    windowInUse(expected, spread);
    long low = readLong("HistogramLow_RBV"), high = readLong("HistogramHigh_RBV");
    /* The records show whole microseconds of the window's centre and width. */
    testOk(std::abs(low - (expected - 2 * spread)) <= 2 && std::abs(high - (expected + 2 * spread)) <= 2,
           "range from the window: %ld..%ld us, window %d +- %d us", low, high, expected, spread);
    testEqualLong(readLong("HistogramImages"), 1, "the image after the reset counted");
}

/* The histogram's records are shown on the pipeline's refresh list: a
 * request of it processes them, with no other processing. */
void testOnTheRefresh(TestPort &port)
{
    testOk1(triggerAndImage(port, 4310));
    scanIoRequest(tssPipelineScanList(find_timeStampSource("PORTH")));
    testSyncCallback();
    testEqualLong(getLong(pv("HistogramImages")), 2, "HistogramImages processed on the refresh");
    std::vector<epicsInt32> counts(tssHistogram::bins);
    long n = tssHistogram::bins;
    dbAddr addr;
    long sum = -1;
    if (dbNameToAddr(pv("Histogram").c_str(), &addr) == 0 && dbGetField(&addr, DBR_LONG, counts.data(), NULL, &n, NULL) == 0) {
        sum = 0;
        for (long i = 0; i < n; i++)
            sum += counts[i];
    }
    testEqualLong(sum, 2, "the waveform processed on the refresh: both images binned");
}

/* A waveform that is not LONG, names another parameter or no port is left
 * without private data; one shorter than the bins shows the first NELM. */
void testWaveformsRefused(const std::string &initLog)
{
    testOk(initLog.find("Rec(TST:wf:double) FTVL must be LONG for the histogram\n") != std::string::npos,
           "a waveform not LONG is said so");
    const char *const refused[] = {"TST:wf:double", "TST:wf:counter", "TST:wf:port"};
    for (const char *name : refused) {
        dbCommon *prec = testRecord(name);
        testOk(prec->dpvt == NULL && prec->udf == 1, "%s refused at initialisation", name);
    }
    processRecord("TST:wf:short");
    testdbGetFieldEqual("TST:wf:short.NORD", DBF_LONG, 8);
}

} // namespace

MAIN(tssHistogramRecordTest)
{
    testPlan(35);
    tssTestIocPrepare();
    TestPort *port = pipelinedCamera("PORTH", "../../Db/tssHistogram.db");
    testdbReadDatabase("tssPipelineTest.db", NULL, "P=TST:");
    testdbReadDatabase("tssHistogramRecordTest.db", NULL, NULL);
    StdoutCapture out;
    ErrlogCapture errors;
    testIocInitOk();
    out.take();
    std::string initLog = errors.take();
    setClock(clockUs);
    setAcquisition(1);

    testWaveformsRefused(initLog);
    testRangeSet(*port);
    testWindowEdges();
    testResetAndWindowRange(*port);
    testOnTheRefresh(*port);
    setClock(-1);

    testIocShutdownOk();
    testdbCleanup();
    delete port;
    return testDone();
}
