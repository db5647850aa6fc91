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
 * the current pulse and its modifier words, the ticks and the trigger output
 * state. */
epicsShareFunc void evrSimReport(void);

/* One beam pulse, as a pulse generator delivers it: the pulse becomes the
 * current one (time stamp and modifier word 3, as evrSimSetCurrent), and each
 * of the nCodes event codes in codes[] fires, so that evrTimeGet returns this
 * time stamp with status 0 for it. Codes out of range are skipped. While the
 * trigger output is enabled, every trigger hook is then called once for each
 * code that fired, outside the receiver's lock. Returns the number of codes
 * forwarded to the hooks (0 while the trigger output is disabled). */
epicsShareFunc int evrSimPulse(const epicsTimeStamp *pTimeStamp, epicsUInt32 word3,
                               const unsigned int *codes, unsigned int nCodes);

/* Called for each event code forwarded by the trigger output, with the
 * pulse's time stamp. A hook may call any function of this header and of
 * evrTime.h. */
typedef void (*evrSimTriggerHook)(void *arg, unsigned int eventCode,
                                  const epicsTimeStamp *pTimeStamp);

/* Adds a hook; hooks stay until the IOC exits. At most EVR_SIM_MAX_HOOKS
 * hooks; returns 0, or -1 when the list is full or hook is NULL. */
#define EVR_SIM_MAX_HOOKS 8
epicsShareFunc int evrSimAddTriggerHook(evrSimTriggerHook hook, void *arg);

#ifdef __cplusplus
}
#endif

#endif /* INC_evrSim_H */
