/* devEvrSim.cpp: longin and longout device support of the simulated event
 * receiver's faults and of the host load, DTYP "evrSim".
 *
 * INST_IO links name one parameter: "@LateEventUs". The longout parameters
 * act once, when the record is processed with a value:
 *   LateEventUs     the next trigger's EPICS event comes VAL us late;
 *   BusyCallbackUs  the high-priority callback thread is held VAL us;
 *   CpuLoad         VAL busy processes run (0 stops them).
 * The longin parameters read the generator's and the load's counters:
 * LateEvents, EventsHeldBack, BusyCallbacks, CpuLoad, LatePulses,
 * SkippedPulses. A link naming no known parameter leaves the record
 * disabled (PACT stays set) with a message.
 */
#include <stdio.h>
#include <string.h>

#include <alarm.h>
#include <callback.h>
#include <cantProceed.h>
#include <dbAccess.h>
#include <devSup.h>
#include <errlog.h>
#include <link.h>
#include <recGbl.h>
#include <longinRecord.h>
#include <longoutRecord.h>
#include <epicsExport.h>

#include "evrSim.h"

namespace {

enum Param {
    /* longin */
    pLateEvents, pEventsHeldBack, pBusyCallbacks, pCpuLoadRunning, pLatePulses, pSkippedPulses,
    /* longout */
    pLateEventUs, pBusyCallbackUs, pCpuLoad
};

enum Direction { input, output };

struct ParamEntry {
    const char *name;
    Param param;
    Direction direction;
};

const ParamEntry params[] = {
    {"LateEvents",     pLateEvents,     input},
    {"EventsHeldBack", pEventsHeldBack, input},
    {"BusyCallbacks",  pBusyCallbacks,  input},
    {"CpuLoad",        pCpuLoadRunning, input},
    {"LatePulses",     pLatePulses,     input},
    {"SkippedPulses",  pSkippedPulses,  input},
    {"LateEventUs",    pLateEventUs,    output},
    {"BusyCallbackUs", pBusyCallbackUs, output},
    {"CpuLoad",        pCpuLoad,        output},
};

/* The parameter of a link, or NULL with a message. The entry itself is the
 * record's private data. */
const ParamEntry *parseLink(dbCommon *prec, const DBLINK *plink, Direction direction)
{
    if (plink->type != INST_IO) {
        errlogPrintf("Rec(%s): link is not INST_IO (\"@Parameter\")\n", prec->name);
        return NULL;
    }
    const char *text = plink->value.instio.string;
    char name[64];
    if (!text || sscanf(text, " %63s", name) != 1) {
        errlogPrintf("Rec(%s): link \"%s\" is not \"@Parameter\"\n", prec->name, text ? text : "");
        return NULL;
    }
    for (const ParamEntry &e : params)
        if (e.direction == direction && strcmp(e.name, name) == 0)
            return &e;
    errlogPrintf("Rec(%s): %s is no %s parameter of the simulated event receiver\n", prec->name,
                 name, direction == input ? "longin" : "longout");
    return NULL;
}

template <typename Rec>
long initRecord(Rec *prec, DBLINK *plink, Direction direction)
{
    const ParamEntry *e = parseLink(reinterpret_cast<dbCommon *>(prec), plink, direction);
    if (!e) {
        prec->pact = TRUE;
        return S_db_badField;
    }
    prec->dpvt = const_cast<ParamEntry *>(e);
    return 0;
}

long initLi(longinRecord *prec)
{
    return initRecord(prec, &prec->inp, input);
}

long readLi(longinRecord *prec)
{
    const ParamEntry *e = static_cast<const ParamEntry *>(prec->dpvt);
    if (!e)
        return -1;
    evrSimGenStats stats;
    evrSimGenGetStats(&stats);
    switch (e->param) {
    case pLateEvents:     prec->val = (epicsInt32) stats.lateEvents; break;
    case pEventsHeldBack: prec->val = (epicsInt32) stats.eventsHeldBack; break;
    case pBusyCallbacks:  prec->val = (epicsInt32) evrSimBusyCallbacksDone(); break;
    case pCpuLoadRunning: prec->val = evrSimCpuLoadRunning(); break;
    case pLatePulses:     prec->val = (epicsInt32) stats.latePulses; break;
    case pSkippedPulses:  prec->val = (epicsInt32) stats.skippedPulses; break;
    default:              return -1;
    }
    prec->udf = FALSE;
    return 0;
}

long initLo(longoutRecord *prec)
{
    return initRecord(prec, &prec->out, output);
}

long writeLo(longoutRecord *prec)
{
    const ParamEntry *e = static_cast<const ParamEntry *>(prec->dpvt);
    if (!e)
        return -1;
    epicsInt32 v = prec->val;
    int status;
    switch (e->param) {
    case pLateEventUs:    status = evrSimGenLateEvent(v); break;
    case pBusyCallbackUs: status = v ? evrSimBusyCallback(v, priorityHigh) : 0; break;
    case pCpuLoad:        status = evrSimCpuLoad(v, NULL); break;
    default:              status = -1; break;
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
    DEVSUPFUN get_ioint_info;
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

LiDset devLiEvrSim = {5, NULL, NULL, initLi, NULL, readLi};
LoDset devLoEvrSim = {5, NULL, NULL, initLo, NULL, writeLo};

epicsExportAddress(dset, devLiEvrSim);
epicsExportAddress(dset, devLoEvrSim);

} /* extern "C" */
