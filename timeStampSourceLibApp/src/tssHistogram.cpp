/*
 * Bins trigger-to-image times over a range that reset() derives from the settings or, with both 0,
 * add() takes from the window. A changed setting goes through reset(), as old counts would not fit
 * new bins.
 */
#include <climits>
#include <cmath>

#include "tssHistogram.h"

namespace {

/* Counts saturate instead of wrapping: a counter running for years must not
 * go negative. */
void bump(int &n)
{
    if (n < INT_MAX)
        n++;
}

} // namespace

tssHistogram::tssHistogram() : lowSet(0), highSet(0)
{
    reset();
}

void tssHistogram::reset()
{
    low = high = 0;
    for (int &c : counts)
        c = 0;
    belowCount = aboveCount = imageCount = 0;
    // With low 500 and high still 0 the range stays empty and takeRange() declines too: images are
    // counted but not binned.
    if (lowSet > 0 || highSet > 0) {
        /* A range set is used only when low lies below high. */
        if (highSet > lowSet) {
            low = lowSet;
            high = highSet;
        }
    }
}

bool tssHistogram::setLow(double us)
{
    // Negated so that NaN is refused too.
    if (!(us >= 0))
        return false;
    if (us != lowSet) {
        lowSet = us;
        reset();
    }
    return true;
}

bool tssHistogram::setHigh(double us)
{
    if (!(us >= 0))
        return false;
    if (us != highSet) {
        highSet = us;
        reset();
    }
    return true;
}

void tssHistogram::takeRange(double centreUs, double halfWidthUs)
{
    if (lowSet > 0 || highSet > 0 || !(centreUs > 0) || !(halfWidthUs > 0))
        return;
    low = centreUs - 2 * halfWidthUs;
    if (low < 0)
        low = 0;
    high = centreUs + 2 * halfWidthUs;
}

void tssHistogram::add(double us, double centreUs, double halfWidthUs)
{
    bump(imageCount);
    if (!ranged())
        takeRange(centreUs, halfWidthUs);
    if (!ranged())
        return;
    // NaN also ends here, before the cast.
    if (!(us >= low)) {
        bump(belowCount);
        return;
    }
    // Over 8000 to 12000 a bin is 62.5 wide, so 8100 falls in bin 1. Comparing as double keeps
    // huge values from the int cast.
    double bin = std::floor((us - low) / (high - low) * bins);
    if (bin >= bins)
        bump(aboveCount);
    else
        bump(counts[static_cast<int>(bin)]);
}
