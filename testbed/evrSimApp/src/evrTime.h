/* Event-receiver timing interface.
 *
 * The time-stamp sources and the trigger-time pipeline read the event
 * receiver through these calls only. A facility links its own timing library
 * in place of the simulation that implements them here (evrSim).
 *
 * Event time stamps carry the accelerator's pulse ID in the low 17 bits of
 * nsec; 0x1FFFF marks an invalid pulse ID.
 */
#ifndef INC_evrTime_H
#define INC_evrTime_H

#include <epicsTypes.h>
#include <epicsTime.h>
#include <shareLib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Number of event codes the receiver knows (0 to 255). */
#define EVR_MAX_EVENT_CODES 256

/* Six modifier words describing one beam pulse. Word 3, bits 29 to 31, holds
 * the pulse's time slot. */
#define EVR_MODIFIER_WORDS 6
typedef epicsUInt32 evrModifier_ta[EVR_MODIFIER_WORDS];

/* Positions in the timing pipeline: the current pulse and the ones after it. */
typedef enum {
    evrTimeCurrent = 0,
    evrTimeNext1   = 1,
    evrTimeNext2   = 2,
    evrTimeNext3   = 3,
    evrTimeActive  = 4
} evrTimeId_te;

/* Time stamp of the latest occurrence of eventCode. Returns 0 on success; on
 * failure returns non-zero and, for a code that never occurred, fills
 * secPastEpoch 0 and nsec 0x1FFFF. */
epicsShareFunc int evrTimeGet(epicsTimeStamp *pTimeStamp, unsigned int eventCode);

/* Time stamp and modifier words of the pulse at pipeline position id. The
 * four trailing pointers are optional outputs; any of them may be NULL. */
epicsShareFunc int evrTimeGetFromPipeline(epicsTimeStamp *pTimeStamp,
                                          evrTimeId_te id,
                                          evrModifier_ta modifier_a,
                                          epicsUInt32 *pPatternStatus,
                                          epicsUInt32 *pActiveMask,
                                          epicsUInt32 *pMinorMask,
                                          epicsUInt32 *pMajorMask);

/* Stores the receiver's tick counter of card `card` in *pTicks. Returns 0 on
 * success. */
epicsShareFunc int ErGetTicks(int card, epicsUInt32 *pTicks);

#ifdef __cplusplus
}
#endif

#endif /* INC_evrTime_H */
