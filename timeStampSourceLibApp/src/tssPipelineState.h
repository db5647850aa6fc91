/* The values of one pipeline that its records show and its tests look at:
 * plain data, read and written only with the pipeline's lock held. */
#ifndef INC_tssPipelineState_H
#define INC_tssPipelineState_H

typedef struct TssPipelineState {
    int tssBufferHead;
    int tssBufferTail;
    int tssBufferCount;
    int tssBufferAcquisitionState;  /* 0 or 1 */
    int tssLastPulseId;
    int tssResyncCount;
    int tssInvalidPulseIdCount;
    int tssLostImages;
    int tssLostPulseId;
    int tssImageFiducials;
    int tssElapsed;
    int tssElapsedMin;
    int tssElapsedMax;
    int tssImageInvalidCount;   /* images the pipeline marked invalid */
    int tssLateResyncCount;     /* resynchronisations for late images */
    int tssWindowExpected;      /* trigger-to-image window in use, us; 0: none */
    int tssWindowSpread;        /* its half-width, us */
    int tssLateTolerance;       /* the late-image tolerance in use, us */
    int tssWindowSetRefused;    /* 1: the window set disagrees with the times measured, and is not used */
} TssPipelineState;

#endif /* INC_tssPipelineState_H */
