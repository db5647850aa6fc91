/* Record support of the erevent record: the trigger control of the event
 * receiver.
 *
 * ENAB is an enumeration whose states 0 and 1 read "Disabled" and
 * "Enabled". Any other value written is kept as it is and reads as its
 * number: the receiver treats every non-zero ENAB as enabled. Processing
 * applies ENAB to the trigger output, copies the applied state (0 or 1) into
 * VAL and counts itself in CNT. The record needs no device support.
 */
#include <stdio.h>
#include <string.h>

#include <dbDefs.h>
#include <alarm.h>
#include <dbAccess.h>
#include <dbEvent.h>
#include <dbFldTypes.h>
#include <dbStaticLib.h>
#include <errlog.h>
#include <epicsStdlib.h>
#include <epicsStdio.h>
#include <errMdef.h>
#include <recSup.h>
#include <recGbl.h>

#define GEN_SIZE_OFFSET
#include "ereventRecord.h"
#undef GEN_SIZE_OFFSET
#include <epicsExport.h>

#include "evrSim.h"
#include "evrSimTrigger.h"

namespace {

const char *const enabStates[] = {"Disabled", "Enabled"};
const unsigned short nEnabStates = 2;

/* The module's trigger template names the output in an info item, which
 * any erevent record type takes: given, it sets TOUT. */
void takeOutputInfo(ereventRecord *prec)
{
    DBENTRY entry;
    dbInitEntryFromRecord(reinterpret_cast<dbCommon *>(prec), &entry);
    const char *text = dbGetInfo(&entry, "tssTriggerOutput");
    epicsInt32 output;
    if (text && *text) {
        if (epicsParseInt32(text, &output, 10, nullptr) == 0 && output >= 0 && output < EVR_SIM_TRIGGER_OUTPUTS)
            prec->tout = (epicsInt16) output;
        else
            errlogPrintf("%s: info tssTriggerOutput '%s' is no trigger output 0 to %d; TOUT %d stays\n", prec->name,
                         text, EVR_SIM_TRIGGER_OUTPUTS - 1, prec->tout);
    }
    dbFinishEntry(&entry);
}

long init_record(dbCommon *pcommon, int pass)
{
    ereventRecord *prec = reinterpret_cast<ereventRecord *>(pcommon);
    if (pass == 0) {
        /* Counting starts at 0 whatever a database says; nothing has been
         * applied to the receiver yet. */
        prec->cnt = 0;
        prec->val = 0;
        prec->lenb = prec->enab;
        takeOutputInfo(prec);
    }
    return 0;
}

void monitor(ereventRecord *prec, epicsInt32 oldVal)
{
    unsigned short mask = recGblResetAlarms(prec) | DBE_VALUE | DBE_LOG;

    /* ENAB is also written directly under the record's lock, bypassing
     * dbPut and its monitors; post it here when it moved. CNT changes on
     * every processing and is posted last, so that a client which sees the
     * count has seen the other fields of the same processing. */
    if (prec->enab != prec->lenb) {
        prec->lenb = prec->enab;
        db_post_events(prec, &prec->enab, mask);
    }
    if (prec->val != oldVal)
        db_post_events(prec, &prec->val, mask);
    db_post_events(prec, &prec->cnt, mask);
}

long process(dbCommon *pcommon)
{
    ereventRecord *prec = reinterpret_cast<ereventRecord *>(pcommon);
    epicsInt32 oldVal = prec->val;

    prec->pact = TRUE;
    int enabled = prec->enab != 0;
    evrSimSetTriggerOutputOf(prec->tout, enabled);
    prec->val = enabled;
    prec->cnt++;
    recGblGetTimeStamp(prec);
    monitor(prec, oldVal);
    recGblFwdLink(prec);
    prec->pact = FALSE;
    return 0;
}

bool isEnab(const DBADDR *paddr)
{
    return dbGetFieldIndex(paddr) == ereventRecordENAB;
}

long get_enum_str(const DBADDR *paddr, char *pstring)
{
    if (!isEnab(paddr)) {
        strcpy(pstring, "Illegal_Value");
        return S_db_badChoice;
    }
    epicsEnum16 value = *static_cast<const epicsEnum16 *>(paddr->pfield);
    if (value < nEnabStates)
        strcpy(pstring, enabStates[value]);
    else
        epicsSnprintf(pstring, MAX_STRING_SIZE, "%u", (unsigned) value);
    return 0;
}

long get_enum_strs(const DBADDR *paddr, struct dbr_enumStrs *pes)
{
    if (!isEnab(paddr))
        return S_db_badChoice;
    memset(pes->strs, 0, sizeof(pes->strs));
    for (unsigned short i = 0; i < nEnabStates; i++)
        strncpy(pes->strs[i], enabStates[i], sizeof(pes->strs[i]) - 1);
    pes->no_str = nEnabStates;
    return 0;
}

long put_enum_str(const DBADDR *paddr, const char *pstring)
{
    if (!isEnab(paddr))
        return S_db_badChoice;
    epicsEnum16 *pfield = static_cast<epicsEnum16 *>(paddr->pfield);
    for (unsigned short i = 0; i < nEnabStates; i++) {
        if (strcmp(pstring, enabStates[i]) == 0) {
            *pfield = i;
            return 0;
        }
    }
    /* A number is kept as it is, beyond the named states too. */
    epicsUInt16 value;
    if (epicsParseUInt16(pstring, &value, 10, nullptr) == 0) {
        *pfield = value;
        return 0;
    }
    return S_db_badChoice;
}

} /* namespace */

extern "C" {

static rset ereventRSET = {
    RSETNUMBER,
    nullptr,        /* report */
    nullptr,        /* initialize */
    init_record,
    process,
    nullptr,        /* special */
    nullptr,        /* get_value */
    nullptr,        /* cvt_dbaddr */
    nullptr,        /* get_array_info */
    nullptr,        /* put_array_info */
    nullptr,        /* get_units */
    nullptr,        /* get_precision */
    get_enum_str,
    get_enum_strs,
    put_enum_str,
    nullptr,        /* get_graphic_double */
    nullptr,        /* get_control_double */
    nullptr         /* get_alarm_double */
};

epicsExportAddress(rset, ereventRSET);

} /* extern "C" */
