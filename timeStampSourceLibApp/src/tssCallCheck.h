/* Checks at the entry of the module's registered functions (not installed).
 *
 * A registered function is reached by name from anything that names it: a
 * sub or aSub record's INAM or SNAM (which Channel Access can change while
 * the IOC runs), or asyn with the private pointer of a binding. Called from a
 * record type it was not written for, or with a pointer that is no
 * registration, it would read and write the wrong memory. Each check lets the
 * call through or refuses it; a refused call does nothing, and the first
 * refusal of each function says so on the console. Every function keeps its
 * own flag, so that each one reports its own first misuse; the flag is
 * touched only on a refusal, so the normal path costs one comparison.
 */
#ifndef INC_tssCallCheck_H
#define INC_tssCallCheck_H

#include <string.h>

#include <atomic>

#include <alarm.h>
#include <dbBase.h>
#include <dbCommon.h>
#include <epicsStdio.h>
#include <recGbl.h>

#include "registerTimeStampSource.h"

/* True when precord is a record of the type named recordType. Otherwise the
 * record (any record type starts with dbCommon) goes into INVALID alarm and
 * the first refusal of the routine prints why. */
inline bool tssCalledFrom(void *precord, const char *recordType, const char *routine,
                          std::atomic<bool> &reported)
{
    dbCommon *prec = static_cast<dbCommon *>(precord);
    if (prec && prec->rdes && strcmp(prec->rdes->name, recordType) == 0)
        return true;
    if (prec)
        recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
    if (!reported.exchange(true))
        epicsStdoutPrintf("ERROR: %s called from record %s of type %s, not %s: it does nothing there "
                          "(said once)\n",
                          routine, prec ? prec->name : "(none)", prec && prec->rdes ? prec->rdes->name : "(none)",
                          recordType);
    return false;
}

/* True when userPvt is one of the registrations of registerUserTimeStampSource.
 * Otherwise the first refusal of the source prints why. */
inline bool tssCalledWithRegistration(const void *userPvt, const char *source, std::atomic<bool> &reported)
{
    if (isLive_timeStampSource(userPvt))
        return true;
    if (!reported.exchange(true))
        epicsStdoutPrintf("ERROR: %s called with %p, which is no port registration of "
                          "registerUserTimeStampSource: it does nothing (said once)\n",
                          source, userPvt);
    return false;
}

#endif /* INC_tssCallCheck_H */
