/* Pipeline state shared inside the library (not installed).
 *
 * The ring and every counter are global: all ports bound to the pipelined
 * source consume the one ring and update the same counters. Every variable
 * here is read and written with the pipeline lock held.
 */
#ifndef INC_tssPipeline_H
#define INC_tssPipeline_H

#include <epicsMutex.h>
#include <dbScan.h>
#include <epicsTypes.h>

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
extern int tssImageInvalidCount;   /* images the pipeline marked invalid */
extern int tssLateResyncCount;     /* resynchronisations for late images */
extern int tssWindowExpected;      /* trigger-to-image window in use, us; 0: none */
extern int tssWindowSpread;        /* its half-width, us */
extern int tssLateTolerance;       /* the late-image tolerance, us */

/* Settings of the matching window and of the late-image tolerance, in
 * microseconds: 0 for the centre or the half-width means "learn it"; the
 * tolerance is at least 1. Each takes the pipeline lock; -1 refuses the
 * value, changes nothing and replaces *pUs by the setting in use. */
int tssSetElapsedExpected(epicsInt32 *pUs);
int tssSetElapsedSpread(epicsInt32 *pUs);
int tssSetLateTolerance(epicsInt32 *pUs);

struct adTimeStampSource;

/* The I/O-interrupt scan list of a pipelined port's records that show the
 * pipeline's values: requested on the port's images and, shortly after,
 * whenever the pipeline changes otherwise (captures, resynchronisations,
 * settings). Its lost-image values stay on the port's slow list, which is
 * requested whenever they change. Takes the pipeline lock. */
IOSCANPVT tssPipelineScanList(struct adTimeStampSource *pTss);

/* The pipeline's settings changed: its ports' lists are requested shortly.
 * Takes the pipeline lock. */
void tssPipelineChanged(void);

/* A pipelined port with records attached. Takes the pipeline lock. */
void tssJoinPipeline(struct adTimeStampSource *pTss);

/* Prints the ring and every counter (IOC shell command tssReport). */
void tssReport(void);

#ifdef __cplusplus
}
#endif

#endif /* INC_tssPipeline_H */
