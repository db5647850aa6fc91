/* devTssSimCamera.cpp: longin, longout, bi and bo device support of the
 * simulated detector's trigger input, DTYP "tssSimCamera".
 *
 * INST_IO links name a port and a parameter: "@CAM1 Matched". The longin
 * parameters read the port's counters; with TSE -2 a record takes the time
 * stamp of the port's last image, so a reading carries that image's pulse
 * ID. With SCAN "I/O Intr" the records are processed after every triggered
 * image and every lost trigger. The longout parameters inject faults and
 * change the readout; writing a value acts once, at that processing. The bo
 * and bi parameters switch a behaviour on or off and read it back.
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
#include <biRecord.h>
#include <boRecord.h>
#include <epicsExport.h>

#include "tssSimCamera.h"

namespace {

enum Param {
    /* longin */
    pTriggers, pImages, pMatched, pInvalid, pMismatched, pLost, pOverruns, pDelayed,
    pTriggerPulseId, pImagePulseId, pTrigToImage, pTrigToImageMin, pTrigToImageMax,
    pEventCode, pReadoutUs, pJitterUs, pBurstImages, pBurstLeft, pBurstJitterUs,
    pIgnored,
    /* longout */
    pDropImages, pDelayImageMs, pFailTimeGet, pRepeatPulseId, pSetReadoutUs, pSetJitterUs,
    pResetCounters, pDelayImageUs, pSetBurstJitterUs, pJitterBurst,
    /* bi */
    pIgnoreBusy, pTriggerCounter,
    /* bo */
    pSetIgnoreBusy, pSetTriggerCounter
};

/* The record type a parameter belongs to. */
enum Kind { longinKind, longoutKind, biKind, boKind };

const char *const kindNames[] = {"longin", "longout", "bi", "bo"};

struct ParamEntry {
    const char *name;
    Param param;
    Kind kind;
};

/* Both directions of ReadoutUs, JitterUs, BurstJitterUs, IgnoreBusy and
 * TriggerCounter share
 * their names. */
const ParamEntry params[] = {
    {"Triggers",       pTriggers,       longinKind},
    {"Images",         pImages,         longinKind},
    {"Matched",        pMatched,        longinKind},
    {"Invalid",        pInvalid,        longinKind},
    {"Mismatched",     pMismatched,     longinKind},
    {"Lost",           pLost,           longinKind},
    {"Overruns",       pOverruns,       longinKind},
    {"Delayed",        pDelayed,        longinKind},
    {"TriggerPulseId", pTriggerPulseId, longinKind},
    {"ImagePulseId",   pImagePulseId,   longinKind},
    {"TrigToImage",    pTrigToImage,    longinKind},
    {"TrigToImageMin", pTrigToImageMin, longinKind},
    {"TrigToImageMax", pTrigToImageMax, longinKind},
    {"EventCode",      pEventCode,      longinKind},
    {"ReadoutUs",      pReadoutUs,      longinKind},
    {"JitterUs",       pJitterUs,       longinKind},
    {"BurstImages",    pBurstImages,    longinKind},
    {"BurstLeft",      pBurstLeft,      longinKind},
    {"BurstJitterUs",  pBurstJitterUs,  longinKind},
    {"Ignored",        pIgnored,        longinKind},
    {"DropImages",     pDropImages,     longoutKind},
    {"DelayImageMs",   pDelayImageMs,   longoutKind},
    {"FailTimeGet",    pFailTimeGet,    longoutKind},
    {"RepeatPulseId",  pRepeatPulseId,  longoutKind},
    {"ReadoutUs",      pSetReadoutUs,   longoutKind},
    {"JitterUs",       pSetJitterUs,    longoutKind},
    {"ResetCounters",  pResetCounters,  longoutKind},
    {"DelayImageUs",   pDelayImageUs,   longoutKind},
    {"BurstJitterUs",  pSetBurstJitterUs, longoutKind},
    {"JitterBurst",    pJitterBurst,    longoutKind},
    {"IgnoreBusy",     pIgnoreBusy,     biKind},
    {"IgnoreBusy",     pSetIgnoreBusy,  boKind},
    {"TriggerCounter", pTriggerCounter, biKind},
    {"TriggerCounter", pSetTriggerCounter, boKind},
};

struct DevPvt {
    tssSimCameraId det;
    Param param;
};

/* Parses "PORT Parameter" into a new DevPvt, or prints why not. */
DevPvt *parseLink(dbCommon *prec, const DBLINK *plink, Kind kind)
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
        if (e.kind == kind && strcmp(e.name, name) == 0) {
            DevPvt *pvt = static_cast<DevPvt *>(callocMustSucceed(1, sizeof(DevPvt), "devTssSimCamera"));
            pvt->det = det;
            pvt->param = e.param;
            return pvt;
        }
    }
    errlogPrintf("Rec(%s): %s is no %s parameter of the simulated detector\n", prec->name, name,
                 kindNames[kind]);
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
    case pIgnored:        return (epicsInt32) c.ignored;
    case pIgnoreBusy:     return c.ignoreBusy;
    case pTriggerCounter: return c.triggerCounter;
    default:              return 0;
    }
}

/* Binds a record to its port and parameter; a link that names none leaves
 * the record active for good, so that it is never processed. */
long attach(dbCommon *prec, const DBLINK *plink, Kind kind)
{
    DevPvt *pvt = parseLink(prec, plink, kind);
    if (!pvt) {
        prec->pact = TRUE;
        return S_db_badField;
    }
    prec->dpvt = pvt;
    return 0;
}

long initLi(longinRecord *prec)
{
    return attach(reinterpret_cast<dbCommon *>(prec), &prec->inp, longinKind);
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
    return attach(reinterpret_cast<dbCommon *>(prec), &prec->out, longoutKind);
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

/* A bi reads a setting from the port's counters, as a longin does. */
long initBi(biRecord *prec)
{
    return attach(reinterpret_cast<dbCommon *>(prec), &prec->inp, biKind);
}

long readBi(biRecord *prec)
{
    DevPvt *pvt = static_cast<DevPvt *>(prec->dpvt);
    if (!pvt)
        return -1;
    tssSimCameraCounters c;
    if (tssSimCameraReadCounters(pvt->det, &c) != 0) {
        recGblSetSevr(prec, READ_ALARM, INVALID_ALARM);
        return -1;
    }
    prec->rval = counterValue(c, pvt->param) ? 1 : 0;
    return 0;
}

/* A bo starts at the port's own setting, which the shell may have given. */
long initBo(boRecord *prec)
{
    long status = attach(reinterpret_cast<dbCommon *>(prec), &prec->out, boKind);
    if (status != 0)
        return status;
    DevPvt *pvt = static_cast<DevPvt *>(prec->dpvt);
    tssSimCameraCounters c;
    tssSimCameraReadCounters(pvt->det, &c);
    prec->rval = (pvt->param == pSetTriggerCounter ? c.triggerCounter : c.ignoreBusy) ? 1 : 0;
    return 0;
}

long writeBo(boRecord *prec)
{
    DevPvt *pvt = static_cast<DevPvt *>(prec->dpvt);
    if (!pvt)
        return -1;
    int status = -1;
    if (pvt->param == pSetIgnoreBusy)
        status = tssSimCameraSetIgnoreBusy(pvt->det, prec->val ? 1 : 0);
    else if (pvt->param == pSetTriggerCounter)
        status = tssSimCameraSetTriggerCounter(pvt->det, prec->val ? 1 : 0);
    if (status != 0) {
        recGblSetSevr(prec, WRITE_ALARM, INVALID_ALARM);
        return -1;
    }
    return 0;
}

/* The device support tables, typed by record: an input record's reads on
 * I/O Intr, an output record's writes. */
template <class Rec> struct InputDset {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    long (*init_record)(Rec *);
    long (*get_ioint_info)(int, dbCommon *, IOSCANPVT *);
    long (*read)(Rec *);
};

template <class Rec> struct OutputDset {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    long (*init_record)(Rec *);
    DEVSUPFUN get_ioint_info;
    long (*write)(Rec *);
};

} /* namespace */

extern "C" {

InputDset<longinRecord> devLiTssSimCamera = {5, NULL, NULL, initLi, ioIntInfo, readLi};
OutputDset<longoutRecord> devLoTssSimCamera = {5, NULL, NULL, initLo, NULL, writeLo};
InputDset<biRecord> devBiTssSimCamera = {5, NULL, NULL, initBi, ioIntInfo, readBi};
OutputDset<boRecord> devBoTssSimCamera = {5, NULL, NULL, initBo, NULL, writeBo};

epicsExportAddress(dset, devLiTssSimCamera);
epicsExportAddress(dset, devLoTssSimCamera);
epicsExportAddress(dset, devBiTssSimCamera);
epicsExportAddress(dset, devBoTssSimCamera);

} /* extern "C" */
