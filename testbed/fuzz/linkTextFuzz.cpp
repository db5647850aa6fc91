/* libFuzzer target: the link text of the module's longin and longout
 * records.
 *
 * Each input initialises one zeroed record through the module's exported
 * dset, found in the registry as iocInit finds it, and called from C as
 * record support calls it. The record's INP or OUT link takes its text from
 * the input; most inputs make it an INST_IO link, the link type that the
 * device entries declare, and some another type. The record is then read or
 * written once. A record that attached to a port is detached again, so that
 * millions of runs do not grow the port's record list.
 *
 * Input: byte 0 chooses the record and the link type: bit 0 set for
 * longout, clear for longin; a high nibble of 12 or more for a link of
 * another type than INST_IO (CONSTANT, PV_LINK, VME_IO, JSON_LINK). Bytes 1
 * to 4 are VAL, little-endian (what a longout writes). The rest, up to the
 * first NUL, is the link text. ASCII '0' and '1' make a longin and a longout
 * with an INST_IO link.
 *
 * Besides the sanitizers, every run checks the outcome against a reading of
 * the link text with sscanf "%s %s", which is how operators expect the two
 * words to be read, and checks what init_record, get_ioint_info and the
 * read or write leave behind. A mismatch aborts, which libFuzzer reports as a crash.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <dbAccess.h>
#include <dbScan.h>
#include <devSup.h>
#include <ellLib.h>
#include <epicsMutex.h>
#include <link.h>
#include <longinRecord.h>
#include <longoutRecord.h>
#include <registryDeviceSupport.h>

#include "registerTimeStampSource.h"
#include "devTimeStampSource.h"
#include "tssPipeline.h"
#include "tssFuzzIoc.h"

namespace {

const long initOk = 2;

const short otherLinkTypes[] = {CONSTANT, PV_LINK, VME_IO, JSON_LINK};

/* The parameters a record may name, as operators write them in links. */
/* slowList: on the port's slow list; pipeline: a value of the pipeline,
 * which a pipelined port's records read from a list of the pipeline's. */
/* The I/O-interrupt list a longin of the parameter is on. */
enum List { imageList, pipelineList, slowList };

struct Accepted {
    const char *name;
    timestampsource_idx idx;
    bool longin, longout;
    List list;
    bool pipelineSetting;   /* a longout of it needs a port on the pipelined source */
};

const Accepted accepted[] = {
    {"EventCode", TSIDX_event_code, true, true, slowList, false},
    {"ActivePulseID", TSIDX_active_pulseID, true, false, imageList, false},
    {"CurrentPulseID", TSIDX_current_pulseID, true, false, imageList, false},
    {"DiffPulseID", TSIDX_diff_pulseID, true, false, imageList, false},
    {"CurrentTimeSlot", TSIDX_current_timeslot, true, false, imageList, false},
    {"ErTicks", TSIDX_erTicks, true, false, imageList, false},
    {"ImageLostCount", TSIDX_image_lost_count, true, false, slowList, false},
    {"PulseIdLost", TSIDX_pulseId_lost, true, false, slowList, false},
    {"PulseIdInvalidCount", TSIDX_pulseId_invalid_count, true, false, slowList, false},
    {"BufferCount", TSIDX_buffer_count, true, false, pipelineList, false},
    {"ElapsedTime", TSIDX_elapsed, true, false, imageList, false},
    {"ElapsedTimeMin", TSIDX_elapsed_min, true, false, pipelineList, false},
    {"ElapsedTimeMax", TSIDX_elapsed_max, true, false, pipelineList, false},
    {"ImageFiducials", TSIDX_image_fiducials, false, true, pipelineList, true},
    {"ResyncCount", TSIDX_resync_count, true, false, pipelineList, false},
    {"ImagePulseID", TSIDX_image_pulseID, true, false, imageList, false},
    {"ImageInvalidCount", TSIDX_image_invalid_count, true, false, pipelineList, false},
    {"LateResyncCount", TSIDX_late_resync_count, true, false, pipelineList, false},
    {"ElapsedExpected", TSIDX_elapsed_expected, true, true, pipelineList, true},
    {"ElapsedSpread", TSIDX_elapsed_spread, true, true, pipelineList, true},
    {"LateTolerance", TSIDX_late_tolerance, true, true, pipelineList, true},
    {"ShortestReadout", TSIDX_shortest_readout, true, true, slowList, false},
    {"ReadoutInvalidCount", TSIDX_readout_invalid_count, true, false, slowList, false},
    {"HistogramLow", TSIDX_histogram_low, true, true, pipelineList, true},
    {"HistogramHigh", TSIDX_histogram_high, true, true, pipelineList, true},
    {"HistogramBelow", TSIDX_histogram_below, true, false, pipelineList, false},
    {"HistogramAbove", TSIDX_histogram_above, true, false, pipelineList, false},
    {"HistogramImages", TSIDX_histogram_images, true, false, pipelineList, false},
    {"WindowLow", TSIDX_window_low, true, false, pipelineList, false},
    {"WindowHigh", TSIDX_window_high, true, false, pipelineList, false},
    {"TriggerCounterUse", TSIDX_trigger_counter_use, true, true, slowList, false},
    {"TriggerCounterBits", TSIDX_trigger_counter_bits, true, true, slowList, false},
    {"TriggerCounter", TSIDX_trigger_counter_last, true, false, imageList, false},
    {"CounterMatchedCount", TSIDX_trigger_counter_matched, true, false, imageList, false},
};

/* The ports bound before iocInit; this target binds no others. */
const char *const boundPorts[] = {TSS_FUZZ_PIPELINED_PORT, TSS_FUZZ_DIRECT_PORT, TSS_FUZZ_LONG_PORT};

const dset *pdsetLi;
const dset *pdsetLo;

[[noreturn]] void mismatch(const char *what, const char *text, bool longout)
{
    fprintf(stderr, "linkTextFuzz: %s (%s, link text \"%s\")\n", what, longout ? "longout" : "longin", text);
    abort();
}

/* What the device support must make of an INST_IO link text: the parameter
 * accepted, or NULL when the record must fail. */
const Accepted *expectedParameter(const char *text, bool longout, std::vector<char> &port)
{
    size_t size = strlen(text) + 1;
    port.assign(size, '\0');
    std::vector<char> parameter(size, '\0');
    if (sscanf(text, "%s %s", port.data(), parameter.data()) < 2)
        return NULL;
    /* Each word must fit a buffer of 32 characters. */
    if (strlen(port.data()) > 31 || strlen(parameter.data()) > 31)
        return NULL;
    bool bound = false;
    for (const char *name : boundPorts)
        bound = bound || strcmp(name, port.data()) == 0;
    if (!bound)
        return NULL;
    for (const Accepted &a : accepted)
        if ((longout ? a.longout : a.longin) && strcmp(a.name, parameter.data()) == 0) {
            /* A pipeline's setting on a port without a pipeline is refused. */
            if (longout && a.pipelineSetting && strcmp(port.data(), TSS_FUZZ_PIPELINED_PORT) != 0)
                return NULL;
            return &a;
        }
    return NULL;
}

int totalAttached()
{
    int n = 0;
    for (const char *name : boundPorts)
        n += ellCount(&find_timeStampSource(name)->recList);
    return n;
}

int imageFiducials()
{
    epicsMutexId lock = tssPipelineMutex();
    epicsMutexLock(lock);
    int value = tssDefaultState().tssImageFiducials;
    epicsMutexUnlock(lock);
    return value;
}

int lateTolerance()
{
    epicsMutexId lock = tssPipelineMutex();
    epicsMutexLock(lock);
    int value = tssDefaultState().tssLateTolerance;
    epicsMutexUnlock(lock);
    return value;
}

void checkAttached(dbCommon *prec, const Accepted *want, const std::vector<char> &port, const char *text,
                   bool longout)
{
    timestampsource_usrPvt_p pPvt = static_cast<timestampsource_usrPvt_p>(prec->dpvt);
    if (!pPvt || prec->udf != 0)
        mismatch("attached without private data or left UDF", text, longout);
    adTimeStampSource_p pTss = find_timeStampSource(port.data());
    if (pPvt->precord != prec || pPvt->pTss != pTss || pPvt->idx != want->idx)
        mismatch("private data names another record, port or parameter", text, longout);
    if (ellLast(&pTss->recList) != &pPvt->node)
        mismatch("attached record is not at the tail of its port's list", text, longout);
}

void checkIointInfo(dbCommon *prec, const Accepted *want, const char *text)
{
    IOSCANPVT unset = reinterpret_cast<IOSCANPVT>(&unset);
    IOSCANPVT pvt = unset;
    long status = tssFuzzGetIointInfo(pdsetLi, 0, prec, &pvt);
    if (!want) {
        if (status != -1 || pvt != unset)
            mismatch("get_ioint_info of a failed record did not fail cleanly", text, false);
        return;
    }
    adTimeStampSource_p pTss = static_cast<timestampsource_usrPvt_p>(prec->dpvt)->pTss;
    IOSCANPVT expected = pTss->ioScanPvt;
    if (want->list == slowList)
        expected = pTss->slowIoScanPvt;
    else if (want->list == pipelineList)
        expected = tssPipelineScanList(pTss);
    if (status != 0 || pvt != expected)
        mismatch("get_ioint_info gave the wrong scan list", text, false);
}

void runLongin(longinRecord *prec, const Accepted *want, const char *text)
{
    dbCommon *pcommon = reinterpret_cast<dbCommon *>(prec);
    checkIointInfo(pcommon, want, text);
    long status = tssFuzzReadWrite(pdsetLi, pcommon);
    if (!want) {
        if (status != -1 || prec->udf != 1)
            mismatch("a failed longin read did not fail", text, false);
        return;
    }
    adTimeStampSource_p pTss = static_cast<timestampsource_usrPvt_p>(prec->dpvt)->pTss;
    if (status != 0 || prec->time.secPastEpoch != pTss->active_timestamp.secPastEpoch ||
        prec->time.nsec != pTss->active_timestamp.nsec)
        mismatch("a longin read failed or took another time stamp than its port's", text, false);
}

void runLongout(longoutRecord *prec, const Accepted *want, const char *text)
{
    dbCommon *pcommon = reinterpret_cast<dbCommon *>(prec);
    int fiducialsBefore = imageFiducials();
    int written = prec->val;
    long status = tssFuzzReadWrite(pdsetLo, pcommon);
    if (!want) {
        if (status != -1 || prec->udf != 1)
            mismatch("a failed longout write did not fail", text, true);
        return;
    }
    adTimeStampSource_p pTss = static_cast<timestampsource_usrPvt_p>(prec->dpvt)->pTss;
    bool ok;
    if (want->idx == TSIDX_event_code)
        ok = status == 0 && getEventCode_timeStampSource(pTss) == written;
    else if (want->idx == TSIDX_elapsed_expected || want->idx == TSIDX_elapsed_spread)
        ok = (status == 0) == (written >= 0);
    else if (want->idx == TSIDX_late_tolerance)
        /* 0: the longest readout served, 250 ms. */
        ok = written >= 0 ? status == 0 && lateTolerance() == (written > 0 ? written : 250000) : status == -1;
    else if (want->idx == TSIDX_histogram_low || want->idx == TSIDX_histogram_high)
        ok = (status == 0) == (written >= 0);
    else if (want->idx == TSIDX_trigger_counter_use || want->idx == TSIDX_trigger_counter_bits) {
        /* A pipelined port takes 0 or 1, 16 or 32; another only the default (0, 32). */
        bool use = want->idx == TSIDX_trigger_counter_use;
        bool pipelinedPort = strcmp(pTss->functionName, "PipelinedTimeStampSource") == 0;
        bool valid = pipelinedPort ? (use ? written == 0 || written == 1 : written == 16 || written == 32)
                                   : written == (use ? 0 : 32);
        ok = (status == 0) == valid;
    } else if (want->idx == TSIDX_shortest_readout)
        /* The direct source's setting: 0 or more there, only 0 on another source. */
        ok = strcmp(pTss->functionName, "DiraVarorIdovod") == 0 ? (status == 0) == (written >= 0)
                                                                 : (status == 0) == (written == 0);
    else if (written >= 1 && written < 131040)
        ok = status == 0 && imageFiducials() == written;
    else
        /* Refused: the spacing in use stays, and the record shows it. */
        ok = status == -1 && imageFiducials() == fiducialsBefore && prec->val == fiducialsBefore;
    if (!ok)
        mismatch("a longout write did not store its value as it should", text, true);
}

/* Takes the record off its port again and frees what init_record gave it. */
void detach(dbCommon *prec)
{
    timestampsource_usrPvt_p pPvt = static_cast<timestampsource_usrPvt_p>(prec->dpvt);
    if (!pPvt)
        return;
    ellDelete(&pPvt->pTss->recList, &pPvt->node);
    free(pPvt);
    prec->dpvt = NULL;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    tssFuzzIocStart();
    pdsetLi = registryDeviceSupportFind("devLiTimeStampSource");
    pdsetLo = registryDeviceSupportFind("devLoTimeStampSource");
    if (!pdsetLi || !pdsetLo) {
        fprintf(stderr, "linkTextFuzz: the module's dsets are not registered\n");
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const bool longout = data[0] & 1;
    const int typeChoice = data[0] >> 4;
    const short linkType = typeChoice < 12 ? static_cast<short>(INST_IO) : otherLinkTypes[typeChoice - 12];

    uint32_t raw = 0;
    for (size_t i = 1; i < 5 && i < size; i++)
        raw |= static_cast<uint32_t>(data[i]) << (8 * (i - 1));
    const epicsInt32 val = static_cast<epicsInt32>(raw);

    /* Exactly as long as the text, so that a read past its NUL is caught. */
    const uint8_t *textStart = data + (size < 5 ? size : 5);
    size_t textLength = strnlen(reinterpret_cast<const char *>(textStart), size - (textStart - data));
    char *text = static_cast<char *>(malloc(textLength + 1));
    memcpy(text, textStart, textLength);
    text[textLength] = '\0';

    std::vector<char> port;
    const Accepted *want = linkType == INST_IO ? expectedParameter(text, longout, port) : NULL;

    /* A zeroed record, as dbStaticLib allocates it, with the link as
     * iocInit leaves it: the type from the device entry, the text kept. */
    void *record = calloc(1, longout ? sizeof(longoutRecord) : sizeof(longinRecord));
    dbCommon *prec = static_cast<dbCommon *>(record);
    DBLINK *plink;
    if (longout) {
        longoutRecord *plo = static_cast<longoutRecord *>(record);
        plink = &plo->out;
        plo->val = val;
        strcpy(prec->name, "FUZZ:lo");
        prec->dset = const_cast<dset *>(pdsetLo);
    } else {
        plink = &static_cast<longinRecord *>(record)->inp;
        strcpy(prec->name, "FUZZ:li");
        prec->dset = const_cast<dset *>(pdsetLi);
    }
    plink->type = linkType;
    plink->precord = prec;
    switch (linkType) {
    case INST_IO: plink->value.instio.string = text; break;
    case CONSTANT: plink->value.constantStr = text; break;
    case PV_LINK: plink->value.pv_link.pvname = text; break;
    case VME_IO: plink->value.vmeio.parm = text; break;
    case JSON_LINK: plink->value.json.string = text; break;
    }

    const int attachedBefore = totalAttached();
    long status = tssFuzzInitRecord(longout ? pdsetLo : pdsetLi, prec);
    if (want) {
        if (status != initOk)
            mismatch("a valid link was refused", text, longout);
        checkAttached(prec, want, port, text, longout);
        if (totalAttached() != attachedBefore + 1)
            mismatch("attaching changed more than one port's list", text, longout);
    } else if (status != S_dev_badCard || prec->dpvt != NULL || prec->udf != 1 ||
               totalAttached() != attachedBefore) {
        mismatch("an invalid link did not fail as the common failure", text, longout);
    }

    if (longout)
        runLongout(static_cast<longoutRecord *>(record), want, text);
    else
        runLongin(static_cast<longinRecord *>(record), want, text);

    detach(prec);
    if (totalAttached() != attachedBefore)
        mismatch("the record did not come off its port's list", text, longout);
    free(record);
    free(text);
    return 0;
}
