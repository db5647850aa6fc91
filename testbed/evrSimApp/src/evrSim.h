/* Controls of the simulated event receiver.
 *
 * The simulation answers the timing interface of evrTime.h from the values
 * held here. Tests, the IOC shell commands and the pulse generator set them;
 * code that runs against a facility's timing library never calls these.
 *
 * Every function is thread-safe: the whole simulated receiver is guarded by
 * one mutex, and no function calls out while holding it.
 */
#ifndef INC_evrSim_H
#define INC_evrSim_H

#include <epicsTypes.h>
#include <epicsTime.h>
#include <shareLib.h>

#include "evrTime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* From now on evrTimeGet for eventCode (0 to 255) fills this time stamp and
 * returns status (0 for success). Returns 0, or -1 for a code out of range,
 * which changes nothing. */
epicsShareFunc int evrSimSetEvent(int eventCode, epicsUInt32 secPastEpoch,
                                  epicsUInt32 nsec, int status);

/* What evrTimeGetFromPipeline gives for the current pulse: this time stamp,
 * modifier word 3 set to word3 and the other five words 0. */
epicsShareFunc void evrSimSetCurrent(epicsUInt32 secPastEpoch, epicsUInt32 nsec,
                                     epicsUInt32 word3);

/* What ErGetTicks stores for card 0. */
epicsShareFunc void evrSimSetTicks(epicsUInt32 ticks);

/* The receiver's trigger output: 1 while enabled, 0 while disabled. An
 * erevent record's processing sets it from the record's ENAB; it is 0 until
 * the first such processing. */
epicsShareFunc int evrSimTriggerEnabled(void);

/* Prints through epicsStdoutPrintf every event code that has a time stamp,
 * the current pulse and its modifier words, the ticks, the state of output
 * 0 and of every other output in use, and the outputs of each code whose
 * outputs were set. */
epicsShareFunc void evrSimReport(void);

/* One beam pulse, as a pulse generator delivers it: the pulse becomes the
 * current one (time stamp and modifier word 3, as evrSimSetCurrent), and each
 * of the nCodes event codes in codes[] fires, so that evrTimeGet returns this
 * time stamp with status 0 for it. Codes out of range are skipped. Each code
 * that goes out on an enabled output (evrSimSetCodeOutputs) is then
 * forwarded: the hooks on those of its outputs that are enabled are called
 * once for it, outside the receiver's lock. Returns the number of codes
 * forwarded (0 while all their outputs are disabled). */
epicsShareFunc int evrSimPulse(const epicsTimeStamp *pTimeStamp, epicsUInt32 word3,
                               const unsigned int *codes, unsigned int nCodes);

/* Called for each event code forwarded on the hook's output, with the
 * pulse's time stamp. A hook may call any function of this header and of
 * evrTime.h. */
typedef void (*evrSimTriggerHook)(void *arg, unsigned int eventCode,
                                  const epicsTimeStamp *pTimeStamp);

/* Adds a hook; hooks stay until the IOC exits. At most EVR_SIM_MAX_HOOKS
 * hooks; returns 0, or -1 when the list is full or hook is NULL. The hook
 * hangs on trigger output 0 and takes every code that goes out there. */
#define EVR_SIM_MAX_HOOKS 16
epicsShareFunc int evrSimAddTriggerHook(evrSimTriggerHook hook, void *arg);

/* Trigger outputs: a receiver drives several cameras from its outputs, each
 * enabled by an erevent record of its own (the record's TOUT). Output 0 is
 * the one above. Each event code goes out on the outputs it is set to
 * (output 0 alone until set), whichever cameras hang on them: it is
 * forwarded (its EPICS event posted, evrSimPulse counting it) while any of
 * them is enabled, and reaches the hooks on each of them that is. */
#define EVR_SIM_TRIGGER_OUTPUTS 16

/* The outputs eventCode (0 to 255) goes out on from now on: bit N for
 * output N. Returns 0, or -1 for a code out of range, no output, or a bit
 * of no output (EVR_SIM_TRIGGER_OUTPUTS and up), which changes nothing. */
epicsShareFunc int evrSimSetCodeOutputs(int eventCode, epicsUInt32 outputs);

/* A hook of one camera on one output: called for eventCode only, when the
 * code goes out on that output and the output is enabled (eventCode -1:
 * every code that does). Returns 0, or -1 for a full list, a NULL hook, or
 * a code or output out of range. */
epicsShareFunc int evrSimAddTriggerHookOn(evrSimTriggerHook hook, void *arg, int eventCode, int output);

/* 1 while trigger output (0 to EVR_SIM_TRIGGER_OUTPUTS-1) is enabled, else
 * 0 (also out of range). */
epicsShareFunc int evrSimTriggerOutputEnabled(int output);

/* How often the output's enable was written between two reads of the
 * current pulse by the writing thread (before and after the write, as a
 * pipeline reads it) while a code of the output fired: the writer cannot
 * tell whether that firing went out. Counted from the first call on, for
 * every output; 0 out of range. */
epicsShareFunc epicsUInt32 evrSimTriggerOutputRaces(int output);


/* Pulse generator (evrSimGenerator.cpp).
 *
 * A steady stream of beam pulses on a thread of its own, scheduled on
 * absolute times so that it does not drift. Each pulse:
 *   - advances the pulse ID by one, wrapping to 0 at EVR_SIM_PULSE_ID_WRAP;
 *   - becomes the current pulse: its time stamp is the wall clock with the
 *     low 17 bits of nsec replaced by the pulse ID, and modifier word 3
 *     carries the time slot (1 to 6, pulse ID modulo 6 plus 1) in bits 29
 *     to 31, as a facility on a 360 Hz base rate sees it;
 *   - advances the tick counter by one;
 *   - fires the event codes whose schedule falls on it (every N pulses, with
 *     an offset, counted from the generator's first pulse), storing the
 *     pulse's time stamp for evrTimeGet.
 * The trigger code, when it fires while the trigger output is enabled, is
 * forwarded to the trigger hooks and then posts the configured EPICS event,
 * after its time stamp is stored, so that records scanned on that event read
 * this pulse. Other codes are never forwarded.
 *
 * The setters above keep working while the generator is stopped; while it
 * runs, each pulse overwrites what they set. None of these functions may be
 * called from a trigger hook. */
#define EVR_SIM_PULSE_ID_WRAP 131040
#define EVR_SIM_GEN_MAX_EVENTS 16
#define EVR_SIM_GEN_MAX_RATE 10000.0

/* Schedules eventCode (0 to 255) to fire on every pulse whose number n
 * (0 for the generator's first pulse) satisfies n % every == offset.
 * Replaces an earlier schedule of the code; every 0 removes it. Returns 0,
 * or -1 for a code out of range, every below 0, an offset outside 0 to
 * every-1, or a full table (EVR_SIM_GEN_MAX_EVENTS codes). */
epicsShareFunc int evrSimGenEvent(int eventCode, int every, int offset);

/* Makes eventCode the trigger code and epicsEvent the EPICS event posted
 * for each forwarded trigger (numeric or named, as a record's EVNT; NULL or
 * empty: none). eventCode -1 removes the trigger. The code must also be
 * scheduled to fire. Returns 0, or -1 for a code out of range. */
epicsShareFunc int evrSimGenTrigger(int eventCode, const char *epicsEvent);

/* One more trigger code beside that of evrSimGenTrigger, with its own EPICS
 * event (cameras on another event code): forwarded and posted in the same
 * way, without the fault injection of the first (late events). At most
 * EVR_SIM_GEN_MAX_TRIGGERS more; a code given again replaces its event.
 * Returns 0, or -1 for a code out of range or a full table. */
#define EVR_SIM_GEN_MAX_TRIGGERS 4
epicsShareFunc int evrSimGenAddTrigger(int eventCode, const char *epicsEvent);

/* Sets the pulse rate (above 0, at most EVR_SIM_GEN_MAX_RATE); a running
 * generator re-anchors its schedule at the new rate. Returns 0 or -1. */
epicsShareFunc int evrSimGenSetRate(double rateHz);

/* Starts the generator thread at rateHz (0 or less: the rate set before,
 * 360 Hz by default). Starting a running generator only changes its rate.
 * Returns 0 or -1. */
epicsShareFunc int evrSimGenStart(double rateHz);

/* Stops the generator thread and returns when it has stopped. */
epicsShareFunc void evrSimGenStop(void);

/* One pulse now, with *pWallClock as the wall clock: what the thread does
 * at each scheduled time. For tests and for stepping by hand; refused (-1)
 * while the thread runs. Returns the number of triggers forwarded, 0 or 1. */
epicsShareFunc int evrSimGenStep(const epicsTimeStamp *pWallClock);

/* The pulse ID that the next pulse takes (below EVR_SIM_PULSE_ID_WRAP).
 * Returns 0 or -1. */
epicsShareFunc int evrSimGenSetNextPulseId(epicsUInt32 pulseId);

/* Fault injection, each for the next firing of eventCode only:
 * FailNext makes evrTimeGet of the code return a failure (with the pulse's
 * time stamp) until the code fires again; RepeatNext stores the time stamp
 * of the code's previous firing again, so that its pulse ID repeats; for
 * the trigger code the trigger hooks and the current pulse see that
 * repeated time stamp too, as a receiver whose timing data did not move.
 * Returns 0, or -1 for a code out of range. */
epicsShareFunc int evrSimGenFailNext(int eventCode);
epicsShareFunc int evrSimGenRepeatNext(int eventCode);

/* The next forwarded trigger posts its EPICS event this many microseconds
 * (0 to 1e6) after the pulse instead of at once: the records it processes,
 * the pipeline's capture among them, run that much later, after the
 * camera's image when the delay exceeds the readout. The events of the
 * triggers that fire meanwhile are posted behind it, in order, as soon as
 * each is due; later ones are on time again. 0 cancels a request not yet
 * carried out. Returns 0, or -1 for a value out of range. */
epicsShareFunc int evrSimGenLateEvent(double microseconds);

typedef struct evrSimGenStats {
    int         running;            /* the thread runs */
    double      rateHz;
    epicsUInt32 nextPulseId;
    epicsUInt32 pulses;             /* pulses since the IOC started */
    epicsUInt32 triggersForwarded;  /* trigger code fired, output enabled */
    epicsUInt32 triggersBlocked;    /* trigger code fired, output disabled */
    epicsUInt32 latePulses;         /* delivered a period or more after their time */
    epicsUInt32 skippedPulses;      /* never delivered: the thread stalled too long */
    epicsUInt32 failuresInjected;
    epicsUInt32 repeatsInjected;
    epicsUInt32 lateEvents;         /* trigger events posted late on request */
    epicsUInt32 eventsHeldBack;     /* trigger events posted behind a late one */
    epicsUInt32 postOverflows;      /* posted at once, out of order: queue full */
} evrSimGenStats;

/* Copies the generator's state and counters. */
epicsShareFunc void evrSimGenGetStats(evrSimGenStats *pStats);

/* Prints the schedule, the trigger and the counters through
 * epicsStdoutPrintf. */
epicsShareFunc void evrSimGenReport(void);


/* Load on the host (evrSimLoad.cpp).
 *
 * BusyCallback holds EPICS's callback thread of the priority (0 low, 1
 * medium, 2 high: the capture record's PRIO HIGH) for the given time, above 0 and
 * at most 1e7 microseconds, from when the thread comes to the request:
 * every record queued behind it, event-scanned ones among them, waits.
 * Refused (-1) before iocInit, for a bad value, and while a hold of the
 * same priority is still queued or running. BusyCallbacksDone counts the
 * holds that ended.
 *
 * CpuLoad keeps count (0 to EVR_SIM_MAX_BUSY_LOOPS) busy processes running:
 * children that spin at ordinary priority, pinned to the cores of
 * cpuList ("0,2-3"; NULL or empty: any core), until a later call with a
 * smaller count stops some (the last started first) or the IOC ends (they
 * stop by themselves when it is gone, also after a crash). A
 * call with a count already running keeps them as they are. Returns 0, or
 * -1 for a bad value or a child that cannot be started. CpuLoadRunning: how
 * many run. */
#define EVR_SIM_MAX_BUSY_LOOPS 64
epicsShareFunc int evrSimBusyCallback(double microseconds, int priority);
epicsShareFunc epicsUInt32 evrSimBusyCallbacksDone(void);
epicsShareFunc int evrSimCpuLoad(int count, const char *cpuList);
epicsShareFunc int evrSimCpuLoadRunning(void);

#ifdef __cplusplus
}
#endif

#endif /* INC_evrSim_H */
