/* asynDriver.h: the part of asyn's asynManager that this module uses.
 *
 * Built only when no real asyn is configured. Every declaration here has
 * asyn 4.39's name, type, argument order and value, so that the same sources
 * compile unchanged against real asyn. The asynManager table holds only the
 * members the module calls; code reaches them by member name, never by
 * position.
 */
#ifndef INCasynDriverH
#define INCasynDriverH

#include <stdio.h>

#include <epicsTypes.h>
#include <epicsTime.h>
#include <shareLib.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    asynSuccess, asynTimeout, asynOverflow, asynError, asynDisconnected, asynDisabled
} asynStatus;

typedef struct asynUser {
    char          *errorMessage;    /* filled by a method that fails */
    int            errorMessageSize;
    double         timeout;         /* set by the user for I/O requests */
    void          *userPvt;
    void          *userData;
    void          *drvUser;         /* for the driver's use */
    int            reason;
    epicsTimeStamp timestamp;
    int            auxStatus;
    int            alarmStatus;
    int            alarmSeverity;
} asynUser;

typedef struct asynInterface {
    const char *interfaceType;  /* for example asynCommonType */
    void       *pinterface;     /* for example a pointer to an asynCommon */
    void       *drvPvt;         /* handed back as first argument of every method */
} asynInterface;

typedef void (*userCallback)(asynUser *pasynUser);
typedef void (*timeStampCallback)(void *userPvt, epicsTimeStamp *pTimeStamp);

/* Attribute bits of registerPort */
#define ASYN_MULTIDEVICE  0x0002
#define ASYN_CANBLOCK     0x0001

typedef struct asynManager {
    void       (*report)(FILE *fp, int details, const char *portName);
    asynUser  *(*createAsynUser)(userCallback process, userCallback timeout);
    asynStatus (*freeAsynUser)(asynUser *pasynUser);
    asynStatus (*connectDevice)(asynUser *pasynUser,
                                const char *portName, int addr);
    asynStatus (*disconnect)(asynUser *pasynUser);
    asynStatus (*registerPort)(const char *portName,
                               int attributes, int autoConnect,
                               unsigned int priority, unsigned int stackSize);
    asynStatus (*registerInterface)(const char *portName,
                                    asynInterface *pasynInterface);
    asynStatus (*exceptionConnect)(asynUser *pasynUser);
    asynStatus (*exceptionDisconnect)(asynUser *pasynUser);
    asynStatus (*registerTimeStampSource)(asynUser *pasynUser, void *userPvt,
                                          timeStampCallback callback);
    asynStatus (*unregisterTimeStampSource)(asynUser *pasynUser);
    asynStatus (*updateTimeStamp)(asynUser *pasynUser);
    asynStatus (*getTimeStamp)(asynUser *pasynUser, epicsTimeStamp *pTimeStamp);
    asynStatus (*setTimeStamp)(asynUser *pasynUser,
                               const epicsTimeStamp *pTimeStamp);
} asynManager;

epicsShareExtern asynManager *pasynManager;

/* Every port driver registers an asynCommon interface. */
#define asynCommonType "asynCommon"
typedef struct asynCommon {
    void       (*report)(void *drvPvt, FILE *fp, int details);
    /* connect to and disconnect from the hardware */
    asynStatus (*connect)(void *drvPvt, asynUser *pasynUser);
    asynStatus (*disconnect)(void *drvPvt, asynUser *pasynUser);
} asynCommon;

#ifdef __cplusplus
}
#endif

#endif /* INCasynDriverH */
