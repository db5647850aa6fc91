/* Time-stamp source registry.
 *
 * Binds asyn ports to time-stamp sources found by name among the functions
 * declared as time-stamp sources (tssDeclareTimeStampSource). Each bound
 * port has one registration record, which asyn hands back to the source on
 * every time-stamp request of the port and which the parameter records of
 * the port attach to.
 *
 * The header is C-compatible; other IOC code may include it.
 */
#ifndef INC_registerTimeStampSource_H
#define INC_registerTimeStampSource_H

#include <epicsTypes.h>
#include <epicsTime.h>
#include <epicsMutex.h>
#include <ellLib.h>
#include <dbScan.h>
#include <registryFunction.h>
#include <asynDriver.h>
#include <evrTime.h>
#include <shareLib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Longest port or function name a registration holds, NUL excluded. */
#define TSS_NAME_SIZE 32

typedef struct adTimeStampSource {
    ELLNODE           node;           /* link in the list of registrations; first field */
    char              portName[TSS_NAME_SIZE];
    char              functionName[TSS_NAME_SIZE];
    timeStampCallback pFunction;      /* the callback handed to asyn */
    IOSCANPVT         ioScanPvt;      /* requested after every time-stamp request */
    IOSCANPVT         slowIoScanPvt;  /* requested when a setting of the port is written or images are found missing or refused */
    ELLLIST           recList;        /* attached records (device-support private data) */
    epicsMutexId      lock;           /* guards eventCode and the timing snapshot */
    epicsInt32        eventCode;
    /* timing snapshot, refreshed on every time-stamp request of the port */
    epicsTimeStamp    active_timestamp;
    epicsTimeStamp    current_timestamp;
    epicsInt32        active_pulseID;
    epicsInt32        current_pulseID;
    epicsInt32        diff_pulseID;
    epicsInt32        active_timeslot;    /* reserved */
    epicsInt32        current_timeslot;
    epicsUInt32       erTicks;
    evrModifier_ta    active_modifier_a;  /* reserved */
    evrModifier_ta    current_modifier_a;
    epicsUInt32       image_lost_count;   /* reserved */
    epicsInt32        image_pulseID;      /* pulse ID the port's last image received; read and written atomically */
    /* The port's own pipeline (tssUsePipeline); NULL: the IOC's default
     * pipeline. Set on the IOC shell before iocInit, read by the port's
     * images with an acquire load. */
    struct tssPipeline *pipeline;
    /* The direct source's check of the port's images against its camera's
     * readout: made at binding for a port bound to DiraVarorIdovod, else
     * NULL; used under lock. */
    struct tssReadoutCheck *readoutCheck;
    /* The camera's trigger counter of a port bound to
     * PipelinedTimeStampSource (tssFindTriggerCounter): made at binding,
     * else NULL. */
    struct tssTriggerCounter *triggerCounter;
} adTimeStampSource;

typedef adTimeStampSource *adTimeStampSource_p;

/* The registration of portName (exact, case-sensitive), or NULL. portName
 * must not be NULL. Takes no lock: the list changes only on the IOC shell
 * before iocInit, so call it from there or after iocInit. */
epicsShareFunc adTimeStampSource_p find_timeStampSource(const char *portName);

/* Makes a registration record for portName and functionName (each at most
 * TSS_NAME_SIZE-1 characters; longer ones are cut) and appends it to the
 * list; it does not bind the port with asyn and does not look for an
 * existing one (registerUserTimeStampSource does both). Never returns NULL;
 * the record is never freed. IOC shell thread, before iocInit. */
epicsShareFunc adTimeStampSource_p alloc_timeStampSource(const char *portName, const char *functionName);

/* Binds the asyn port portName, which must exist, to the time-stamp source
 * declared under functionName ("DiraVarorIdovod",
 * "PipelinedTimeStampSource" or a site's own, declared with
 * tssDeclareTimeStampSource). Any other function is refused: asyn would call
 * it with a registration and a time stamp. Returns 0, or -1 with a message
 * on the console. Before iocInit, so that records can attach to the port;
 * the shell command of the same name. */
epicsShareFunc int registerUserTimeStampSource(const char *portName, const char *functionName);

/* Declares fun, a time-stamp callback
 *     void fun(void *userPvt, epicsTimeStamp *pTimeStamp)
 * as a time-stamp source that registerUserTimeStampSource can bind, and
 * registers it in the EPICS function registry as well. Written in place of
 * epicsRegisterFunction(fun), in the same place: after epicsExport.h is
 * included, in C++ inside extern "C". The IOC's database definition keeps
 * its line function(fun), which makes the declaration take effect. */
#define tssDeclareTimeStampSource(fun) \
    static void register_func_ ## fun(void) \
    { \
        registryFunctionAdd(#fun, (REGISTRYFUNCTION) fun); \
        tssAddTimeStampSource(#fun, (timeStampCallback) fun); \
    } \
    epicsExportRegistrar(register_func_ ## fun)

/* What tssDeclareTimeStampSource calls at start-up: pFunction becomes the
 * time-stamp source name. Returns 0, also for the same function declared
 * again, or -1 with a message for a null argument or a name that another
 * function has (the first stays). IOC shell thread, before the first
 * registerUserTimeStampSource. */
epicsShareFunc int tssAddTimeStampSource(const char *name, timeStampCallback pFunction);

/* 1 when userPvt is a registration record in the list of registrations
 * (made by alloc_timeStampSource and not taken out again), else 0; the
 * pointer itself is never read. For the time-stamp sources, which asyn calls
 * with whatever private pointer it was given: callable from any thread at any
 * time, also while the shell adds bindings; takes no lock and allocates
 * nothing. */
epicsShareFunc int isLive_timeStampSource(const void *userPvt);

/* Prints the registration of portName, or all of them when it is NULL or
 * empty, with their records and, for a port with a pipeline of its own,
 * that pipeline. Always returns 0. The shell command of the same name. */
epicsShareFunc int listUserTimeStampSource(const char *portName);

/* Prints one line per record attached to a registration (its recList). */
epicsShareFunc void devTimeStampSource_listPV(ELLLIST *plist);

/* Accessors: each holds the registration's lock for its one field. A null
 * handle gives -1 (0 for getDiffPulseID_timeStampSource). */
epicsShareFunc epicsInt32 setEventCode_timeStampSource(adTimeStampSource_p pTss, epicsInt32 eventCode);
epicsShareFunc epicsInt32 getEventCode_timeStampSource(adTimeStampSource_p pTss);
epicsShareFunc epicsInt32 getActivePulseID_timeStampSource(adTimeStampSource_p pTss);
epicsShareFunc epicsInt32 getCurrentPulseID_timeStampSource(adTimeStampSource_p pTss);
epicsShareFunc epicsInt32 getDiffPulseID_timeStampSource(adTimeStampSource_p pTss);
epicsShareFunc epicsInt32 getCurrentTimeSlot_timeStampSource(adTimeStampSource_p pTss);
epicsShareFunc epicsInt32 getErTicks_timeStampSource(adTimeStampSource_p pTss);
/* The pulse ID in the time stamp that the port's last image received;
 * 131071 when the image was marked invalid. */
epicsShareFunc epicsInt32 getImagePulseID_timeStampSource(adTimeStampSource_p pTss);

/* The lock of the default pipeline, the one of every port bound to
 * PipelinedTimeStampSource without a pipeline of its own. Made on first use;
 * never NULL. Hold it with no registration's lock held, and take no record's
 * lock set while holding it (the pipeline takes its trigger record's). */
epicsShareFunc epicsMutexId tssPipelineMutex(void);

/* Captures the time stamp of event code sourceEvent into the default
 * pipeline's ring, as the sub record routine tssStart does. The caller holds
 * tssPipelineMutex() and may hold the lock set of the record it processes.
 * Returns 1 when the capture was refused and a resynchronisation begun during
 * acquisition, else 0. */
epicsShareFunc int getPulseId(int sourceEvent);

/* Makes a pipeline of its own, named name (at most 31 characters), whose
 * trigger is the record triggerRecord: "REC" for its ENAB field, or
 * "REC.FIELD"; the field must be an enumeration (DBF_ENUM or DBF_MENU),
 * which iocInit checks.
 * Start-up only, before iocInit; the shell command of the same name. Returns
 * 0, or -1 with a message for a missing or over-long argument, a name in use,
 * or a call after iocInit. */
epicsShareFunc int tssCreatePipeline(const char *name, const char *triggerRecord);

/* Gives the port portName, bound to PipelinedTimeStampSource, the pipeline
 * name instead of the default one. Start-up only, before iocInit; the shell
 * command of the same name. Returns 0, or -1 with a message for a port that
 * is not registered or not pipelined, an unknown pipeline, a port that has
 * one already, or a call after iocInit. */
epicsShareFunc int tssUsePipeline(const char *portName, const char *name);

/* A camera's trigger counter, handed to the module by its port driver with
 * each image: the pipeline then matches the image to its trigger's capture
 * by the triggers counted since an image whose capture is known, exactly,
 * at any readout and with any number of frames in flight (README, "Matching
 * by the camera's trigger counter"). The port's records TriggerCounterUse
 * and TriggerCounterBits switch it on and set its width (16 or 32 bits).
 *
 * What the counter must count: every trigger pulse the camera received, one
 * per pulse, the triggers it ignored while busy and those of frames it
 * dropped included, up to and including this frame's own (GenICam's count
 * of frame-trigger events, a vendor's trigger input counter). Any offset
 * will do, and it may start from 0 when acquisition starts. A frame counter
 * counts frames, not triggers: it is right only for a camera that takes
 * every trigger and drops nothing. */
typedef struct tssTriggerCounter tssTriggerCounter;

/* The trigger counter of port portName, which registerUserTimeStampSource
 * bound to PipelinedTimeStampSource; NULL for a port not so bound (nothing
 * is then noted). Find it once, after the binding (the IOC shell's, before
 * iocInit): when acquisition starts, or on the driver's first image. Takes
 * no lock and allocates nothing; the handle is never freed. */
epicsShareFunc tssTriggerCounter *tssFindTriggerCounter(const char *portName);

/* Notes value, the camera's trigger counter of the frame about to be
 * stamped, for the port's next time stamp. Call it in the thread that asks
 * asyn for the image's time stamp, right before it asks (updateTimeStamp,
 * or asynPortDriver's updateTimeStamps), once per image; hold whatever the
 * driver holds there (its own lock, typically): the call takes no lock,
 * looks nothing up and allocates nothing. The time-stamp request takes the
 * value; a request of the port from another thread in between would take
 * it instead, and the image would then be matched by timing. A NULL
 * counter does nothing. */
epicsShareFunc void tssNoteTriggerCounter(tssTriggerCounter *counter, epicsUInt32 value);

#ifdef __cplusplus
}
#endif

#endif /* INC_registerTimeStampSource_H */
