/* longin, longout and waveform device support of the time-stamp source
 * registry.
 *
 * A record's INST_IO link "@<port> <Parameter>" binds it to the registration
 * of <port> and to one parameter. longin records read the port's event code,
 * a value of the port's timing snapshot or a pipeline counter, and take the
 * port's latest event time stamp as their TIME; with SCAN I/O Intr they are
 * processed from the port's scan lists, which the time-stamp sources request.
 * longout records set the port's event code, the pipeline's expected
 * pulse spacing and window, or the shortest readout of a camera on the
 * direct source. A waveform record reads the trigger-to-image histogram of
 * the port's pipeline (FTVL LONG, one element per bin).
 *
 * A port's pipeline values are those of its own pipeline when it has one
 * (tssUsePipeline), else of the default pipeline.
 *
 * Each read or write holds one lock at a time, for one copy: the
 * registration's lock (inside the accessors, and for TIME) or the port's
 * pipeline's lock, never both, so the record's lock set stays first in the
 * lock order.
 */
/* Typed device support tables where the base has them (7.0.4 on; 7.0.3.1
 * has the switch but not the tables, and its typed dset clashes in C++). */
#include <epicsVersion.h>
#if EPICS_VERSION_INT >= VERSION_INT(7, 0, 4, 0)
#define USE_TYPED_DSET
#endif

#include <cmath>
#include <ctype.h>
#include <string.h>

#include <alarm.h>
#include <cantProceed.h>
#include <dbAccess.h>
#include <dbScan.h>
#include <devSup.h>
#include <ellLib.h>
#include <epicsMutex.h>
#include <epicsStdio.h>
#include <errlog.h>
#include <link.h>
#include <recGbl.h>
#include <longinRecord.h>
#include <longoutRecord.h>
#include <waveformRecord.h>
#include <menuFtype.h>
#include <epicsVersion.h>
#include <epicsExport.h>

#include "registerTimeStampSource.h"
#include "tssPipeline.h"
#include "tssPulseId.h"
#include "tssDirectSource.h"
#include "tssTriggerCounter.h"
#include "devTimeStampSource.h"
#include "tssMutexGuard.h"
#include "tssDeviceSupport.h"
#include "tssHistogram.h"
#include "tssMatcher.h"

extern "C" {

static long devLiTimeStampSource_init_record(longinRecord *precord);
static long devLiTimeStampSource_get_ioint_info(int cmd, dbCommon *precord, IOSCANPVT *pvt_ps);
static long devLiTimeStampSource_read_longin(longinRecord *precord);
static long devLoTimeStampSource_init_record(longoutRecord *precord);
static long devLoTimeStampSource_write_longout(longoutRecord *precord);
static long devWfTimeStampSource_init_record(waveformRecord *precord);
static long devWfTimeStampSource_read_wf(waveformRecord *precord);
static long devWfTimeStampSource_get_ioint_info(int cmd, dbCommon *precord, IOSCANPVT *pvt_ps);

TSS_DSET(longindset, longinRecord, devLiTimeStampSource, devLiTimeStampSource_init_record,
         devLiTimeStampSource_get_ioint_info, devLiTimeStampSource_read_longin);
TSS_DSET(longoutdset, longoutRecord, devLoTimeStampSource, devLoTimeStampSource_init_record, NULL,
         devLoTimeStampSource_write_longout);
TSS_DSET(wfdset, waveformRecord, devWfTimeStampSource, devWfTimeStampSource_init_record,
         devWfTimeStampSource_get_ioint_info, devWfTimeStampSource_read_wf);

} // extern "C"

namespace {

/* Each word of the link text fits this buffer, NUL included. */
const size_t wordSize = 32;

/* The I/O-interrupt list a longin of the parameter is on: the port's images
 * (what changes with each image), the refresh of the port's pipeline (its
 * counters and statistics, at most ten times a second), or the port's slow
 * list (requested when the event code or a readout setting is written, or
 * when a count of missing or refused images changes). */
enum ScanList { imageList, pipelineList, slowList };

/* Every parameter a record can name. A per-port value is read through its
 * registry accessor under the registration's lock; a pipeline counter or a
 * value of its histogram is copied under the pipeline lock. */
struct Parameter {
    const char *name;
    timestampsource_idx idx;
    bool longin;    /* a longin record may read it */
    bool longout;   /* a longout record may write it */
    ScanList list;
    epicsInt32 (*portValue)(adTimeStampSource_p);
    int TssPipelineState::*counter;  /* a value of the port's pipeline */
    epicsInt32 (*pipelineValue)(tssPipeline *);  /* another, read with the pipeline's lock held */
};

epicsInt32 histogramLow(tssPipeline *p) { return tssTruncate(tssPipelineHistogram(p)->lowUs()); }
epicsInt32 histogramHigh(tssPipeline *p) { return tssTruncate(std::ceil(tssPipelineHistogram(p)->highUs())); }
epicsInt32 histogramBelow(tssPipeline *p) { return tssPipelineHistogram(p)->below(); }
epicsInt32 histogramAbove(tssPipeline *p) { return tssPipelineHistogram(p)->above(); }
epicsInt32 histogramImages(tssPipeline *p) { return tssPipelineHistogram(p)->images(); }
/* The window in use, its edges; both 0 while there is none. */
epicsInt32 windowLow(tssPipeline *p)
{
    const TssPipelineState *s = tssPipelineState(p);
    return s->tssWindowExpected > 0 ? s->tssWindowExpected - s->tssWindowSpread : 0;
}
epicsInt32 windowHigh(tssPipeline *p)
{
    const TssPipelineState *s = tssPipelineState(p);
    return s->tssWindowExpected > 0 ? s->tssWindowExpected + s->tssWindowSpread : 0;
}

const Parameter parameters[] = {
    {"EventCode",           TSIDX_event_code,            true,  true,  slowList,     getEventCode_timeStampSource,       NULL},
    {"ActivePulseID",       TSIDX_active_pulseID,        true,  false, imageList,    getActivePulseID_timeStampSource,   NULL},
    {"CurrentPulseID",      TSIDX_current_pulseID,       true,  false, imageList,    getCurrentPulseID_timeStampSource,  NULL},
    {"DiffPulseID",         TSIDX_diff_pulseID,          true,  false, imageList,    getDiffPulseID_timeStampSource,     NULL},
    {"CurrentTimeSlot",     TSIDX_current_timeslot,      true,  false, imageList,    getCurrentTimeSlot_timeStampSource, NULL},
    {"ErTicks",             TSIDX_erTicks,               true,  false, imageList,    getErTicks_timeStampSource,         NULL},
    {"ImageLostCount",      TSIDX_image_lost_count,      true,  false, slowList,     NULL, &TssPipelineState::tssLostImages},
    {"PulseIdLost",         TSIDX_pulseId_lost,          true,  false, slowList,     NULL, &TssPipelineState::tssLostPulseId},
    {"PulseIdInvalidCount", TSIDX_pulseId_invalid_count, true,  false, slowList,     NULL, &TssPipelineState::tssInvalidPulseIdCount},
    {"BufferCount",         TSIDX_buffer_count,          true,  false, pipelineList, NULL, &TssPipelineState::tssBufferCount},
    {"ElapsedTime",         TSIDX_elapsed,               true,  false, imageList,    NULL, &TssPipelineState::tssElapsed},
    {"ElapsedTimeMin",      TSIDX_elapsed_min,           true,  false, pipelineList, NULL, &TssPipelineState::tssElapsedMin},
    {"ElapsedTimeMax",      TSIDX_elapsed_max,           true,  false, pipelineList, NULL, &TssPipelineState::tssElapsedMax},
    {"ImageFiducials",      TSIDX_image_fiducials,       false, true,  pipelineList, NULL, NULL},
    {"ResyncCount",         TSIDX_resync_count,          true,  false, pipelineList, NULL, &TssPipelineState::tssResyncCount},
    {"ImagePulseID",        TSIDX_image_pulseID,         true,  false, imageList,    getImagePulseID_timeStampSource, NULL},
    {"ImageInvalidCount",   TSIDX_image_invalid_count,   true,  false, pipelineList, NULL, &TssPipelineState::tssImageInvalidCount},
    {"LateResyncCount",     TSIDX_late_resync_count,     true,  false, pipelineList, NULL, &TssPipelineState::tssLateResyncCount},
    {"ElapsedExpected",     TSIDX_elapsed_expected,      true,  true,  pipelineList, NULL, &TssPipelineState::tssWindowExpected},
    {"ElapsedSpread",       TSIDX_elapsed_spread,        true,  true,  pipelineList, NULL, &TssPipelineState::tssWindowSpread},
    {"LateTolerance",       TSIDX_late_tolerance,        true,  true,  pipelineList, NULL, &TssPipelineState::tssLateTolerance},
    {"ShortestReadout",     TSIDX_shortest_readout,      true,  true,  slowList,     tssShortestReadout,                 NULL},
    {"ReadoutInvalidCount", TSIDX_readout_invalid_count, true,  false, slowList,     tssReadoutInvalidCount,             NULL},
    {"Histogram",           TSIDX_histogram,             false, false, pipelineList, NULL, NULL},
    {"HistogramLow",        TSIDX_histogram_low,         true,  true,  pipelineList, NULL, NULL, histogramLow},
    {"HistogramHigh",       TSIDX_histogram_high,        true,  true,  pipelineList, NULL, NULL, histogramHigh},
    {"HistogramBelow",      TSIDX_histogram_below,       true,  false, pipelineList, NULL, NULL, histogramBelow},
    {"HistogramAbove",      TSIDX_histogram_above,       true,  false, pipelineList, NULL, NULL, histogramAbove},
    {"HistogramImages",     TSIDX_histogram_images,      true,  false, pipelineList, NULL, NULL, histogramImages},
    {"WindowLow",           TSIDX_window_low,            true,  false, pipelineList, NULL, NULL, windowLow},
    {"WindowHigh",          TSIDX_window_high,           true,  false, pipelineList, NULL, NULL, windowHigh},
    {"HistogramBins",       TSIDX_histogram_bins,        false, false, pipelineList, NULL, NULL},
    {"TriggerCounterUse",   TSIDX_trigger_counter_use,   true,  true,  slowList,     tssTriggerCounterUse,               NULL},
    {"TriggerCounterBits",  TSIDX_trigger_counter_bits,  true,  true,  slowList,     tssTriggerCounterBits,              NULL},
    {"TriggerCounter",      TSIDX_trigger_counter_last,  true,  false, imageList,    tssTriggerCounterLast,              NULL},
    {"CounterMatchedCount", TSIDX_trigger_counter_matched, true, false, imageList,   tssTriggerCounterMatched,           NULL},
};

enum RecordUse { readLongin, writeLongout, readWaveform };

const Parameter *parameterNamed(const char *name, RecordUse use)
{
    for (const Parameter &p : parameters) {
        bool allowed = use == writeLongout ? p.longout
                       : use == readLongin ? p.longin
                       : p.idx == TSIDX_histogram || p.idx == TSIDX_histogram_bins;
        if (allowed && strcmp(p.name, name) == 0)
            return &p;
    }
    return NULL;
}

const Parameter *parameterOf(timestampsource_idx idx)
{
    for (const Parameter &p : parameters)
        if (p.idx == idx)
            return &p;
    return NULL;
}

/* What differs between the two record types during initialisation. The
 * longout texts are worded differently from the longin ones on purpose:
 * operators and log filters know them as they are. */
struct RecordKind {
    RecordUse use;
    const char *recordError;
    const char *portMessage;
    const char *parameterMessage;
    const char *allocation;
};

const RecordKind longinKind = {
    readLongin,
    "devLiTimeStampSource (init_record) Illegal INP field",
    "Rec(%s) cannot find port for the timestamp source registry %s\n",
    "Rec(%s) cannot find parameter in the timesource registry (%s, %s)\nor, does not support the parameter.\n",
    "Data Structure for devLiTimeStampSource",
};

const RecordKind longoutKind = {
    writeLongout,
    "devLoTimeStampSource (init_record) Illegal OUT field",
    "Rec(%s) cannnot find port for the timestamp source registry %s\n",
    "Rec(%s) cannot find parameter in the timesource registry (%s, %s)\nor, does not support the paramter.\n",
    "Data Structure for devLoTimeStampSource",
};

const RecordKind waveformKind = {
    readWaveform,
    "devWfTimeStampSource (init_record) Illegal INP field",
    "Rec(%s) cannot find port for the timestamp source registry %s\n",
    "Rec(%s) cannot find parameter in the timesource registry (%s, %s)\nor, does not support the parameter.\n",
    "Data Structure for devWfTimeStampSource",
};

struct Word {
    const char *start;
    size_t length;
};

/* Finds the first two words of the link text as "%s %s" reads them: white
 * space before and between them is skipped and anything after the second is
 * ignored. Each word is measured whole, so that an over-long word is seen as
 * such rather than split into two. Returns the number of words found. */
int findWords(const char *text, Word words[2])
{
    int found = 0;
    const char *p = text;
    while (found < 2) {
        while (*p && isspace(static_cast<unsigned char>(*p)))
            p++;
        if (!*p)
            break;
        words[found].start = p;
        while (*p && !isspace(static_cast<unsigned char>(*p)))
            p++;
        words[found].length = static_cast<size_t>(p - words[found].start);
        found++;
    }
    return found;
}

/* Copies a word into a buffer of wordSize characters, or prints why it does
 * not fit and returns false. */
bool copyWord(const dbCommon *precord, const Word &word, char (&buffer)[wordSize])
{
    if (word.length >= wordSize) {
        errlogPrintf("Rec(%s) link word %.*s... is longer than %u characters\n", precord->name,
                     static_cast<int>(wordSize - 1), word.start, static_cast<unsigned>(wordSize - 1));
        return false;
    }
    memcpy(buffer, word.start, word.length);
    buffer[word.length] = '\0';
    return true;
}

/* A port bound to the pipelined source. */
bool pipelined(const adTimeStampSource_p pTss)
{
    return strcmp(pTss->functionName, "PipelinedTimeStampSource") == 0;
}

/* A setting of the port's pipeline: on a port with no pipeline it would set
 * the default pipeline of other ports. */
bool pipelineSetting(const Parameter &parameter, const RecordKind &kind)
{
    if (kind.use != writeLongout)
        return false;
    switch (parameter.idx) {
    case TSIDX_image_fiducials:
    case TSIDX_elapsed_expected:
    case TSIDX_elapsed_spread:
    case TSIDX_late_tolerance:
    case TSIDX_histogram_low:
    case TSIDX_histogram_high:
        return true;
    default:
        return false;
    }
}

long initFailed(dbCommon *precord, const RecordKind &kind)
{
    recGblRecordError(S_dev_badCard, precord, kind.recordError);
    precord->udf = 1;
    precord->dpvt = NULL;
    return S_dev_badCard;
}

long initRecord(dbCommon *precord, const DBLINK &link, const RecordKind &kind)
{
    if (link.type != INST_IO)
        return initFailed(precord, kind);

    Word words[2];
    if (findWords(link.value.instio.string, words) < 2)
        return initFailed(precord, kind);

    char option_string[2][wordSize];
    if (!copyWord(precord, words[0], option_string[0]) || !copyWord(precord, words[1], option_string[1]))
        return initFailed(precord, kind);
    const char *port = option_string[0];
    const char *name = option_string[1];

    adTimeStampSource_p pTss = find_timeStampSource(port);
    if (!pTss) {
        errlogPrintf(kind.portMessage, precord->name, port);
        return initFailed(precord, kind);
    }

    const Parameter *parameter = parameterNamed(name, kind.use);
    if (!parameter) {
        errlogPrintf(kind.parameterMessage, precord->name, port, name);
        return initFailed(precord, kind);
    }
    if (pipelineSetting(*parameter, kind) && !pipelined(pTss)) {
        errlogPrintf("Rec(%s) %s is a setting of a pipeline, and port %s is bound to %s, not to "
                     "PipelinedTimeStampSource: refused\n",
                     precord->name, name, port, pTss->functionName);
        return initFailed(precord, kind);
    }

    timestampsource_usrPvt_p pPvt =
        static_cast<timestampsource_usrPvt_p>(mallocMustSucceed(sizeof(timestampsource_usrPvt), kind.allocation));
    pPvt->precord = precord;
    pPvt->pTss = pTss;
    pPvt->idx = parameter->idx;

    precord->udf = 0;
    precord->dpvt = pPvt;
    ellAdd(&pTss->recList, &pPvt->node);
    if (pipelined(pTss))
        tssJoinPipeline(pTss);
    return 2;
}

/* The matching window and the late-image tolerance, in microseconds. A
 * value the pipeline refuses leaves the one in use, with the record in
 * alarm. */
long writeWindow(longoutRecord *precord, timestampsource_usrPvt_p pPvt, timestampsource_idx idx)
{
    int value = precord->val;
    int status;
    /* A refused value gives way to the one in use, which VAL shows. */
    const char *name;
    const char *rule;
    tssPipeline *pipeline = tssPipelineOfPort(pPvt->pTss);
    switch (idx) {
    case TSIDX_elapsed_expected:
        status = tssSetElapsedExpected(pipeline, &precord->val);
        name = "ElapsedExpected";
        rule = "0 (learn) or more";
        break;
    case TSIDX_elapsed_spread:
        status = tssSetElapsedSpread(pipeline, &precord->val);
        name = "ElapsedSpread";
        rule = "0 (learn) or more";
        break;
    default:
        status = tssSetLateTolerance(pipeline, &precord->val);
        name = "LateTolerance";
        rule = "0 (the longest readout) or more";
        break;
    }
    if (status < 0) {
        errlogPrintf("Rec(%s) %s must be %s, %d refused\n", precord->name, name, rule, value);
        recGblSetSevr(precord, WRITE_ALARM, INVALID_ALARM);
        return -1;
    }
    if (status > 0) {
        /* Kept, so that it is used once the camera agrees with it. */
        errlogPrintf("Rec(%s) %s %d disagrees with the trigger-to-image times measured: the learned window "
                     "stays in use\n",
                     precord->name, name, value);
        recGblSetSevr(precord, WRITE_ALARM, MAJOR_ALARM);
    }
    tssPipelineChanged(pipeline);
    return 0;
}

/* A setting's readbacks are requested when what it holds changed, as a
 * driver calls back the parameters that changed: a record that reads its
 * readback through a link that processes the setting would otherwise
 * request the list it is on from that list's own scan, again and again,
 * until the callback queues overflow. */
void requestIfChanged(adTimeStampSource_p pTss, epicsInt32 before, epicsInt32 after)
{
    if (after != before)
        scanIoRequest(pTss->slowIoScanPvt);
}

/* The shortest readout of a camera on the direct source, in microseconds.
 * A value refused leaves the one in use, which VAL shows, with the record
 * in alarm. A port on another source takes only 0, so that the port
 * template serves every port. */
long writeShortestReadout(longoutRecord *precord, timestampsource_usrPvt_p pPvt)
{
    int value = precord->val;
    const epicsInt32 before = tssShortestReadout(pPvt->pTss);
    int status = tssSetShortestReadout(pPvt->pTss, &precord->val);
    if (status == 0) {
        requestIfChanged(pPvt->pTss, before, tssShortestReadout(pPvt->pTss));
        return 0;
    }
    if (status == -1)
        errlogPrintf("Rec(%s) ShortestReadout must be 0 (learn) or more, %d refused\n", precord->name, value);
    else
        errlogPrintf("Rec(%s) ShortestReadout applies to ports bound to DiraVarorIdovod only, %d refused\n",
                     precord->name, value);
    recGblSetSevr(precord, WRITE_ALARM, INVALID_ALARM);
    return -1;
}

/* The histogram's range: 0 takes it from the window. */
long writeHistogramRange(longoutRecord *precord, timestampsource_usrPvt_p pPvt)
{
    tssPipeline *pipeline = tssPipelineOfPort(pPvt->pTss);
    bool low = pPvt->idx == TSIDX_histogram_low;
    bool taken;
    {
        tssMutexGuard guard(tssPipelineLock(pipeline));
        tssHistogram *histogram = tssPipelineHistogram(pipeline);
        taken = low ? histogram->setLow(precord->val) : histogram->setHigh(precord->val);
        if (!taken)
            precord->val = tssTruncate(low ? histogram->lowSetting() : histogram->highSetting());
    }
    if (taken) {
        tssPipelineChanged(pipeline);
        return 0;
    }
    errlogPrintf("Rec(%s) %s must be 0 (from the window) or more, refused\n", precord->name,
                 low ? "HistogramLow" : "HistogramHigh");
    recGblSetSevr(precord, WRITE_ALARM, INVALID_ALARM);
    return -1;
}

/* Whether a pipelined port uses its camera's trigger counter, and its
 * width. A value refused leaves the one in use, which VAL shows, with the
 * record in alarm; a port on another source takes only the defaults, so
 * that the template serves every port. */
long writeTriggerCounter(longoutRecord *precord, timestampsource_usrPvt_p pPvt, timestampsource_idx idx)
{
    int value = precord->val;
    const bool use = idx == TSIDX_trigger_counter_use;
    auto inUse = [&] { return use ? tssTriggerCounterUse(pPvt->pTss) : tssTriggerCounterBits(pPvt->pTss); };
    const epicsInt32 before = inUse();
    int status = use ? tssSetTriggerCounterUse(pPvt->pTss, &precord->val)
                     : tssSetTriggerCounterBits(pPvt->pTss, &precord->val);
    if (status == 0) {
        requestIfChanged(pPvt->pTss, before, inUse());
        return 0;
    }
    if (!pipelined(pPvt->pTss))
        errlogPrintf("Rec(%s) %s applies to ports bound to PipelinedTimeStampSource only, %d refused\n",
                     precord->name, use ? "TriggerCounterUse" : "TriggerCounterBits", value);
    else
        errlogPrintf("Rec(%s) %s must be %s, %d refused\n", precord->name,
                     use ? "TriggerCounterUse" : "TriggerCounterBits", use ? "0 or 1" : "16 or 32", value);
    recGblSetSevr(precord, WRITE_ALARM, INVALID_ALARM);
    return -1;
}

timestampsource_usrPvt_p privateData(dbCommon *precord)
{
    timestampsource_usrPvt_p pPvt = static_cast<timestampsource_usrPvt_p>(precord->dpvt);
    if (!pPvt) {
        errlogPrintf("Rec(%s) does not have user private data.\n", precord->name);
        precord->udf = 1;
    }
    return pPvt;
}

/* Clients that read the user tag (PV Access: timeStamp.userTag) find the
 * image's pulse ID there without decoding nsec. Only a record whose TIME is
 * the image's (TSE -2) carries it: with any other TSE the record's support
 * replaces TIME after this routine, and a pulse ID beside another time
 * stamp would be a wrong one. Bases before 7.0.6 have no user tag. */
void setUserTag(dbCommon *precord)
{
#if EPICS_VERSION_INT >= VERSION_INT(7, 0, 6, 0)
    if (precord->tse == epicsTimeEventDeviceTime)
        precord->utag = precord->time.nsec & tss::pulseIdMask;
#else
    (void) precord;
#endif
}

} // namespace

extern "C" {

static long devLiTimeStampSource_init_record(longinRecord *precord)
{
    return initRecord(reinterpret_cast<dbCommon *>(precord), precord->inp, longinKind);
}

static long devLoTimeStampSource_init_record(longoutRecord *precord)
{
    return initRecord(reinterpret_cast<dbCommon *>(precord), precord->out, longoutKind);
}

static long devLiTimeStampSource_get_ioint_info(int, dbCommon *precord, IOSCANPVT *pvt_ps)
{
    timestampsource_usrPvt_p pPvt = static_cast<timestampsource_usrPvt_p>(precord->dpvt);
    if (!pPvt)
        return -1;
    /* The pipeline's values change on captures and faults too, not only
     * on the port's images: their records are on the pipeline's list,
     * refreshed after any change. */
    const Parameter *parameter = parameterOf(pPvt->idx);
    if (!parameter)
        return -1;
    switch (parameter->list) {
    case slowList:
        *pvt_ps = pPvt->pTss->slowIoScanPvt;
        break;
    case pipelineList:
        *pvt_ps = tssPipelineScanList(pPvt->pTss);
        break;
    default:
        *pvt_ps = pPvt->pTss->ioScanPvt;
        break;
    }
    return 0;
}

static long devLiTimeStampSource_read_longin(longinRecord *precord)
{
    timestampsource_usrPvt_p pPvt = privateData(reinterpret_cast<dbCommon *>(precord));
    if (!pPvt)
        return -1;

    const Parameter *parameter = parameterOf(pPvt->idx);
    if (!parameter || !parameter->longin) {
        precord->udf = 1;
        return -1;
    }
    if (parameter->portValue) {
        precord->val = parameter->portValue(pPvt->pTss);
    } else if (parameter->pipelineValue) {
        tssPipeline *pipeline = tssPipelineOfPort(pPvt->pTss);
        tssMutexGuard guard(tssPipelineLock(pipeline));
        precord->val = parameter->pipelineValue(pipeline);
    } else {
        tssPipeline *pipeline = tssPipelineOfPort(pPvt->pTss);
        tssMutexGuard guard(tssPipelineLock(pipeline));
        const TssPipelineState *state = tssPipelineState(pipeline);
        precord->val = state->*parameter->counter;
        /* The window in use is the learned one while the window set
         * disagrees with the times measured: its readbacks say so. */
        if ((pPvt->idx == TSIDX_elapsed_expected || pPvt->idx == TSIDX_elapsed_spread) && state->tssWindowSetRefused)
            recGblSetSevr(precord, STATE_ALARM, MAJOR_ALARM);
    }

    {
        /* Both words from the same time-stamp request of the port. */
        tssMutexGuard guard(pPvt->pTss->lock);
        precord->time = pPvt->pTss->active_timestamp;
    }
    setUserTag(reinterpret_cast<dbCommon *>(precord));
    return 0;
}

static long devLoTimeStampSource_write_longout(longoutRecord *precord)
{
    timestampsource_usrPvt_p pPvt = privateData(reinterpret_cast<dbCommon *>(precord));
    if (!pPvt)
        return -1;

    switch (pPvt->idx) {
    case TSIDX_event_code:
        setEventCode_timeStampSource(pPvt->pTss, precord->val);
        return 0;
    case TSIDX_image_fiducials: {
        /* The pipeline divides by the spacing, and counts lost images from
         * pulse-ID gaps below the wrap at 131040: a spacing below 1 or at
         * the wrap and above is refused, with the record in alarm, and the
         * record shows the spacing that stays in use. */
        const epicsInt32 pulseIdWrap = tss::pulseIdWrap;
        tssPipeline *pipeline = tssPipelineOfPort(pPvt->pTss);
        if (precord->val >= 1 && precord->val < pulseIdWrap) {
            {
                tssMutexGuard guard(tssPipelineLock(pipeline));
                tssPipelineState(pipeline)->tssImageFiducials = precord->val;
            }
            tssPipelineChanged(pipeline);
            return 0;
        }
        if (precord->val < 1)
            errlogPrintf("Rec(%s) ImageFiducials must be at least 1, %d refused\n", precord->name,
                         static_cast<int>(precord->val));
        else
            errlogPrintf("Rec(%s) ImageFiducials must be below %d, %d refused\n", precord->name,
                         static_cast<int>(pulseIdWrap), static_cast<int>(precord->val));
        recGblSetSevr(precord, WRITE_ALARM, INVALID_ALARM);
        tssMutexGuard guard(tssPipelineLock(pipeline));
        precord->val = tssPipelineState(pipeline)->tssImageFiducials;
        return -1;
    }
    case TSIDX_elapsed_expected:
    case TSIDX_elapsed_spread:
    case TSIDX_late_tolerance:
        return writeWindow(precord, pPvt, pPvt->idx);
    case TSIDX_shortest_readout:
        return writeShortestReadout(precord, pPvt);
    case TSIDX_histogram_low:
    case TSIDX_histogram_high:
        return writeHistogramRange(precord, pPvt);
    case TSIDX_trigger_counter_use:
    case TSIDX_trigger_counter_bits:
        return writeTriggerCounter(precord, pPvt, pPvt->idx);
    default:
        precord->udf = 1;
        return -1;
    }
}

/* The counts per bin (Histogram), or the centre of each bin in whole
 * microseconds, 0 while there is no range (HistogramBins); a record with
 * fewer elements than bins shows the first NELM. */
static long devWfTimeStampSource_init_record(waveformRecord *precord)
{
    if (precord->ftvl != menuFtypeLONG) {
        errlogPrintf("Rec(%s) FTVL must be LONG for the histogram\n", precord->name);
        return initFailed(reinterpret_cast<dbCommon *>(precord), waveformKind);
    }
    long status = initRecord(reinterpret_cast<dbCommon *>(precord), precord->inp, waveformKind);
    return status == 2 ? 0 : status;
}

/* The histogram is shown on its pipeline's refresh, not on every image. */
static long devWfTimeStampSource_get_ioint_info(int, dbCommon *precord, IOSCANPVT *pvt_ps)
{
    timestampsource_usrPvt_p pPvt = static_cast<timestampsource_usrPvt_p>(precord->dpvt);
    if (!pPvt)
        return -1;
    *pvt_ps = tssPipelineScanList(pPvt->pTss);
    return 0;
}

static long devWfTimeStampSource_read_wf(waveformRecord *precord)
{
    timestampsource_usrPvt_p pPvt = privateData(reinterpret_cast<dbCommon *>(precord));
    if (!pPvt)
        return -1;
    epicsInt32 *counts = static_cast<epicsInt32 *>(precord->bptr);   /* or bin centres */
    epicsUInt32 n = precord->nelm < static_cast<epicsUInt32>(tssHistogram::bins) ? precord->nelm
                                                                                 : tssHistogram::bins;
    tssPipeline *pipeline = tssPipelineOfPort(pPvt->pTss);
    {
        tssMutexGuard guard(tssPipelineLock(pipeline));
        const tssHistogram *histogram = tssPipelineHistogram(pipeline);
        double low = histogram->lowUs(), width = (histogram->highUs() - low) / tssHistogram::bins;
        for (epicsUInt32 i = 0; i < n; i++)
            counts[i] = pPvt->idx == TSIDX_histogram ? histogram->count(static_cast<int>(i))
                                                     : width > 0 ? tssTruncate(low + (i + 0.5) * width) : 0;
    }
    precord->nord = n;
    return 0;
}

void devTimeStampSource_listPV(ELLLIST *plist)
{
    for (ELLNODE *node = ellFirst(plist); node; node = ellNext(node)) {
        timestampsource_usrPvt_p pPvt = reinterpret_cast<timestampsource_usrPvt_p>(node);
        epicsStdoutPrintf("    %s\n", pPvt->precord->name);
    }
}

epicsExportAddress(dset, devLiTimeStampSource);
epicsExportAddress(dset, devLoTimeStampSource);
epicsExportAddress(dset, devWfTimeStampSource);

} // extern "C"
