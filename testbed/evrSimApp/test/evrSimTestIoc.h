/* Start-up of the stand-in tests' IOC: the test dbd, registered, then the
 * test's records, then iocInit. */
#ifndef INC_evrSimTestIoc_H
#define INC_evrSimTestIoc_H

#include <dbUnitTest.h>
#include <dbAccess.h>
#include <errlog.h>

extern "C" int evrSimTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

/* Loads and registers the test IOC's definitions; records come next. */
inline void evrSimTestIocPrepare()
{
    testdbPrepare();
    testdbReadDatabase("evrSimTestIoc.dbd", nullptr, nullptr);
    evrSimTestIoc_registerRecordDeviceDriver(pdbbase);
}

/* iocInit with the console quiet: the start-up banner is no test output. */
inline void evrSimTestIocInit()
{
    eltc(0);
    testIocInitOk();
    eltc(1);
}

#endif /* INC_evrSimTestIoc_H */
