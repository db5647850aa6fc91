/* The direct source's readout check of each port bound to it (not
 * installed).
 *
 * The direct source hands an image the time stamp of the latest event of
 * the port's code; an image that asks sooner after that event than its
 * camera can read out is marked invalid instead (tssReadoutGuard.h). Each
 * port bound to the direct source has its check and a clock of its own,
 * made when it is bound; both are used under the registration's lock.
 */
#ifndef INC_tssDirectSource_H
#define INC_tssDirectSource_H

#include <epicsTypes.h>

#ifdef __cplusplus
extern "C" {
#endif

struct adTimeStampSource;

/* Gives a port bound to the direct source its check. At binding, before
 * asyn has the registration; never freed. */
void tssMakeReadoutCheck(struct adTimeStampSource *pTss);

/* The shortest readout of the port's camera, in microseconds; 0: learned
 * from its images. The setting takes the registration's lock; 0 on
 * success, -1 for a value below 0 and -2 for any other than 0 on a port
 * without a check (on another source); a refused value changes nothing
 * and *pUs is replaced by the setting in use. */
int tssSetShortestReadout(struct adTimeStampSource *pTss, epicsInt32 *pUs);
epicsInt32 tssShortestReadout(struct adTimeStampSource *pTss);

/* Images of the port that the check marked invalid; 0 for a port without
 * one. Takes the registration's lock. */
epicsInt32 tssReadoutInvalidCount(struct adTimeStampSource *pTss);

/* The pulse period of the port's check, in microseconds, at iocInit; one
 * outside tss::usablePulsePeriod is ignored. Takes the registration's lock. */
void tssSetReadoutPeriod(struct adTimeStampSource *pTss, double pulsePeriodUs);

/* What the check learned goes with the event code it was learned on: the
 * caller holds the registration's lock and has changed the code. */
void tssForgetReadout(struct adTimeStampSource *pTss);

#ifdef __cplusplus
}
#endif

#endif /* INC_tssDirectSource_H */
