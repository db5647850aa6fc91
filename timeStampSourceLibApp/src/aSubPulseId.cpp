/* aSub routines that reduce an array of time-stamp nsec words to pulse IDs.
 *
 * The record must have FTA and FTVA LONG or ULONG: both arrays are handled as
 * 32-bit words. A record with other element types holds arrays of other
 * sizes, which 32-bit words would read and write past, so it is refused: the
 * initialisation routine says so and leaves UDF set, and the processing
 * routine writes nothing and puts the record into INVALID alarm (the record
 * can be given the routine at run time, through SNAM, without the
 * initialisation routine). Only the record's own fields are used; nothing
 * here touches the registry or the pipeline.
 */
#include <atomic>

#include <epicsTypes.h>
#include <alarm.h>
#include <dbAccess.h>
#include <dbStaticLib.h>
#include <epicsStdio.h>
#include <menuFtype.h>
#include <recGbl.h>
#include <registryFunction.h>
#include <aSubRecord.h>
#include <epicsExport.h>

#include "tssCallCheck.h"
#include "tssPulseId.h"

namespace {

/* A word with all of the pulse ID's bits set keeps 0x1FFFF, the invalid
 * pulse ID. */
using tss::pulseIdMask;

bool word32(epicsEnum16 ftype)
{
    return ftype == menuFtypeLONG || ftype == menuFtypeULONG;
}

bool arraysOfWords(const aSubRecord *prec)
{
    return word32(prec->fta) && word32(prec->ftva);
}

/* The menu's name of an element type, as the record's database gives it. */
const char *ftypeName(epicsEnum16 ftype)
{
    dbMenu *menu = pdbbase ? dbFindMenu(pdbbase, "menuFtype") : NULL;
    return menu && ftype < menu->nChoice ? menu->papChoiceValue[ftype] : "?";
}

void refuseTypes(const aSubRecord *prec, const char *routine)
{
    epicsStdoutPrintf("ERROR: %s: record %s has FTA %s and FTVA %s, but both must be LONG or ULONG: "
                      "the record computes no pulse IDs\n",
                      routine, prec->name, ftypeName(prec->fta), ftypeName(prec->ftva));
}

} // namespace

extern "C" {

static long aSubPulseIdInit(aSubRecord *prec)
{
    static std::atomic<bool> reported(false);
    if (!tssCalledFrom(prec, "aSub", "aSubPulseIdInit", reported))
        return 0;
    if (!arraysOfWords(prec)) {
        refuseTypes(prec, "aSubPulseIdInit");
        return 0;
    }
    prec->udf = 0;
    return 0;
}

/* VALA receives the pulse IDs of the first NEA words of A, and the rest of
 * VALA is cleared so that no pulse ID of an earlier, longer array remains.
 * When A holds more words than VALA can take, the words beyond NOVA are
 * dropped and NEVA reports the NOVA pulse IDs written. A refused record gets
 * status -1, so that the aSub record writes none of its outputs either. */
static long aSubPulseId(aSubRecord *prec)
{
    static std::atomic<bool> reported(false);
    if (!tssCalledFrom(prec, "aSub", "aSubPulseId", reported))
        return -1;
    if (!arraysOfWords(prec)) {
        static std::atomic<bool> typesReported(false);
        if (!typesReported.exchange(true))
            refuseTypes(prec, "aSubPulseId");
        recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
        return -1;
    }
    const epicsUInt32 *in = static_cast<const epicsUInt32 *>(prec->a);
    epicsUInt32 *out = static_cast<epicsUInt32 *>(prec->vala);
    epicsUInt32 count = prec->nea < prec->nova ? prec->nea : prec->nova;
    epicsUInt32 i = 0;

    for (; i < count; i++)
        out[i] = in[i] & pulseIdMask;
    for (; i < prec->nova; i++)
        out[i] = 0;
    prec->neva = count;
    return 0;
}

epicsRegisterFunction(aSubPulseIdInit);
epicsRegisterFunction(aSubPulseId);

} // extern "C"
