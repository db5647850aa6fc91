/* The matching of images to captures; the rule is stated in the README
 * ("How an image finds its capture"). */
#include <algorithm>
#include <cmath>
#include <climits>

#include "tssMatcher.h"

using namespace tss;

namespace {

/* Eight images give a fair centre and spread without holding up a slow
 * camera for long. The half-width is three times the largest deviation
 * (theirs, and then the matched images'), at least a quarter of the
 * capture spacing (scheduling moves an image by milliseconds) and at most
 * 0.4 of it, so that two captures never fit. */
const double spreadPerDeviation = 3.0;
const double minSpreadOfSpacing = 0.25;
const double maxSpreadOfSpacing = 0.4;
/* The centre follows slow drifts of the readout. */
const double expectedFollow = 1.0 / 16.0;
/* This many resynchronisations in a row without an image that fits: the
 * camera has changed, and the window is learned anew. */
const int noFitForget = 3;
/* Captures closer together than this are closer than an IOC's scheduling
 * noise: the timing cannot tell them apart. */
const double minCaptureSpacingUs = 250.0;
/* Longer than any readout served (1 to 100 ms) with room for jitter: the
 * late-image limit and the drain while no window is known. */
const double longestImageUs = 250000.0;
/* A drain waits this long at most for captures whose images already came
 * (a callback thread held up for longer is a fault of its own). */
const double owedCaptureWaitUs = 1e6;
/* A bound this far above the timeline, or a pause this long, means the
 * pulse IDs jumped (the timing system restarted): the timeline starts
 * anew. */
const double timelineJumpUs = 1e6;
const double timelinePauseUs = 60e6;

} // namespace

int tssTruncate(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (value <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(value);
}

tssMatcher::tssMatcher()
    : shown(), state_(off), ring(), timeline(), leads(),
      leadCount(0), nextLead(0), spacing(0), setExpectedUs(0),
      setSpreadUs(0), setToleranceUs(0), learnedUs(0), deviationUs(0), centreUs(0), windowSetRefused(false), windowSetSaid(false),
      clockRuns(false), haveCaptureTime(false), lastCaptureUs(0), samples(0), sampleSum(0), sampleMin(0), sampleMax(0), verified(false), verifying(false),
      noFitStreak(0), wantTrigger(false), hasTrigger(true), running(false), startPulse(-1), stopPulse(-1),
      maybePulse(-1), haveFiring(false), lastFiring(0), startPassed(false), stopPassed(false), stopUs(0), ledgerOpen(false), ledgerSure(0), ledgerMaybe(0), ledgerImages(0),
      haveRunCapture(false), lastRunCapturePulse(0), runFirstPulse(-1), runFirstTaken(false), runUnproven(false), lastUntakenPulse(-1), settledShort(false),
      lostChanged(false), notice(nullptr), useCounter(false), counterWidth(32), counterMask(0xFFFFFFFFu),
      counterSeen(false), anchored(false), anchorCounter(0), anchorFiring(0), firingCount(0), lostThrough(0),
      gapLost(0), probing(false), firstRunOfAcquisition(false), captureDoubt(false), haveReference(false),
      reference(), owedRepeats(0), trainKnown(false), trainFrom(0), counterSaid(false), disturbedSaid(false), disturbedDrain(false), matchedByCounter(0), lastCounterValue(0)
{
    shown.tssLostPulseId = pulseIdWrap;
    shown.tssLastPulseId = -1;
    shown.tssImageFiducials = 3;
    shown.tssElapsedMin = 100000;
    applyWindow();
}

/* ---- time ---- */

double tssMatcher::pulseUs(int pulseId) const
{
    return timeline.pulseUs(pulseId);
}

/* Pulse pulseId fired at atUs or before. */
void tssMatcher::bound(int pulseId, double atUs)
{
    if (!validPulseId(pulseId))
        return;
    double sinceUs = timeline.sinceBoundUs(atUs);
    if (timeline.known() && sinceUs < timelinePauseUs && sinceUs >= 0 &&
        atUs - (timeline.pulseUs(pulseId) + tssPulseTimeline::rise * sinceUs) < timelineJumpUs)
        timeline.bound(pulseId, atUs);
    else
        timeline.restart(pulseId, atUs);
}

double tssMatcher::spacingUs() const
{
    return expectedSpacing() * timeline.period();
}

bool tssMatcher::setPulsePeriod(double us)
{
    if (!usablePulsePeriod(us))
        return false;
    timeline.setPeriod(us);
    applyWindow();
    return true;
}

/* The spacing the captures show, or the operator's until they do. */
int tssMatcher::expectedSpacing() const
{
    return spacing > 0 ? spacing : std::max(1, shown.tssImageFiducials);
}

bool tssMatcher::timed() const
{
    return hasTrigger && clockRuns && spacingUs() >= minCaptureSpacingUs;
}

/* ---- the window ---- */

double tssMatcher::halfWidthUs() const
{
    double wanted = setSpreadUs > 0 && !windowSetRefused
                        ? setSpreadUs
                        : std::max(spreadPerDeviation * deviationUs, minSpreadOfSpacing * spacingUs());
    return std::min(wanted, maxSpreadOfSpacing * spacingUs());
}

/* The latest an image may come after its trigger while no window says
 * more, and how long a drain waits for images still owed. Once a window is
 * known, an image older than its far edge is late. */
double tssMatcher::toleranceUs() const
{
    return setToleranceUs > 0 ? setToleranceUs : longestImageUs;
}

/* How long after the trigger stopped its last image can still come. */
double tssMatcher::drainUs() const
{
    if (centreUs > 0)
        return centreUs + halfWidthUs();
    if (samples > 0)
        return std::min(longestImageUs, sampleMax + spacingUs());
    return 0;
}

void tssMatcher::applyWindow()
{
    centreUs = 0;
    if (learnedUs > 0)
        centreUs = setExpectedUs > 0 && !windowSetRefused ? setExpectedUs : learnedUs;
    shown.tssWindowExpected = tssTruncate(centreUs);
    shown.tssWindowSpread = centreUs > 0 ? tssTruncate(halfWidthUs()) : 0;
    shown.tssLateTolerance = tssTruncate(toleranceUs());
    shown.tssWindowSetRefused = windowSetRefused ? 1 : 0;
}

/* The operator's window is used only where it holds every trigger-to-image
 * time the learning measured: set elsewhere, it would hand images the
 * captures of other triggers. */
void tssMatcher::checkWindowSetting()
{
    windowSetRefused = false;
    if (learnedUs > 0 && (setExpectedUs > 0 || setSpreadUs > 0)) {
        double centre = setExpectedUs > 0 ? setExpectedUs : learnedUs;
        double half = halfWidthUs();
        windowSetRefused = sampleMin < centre - half || sampleMax > centre + half;
        if (windowSetRefused && !windowSetSaid)
            notice = "the window set disagrees with the trigger-to-image times measured and is not used";
        windowSetSaid = windowSetSaid || windowSetRefused;
    }
    applyWindow();
}

void tssMatcher::forgetWindow()
{
    learnedUs = 0;
    deviationUs = 0;
    samples = 0;
    noFitStreak = 0;
    windowSetRefused = false;
    applyWindow();
}

bool tssMatcher::setExpected(double us)
{
    if (!(us >= 0))
        return false;
    setExpectedUs = us;
    windowSetSaid = false;
    checkWindowSetting();
    return true;
}

bool tssMatcher::setSpread(double us)
{
    if (!(us >= 0))
        return false;
    setSpreadUs = us;
    windowSetSaid = false;
    checkWindowSetting();
    return true;
}

bool tssMatcher::setTolerance(double us)
{
    if (!(us >= 0))
        return false;
    setToleranceUs = us;
    applyWindow();
    return true;
}

/* ---- captures ---- */

/* The spacing is learned from consecutive captures of one run of the
 * trigger only: across a pause (the trigger stopped, acquisition off) the
 * pulses between two captures are no spacing. */
void tssMatcher::noteLead(int lead)
{
    if (lead <= 0 || lead >= pulsesPerSecond)
        return;
    /* The usual case, a lead of the spacing in place of one: the median
     * stays. */
    if (leadCount == spacingLeads && lead == spacing && leads[nextLead] == spacing) {
        nextLead = (nextLead + 1) % spacingLeads;
        return;
    }
    leads[nextLead] = lead;
    nextLead = (nextLead + 1) % spacingLeads;
    if (leadCount < spacingLeads)
        leadCount++;
    int sorted[spacingLeads];
    std::copy(leads, leads + leadCount, sorted);
    std::nth_element(sorted, sorted + leadCount / 2, sorted + leadCount);
    spacing = sorted[leadCount / 2];
}

/* Whether the trigger was on at pulse pulseId: after the pulse at which it
 * came back and up to the one at which it stopped. */
tssMatcher::Triggered tssMatcher::triggeredAt(int pulseId)
{
    if (!ledgerOpen)
        return notTriggered;
    if (!validPulseId(pulseId))
        return running ? triggered : notTriggered;
    /* Each capture reads the latest pulse of its code: their pulse IDs only
     * go forward, and once one is past the start (or the stop), so are all
     * that follow, however long the run. A start or stop at a pulse not
     * known counts nothing it cannot place: the lost count never counts
     * more than was lost. */
    if (!startPassed && startPulse >= 0) {
        if (pulsesBetween(pulseId, startPulse) <= 0)
            return notTriggered;
        startPassed = true;
    }
    if (running)
        return triggered;
    if (stopPassed || stopPulse < 0)
        return notTriggered;
    if (pulsesBetween(pulseId, stopPulse) <= 0)
        return triggered;
    if (pulsesBetween(pulseId, maybePulse) <= 0)
        return maybeTriggered;
    stopPassed = true;
    return notTriggered;
}

/* The ledger counts the trigger's firings by their pulses, not by the
 * captures that report them: a capture reads the latest pulse of its code,
 * so a late one (or a burst of them after the callback thread was held up)
 * still stands for every firing up to it exactly once, and a firing whose
 * capture never ran is still counted. */
void tssMatcher::countFirings(int pulseId, bool push)
{
    const int every = expectedSpacing();
    const int ahead = haveFiring ? pulsesAfter(pulseId, lastFiring) : 0;
    if (haveFiring && ahead == 0)
        return;
    /* The firings after the last one counted, up to this one; the first
     * capture, or a jump of the pulse IDs, stands for its own firing. */
    int firings = haveFiring && ahead <= pulsesPerSecond ? std::max(1, ahead / every) : 1;
    for (int back = firings - 1; back >= 0; back--) {
        const int firingPulse = (pulseId - back * every + pulseIdWrap) % pulseIdWrap;
        Triggered was = triggeredAt(firingPulse);
        if (was == triggered) {
            ledgerSure++;
            firingCount++;
            if (push)
                pushFiring(firingPulse, firingCount);
        } else if (was == maybeTriggered) {
            ledgerMaybe++;
        }
    }
    haveFiring = true;
    lastFiring = pulseId;
    captureDoubt = false;
}

/* Counts the firings up to pulseId ahead of their captures (an image came
 * first, or the trigger stopped first). With entries, their captures are
 * owed, but for one that came already and repeated a pulse ID. */
void tssMatcher::countAhead(int pulseId, bool push)
{
    const std::uint32_t before = firingCount;
    const bool doubt = captureDoubt;
    countFirings(pulseId, push);
    if (push)
        owedRepeats = std::min(ringSize,
                               std::max(0, owedRepeats + static_cast<int>(firingCount - before) - (doubt ? 1 : 0)));
}

bool tssMatcher::capture(std::uint32_t secPastEpoch, std::uint32_t nsec, bool timingFailed, double nowUs)
{
    int pulseId = pulseIdOf(nsec);
    /* Matched by the counter, every firing the pulses count has its entry,
     * also one captured after the trigger stopped, and a capture off the
     * pulse train stops nothing. */
    const bool byCount = anchored;
    if (timingFailed) {
        nsec |= pulseIdMask;
        pulseId = invalidPulseId;
    } else if (validPulseId(pulseId)) {
        bound(pulseId, nowUs);
        /* A capture at the pulse of the last firing repeats it, unless it
         * is owed: a capture that ran late and read a later trigger's
         * pulse, or a firing an image counted ahead of its capture, leaves
         * the captures of those firings to come at that pulse. */
        if (haveFiring && pulseId == lastFiring) {
            if (owedRepeats > 0)
                owedRepeats--;
            else
                captureDoubt = true;
        }
        reference.pulseId = pulseId;
        reference.secPastEpoch = secPastEpoch;
        reference.nsec = nsec;
        reference.capturedUs = nowUs;
        haveReference = true;
        const std::uint32_t before = firingCount;
        const bool doubt = captureDoubt;
        countFirings(pulseId, byCount);
        if (!doubt && firingCount - before > 1)
            owedRepeats = std::min(ringSize, owedRepeats + static_cast<int>(firingCount - before) - 1);
    }
    Triggered was = validPulseId(pulseId) ? triggeredAt(pulseId) : (running ? triggered : notTriggered);
    if (timingFailed && !byCount)
        resync(&shown.tssResyncCount, nowUs);
    if (haveCaptureTime)
        clockRuns = nowUs > lastCaptureUs;
    haveCaptureTime = true;
    lastCaptureUs = nowUs;
    if (shown.tssBufferAcquisitionState != 1)
        return false;
    if (byCount) {
        if (validPulseId(pulseId) && was == triggered) {
            if (haveRunCapture)
                noteLead(pulsesAfter(pulseId, lastRunCapturePulse));
            haveRunCapture = true;
            lastRunCapturePulse = pulseId;
        }
        if (validPulseId(pulseId))
            return false;
        /* The firing it stood for is counted by the next capture; its image
         * gets no time stamp made up for it. */
        captureDoubt = true;
        shown.tssInvalidPulseIdCount++;
        lostChanged = true;
        return true;
    }
    if (pulseId == invalidPulseId) {
        shown.tssInvalidPulseIdCount++;
        resync(&shown.tssResyncCount, nowUs);
        lostChanged = true;
        return true;
    }
    if (state_ == draining || was == notTriggered)
        return false;
    if (timed()) {
        /* Each capture must be one spacing after the one before; the first
         * of a run within one spacing of the pulse at which the trigger came
         * back. A capture further on ran after a later trigger had fired and
         * holds that one's pulse ID (a held-up callback, a trigger made up
         * late), and one at the same pulse as the one before means that one
         * did. Until the spacing is known, the spacing set stands in for the
         * first capture: one further on leaves the run's order unproven
         * rather than stopping a trigger whose spacing is still to learn. */
        if (haveRunCapture) {
            int lead = pulsesAfter(pulseId, lastRunCapturePulse);
            if (lead == 0 || (spacing > 0 && lead != spacing)) {
                noteLead(lead);
                resync(&shown.tssResyncCount, nowUs);
                return true;
            }
            noteLead(lead);
        } else if (startPulse >= 0) {
            int lead = pulsesAfter(pulseId, startPulse);
            if (lead < 1 || lead > expectedSpacing()) {
                if (spacing > 0) {
                    /* No capture for longer than the spacing since the
                     * start: the events may have come further apart. The
                     * lead counts toward the spacing, or restarts made at
                     * an event's pulse would meet it again and again. */
                    if (lead > expectedSpacing())
                        noteLead(lead);
                    resync(&shown.tssResyncCount, nowUs);
                    return true;
                }
                runUnproven = true;
            }
        }
    }
    if (!haveRunCapture && !runFirstTaken)
        runFirstPulse = pulseId;
    haveRunCapture = true;
    lastRunCapturePulse = pulseId;
    if (shown.tssBufferCount > ringSize - 1) {
        if (!timed()) {
            addLost(1, pulseId);
            ledgerSure--;
        }
        resync(&shown.tssResyncCount, nowUs);
        return true;
    }
    Capture &slot = ring[shown.tssBufferHead];
    slot.pulseId = pulseId;
    slot.secPastEpoch = secPastEpoch;
    slot.nsec = nsec;
    slot.capturedUs = nowUs;
    slot.firing = firingCount;
    slot.doubtful = false;
    slot.rebuilt = false;
    shown.tssBufferHead = (shown.tssBufferHead + 1) % ringSize;
    shown.tssBufferCount++;
    if (probing && state_ == learning) {
        /* One trigger only: whatever image comes is its own. */
        stopUs = nowUs;
        wantTrigger = false;
        haveRunCapture = false;
        state_ = draining;
    }
    return false;
}

/* ---- images ---- */

void tssMatcher::remove()
{
    shown.tssBufferTail = (shown.tssBufferTail + 1) % ringSize;
    shown.tssBufferCount--;
}

void tssMatcher::resetRing()
{
    trainKnown = false;
    shown.tssBufferHead = 0;
    shown.tssBufferTail = 0;
    shown.tssBufferCount = 0;
}

tssMatcher::Image tssMatcher::image(double nowUs, int currentPulseId)
{
    bound(currentPulseId, nowUs);
    Image verdict = {Image::invalidOwn, -1, 0, 0};
    if (ledgerOpen)
        ledgerImages++;
    if (anchored) {
        /* A camera whose counter stops coming is matched by timing. */
        anchored = false;
        counterSeen = false;
        probing = false;
        resync(&shown.tssResyncCount, nowUs);
    } else if (probeImage()) {
        verdict = takeProbe();
    } else if (state_ == learning || (state_ == matching && !timed()))
        verdict = inOrder(nowUs, currentPulseId);
    else if (state_ == matching)
        verdict = byTime(nowUs);
    if (verdict.kind != Image::stamped)
        shown.tssImageInvalidCount++;
    return verdict;
}

tssMatcher::Image tssMatcher::takeProbe()
{
    const int slot = shown.tssBufferTail;
    const Capture &only = ring[slot];
    Image verdict = {Image::stamped, slot, only.secPastEpoch, only.nsec};
    shown.tssLastPulseId = only.pulseId;
    lostThrough = only.firing;
    probing = false;
    remove();
    return verdict;
}

tssMatcher::Image tssMatcher::image(double nowUs, int currentPulseId, std::uint32_t counter)
{
    if (!useCounter)
        return image(nowUs, currentPulseId);
    counter &= counterMask;
    lastCounterValue = counter;
    counterSeen = true;
    if (!anchored) {
        const bool probe = probeImage();
        const std::uint32_t firing = probe ? ring[shown.tssBufferTail].firing : 0;
        Image verdict = image(nowUs, currentPulseId);
        if (verdict.kind == Image::stamped && (probe || timed())) {
            /* Stamped by timing, or the probe's: its capture is known. */
            anchorAt(counter, probe ? firing : ring[verdict.slot].firing);
            lostThrough = anchorFiring;
            if (probe)
                matchedByCounter++;
        }
        return verdict;
    }
    bound(currentPulseId, nowUs);
    if (ledgerOpen)
        ledgerImages++;
    Image verdict = byCounter(nowUs, currentPulseId, counter);
    if (verdict.kind != Image::stamped)
        shown.tssImageInvalidCount++;
    return verdict;
}

/* ---- the camera's counter ---- */

bool tssMatcher::setCounter(bool used, int bits)
{
    if (bits != 16 && bits != 32)
        return false;
    if (used != useCounter || bits != counterWidth)
        anchored = false;
    useCounter = used;
    counterWidth = bits;
    counterMask = bits == 32 ? 0xFFFFFFFFu : 0xFFFFu;
    return true;
}

bool tssMatcher::counterAhead(std::uint32_t counter) const
{
    if (!useCounter || !anchored)
        return false;
    const std::uint32_t steps = ((counter & counterMask) - anchorCounter) & counterMask;
    return static_cast<long long>(steps) - static_cast<std::int32_t>(firingCount - anchorFiring) > 0;
}

void tssMatcher::anchorAt(std::uint32_t counter, std::uint32_t firing)
{
    anchored = true;
    anchorCounter = counter;
    anchorFiring = firing;
}

/* An entry for firing number `firing`, at pulse pulseId: the latest
 * capture's time stamp, moved along the pulse train when it was another
 * firing's (a late capture reads a later trigger's pulse). */
void tssMatcher::pushFiring(int pulseId, std::uint32_t firing)
{
    if (shown.tssBufferCount > ringSize - 1)
        remove();
    const bool onTrain = trainKnown && shown.tssBufferCount > 0 &&
                         ring[(shown.tssBufferHead + ringSize - 1) % ringSize].firing + 1 == firing &&
                         pulsesAfter(pulseId, ring[(shown.tssBufferHead + ringSize - 1) % ringSize].pulseId) ==
                             expectedSpacing();
    Capture &slot = ring[shown.tssBufferHead];
    slot.pulseId = pulseId;
    slot.capturedUs = reference.capturedUs;
    slot.firing = firing;
    slot.rebuilt = pulseId != reference.pulseId;
    slot.doubtful = slot.rebuilt && captureDoubt;
    slot.secPastEpoch = reference.secPastEpoch;
    slot.nsec = reference.nsec;
    if (slot.rebuilt)
        moveAlongTrain(reference, pulseId, &slot.secPastEpoch, &slot.nsec);
    if (!onTrain || slot.doubtful)
        trainFrom = slot.doubtful ? firing + 1 : firing;
    trainKnown = true;
    shown.tssBufferHead = (shown.tssBufferHead + 1) % ringSize;
    shown.tssBufferCount++;
}

/* The time stamp of pulse pulseId: that of the capture from, moved by the
 * pulses between, with the pulse ID in its low bits. */
void tssMatcher::moveAlongTrain(const Capture &from, int pulseId, std::uint32_t *pSec, std::uint32_t *pNsec) const
{
    const long long nsPerSec = 1000000000LL;
    long long ns = static_cast<long long>(from.secPastEpoch) * nsPerSec + from.nsec -
                   std::llround(pulsesBetween(from.pulseId, pulseId) * pulsePeriodUs * 1000.0);
    if (ns < 0)
        ns = 0;
    std::uint32_t nsec = static_cast<std::uint32_t>(ns % nsPerSec);
    nsec = (nsec & ~pulseIdMask) | static_cast<std::uint32_t>(pulseId);
    if (nsec >= nsPerSec)
        nsec -= pulseIdMask + 1;
    *pSec = static_cast<std::uint32_t>(ns / nsPerSec);
    *pNsec = nsec;
}

/* An image came before the capture of its trigger: the firings up to it
 * are counted from the pulse train, if the trigger has run since the last
 * one counted and its pulse has fired. */
bool tssMatcher::projectTo(std::uint32_t firing, int currentPulseId)
{
    const int ahead = static_cast<std::int32_t>(firing - firingCount);
    if (!running || !haveRunCapture || !haveFiring || !haveReference || spacing <= 0 || !validPulseId(currentPulseId))
        return false;
    if (ahead <= 0 || ahead * spacing >= pulsesPerSecond)
        return false;
    const int pulseId = (lastFiring + ahead * spacing) % pulseIdWrap;
    if (pulsesBetween(currentPulseId, pulseId) < 0)
        return false;
    countAhead(pulseId, true);
    return firingCount == firing;
}

void tssMatcher::contradiction(double nowUs)
{
    anchored = false;
    if (!counterSaid)
        notice = "the camera's trigger counter contradicts the pulse train: its images are matched by timing until "
                 "a capture anchors it again";
    counterSaid = true;
    resync(&shown.tssResyncCount, nowUs);
}

/* The image's trigger is the anchor's plus the triggers the counter went
 * on by; the captures before it are of frames lost. */
tssMatcher::Image tssMatcher::byCounter(double nowUs, int currentPulseId, std::uint32_t counter)
{
    Image verdict = {Image::invalidOwn, -1, 0, 0};
    const std::uint32_t steps = (counter - anchorCounter) & counterMask;
    const std::uint32_t firing = anchorFiring + steps;
    const bool live = state_ == learning || state_ == matching;
    if (steps == 0) {
        contradiction(nowUs);
        return verdict;
    }
    /* How far beyond the firings counted the counter went. */
    const long long ahead =
        static_cast<long long>(steps) - static_cast<std::int32_t>(firingCount - anchorFiring);
    if (ahead > 0) {
        if (!live || !running) {
            /* After the stop: the ledger counts what the counter cannot. */
            anchored = false;
            return verdict;
        }
        /* A trigger more than a second of triggers on, or one whose pulse
         * has not fired yet, is not the pulses', unless the last capture
         * repeated a pulse ID: then the pulse IDs are in doubt, and the
         * image is only left without a capture. */
        const long long pulsesOn = ahead * expectedSpacing();
        const bool unfired = haveFiring && validPulseId(currentPulseId) &&
                             pulsesBetween(currentPulseId, static_cast<int>((lastFiring + pulsesOn) % pulseIdWrap)) < 0;
        if (pulsesOn >= pulsesPerSecond || (unfired && !captureDoubt)) {
            contradiction(nowUs);
            return verdict;
        }
        /* Fired, its capture not yet run: counted from the pulse train, or,
         * before the run's first capture, left without one. */
        if (!unfired)
            projectTo(firing, currentPulseId);
    }
    while (shown.tssBufferCount > 0 && static_cast<std::int32_t>(ring[shown.tssBufferTail].firing - firing) < 0)
        remove();
    const int gap = static_cast<std::int32_t>(firing - lostThrough) - 1;
    if (gap > 0) {
        gapLost += gap;
        addLost(gap, shown.tssBufferCount > 0 ? (ring[shown.tssBufferTail].pulseId + pulseIdWrap - expectedSpacing()) %
                                                    pulseIdWrap
                                              : pulseIdWrap);
    }
    if (gap >= 0)
        lostThrough = firing;
    anchorAt(counter, firing);
    if (shown.tssBufferCount > 0 && static_cast<std::int32_t>(ring[shown.tssBufferTail].firing - firing) > 0 &&
        trainKnown && static_cast<std::int32_t>(firing - trainFrom) >= 0) {
        /* Gone from the full ring, held up longer than it holds triggers:
         * on the train, its pulse is the oldest entry's less the firings
         * between. */
        const Capture &oldest = ring[shown.tssBufferTail];
        const int back = static_cast<std::int32_t>(oldest.firing - firing) * expectedSpacing();
        if (back < pulseIdWrap / 2) {
            const int pulseId = (oldest.pulseId - back % pulseIdWrap + pulseIdWrap) % pulseIdWrap;
            verdict.kind = Image::stamped;
            moveAlongTrain(oldest, pulseId, &verdict.secPastEpoch, &verdict.nsec);
            shown.tssLastPulseId = pulseId;
            matchedByCounter++;
        }
        return verdict;
    }
    if (shown.tssBufferCount == 0 || ring[shown.tssBufferTail].firing != firing)
        return verdict;
    const int slot = shown.tssBufferTail;
    const Capture &own = ring[slot];
    remove();
    if (own.doubtful)
        return verdict;
    verdict.kind = Image::stamped;
    verdict.slot = own.rebuilt ? -1 : slot;
    verdict.secPastEpoch = own.secPastEpoch;
    verdict.nsec = own.nsec;
    shown.tssLastPulseId = own.pulseId;
    matchedByCounter++;
    return verdict;
}

/* Images in the order of their captures: while the window is learned, and
 * wherever the timing cannot tell captures apart. */
tssMatcher::Image tssMatcher::inOrder(double nowUs, int currentPulseId)
{
    Image verdict = {Image::invalidOwn, -1, 0, 0};
    if (shown.tssBufferCount <= 0) {
        /* On a running clock an image's capture comes first: one before it
         * means that the captures run late, or that the image is not of
         * this run, and the next image would take this one's capture. */
        if (timed())
            resync(&shown.tssResyncCount, nowUs);
        return verdict;
    }
    const int slot = shown.tssBufferTail;
    const Capture &oldest = ring[slot];
    verdict.secPastEpoch = oldest.secPastEpoch;
    verdict.nsec = oldest.nsec;
    const int P = oldest.pulseId;
    if (P == shown.tssLastPulseId) {
        verdict.kind = Image::invalidOfCapture;
        resync(&shown.tssResyncCount, nowUs);
        shown.tssLastPulseId = invalidPulseId;
        return verdict;
    }
    double measuredUs = nowUs - oldest.capturedUs;
    verdict.slot = slot;
    if (P == runFirstPulse && !runFirstTaken) {
        /* The image that takes the run's first capture is that trigger's
         * for certain when no second trigger has fired yet, and nothing of
         * an earlier run can still be on its way. */
        runFirstTaken = true;
        verified = !settledShort && !runUnproven && validPulseId(currentPulseId) &&
                   pulsesBetween(currentPulseId, P) < expectedSpacing();
    }
    if (!timed()) {
        /* Order alone: the captures between this one and the newest stand
         * for images that went missing, and an image later than the
         * tolerance resynchronises. */
        shown.tssLastPulseId = P;
        countLostByGap(P);
        if (hasTrigger && running && measuredUs > toleranceUs()) {
            verdict.kind = Image::invalidOfCapture;
            resync(&shown.tssLateResyncCount, nowUs);
            return verdict;
        }
        remove();
        verdict.kind = Image::stamped;
        return verdict;
    }
    double ageUs = nowUs - pulseUs(P);
    if (ageUs > toleranceUs()) {
        verdict.kind = Image::invalidOfCapture;
        resync(&shown.tssLateResyncCount, nowUs);
        return verdict;
    }
    double lo = samples > 0 ? std::min(sampleMin, ageUs) : ageUs;
    double hi = samples > 0 ? std::max(sampleMax, ageUs) : ageUs;
    if (hi - lo >= spacingUs() / 2) {
        /* A frame went missing or came late: this capture is not this
         * image's. */
        verdict.slot = -1;
        resync(&shown.tssResyncCount, nowUs);
        return verdict;
    }
    if (samples == 0)
        sampleSum = 0;
    samples++;
    sampleSum += ageUs;
    sampleMin = lo;
    sampleMax = hi;
    shown.tssLastPulseId = P;
    remove();
    verdict.kind = verified ? Image::stamped : Image::invalidOwn;
    if (samples == learnImages) {
        learnedUs = sampleSum / learnImages;
        deviationUs = std::max(hi - learnedUs, learnedUs - lo);
        checkWindowSetting();
        if (verified) {
            state_ = matching;
        } else {
            /* The run's first image found more than one trigger fired: it
             * was the first trigger's only if no frame went missing before
             * it. The run is stopped, and when it has drained the ledger
             * tells. */
            verifying = true;
            stop(nowUs);
        }
    }
    return verdict;
}

/* Matching by time: the image takes the oldest capture, which must lie in
 * the window. */
tssMatcher::Image tssMatcher::byTime(double nowUs)
{
    Image verdict = {Image::invalidOwn, -1, 0, 0};
    const int count = shown.tssBufferCount;
    if (count <= 0) {
        noFitStreak++;
        resync(&shown.tssResyncCount, nowUs);
        return verdict;
    }
    const double half = halfWidthUs();
    const int slot = shown.tssBufferTail;
    const Capture &oldest = ring[slot];
    const double ageUs = nowUs - pulseUs(oldest.pulseId);
    if (ageUs < centreUs - half || ageUs > centreUs + half) {
        /* Younger than the window: the image is not this capture's. Older:
         * it came late, or its frame was dropped and the image is a later
         * trigger's; or the readout changed by a trigger spacing, or the
         * camera's thread was held up. From the timing, at this moment, no
         * one of these can be told from the others. */
        if (++noFitStreak >= noFitForget) {
            forgetWindow();
            notice = "no image fits the trigger-to-image window: it is learned anew";
        }
        resync(ageUs > centreUs + half ? &shown.tssLateResyncCount : &shown.tssResyncCount, nowUs);
        return verdict;
    }
    noFitStreak = 0;
    verdict.kind = Image::stamped;
    verdict.slot = slot;
    verdict.secPastEpoch = oldest.secPastEpoch;
    verdict.nsec = oldest.nsec;
    shown.tssLastPulseId = oldest.pulseId;
    /* The spread grows with the deviations the matched images show (within
     * its bounds): images stamped after other cameras' come later than the
     * learning saw, and the window widens before they reach its edge. */
    deviationUs = std::max(deviationUs, std::fabs(ageUs - centreUs));
    if (!(setExpectedUs > 0 && !windowSetRefused)) {
        /* The centre follows; the tolerance stays. */
        learnedUs += (ageUs - learnedUs) * expectedFollow;
        centreUs = learnedUs;
        shown.tssWindowExpected = tssTruncate(centreUs);
    }
    shown.tssWindowSpread = tssTruncate(halfWidthUs());
    remove();
    return verdict;
}

/* Counts the images missing between this image's capture and the newest
 * capture, by their pulse IDs and the spacing set. */
void tssMatcher::countLostByGap(int pulseId)
{
    const int fiducials = shown.tssImageFiducials;
    if (fiducials < 1)
        return;
    int newest = ring[(shown.tssBufferHead + ringSize - 1) % ringSize].pulseId;
    int difference = (newest + pulseIdWrap - pulseId) % pulseIdWrap;
    if (difference <= fiducials)
        return;
    int lost = (difference - 1) / fiducials;
    if (lost > 0)
        addLost(lost, (pulseId + lost * fiducials) % pulseIdWrap);
    lostChanged = true;
}

void tssMatcher::addLost(int count, int pulseId)
{
    shown.tssLostImages += count;
    shown.tssLostPulseId = pulseId;
    lostChanged = true;
}

/* ---- the trigger ---- */

/* Stops the trigger; the images still on their way are counted as they
 * come. */
void tssMatcher::stop(double nowUs)
{
    if (shown.tssBufferCount > 0)
        lastUntakenPulse = ring[(shown.tssBufferHead + ringSize - 1) % ringSize].pulseId;
    /* Matched by the counter, the images on their way still find their
     * captures. */
    if (!anchored)
        resetRing();
    haveRunCapture = false;
    if (state_ != off)
        state_ = draining;
    if (wantTrigger)
        stopUs = nowUs;
    wantTrigger = false;
}

/* A captured time stamp cannot be used, or an image found no capture. */
void tssMatcher::resync(int *counter, double nowUs)
{
    if (counter)
        (*counter)++;
    if (!hasTrigger) {
        /* Nothing stops the images: the ring stays in step by order. */
        resetRing();
        return;
    }
    if (state_ == learning)
        samples = 0;
    verifying = false;
    stop(nowUs);
}

void tssMatcher::triggerFound(bool found)
{
    hasTrigger = found;
}

/* Another's change of the trigger record may have kept triggers from the
 * camera or sent it some: images of those would take the captures of the
 * run's own triggers, in order while the window is learned, and a counter
 * would number them wrongly. The run stops, the drain waits anew from now,
 * and the next run starts afresh: a window not yet verified is learned
 * again, a counter anchored again by a probe. */
void tssMatcher::triggerDisturbed(double nowUs)
{
    if (!disturbedSaid && state_ != off) {
        notice = "the trigger record was changed by another than the pipeline: the trigger drains and is written "
                 "again, and the next run starts afresh";
        disturbedSaid = true;
    }
    anchored = false;
    probing = false;
    if (verifying) {
        verifying = false;
        forgetWindow();
    }
    if (state_ == learning || state_ == matching)
        resync(&shown.tssResyncCount, nowUs);
    else if (state_ == draining)
        stopUs = nowUs;
    disturbedDrain = state_ == draining;
}

void tssMatcher::triggerWritten(bool on, int pulseBefore, int pulseAfter, double nowUs)
{
    bool known = validPulseId(pulseBefore) && validPulseId(pulseAfter);
    if (!on) {
        running = false;
        stopPulse = known ? pulseBefore : -1;
        maybePulse = known ? pulseAfter : -1;
        stopPassed = false;
        /* The firings up to the stop reached the camera, whether or not a
         * capture reports them: a capture that failed or repeated a pulse
         * ID may have been the last one to come. */
        if (known && haveFiring && spacing > 0) {
            int ahead = pulsesAfter(stopPulse, lastFiring);
            if (ahead < pulsesPerSecond && ahead >= spacing) {
                countAhead((lastFiring + ahead / spacing * spacing) % pulseIdWrap, anchored && haveReference);
            }
        }
        return;
    }
    running = true;
    startPulse = known ? pulseAfter : -1;
    startPassed = false;
    stopPulse = -1;
    if (known && pulseBefore != pulseAfter) {
        anchored = false;
        /* A pulse fired while the trigger came back: whether it reached the
         * camera no one knows, so which capture is whose is not known
         * either. Stopped again; the next restart tries anew. Its image,
         * if any, is not owed: the lost count never counts it; but the
         * drain waits for it, or it would come in the next run in place of
         * one of that run's. */
        if (ledgerOpen)
            ledgerMaybe++;
        resync(nullptr, nowUs);
    }
}

/* How long after the stop a drain waits: the longest of its waits that
 * holds. */
double tssMatcher::drainWaitUs() const
{
    double waitUs = drainUs();
    /* Images still owed are waited for as long as any readout served
     * takes, however short a tolerance is set: a run started before they
     * are out would hand them its own captures. What another's change of
     * the trigger sent the camera is owed to no run, and waited for as
     * long. So is a run whose last capture repeated a pulse ID: the pulse
     * IDs read just then may be repeats too, and a restart at once would
     * take a stale one for its start. */
    if (disturbedDrain || captureDoubt || ledgerImages < ledgerSure + ledgerMaybe)
        waitUs = std::max(waitUs, std::max(toleranceUs(), longestImageUs));
    if (ledgerImages > ledgerSure + ledgerMaybe)
        waitUs = std::max(waitUs, owedCaptureWaitUs);
    return waitUs;
}

/* Whether the last run has drained: every image owed has come, or can no
 * longer come. */
bool tssMatcher::drained(double nowUs) const
{
    if (!ledgerOpen || running)
        return !running;
    /* A probe waits for its image however the clock ran between captures:
     * a run started before it came would take it. */
    if (!hasTrigger || (!clockRuns && !probing))
        return true;
    return nowUs - stopUs >= drainWaitUs();
}

/* When drained() turns true if no event comes before. */
double tssMatcher::restartDueUs() const
{
    if (state_ != draining || !hasTrigger || !clockRuns || running)
        return NAN;
    if (!ledgerOpen)
        return stopUs;
    return stopUs + drainWaitUs();
}

/* The run has drained: frames whose images never came were lost. */
void tssMatcher::settle()
{
    if (!ledgerOpen)
        return;
    /* The counter's gaps were counted as the images showed them. */
    int lost = ledgerSure - ledgerImages - gapLost;
    bool owed = ledgerImages < ledgerSure + ledgerMaybe;
    lostThrough = firingCount;
    gapLost = 0;
    if (ledgerMaybe > 0)
        anchored = false;
    settledShort = owed;
    if (verifying) {
        verifying = false;
        if (lost != 0 || ledgerImages > ledgerSure + ledgerMaybe) {
            /* A frame went missing during the learning: the window may be
             * a trigger spacing off. */
            forgetWindow();
        } else {
            verified = true;
        }
    }
    if (lost > 0 && hasTrigger && clockRuns)
        addLost(lost, lastUntakenPulse >= 0 ? lastUntakenPulse : pulseIdWrap);
    ledgerOpen = false;
    ledgerSure = ledgerMaybe = ledgerImages = 0;
}

void tssMatcher::startRun()
{
    resetRing();
    haveRunCapture = false;
    ledgerOpen = true;
    ledgerSure = ledgerMaybe = ledgerImages = 0;
    lastUntakenPulse = -1;
    runFirstTaken = false;
    runFirstPulse = -1;
    runUnproven = false;
    gapLost = 0;
    owedRepeats = 0;
    disturbedDrain = false;
    probing = useCounter && !anchored && (firstRunOfAcquisition || counterSeen);
    firstRunOfAcquisition = false;
    state_ = centreUs > 0 && verified ? matching : learning;
    if (state_ == learning) {
        samples = 0;
        verified = false;
    }
    wantTrigger = true;
}

void tssMatcher::acquisition(int requested, double nowUs)
{
    bool on = requested == 1;
    bool wasOn = shown.tssBufferAcquisitionState == 1;
    shown.tssBufferAcquisitionState = on ? 1 : 0;
    if (on == wasOn)
        return;
    if (!anchored)
        resetRing();
    if (!on) {
        verifying = false;
        stop(nowUs);
        state_ = off;
        return;
    }
    /* A new start: the camera may have changed (the trigger's spacing is
     * the timing system's, and stays), and its counter may start anew. */
    resetRing();
    forgetWindow();
    anchored = false;
    counterSeen = false;
    firstRunOfAcquisition = true;
    verified = false;
    if (drained(nowUs)) {
        settle();
        startRun();
    } else {
        state_ = draining;
    }
}

void tssMatcher::restart(double nowUs)
{
    if (state_ != draining && state_ != off)
        return;
    if (!drained(nowUs))
        return;
    settle();
    if (state_ == draining)
        startRun();
}

bool tssMatcher::takeLostChanged()
{
    bool changed = lostChanged;
    lostChanged = false;
    return changed;
}

const char *tssMatcher::takeNotice()
{
    const char *text = notice;
    notice = nullptr;
    return text;
}
