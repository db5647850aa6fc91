/* Pipeline state shared inside the library (not installed).
 *
 * The ring and every counter are global: all ports bound to the pipelined
 * source consume the one ring and update the same counters. Every variable
 * here is read and written with the pipeline lock held.
 */
#ifndef INC_tssPipeline_H
#define INC_tssPipeline_H

#include <epicsMutex.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The pipeline lock. The pipeline state (lock and measurements) is created on
 * first use, whichever path comes first: a port's image, a parameter record,
 * or the sub record's init routine. Never returns NULL. */
epicsMutexId tssPipelineMutex(void);

extern int tssBufferHead;
extern int tssBufferTail;
extern int tssBufferCount;
extern int tssBufferAcquisitionState;
extern int tssLastPulseId;
extern int tssResyncCount;
extern int tssInvalidPulseIdCount;
extern int tssLostImages;
extern int tssLostPulseId;
extern int tssImageFiducials;
extern int tssElapsed;
extern int tssElapsedMin;
extern int tssElapsedMax;

/* Prints the ring and every counter (IOC shell command tssReport). */
void tssReport(void);

#ifdef __cplusplus
}
#endif

#endif /* INC_tssPipeline_H */
