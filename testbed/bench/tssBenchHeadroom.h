/* Headroom of the whole simulated chain (tssBenchHeadroom.cpp): pulse
 * generator, trigger record, capture record on the EPICS event, a triggered
 * camera on the pipelined source, the deployment's parameter records. */
#ifndef INC_tssBenchHeadroom_H
#define INC_tssBenchHeadroom_H

#include <string>
#include <vector>

struct HeadroomTrial {
    double rateHz = 0;
    unsigned long triggers = 0;   /* forwarded by the generator to the camera */
    unsigned long images = 0;
    unsigned long matched = 0;
    unsigned long invalid = 0;
    unsigned long mismatched = 0;
    unsigned long lost = 0;
    unsigned long resyncs = 0;
    unsigned long countedLost = 0; /* images the pipeline counted missing */
    unsigned long blocked = 0;    /* triggers not forwarded: the trigger was disabled */
    int maxRing = 0;              /* most captures held at once (sampled every ms) */
    unsigned long duplicateCaptures = 0; /* trigger fired again before its capture ran */
    double maxCaptureLatencyUs = 0;      /* longest trigger-to-capture time */
    unsigned long allocs = 0;     /* heap allocations of the process while it ran */
    unsigned long latePulses = 0;
    unsigned long skippedPulses = 0;
    bool passed = false;
    std::string why;              /* what failed */
};

struct HeadroomResult {
    double durationSeconds = 10;
    double maxRateHz = 0;         /* the generator's ceiling */
    bool ran = false;
    double highestPassedHz = 0;
    double lowestFailedHz = 0;
    std::string failure;          /* why it did not run */
    std::vector<HeadroomTrial> trials;
};

/* Before iocInit: creates the camera port CAMH with its trigger input, binds
 * it to the pipelined source and loads the deployment's records for it and
 * the pipeline (from the tree's db/ directory, top being the tree's top). */
void tssBenchHeadroomLoad(const char *top);

/* After the other benchmarks: runs the chain at rising pulse rates, each for
 * durationSeconds, and finds the highest rate at which every image carries
 * its trigger's pulse ID. */
void tssBenchHeadroom(double durationSeconds, HeadroomResult *result);

#endif /* INC_tssBenchHeadroom_H */
