/* The trigger-to-image histogram alone, no IOC: a table of cases, each a
 * range (set, or taken from the window), the images fed and the counts they
 * must leave. */
#include <climits>
#include <cmath>
#include <vector>

#include <epicsUnitTest.h>
#include <testMain.h>

#include "tssHistogram.h"

namespace {

// Taken from the class, so that the loops follow its table size; the bin numbers written in the
// cases hold for 64 bins.
const int bins = tssHistogram::bins;

/* One step: an image (us, with the window then), a setting, or a reset. */
struct Step {
    // Decides which of the fields below run() reads: an image uses us, centreUs and halfUs, a
    // setting us and accepted, a reset none.
    enum Kind { image, low, high, reset } kind;
    double us;
    double centreUs = 0, halfUs = 0;
    bool accepted = true;           /* for settings */
};
// Leaves accepted at its default; filling a struct that has member defaults from braces needs
// C++14 or later.
Step img(double us, double centre, double half) { return {Step::image, us, centre, half}; }
Step setLow(double us, bool ok = true) { return {Step::low, us, 0, 0, ok}; }
Step setHigh(double us, bool ok = true) { return {Step::high, us, 0, 0, ok}; }
Step reset() { return {Step::reset, 0}; }

struct Bin {
    // The bin must lie in 0..bins-1, since run() uses it as an index unchecked.
    int bin, count;
};

struct Case {
    const char *what;
    std::vector<Step> steps;
    // Both 0 where no range is in use.
    double low, high;               /* range in use at the end */
    std::vector<Bin> counts;        /* every bin not named holds 0 */
    // Images counts those in no bin too: without a range it grows while below and above stay 0.
    int below, above, images;
};

const double w = 5000, h = 500;     /* a 5 ms readout, +- 500 us: range 4000..6000, 31.25 us per bin */

// Bin numbers follow from (time - low) / bin width. With the window's 4000..6000, 5000 gives 1000
// / 31.25 = bin 32. For 400 +- 300 the low edge, -200, becomes 0 and the high edge is 1000, so
// bins are 15.625 us wide and 300 falls in bin 19 (19.2).
const Case cases[] = {
    {"no window, no setting: images counted, none binned",
     {img(5000, 0, 0), img(5100, 0, 0)}, 0, 0, {}, 0, 0, 2},
    {"range from the window: centre +- twice the half-width",
     {img(5000, w, h)}, 4000, 6000, {{32, 1}}, 0, 0, 1},
    {"the lowest time of the range lands in the first bin, the range's end above it",
     {img(4000, w, h), img(6000, w, h), img(5999.9, w, h)}, 4000, 6000, {{0, 1}, {63, 1}}, 0, 1, 3},
    {"below the range",
     {img(3999.9, w, h), img(100, w, h)}, 4000, 6000, {}, 2, 0, 2},
    {"learning images before the window are not binned; the first one after takes the range",
     {img(5000, 0, 0), img(4900, 0, 0), img(4015, w, h), img(4031.25, w, h)}, 4000, 6000, {{0, 1}, {1, 1}}, 0, 0, 4},
    {"a window that moves later keeps the range until the reset",
     {img(5000, w, h), img(5000, 5600, h)}, 4000, 6000, {{32, 2}}, 0, 0, 2},
    {"the reset empties the counts and takes the window anew",
     {img(5000, w, h), img(2000, w, h), reset(), img(5600, 5600, h)}, 4600, 6600, {{32, 1}}, 0, 0, 1},
    {"a window reaching below 0 starts the range at 0",
     {img(300, 400, 300)}, 0, 1000, {{19, 1}}, 0, 0, 1},
    {"a window of no width gives no range",
     {img(5000, w, 0)}, 0, 0, {}, 0, 0, 1},
    {"a range set is used as set, whatever the window",
     {setLow(1000), setHigh(1640), img(1000, w, h), img(1639, w, h), img(1640, w, h), img(999, w, h)},
     1000, 1640, {{0, 1}, {63, 1}}, 1, 1, 4},
    {"a range set empties the counts",
     {img(5000, w, h), setLow(4800), setHigh(5440), img(5010, w, h)}, 4800, 5440, {{21, 1}}, 0, 0, 1},
    {"a setting written again with its value keeps the counts",
     {setLow(1000), setHigh(2000), img(1500, w, h), setHigh(2000)}, 1000, 2000, {{32, 1}}, 0, 0, 1},
    {"low at or above high: no range until it is lifted",
     {setLow(3000), setHigh(2000), img(2500, w, h)}, 0, 0, {}, 0, 0, 1},
    {"high alone: the range from 0",
     {setHigh(6400), img(100, w, h)}, 0, 6400, {{1, 1}}, 0, 0, 1},
    {"negative settings refused, the range set stays",
     {setLow(1000), setHigh(2000), setLow(-1, false), setHigh(-5, false), img(1000, w, h)}, 1000, 2000, {{0, 1}},
     0, 0, 1},
    {"both settings back to 0: the window's range again",
     {setLow(1000), setHigh(2000), img(1500, w, h), setLow(0), setHigh(0), img(5000, w, h)}, 4000, 6000, {{32, 1}},
     0, 0, 1},
    {"not a number counts below",
     {img(NAN, w, h)}, 4000, 6000, {}, 1, 0, 1},
    {"infinity counts above",
     {img(INFINITY, w, h)}, 4000, 6000, {}, 0, 1, 1},
};

// Plays one case on a histogram of its own, so no case depends on another, then compares the end
// state only. It makes four checks whatever the outcome, which the test plan counts on.
void run(const Case &c)
{
    tssHistogram histogram;
    bool settingsRight = true;
    for (const Step &s : c.steps) {
        switch (s.kind) {
        case Step::image: histogram.add(s.us, s.centreUs, s.halfUs); break;
        // The call stands before the &&, so the setting is still applied after an earlier
        // mismatch, and one mismatch keeps the flag false to the end.
        case Step::low: settingsRight = histogram.setLow(s.us) == s.accepted && settingsRight; break;
        case Step::high: settingsRight = histogram.setHigh(s.us) == s.accepted && settingsRight; break;
        case Step::reset: histogram.reset(); break;
        }
    }
    // Starting from zeros makes a count in a bin the case doesn't name an error. A bin named twice
    // keeps its last count, not the sum.
    std::vector<int> expected(bins, 0);
    for (const Bin &b : c.counts)
        expected[b.bin] = b.count;
    int wrongBins = 0, firstWrong = -1;
    for (int i = 0; i < bins; i++)
        if (histogram.count(i) != expected[i]) {
            wrongBins++;
            if (firstWrong < 0)
                firstWrong = i;
        }
    testOk(settingsRight, "%s: settings accepted or refused as they should", c.what);
    // Compared exactly: the edges in the table are whole numbers, which a double holds without
    // rounding.
    testOk(histogram.lowUs() == c.low && histogram.highUs() == c.high, "%s: range %g..%g (expected %g..%g)",
           c.what, histogram.lowUs(), histogram.highUs(), c.low, c.high);
    // With no wrong bin firstWrong is -1, and the message prints 0 instead of asking for that bin.
    testOk(wrongBins == 0, "%s: bins as expected (%d wrong, first %d: %d)", c.what, wrongBins, firstWrong,
           firstWrong < 0 ? 0 : histogram.count(firstWrong));
    testOk(histogram.below() == c.below && histogram.above() == c.above && histogram.images() == c.images,
           "%s: below %d above %d images %d (expected %d %d %d)", c.what, histogram.below(), histogram.above(),
           histogram.images(), c.below, c.above, c.images);
}

/* Bins out of the table read 0 rather than memory beside it. */
void outsideBins()
{
    tssHistogram histogram;
    // Gives the histogram a range and a filled bin before the reads on either side of the table.
    histogram.add(5000, w, h);
    testOk(histogram.count(-1) == 0 && histogram.count(bins) == 0, "bins outside the table read 0");
}

} // namespace

MAIN(tssHistogramTest)
{
    // Four checks a case and one from outsideBins(): 18 cases make 73. A check added to run()
    // changes the factor.
    testPlan(static_cast<int>(sizeof(cases) / sizeof(cases[0])) * 4 + 1);
    for (const Case &c : cases)
        run(c);
    outsideBins();
    return testDone();
}
