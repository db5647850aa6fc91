/* Pipelines inside the library (not installed).
 *
 * An IOC has one default pipeline, which every port bound to the pipelined
 * source uses unless tssUsePipeline gave it a pipeline of its own, and any
 * number of named pipelines made by tssCreatePipeline. Each pipeline has its
 * own lock, ring, counters, window and trigger record; nothing is shared
 * between pipelines but the timing library.
 */
#ifndef INC_tssPipeline_H
#define INC_tssPipeline_H

#include <epicsMutex.h>
#include <dbScan.h>
#include <epicsTypes.h>
#include <epicsTime.h>

#include "tssPipelineState.h"

#ifdef __cplusplus
extern "C" {
#endif

struct adTimeStampSource;
typedef struct tssPipeline tssPipeline;


/* The default pipeline; made on first use, whichever path comes first: a
 * port's image, a parameter record, or the sub record's init routine. */
tssPipeline *tssDefaultPipeline(void);

/* The pipeline of a port: its own when tssUsePipeline gave it one, else the
 * default. Never NULL. Takes no lock. */
tssPipeline *tssPipelineOfPort(struct adTimeStampSource *pTss);

/* The named pipeline, or NULL. Start-up only. */
tssPipeline *tssFindPipeline(const char *name);

/* A pipeline's lock (never NULL) and its values. */
epicsMutexId tssPipelineLock(tssPipeline *pipeline);
TssPipelineState *tssPipelineState(tssPipeline *pipeline);

/* Settings of a pipeline's matching window and of its late-image
 * tolerance, in microseconds: 0 means "learn it" for the centre or the
 * half-width, and the limit of the longest readout for the tolerance. Each
 * takes the pipeline's lock; -1 refuses the value (below 0), changes
 * nothing and replaces *pUs by the setting in use; 1 keeps a window that
 * disagrees with the trigger-to-image times measured, which is not used
 * while it does. */
int tssSetElapsedExpected(tssPipeline *pipeline, epicsInt32 *pUs);
int tssSetElapsedSpread(tssPipeline *pipeline, epicsInt32 *pUs);
int tssSetLateTolerance(tssPipeline *pipeline, epicsInt32 *pUs);

/* The I/O-interrupt scan list of a port's records that show its pipeline's
 * counters and statistics (the default pipeline's for a port on another
 * source): requested shortly after the pipeline changes (images, captures,
 * resynchronisations, settings), at most ten times a second. Its lost-image
 * values stay on the port's slow list, which is requested whenever they
 * change. Takes the pipeline's lock. */
IOSCANPVT tssPipelineScanList(struct adTimeStampSource *pTss);

/* Stamps one image of a port bound to the pipelined source: pTimeStamp
 * holds the event's own time stamp and receives the image's;
 * currentPulse is the pulse current at the image (-1: not known). Takes
 * the pipeline's lock. */
void tssStampImage(struct adTimeStampSource *pTss, epicsTimeStamp *pTimeStamp, int currentPulse);

/* Whether a pipeline's images are matched by their camera's trigger
 * counter, and its width (16 or 32). Takes the pipeline's lock. */
void tssPipelineUseCounter(tssPipeline *pipeline, int use, int bits);

/* A pipeline's settings changed: its ports' lists are requested shortly.
 * Takes the pipeline's lock. */
void tssPipelineChanged(tssPipeline *pipeline);

/* A port was bound to the pipelined source: its pipeline serves it. IOC
 * shell thread. Takes the pipeline's lock. */
void tssPipelineBindPort(struct adTimeStampSource *pTss);

/* A pipelined port with records attached. Takes its pipeline's lock. */
void tssJoinPipeline(struct adTimeStampSource *pTss);

/* Prints the line of the listing that names a port's own pipeline, its
 * trigger record and its state; prints nothing for a port on the default
 * pipeline. Takes the pipeline's lock. */
void tssListPipelineOfPort(struct adTimeStampSource *pTss);

/* Prints the default pipeline's ring and every counter, then each named
 * pipeline the same way (IOC shell command tssReport). */
void tssReport(void);

#ifdef __cplusplus
}

class tssHistogram;
/* A pipeline's trigger-to-image histogram; hold its lock around every use. */
tssHistogram *tssPipelineHistogram(tssPipeline *pipeline);

/* The default pipeline's values, for the library's tests and benchmarks;
 * hold tssPipelineLock(tssDefaultPipeline()) around every use. */
inline TssPipelineState &tssDefaultState()
{
    return *tssPipelineState(tssDefaultPipeline());
}
#endif

#endif /* INC_tssPipeline_H */
