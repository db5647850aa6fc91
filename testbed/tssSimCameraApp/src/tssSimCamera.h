/* tssSimCamera.h: a simulated camera, an asyn port driver.
 *
 * Each port has a thread of its own that delivers images as a camera delivers
 * frames: for every image it asks asyn to update the port's time stamp, reads
 * it back and prints
 *   "tssSimCamera <port> image <n> secPastEpoch <s> nsec <ns> pulseID <id>"
 * where n counts the port's images from 1 and id is nsec AND 0x1FFFF.
 * The lines go to the console of whoever asked for the images.
 */
#ifndef INCtssSimCameraH
#define INCtssSimCameraH

#include <epicsTypes.h>
#include <epicsTime.h>
#include <dbScan.h>
#include <shareLib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the port, registers it with asyn (ASYN_CANBLOCK, autoConnect) and
 * starts its image thread. 0 on success, -1 on failure (with a message). */
epicsShareFunc int tssSimCameraConfig(const char *portName);

/* Delivers count images (1 to TSS_SIM_CAMERA_MAX_IMAGES) on the port's thread
 * and returns when the last one is out. 0 on success, -1 on failure (with a
 * message). */
#define TSS_SIM_CAMERA_MAX_IMAGES 1000
epicsShareFunc int tssSimCameraImage(const char *portName, int count);

/* The number of the port's last image (0 before the first) and its time
 * stamp (zero before the first); either pointer may be NULL. 0 on success,
 * -1 when no such port exists. */
epicsShareFunc int tssSimCameraLastImage(const char *portName, int *pImageNumber,
                                        epicsTimeStamp *pts);


/* Trigger input (tssSimCameraTrigger).
 *
 * A port given a trigger source is triggered by the simulated event
 * receiver: for every forwarded trigger of its event code it delivers one
 * image, readoutMs after the trigger plus a jitter drawn evenly from
 * -jitterMs to +jitterMs, on the port's own thread, stamped through asyn as
 * above (no line is printed per image). The port remembers the pulse ID of
 * the trigger behind each image, in order, and counts each image as matched
 * (its time stamp carries that pulse ID), invalid (pulse ID 0x1FFFF, or no
 * time stamp at all) or mismatched (another pulse ID).
 *
 * Triggers wait in a fixed queue of TSS_SIM_CAMERA_TRIGGER_QUEUE entries; a
 * trigger that finds it full produces no image and counts as an overrun.
 *
 * A port that ignores triggers while busy (ignoreBusy, off at first) holds
 * one frame at a time: from the trigger it takes until that trigger's image
 * is out it is reading out, and a further trigger meanwhile produces no
 * image; it counts as ignored and as lost, and no image expects its pulse
 * ID. Triggered at 120 Hz with a 10 ms readout, the port takes every other
 * trigger. Pending drops (tssSimCameraDropImages) wait for the triggers the
 * camera takes.
 *
 * The shell command tssSimCameraConfigTrigger takes ignoreBusy (0 or 1) as
 * an optional fifth argument after jitterMs, 0 when left out, and
 * triggerCounter (0 or 1) as an optional sixth, 0 when left out.
 *
 * A port that reports its trigger counter (triggerCounter, off at first)
 * counts every trigger of its code it receives, those it ignores while busy,
 * drops or overruns included, as a 32-bit counter, and hands each image's
 * count (that of the trigger it took) to the time-stamp module right before
 * it asks asyn for the image's time stamp (tssNoteTriggerCounter, found by
 * name in the IOC, since the camera is built before the module); an IOC
 * without the module gets nothing. */
#define TSS_SIM_CAMERA_TRIGGER_QUEUE 32

/* Gives an existing port its trigger source, with ignoreBusy off. 0 on
 * success, -1 on failure (with a message): no such port, a port already
 * triggered, an event code outside 0 to 255, a readout below 0 or of 10 s
 * or more, a jitter below 0 or larger than the readout, or no room for
 * another trigger hook. */
epicsShareFunc int tssSimCameraConfigTrigger(const char *portName, int eventCode,
                                            double readoutMs, double jitterMs);

typedef struct tssSimCamera *tssSimCameraId;

/* Hangs the camera on trigger output output (0 to EVR_SIM_TRIGGER_OUTPUTS-1)
 * of the receiver, for its trigger event code only, before
 * tssSimCameraConfigTrigger; without it the camera hangs on output 0. The
 * camera sees its code when the receiver sends the code out on that output
 * (evrSimSetCodeOutputs). Returns 0 or -1. */
epicsShareFunc int tssSimCameraConfigOutput(const char *portName, int output);

/* The port's detector, or NULL when no such port exists. */
epicsShareFunc tssSimCameraId tssSimCameraFind(const char *portName);

typedef struct tssSimCameraCounters {
    epicsUInt32    triggers;        /* triggers of the port's code received */
    epicsUInt32    images;          /* images delivered for triggers */
    epicsUInt32    matched;
    epicsUInt32    invalid;
    epicsUInt32    mismatched;
    epicsUInt32    lost;            /* triggers that never gave an image: dropped, overrun or ignored */
    epicsUInt32    overruns;
    epicsUInt32    ignored;         /* triggers that came while the camera read out (ignoreBusy) */
    epicsUInt32    delayed;         /* images delivered late on request */
    epicsUInt32    burstImages;     /* images whose readout took the burst jitter */
    epicsUInt32    burstLeft;       /* triggers still to take the burst jitter */
    epicsUInt32    triggerPulseId;  /* pulse ID of the last delivered image's trigger */
    epicsUInt32    imagePulseId;    /* pulse ID in the last delivered image's time stamp */
    double         trigToImageUs;   /* last trigger-to-image time */
    double         trigToImageMinUs; /* since the last reset; 0 before the first image */
    double         trigToImageMaxUs;
    epicsTimeStamp imageTime;       /* time stamp of the last delivered image */
    int            eventCode;       /* -1: no trigger source */
    double         readoutMs;
    double         jitterMs;
    double         burstJitterMs;   /* jitter of a burst (tssSimCameraSetBurstJitter) */
    int            ignoreBusy;      /* 1: triggers while reading out are ignored */
    int            triggerCounter;  /* 1: each image hands over its trigger counter */
    epicsUInt32    triggerCount;    /* the camera's trigger counter, never reset */
    epicsUInt32    lostBeforeImage; /* of lost, those before the last delivered image's trigger: what
                                     * the images so far show missing */
} tssSimCameraCounters;

/* Copies the port's counters, consistent with each other. 0, or -1 for a
 * NULL id or pointer. */
epicsShareFunc int tssSimCameraReadCounters(tssSimCameraId det, tssSimCameraCounters *pCounters);

/* The I/O-interrupt scan list requested after every triggered image. */
epicsShareFunc IOSCANPVT tssSimCameraScanList(tssSimCameraId det);

/* Fault injection and settings, each 0 or -1 (NULL id, bad value):
 *   DropImages: the next count triggers give no image (counted as lost);
 *   DelayImage: the next triggered image comes delayMs after its trigger
 *     instead of after the readout time (the images behind it follow as
 *     soon as it is out); 0 cancels a pending delay;
 *   FailTimeGet: the next firing of the port's event code makes evrTimeGet
 *     fail;
 *   RepeatPulseId: the next firing of the port's event code reports the
 *     previous firing's pulse ID again;
 *   SetReadout: readout and jitter of the triggers to come;
 *   SetIgnoreBusy: 1 ignores the triggers that come while the camera reads
 *     out, 0 queues them (any other value is refused); a frame being read
 *     out when it is switched on keeps the camera busy until it is out;
 *   SetTriggerCounter: 1 hands each image's trigger counter over, 0 not
 *     (any other value is refused);
 *   ResetCounters: every counter to 0. */
epicsShareFunc int tssSimCameraDropImages(tssSimCameraId det, int count);
epicsShareFunc int tssSimCameraDelayImage(tssSimCameraId det, double delayMs);
epicsShareFunc int tssSimCameraFailTimeGet(tssSimCameraId det);
epicsShareFunc int tssSimCameraRepeatPulseId(tssSimCameraId det);
epicsShareFunc int tssSimCameraSetReadout(tssSimCameraId det, double readoutMs, double jitterMs);
epicsShareFunc int tssSimCameraSetIgnoreBusy(tssSimCameraId det, int on);
epicsShareFunc int tssSimCameraSetTriggerCounter(tssSimCameraId det, int on);
epicsShareFunc int tssSimCameraResetCounters(tssSimCameraId det);

/* Bursts of jitter, as a camera whose readout is disturbed now and then
 * (bus contention, a busy host) shows them:
 *   SetBurstJitter: the jitter of bursts to come, plus or minus jitterMs
 *     (0 to below 10 s; 0 at first);
 *   JitterBurst: the next count triggered images take the burst jitter
 *     instead of the port's own (0 ends a burst). A burst counts images
 *     only: dropped triggers do not shorten it.
 * An image that would come before its trigger comes at the trigger. */
epicsShareFunc int tssSimCameraSetBurstJitter(tssSimCameraId det, double jitterMs);
epicsShareFunc int tssSimCameraJitterBurst(tssSimCameraId det, int count);

/* The port's last triggered images, for telling a wrong pulse ID that the
 * camera's own late delivery caused from one the time-stamp source gave:
 * lateUs is how much later the image thread delivered it than a punctual
 * thread would have: when it was due (after the readout, jitter or
 * requested delay) or, when the image before it was held up longer, right
 * after that one. It adds up the scheduling delays of the camera itself,
 * and nothing that a fault asked for. */
#define TSS_SIM_CAMERA_HISTORY 256
typedef struct tssSimCameraImageRecord {
    epicsUInt32 number;             /* the port's image number */
    epicsUInt32 triggerPulseId;
    epicsUInt32 imagePulseId;       /* 0x1FFFF: invalid or no time stamp */
    double      trigToImageUs;
    double      dueUs;              /* when it was due, after its trigger */
    double      lateUs;             /* delivered this much later than a punctual camera */
    int         delayed;            /* held back on request */
    int         burst;              /* took the burst jitter */
} tssSimCameraImageRecord;

/* Copies up to max of the last images, oldest first; returns how many, or
 * -1 for a NULL id or buffer. */
epicsShareFunc int tssSimCameraRecentImages(tssSimCameraId det, tssSimCameraImageRecord *pRecords, int max);

/* Seeds the port's jitter draws (any value; the same seed repeats the same
 * draws). At first each port's sequence is seeded from its name. */
epicsShareFunc int tssSimCameraSeedJitter(tssSimCameraId det, epicsUInt32 seed);

/* The periodic status line of every triggered port,
 *   "tssSimCamera <port>: images <n> matched <m> invalid <i> mismatched <x> lost <l> ..."
 * printed every periodSec seconds (0: keep the period, 3 s at first) while
 * on is not 0. On from the first trigger source. A period outside
 * TSS_SIM_CAMERA_MIN_STATUS_PERIOD to TSS_SIM_CAMERA_MAX_STATUS_PERIOD (NaN too)
 * is refused with a message, and nothing changes. */
#define TSS_SIM_CAMERA_MIN_STATUS_PERIOD 1.0
#define TSS_SIM_CAMERA_MAX_STATUS_PERIOD 86400.0
epicsShareFunc void tssSimCameraStatus(int on, double periodSec);

/* Prints the totals of every triggered port and whether every image carried
 * its trigger's pulse ID. */
epicsShareFunc void tssSimCameraSummary(void);

#ifdef __cplusplus
}
#endif

#endif /* INCtssSimCameraH */
