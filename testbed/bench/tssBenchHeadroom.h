/* Headroom of the whole simulated chain (tssBenchHeadroom.cpp): how many
 * pipelined cameras, each triggered on every pulse at 360 Hz, one IOC
 * serves with every image right or invalid. */
#ifndef INC_tssBenchHeadroom_H
#define INC_tssBenchHeadroom_H

#include <string>
#include <vector>

struct HeadroomTrial {
    int cameras = 0;
    unsigned long triggers = 0;   /* reached the cameras in the trial, in all */
    unsigned long images = 0;
    unsigned long matched = 0;
    unsigned long invalid = 0;
    unsigned long mismatched = 0;
    unsigned long lost = 0;       /* triggers that gave no image */
    unsigned long resyncs = 0;
    unsigned long duplicateCaptures = 0; /* trigger fired again before its capture ran */
    double maxCaptureLatencyUs = 0;      /* longest trigger-to-capture time */
    unsigned long allocs = 0;     /* heap allocations of the process while it ran */
    unsigned long latePulses = 0;
    bool passed = false;
    std::string why;              /* what failed */
};

struct HeadroomResult {
    double durationSeconds = 10;
    int camerasLoaded = 0;        /* the most a trial can run: the receiver's trigger outputs */
    bool ran = false;
    int mostPassed = 0;
    int firstFailed = 0;
    std::string cpus;             /* the cores the process may run on */
    std::string failure;          /* why it did not run */
    std::vector<HeadroomTrial> trials;
};

/* The share of images marked invalid or lost that a trial allows. */
const double headroomInvalidShare = 0.001;

/* Before iocInit: the cameras HEAD1 to HEAD15, each on a trigger output and a
 * pipeline of its own, bound to the pipelined source, and the deployment's
 * records for them (from the tree's db/ directory, top being the tree's
 * top). */
void tssBenchHeadroomLoad(const char *top);

/* After iocInit: runs the chain with 1, 2, 4, 8, 12 and 15 cameras, each for
 * durationSeconds, and finds the most cameras served. */
void tssBenchHeadroom(double durationSeconds, HeadroomResult *result);

#endif /* INC_tssBenchHeadroom_H */
