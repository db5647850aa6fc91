/* The module's device support tables, one macro for every record type and
 * base (inside the library only).
 *
 * Where the base has typed tables (7.0.4 on; the file defines
 * USE_TYPED_DSET before it includes any base header), the record type's own
 * table; before that, the table of five routines such a base reads.
 * initRecord takes the record type's own pointer; getIointInfo may be NULL. */
#ifndef INC_tssDeviceSupport_H
#define INC_tssDeviceSupport_H

#include <devSup.h>

#ifdef USE_TYPED_DSET
#define TSS_DSET(dsetType, recordType, name, initRecord, getIointInfo, io) \
    static long name##_init(dbCommon *precord) \
    { \
        return initRecord(reinterpret_cast<recordType *>(precord)); \
    } \
    dsetType name = {{5, NULL, NULL, name##_init, getIointInfo}, io}
#else
#define TSS_DSET(dsetType, recordType, name, initRecord, getIointInfo, io) \
    struct { \
        long number; \
        DEVSUPFUN report, init, init_record, get_ioint_info, io_routine; \
    } name = {5, NULL, NULL, (DEVSUPFUN) (initRecord), (DEVSUPFUN) (getIointInfo), (DEVSUPFUN) (io)}
#endif

#endif /* INC_tssDeviceSupport_H */
