/* The pulse-ID aSub routines on real aSub records. */
#include <string.h>
#include <string>
#include <vector>

#include <epicsUnitTest.h>
#include <testMain.h>
#include <dbUnitTest.h>
#include <dbAccess.h>
#include <aSubRecord.h>

#include "tssTestSupport.h"

namespace {

aSubRecord *record(const char *name)
{
    DBADDR addr;
    if (dbNameToAddr(name, &addr) != 0)
        testAbort("no record %s", name);
    return reinterpret_cast<aSubRecord *>(addr.precord);
}

/* Puts the words into A through database access (which sets NEA), processes
 * the record and returns the whole of VALA, NOVA elements, also those beyond
 * NEVA that database access would not show. */
std::vector<epicsInt32> process(const char *name, const std::vector<epicsInt32> &words)
{
    std::string field = std::string(name) + ".A";
    testdbPutArrFieldOk(field.c_str(), DBR_LONG, words.size(), words.data());
    field = std::string(name) + ".PROC";
    testdbPutFieldOk(field.c_str(), DBR_LONG, 1);

    aSubRecord *prec = record(name);
    dbScanLock(reinterpret_cast<dbCommon *>(prec));
    const epicsInt32 *vala = static_cast<const epicsInt32 *>(prec->vala);
    std::vector<epicsInt32> out(vala, vala + prec->nova);
    dbScanUnlock(reinterpret_cast<dbCommon *>(prec));
    return out;
}

void testInit()
{
    testdbGetFieldEqual("PID:five.UDF", DBR_LONG, 0);
    testdbGetFieldEqual("PID:eight.UDF", DBR_LONG, 0);
    testdbGetFieldEqual("PID:noInit.UDF", DBR_LONG, 1);
}

/* Each step processes one record; steps run in order, so that each one
 * starts from what the one before left in VALA. */
void testArrays()
{
    const epicsInt32 bit17 = 1 << 17;
    struct Step {
        const char *what;
        const char *record;
        std::vector<epicsInt32> words;
        std::vector<epicsInt32> vala;
        epicsInt32 neva;
    } steps[] = {
        {"NEA equal to NOVA: every element masked, none cleared", "PID:five",
         {0x20001, -1, 131040 | (5 << 17), 7, 0x1FFFE}, {1, 131071, 131040, 7, 131070}, 5},
        {"3 of 5: pulse IDs of 5, 5 with bit 17 and -1, the rest cleared", "PID:five",
         {5, 5 | bit17, -1}, {5, 5, 131071, 0, 0}, 3},
        {"NEA 0: all of VALA cleared", "PID:five", {}, {0, 0, 0, 0, 0}, 0},
        {"NEA above NOVA: the first NOVA words, the rest dropped", "PID:five",
         {11 | bit17, 12, 13, 14, 15, 16, 17, 18}, {11, 12, 13, 14, 15}, 5},
        {"six of eight", "PID:eight", {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6, 0, 0}, 6},
        {"four after six: elements 4 to 7 cleared", "PID:eight", {9, 8, 7, 6}, {9, 8, 7, 6, 0, 0, 0, 0}, 4},
    };
    for (const Step &s : steps) {
        testDiag("%s", s.what);
        std::vector<epicsInt32> vala = process(s.record, s.words);
        bool same = vala == s.vala;
        testOk(same, "VALA of %s", s.record);
        if (!same)
            for (size_t i = 0; i < vala.size(); i++)
                testDiag("  VALA[%u] = %d", (unsigned) i, vala[i]);
        std::string neva = std::string(s.record) + ".NEVA";
        testdbGetFieldEqual(neva.c_str(), DBR_LONG, s.neva);
        std::string val = std::string(s.record) + ".VAL";
        testdbGetFieldEqual(val.c_str(), DBR_LONG, 0);
    }
}

} // namespace

MAIN(aSubPulseIdTest)
{
    testPlan(3 + 6 * 5);

    tssTestIocPrepare();
    testdbReadDatabase("aSubPulseIdTest.db", NULL, NULL);
    testIocInitOk();

    testInit();
    testArrays();

    testIocShutdownOk();
    testdbCleanup();
    return testDone();
}
