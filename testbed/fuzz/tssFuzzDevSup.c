/* Device support is called through the unprototyped DEVSUPFUN pointers of
 * its dset, from C, the way base's record support calls it. A C++ caller
 * would have to call through a pointer of another function type, which
 * UBSan rightly reports; this file keeps the call what the IOC makes. */
#include <devSup.h>
#include <dbScan.h>

#include "tssFuzzIoc.h"

/* The dset layout of longin and longout: the common part, then the I/O
 * routine and special_linconv. */
struct ioDset {
    dset      common;
    DEVSUPFUN io;
    DEVSUPFUN special_linconv;
};

long tssFuzzInitRecord(const dset *pdset, dbCommon *prec)
{
    return pdset->init_record(prec);
}

long tssFuzzGetIointInfo(const dset *pdset, int cmd, dbCommon *prec, IOSCANPVT *ppvt)
{
    return pdset->get_ioint_info(cmd, prec, ppvt);
}

long tssFuzzReadWrite(const dset *pdset, dbCommon *prec)
{
    return ((const struct ioDset *) pdset)->io(prec);
}
