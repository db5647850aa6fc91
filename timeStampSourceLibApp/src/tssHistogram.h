/* Counts of trigger-to-image times per bin, for the operator's view of a
 * pipeline: where its images sit inside the window.
 *
 * Plain C++: it reads no clock, takes no lock and touches no record. The
 * pipeline feeds it each matched image's time under its lock, with the
 * window in use then.
 *
 * The range is [low, high) in microseconds, cut into `bins` equal bins;
 * a time below it counts in below(), one at high or above in above(). Both
 * range settings 0 (the default) take the range from the window: its centre
 * +- twice its half-width, as the window stands at the first image binned
 * after a reset, and kept until the next reset so that the bins keep their
 * meaning. A range set (low below high) is used as set. Each setting that
 * changes and each reset empties the counts.
 */
#ifndef INC_tssHistogram_H
#define INC_tssHistogram_H

class tssHistogram {
public:
    static const int bins = 64;

    tssHistogram();

    /* Range settings, us; 0 follows the window. A negative value is
     * refused (false) and changes nothing. */
    bool setLow(double us);
    bool setHigh(double us);
    double lowSetting() const { return lowSet; }
    double highSetting() const { return highSet; }

    /* One matched image's trigger-to-image time; centreUs and halfWidthUs
     * are the window in use (centre 0: none yet). An image without a range
     * (a window neither set nor known) is counted in images() only. */
    void add(double us, double centreUs, double halfWidthUs);
    void reset();

    /* The range in use; both 0 while there is none. */
    double lowUs() const { return low; }
    double highUs() const { return high; }
    int count(int bin) const { return bin >= 0 && bin < bins ? counts[bin] : 0; }
    int below() const { return belowCount; }
    int above() const { return aboveCount; }
    /* Every image added since the reset, in range, out of it or unbinned. */
    int images() const { return imageCount; }

private:
    double lowSet, highSet;
    double low, high;
    int counts[bins];
    int belowCount, aboveCount, imageCount;

    bool ranged() const { return high > low; }
    void takeRange(double centreUs, double halfWidthUs);
};

#endif /* INC_tssHistogram_H */
