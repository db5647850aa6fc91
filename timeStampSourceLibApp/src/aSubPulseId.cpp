/* aSub routines that reduce an array of time-stamp nsec words to pulse IDs.
 *
 * The record must have FTA and FTVA LONG or ULONG: both arrays are handled as
 * 32-bit words. Only the record's own fields are used; nothing here touches
 * the registry or the pipeline.
 */
#include <epicsTypes.h>
#include <registryFunction.h>
#include <aSubRecord.h>
#include <epicsExport.h>

namespace {

/* The pulse ID is the low 17 bits of the nsec word; a word with all of
 * them set keeps 0x1FFFF, the invalid pulse ID. */
const epicsUInt32 pulseIdMask = 0x1FFFF;

} // namespace

extern "C" {

static long aSubPulseIdInit(aSubRecord *prec)
{
    prec->udf = 0;
    return 0;
}

/* VALA receives the pulse IDs of the first NEA words of A, and the rest of
 * VALA is cleared so that no pulse ID of an earlier, longer array remains.
 * When A holds more words than VALA can take, the words beyond NOVA are
 * dropped and NEVA reports the NOVA pulse IDs written. */
static long aSubPulseId(aSubRecord *prec)
{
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
