/* devTssSimCamera.cpp: longin and longout device support of the simulated
 * detector's trigger input, DTYP "tssSimCamera".
 *
 * INST_IO links name a port and a parameter: "@CAM1 Matched". The longin
 * parameters read the port's counters; with TSE -2 a record takes the time
 * stamp of the port's last image, so a reading carries that image's pulse
 * ID. With SCAN "I/O Intr" the records are processed after every triggered
 * image and every lost trigger. The longout parameters inject faults and
 * change the readout; writing a value acts once, at that processing.
 *
 * The port must exist (tssSimCameraConfig) before iocInit. A link that names
 * no port, an unknown port or an unknown parameter leaves the record
 * disabled (PACT stays set) with a message.
 */
#include <string.h>

#include <alarm.h>
#include <cantProceed.h>
#include <dbAccess.h>
#include <dbScan.h>
#include <devSup.h>
#include <errlog.h>
#include <link.h>
#include <recGbl.h>
#include <longinRecord.h>
#include <longoutRecord.h>
#include <epicsExport.h>

#include "tssSimCamera.h"

namespace {

enum Param {
    /* longin */
    pTriggers, pImages, pMatched, pInvalid, pMismatched, pLost, pOverruns, pDelayed,
    pTriggerPulseId, pImagePulseId, pTrigToImage, pTrigToImageMin, pTrigToImageMax,
    pEventCode, pReadoutUs, pJitterUs, pBurstImages, pBurstLeft, pBurstJitterUs,
    /* longout */
    pDropImages, pDelayImageMs, pFailTimeGet, pRepeatPulseId, pSetReadoutUs, pSetJitterUs,
    pResetCounters, pDelayImageUs, pSetBurstJitterUs, pJitterBurst
};

enum Direction { input, output };

struct ParamEntry {
    const char *name;
    Param param;
    Direction direction;
};

/* Both directions of ReadoutUs, JitterUs and BurstJitterUs share their names. */
const ParamEntry params[] = {
    {"Triggers",       pTriggers,       input},
    {"Images",         pImages,         input},
    {"Matched",        pMatched,        input},
    {"Invalid",        pInvalid,        input},
    {"Mismatched",     pMismatched,     input},
    {"Lost",           pLost,           input},
    {"Overruns",       pOverruns,       input},
    {"Delayed",        pDelayed,        input},
    {"TriggerPulseId", pTriggerPulseId, input},
    {"ImagePulseId",   pImagePulseId,   input},
    {"TrigToImage",    pTrigToImage,    input},
    {"TrigToImageMin", pTrigToImageMin, input},
    {"TrigToImageMax", pTrigToImageMax, input},
    {"EventCode",      pEventCode,      input},
    {"ReadoutUs",      pReadoutUs,      input},
    {"JitterUs",       pJitterUs,       input},
    {"BurstImages",    pBurstImages,    input},
    {"BurstLeft",      pBurstLeft,      input},
    {"BurstJitterUs",  pBurstJitterUs,  input},
    {"DropImages",     pDropImages,     output},
    {"DelayImageMs",   pDelayImageMs,   output},
    {"FailTimeGet",    pFailTimeGet,    output},
    {"RepeatPulseId",  pRepeatPulseId,  output},
    {"ReadoutUs",      pSetReadoutUs,   output},
    {"JitterUs",       pSetJitterUs,    output},
    {"ResetCounters",  pResetCounters,  output},
    {"DelayImageUs",   pDelayImageUs,   output},
    {"BurstJitterUs",  pSetBurstJitterUs, output},
    {"JitterBurst",    pJitterBurst,    output},
};

struct DevPvt {
    tssSimCameraId det;
    Param param;
};

/* Parses "PORT Parameter" into a new DevPvt, or prints why not. */
DevPvt *parseLink(dbCommon *prec, const DBLINK *plink, Direction direction)
{
    if (plink->type != INST_IO) {
        errlogPrintf("Rec(%s): link is not INST_IO (\"@PORT Parameter\")\n", prec->name);
        return NULL;
    }
    const char *text = plink->value.instio.string;
    char port[64], name[64];
    if (!text || sscanf(text, " %63s %63s", port, name) != 2) {
        errlogPrintf("Rec(%s): link \"%s\" is not \"@PORT Parameter\"\n", prec->name,
                     text ? text : "");
        return NULL;
    }
    tssSimCameraId det = tssSimCameraFind(port);
    if (!det) {
        errlogPrintf("Rec(%s): no simulated detector port %s\n", prec->name, port);
        return NULL;
    }
    for (const ParamEntry &e : params) {
        if (e.direction == direction && strcmp(e.name, name) == 0) {
            DevPvt *pvt = static_cast<DevPvt *>(callocMustSucceed(1, sizeof(DevPvt), "devTssSimCamera"));
            pvt->det = det;
            pvt->param = e.param;
            return pvt;
        }
    }
    errlogPrintf("Rec(%s): %s is no %s parameter of the simulated detector\n", prec->name, name,
                 direction == input ? "longin" : "longout");
    return NULL;
}

epicsInt32 clampToInt(double v)
{
    if (!(v > -2147483648.0))
        return v != v ? 0 : -2147483647 - 1;
    if (v >= 2147483647.0)
        return 2147483647;
    return (epicsInt32) v;
}

epicsInt32 counterValue(const tssSimCameraCounters &c, Param param)
{
    switch (param) {
    case pTriggers:       return (epicsInt32) c.triggers;
    case pImages:         return (epicsInt32) c.images;
    case pMatched:        return (epicsInt32) c.matched;
    case pInvalid:        return (epicsInt32) c.invalid;
    case pMismatched:     return (epicsInt32) c.mismatched;
    case pLost:           return (epicsInt32) c.lost;
    case pOverruns:       return (epicsInt32) c.overruns;
    case pDelayed:        return (epicsInt32) c.delayed;
    case pTriggerPulseId: return (epicsInt32) c.triggerPulseId;
    case pImagePulseId:   return (epicsInt32) c.imagePulseId;
    case pTrigToImage:    return clampToInt(c.trigToImageUs);
    case pTrigToImageMin: return clampToInt(c.trigToImageMinUs);
    case pTrigToImageMax: return clampToInt(c.trigToImageMaxUs);
    case pEventCode:      return c.eventCode;
    case pReadoutUs:      return clampToInt(c.readoutMs * 1e3 + 0.5);
    case pJitterUs:       return clampToInt(c.jitterMs * 1e3 + 0.5);
    case pBurstImages:    return (epicsInt32) c.burstImages;
    case pBurstLeft:      return (epicsInt32) c.burstLeft;
    case pBurstJitterUs:  return clampToInt(c.burstJitterMs * 1e3 + 0.5);
    default:              return 0;
    }
}

long initLi(longinRecord *prec)
{
    DevPvt *pvt = parseLink(reinterpret_cast<dbCommon *>(prec), &prec->inp, input);
    if (!pvt) {
        prec->pact = TRUE;
        return S_db_badField;
    }
    prec->dpvt = pvt;
    return 0;
}

long ioIntInfo(int, dbCommon *prec, IOSCANPVT *ppvt)
{
    DevPvt *pvt = static_cast<DevPvt *>(prec->dpvt);
    if (!pvt)
        return -1;
    *ppvt = tssSimCameraScanList(pvt->det);
    return 0;
}

long readLi(longinRecord *prec)
{
    DevPvt *pvt = static_cast<DevPvt *>(prec->dpvt);
    if (!pvt)
        return -1;
    tssSimCameraCounters c;
    if (tssSimCameraReadCounters(pvt->det, &c) != 0) {
        recGblSetSevr(prec, READ_ALARM, INVALID_ALARM);
        return -1;
    }
    prec->val = counterValue(c, pvt->param);
    prec->udf = FALSE;
    if (prec->tse == epicsTimeEventDeviceTime)
        prec->time = c.imageTime;
    return 0;
}

long initLo(longoutRecord *prec)
{
    DevPvt *pvt = parseLink(reinterpret_cast<dbCommon *>(prec), &prec->out, output);
    if (!pvt) {
        prec->pact = TRUE;
        return S_db_badField;
    }
    prec->dpvt = pvt;
    return 0;
}

long writeLo(longoutRecord *prec)
{
    DevPvt *pvt = static_cast<DevPvt *>(prec->dpvt);
    if (!pvt)
        return -1;
    epicsInt32 v = prec->val;
    int status = 0;
    tssSimCameraCounters c;
    switch (pvt->param) {
    case pDropImages:
        status = tssSimCameraDropImages(pvt->det, v);
        break;
    case pDelayImageMs:
        status = tssSimCameraDelayImage(pvt->det, v);
        break;
    case pFailTimeGet:
        status = v ? tssSimCameraFailTimeGet(pvt->det) : 0;
        break;
    case pRepeatPulseId:
        status = v ? tssSimCameraRepeatPulseId(pvt->det) : 0;
        break;
    case pSetReadoutUs:
    case pSetJitterUs:
        status = tssSimCameraReadCounters(pvt->det, &c);
        if (status == 0) {
            if (pvt->param == pSetReadoutUs)
                status = tssSimCameraSetReadout(pvt->det, v / 1e3, c.jitterMs);
            else
                status = tssSimCameraSetReadout(pvt->det, c.readoutMs, v / 1e3);
        }
        break;
    case pResetCounters:
        status = v ? tssSimCameraResetCounters(pvt->det) : 0;
        break;
    case pDelayImageUs:
        status = tssSimCameraDelayImage(pvt->det, v / 1e3);
        break;
    case pSetBurstJitterUs:
        status = tssSimCameraSetBurstJitter(pvt->det, v / 1e3);
        break;
    case pJitterBurst:
        status = tssSimCameraJitterBurst(pvt->det, v);
        break;
    default:
        status = -1;
        break;
    }
    if (status != 0) {
        recGblSetSevr(prec, WRITE_ALARM, INVALID_ALARM);
        return -1;
    }
    return 0;
}

struct LiDset {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    long (*init_record)(longinRecord *);
    long (*get_ioint_info)(int, dbCommon *, IOSCANPVT *);
    long (*read_longin)(longinRecord *);
};

struct LoDset {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    long (*init_record)(longoutRecord *);
    DEVSUPFUN get_ioint_info;
    long (*write_longout)(longoutRecord *);
};

} /* namespace */

extern "C" {

LiDset devLiTssSimCamera = {5, NULL, NULL, initLi, ioIntInfo, readLi};
LoDset devLoTssSimCamera = {5, NULL, NULL, initLo, NULL, writeLo};

epicsExportAddress(dset, devLiTssSimCamera);
epicsExportAddress(dset, devLoTssSimCamera);

} /* extern "C" */
