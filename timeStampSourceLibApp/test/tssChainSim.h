/* A deterministic simulation of the whole chain on virtual time: the
 * accelerator's pulses, the trigger events, the capture callbacks, the
 * cameras and their threads, the operator; one matcher per camera's
 * pipeline, fed as the pipeline feeds it, and every verdict checked against
 * the truth the simulation knows. No clock, no thread, no IOC. */
#ifndef INC_tssChainSim_H
#define INC_tssChainSim_H

#include <cstdint>
#include <vector>

#include "tssPulseId.h"

/* One scenario: what the chain is like and what goes wrong, per camera.
 * Times in microseconds; probabilities per trigger or per image. */
struct tssSimScenario {
    const char *name;
    int cameras = 1;
    double pulsePeriodUs = tss::pulsePeriodUs;
    int spacing = 3;                /* trigger every spacing pulses */
    bool sharedEvent = false;       /* all cameras on one event code (one capture stream) */
    double readoutUs = 5000;
    double readoutSpreadUs = 0;     /* cameras' readouts spread over this much more */
    double jitterUs = 300;
    bool ignoreBusy = false;        /* the camera ignores triggers while it reads out */
    double dropP = 0;               /* a frame dropped */
    double delayP = 0;              /* an image delayed by delayUs (those behind it queue) */
    double delayUs = 0;
    double stallP = 0;              /* the camera's thread held up by 1 to stallSpacings spacings */
    int stallSpacings = 3;
    double captureTailP = 0;        /* a capture callback late by up to captureTailUs (heavy tail) */
    double captureTailUs = 0;
    double callbackStallP = 0;      /* the callback thread held up for callbackStallUs */
    double callbackStallUs = 0;
    double repeatP = 0;             /* a capture reads the pulse ID of the trigger before */
    double repeatPulseP = 0;        /* the timing system gives a whole pulse, a trigger's, the ID before */
    double timingFailP = 0;         /* the timing library fails for a capture */
    double toggleP = 0;             /* acquisition switched off and on, per image */
    double readoutChangeP = 0;      /* the readout changed at run time, per image */
    double settingP = 0;            /* an operator writes a setting, good or bad, per image */
    double writeRaceP = 0;          /* a pulse fires while the trigger's enable is written */
    double meddleP = 0;             /* an operator writes the trigger's enable, per image: off for up to
                                     * meddleUs, or on while the pipeline has it off */
    double meddleUs = 0;
    bool startUnknown = false;      /* the first start of the trigger at a pulse not known (before the
                                     * timing system runs) */
    double restartUs = 100000;      /* the restart record's period */
    int startPulse = -1;            /* first pulse ID; -1: just before the wrap */
    int counterBits = 0;            /* the cameras hand over a trigger counter this wide; 0: none */
    bool counterRestarts = false;   /* the counter starts from 0 whenever acquisition starts */
    double counterResetP = 0;       /* the counter starts from 0 at a trigger, acquisition going on */
    /* What the scenario promises. */
    bool lostExact = true;          /* lost counted == really lost (else at most) */
    double maxInvalidPerFault = 0;  /* invalid images per fault, beyond the learning */
    double minRightShare = 0;       /* share of images stamped right */
    double recoveryUs = 2e6;        /* the longest from a fault to the next image stamped right */
    /* Run again with a counter: every loss counted exactly, and invalid
     * images only for captures that failed or repeated a pulse ID, or on
     * their way when acquisition restarts: at most this many per fault. */
    double counterInvalidPerFault = 0;
};

struct tssSimResult {
    long images = 0, right = 0, invalid = 0, wrong = 0;
    long faults = 0;
    long reallyLost = 0, lostCounted = 0;
    long triggerOnWhileOff = 0;
    long keptFromCamera = 0;        /* firings the pipeline sent that an operator kept from the camera */
    double longestRecoveryUs = 0;   /* from a fault to the next image stamped right */
    double simulatedSeconds = 0;
};

tssSimResult tssSimRun(const tssSimScenario &scenario, std::uint64_t seed, long images);

#endif /* INC_tssChainSim_H */
