/* The module's dbd loaded before base's device supports, as an IOC that
 * lists its support before base.dbd loads it (tssTestIoc.dbd does): base's
 * "Soft Channel" stays the first, default device support of longin and
 * longout, and the module's "TimeStampSource" is still there for DTYP. */
#include <string.h>

#include <epicsUnitTest.h>
#include <testMain.h>
#include <dbUnitTest.h>
#include <dbAccess.h>
#include <dbStaticLib.h>
#include <devSup.h>

#include "tssTestSupport.h"

namespace {

/* The device supports of a record type in the order the IOC numbers them
 * (DTYP 0 first), as "choice=dset" words. */
std::string deviceSupports(const char *recordType)
{
    DBENTRY entry;
    std::string out;
    dbInitEntry(pdbbase, &entry);
    if (dbFindRecordType(&entry, recordType) == 0) {
        for (ELLNODE *node = ellFirst(&entry.precordType->devList); node; node = ellNext(node)) {
            const devSup *dev = reinterpret_cast<const devSup *>(node);
            out += std::string(out.empty() ? "" : " ") + dev->choice + "=" + dev->name;
        }
    }
    dbFinishEntry(&entry);
    return out;
}

void checkDeviceOrder(const char *recordType, const char *moduleDset)
{
    std::string devs = deviceSupports(recordType);
    std::string soft = std::string("Soft Channel=") + (strcmp(recordType, "longin") == 0 ? "devLiSoft" : "devLoSoft");
    testOk(devs.compare(0, soft.size(), soft) == 0, "%s: the first device support is %s", recordType, soft.c_str());
    std::string module = std::string("TimeStampSource=") + moduleDset;
    testOk(devs.find(module) != std::string::npos, "%s: %s is there", recordType, module.c_str());
    testDiag("%s device supports: %s", recordType, devs.c_str());
}

} // namespace

MAIN(tssDefaultDeviceTest)
{
    testPlan(10);

    tssTestIocPrepare();
    checkDeviceOrder("longin", "devLiTimeStampSource");
    checkDeviceOrder("longout", "devLoTimeStampSource");

    testdbReadDatabase("tssDefaultDeviceTest.db", NULL, NULL);
    testIocInitOk();

    // Records without DTYP: Soft Channel, working as base's own.
    testdbGetFieldEqual("DEF:li.DTYP", DBR_STRING, "Soft Channel");
    testdbGetFieldEqual("DEF:lo.DTYP", DBR_STRING, "Soft Channel");
    testdbPutFieldOk("DEF:li.PROC", DBR_LONG, 1);
    testdbGetFieldEqual("DEF:li", DBR_LONG, 42);
    testdbPutFieldOk("DEF:lo", DBR_LONG, 7);
    testdbGetFieldEqual("DEF:liTarget", DBR_LONG, 7);

    testIocShutdownOk();
    testdbCleanup();
    return testDone();
}
