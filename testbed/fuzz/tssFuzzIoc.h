/* The in-process IOC that the fuzz targets run in, and the way the IOC's
 * record support calls device support. */
#ifndef INC_tssFuzzIoc_H
#define INC_tssFuzzIoc_H

#include <dbCommon.h>
#include <devSup.h>
#include <dbScan.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Asyn ports of the fuzz IOC. The first three are bound to a time-stamp
 * source before iocInit; the last is left for the shell commands to bind. */
#define TSS_FUZZ_PIPELINED_PORT "CAM1"
#define TSS_FUZZ_DIRECT_PORT    "CAM2"
#define TSS_FUZZ_LONG_PORT      "P31_567890123456789012345678901"
#define TSS_FUZZ_FREE_PORT      "CAM3"

/* Starts the IOC once per process: the database definitions, the asyn
 * ports and their bindings, a few records, iocInit. The error log stays
 * off the console. Aborts when the IOC cannot be made. */
void tssFuzzIocStart(void);

/* Whether name is one of the asyn ports above. */
int tssFuzzIsPort(const char *name);

/* A dset's routines, called from C through its DEVSUPFUN pointers as
 * longinRecord.c and longoutRecord.c call them; slot 4 is read_longin or
 * write_longout. */
long tssFuzzInitRecord(const dset *pdset, dbCommon *prec);
long tssFuzzGetIointInfo(const dset *pdset, int cmd, dbCommon *prec, IOSCANPVT *ppvt);
long tssFuzzReadWrite(const dset *pdset, dbCommon *prec);

#ifdef __cplusplus
}
#endif

#endif /* INC_tssFuzzIoc_H */
