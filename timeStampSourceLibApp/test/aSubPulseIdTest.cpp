/* The pulse-ID aSub routines on real aSub records. */
#include <string.h>
#include <string>
#include <vector>

#include <epicsUnitTest.h>
#include <testMain.h>
#include <dbUnitTest.h>
#include <dbAccess.h>
#include <aSubRecord.h>
#include <epicsVersion.h>
#include <alarm.h>
#include <dbCommon.h>
#include <dbBase.h>

#include "tssTestSupport.h"

namespace {

aSubRecord *record(const char *name)
{
    return reinterpret_cast<aSubRecord *>(testRecord(name));
}

/* Processes a record whose routine refuses it (-1). From Base 7.0.8 on, a
 * sub record hands its routine's status back through dbProcess, so that
 * writing PROC fails with it; before, and for the aSub record, it succeeds. */
void processRefused(const char *name, bool isASub)
{
    const std::string proc = std::string(name) + ".PROC";
#if EPICS_VERSION_INT >= VERSION_INT(7, 0, 8, 0)
    if (!isASub) {
        testdbPutFieldFail(-1, proc.c_str(), DBR_LONG, 1);
        return;
    }
#else
    (void) isASub;
#endif
    testdbPutFieldOk(proc.c_str(), DBR_LONG, 1);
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

/* Records whose element types are no 32-bit words, and a sub record, which
 * has no arrays: the routines refuse them. Each processing leaves VALA and
 * NEVA as they were (VALA is filled with a pattern first, so that a write
 * shows), ends with status -1 (VAL -1 of an aSub record) and INVALID alarm;
 * the first refusal of each kind says so, later ones are silent. */
void testRefusedRecords(StdoutCapture &out)
{
    struct Row {
        const char *record;
        const char *message;    /* at its first processing */
    } rows[] = {
        {"PID:charOut", "ERROR: aSubPulseId: record PID:charOut has FTA LONG and FTVA CHAR, but both must be LONG or "
                        "ULONG: the record computes no pulse IDs\n"},
        {"PID:charIn", ""},
        {"PID:double", ""},
        {"PID:shortNoInit", ""},
        {"PID:sub", "ERROR: aSubPulseId called from record PID:sub of type sub, not aSub: it does nothing there "
                    "(said once)\n"},
    };
    for (const Row &r : rows) {
        testDiag("%s", r.record);
        dbCommon *pcommon = reinterpret_cast<dbCommon *>(record(r.record));
        bool isASub = strcmp(pcommon->rdes->name, "aSub") == 0;
        std::vector<unsigned char> before;
        epicsUInt32 neva = 0;
        if (isASub) {
            aSubRecord *prec = record(r.record);
            std::vector<epicsInt32> words = {0x20001, 2, 3, 4};
            testdbPutArrFieldOk((std::string(r.record) + ".A").c_str(), DBR_LONG, words.size(), words.data());
            dbScanLock(pcommon);
            size_t bytes = prec->nova * dbValueSize(prec->ftva);
            memset(prec->vala, 0x5A, bytes);
            before.assign(static_cast<unsigned char *>(prec->vala), static_cast<unsigned char *>(prec->vala) + bytes);
            neva = prec->neva;
            dbScanUnlock(pcommon);
        }
        out.take();
        processRefused(r.record, isASub);
        sameText(out.take(), r.message, "  refused");
        processRefused(r.record, isASub);
        sameText(out.take(), "", "  silently the second time");
        testdbGetFieldEqual((std::string(r.record) + ".SEVR").c_str(), DBR_LONG, INVALID_ALARM);
        if (isASub) {
            aSubRecord *prec = record(r.record);
            dbScanLock(pcommon);
            std::vector<unsigned char> after(static_cast<unsigned char *>(prec->vala),
                                             static_cast<unsigned char *>(prec->vala) + before.size());
            bool same = after == before && prec->neva == neva;
            dbScanUnlock(pcommon);
            testOk(same, "  VALA and NEVA untouched");
            testdbGetFieldEqual((std::string(r.record) + ".VAL").c_str(), DBR_LONG, -1);
            testdbGetFieldEqual((std::string(r.record) + ".UDF").c_str(), DBR_LONG, 1);
        }
    }
}

} // namespace

MAIN(aSubPulseIdTest)
{
    testPlan(3 + 6 * 5 + 4 + 4 * 9 + 5);

    tssTestIocPrepare();
    testdbReadDatabase("aSubPulseIdTest.db", NULL, NULL);
    StdoutCapture out;
    testIocInitOk();

    /* The initialisation routine names each refused record. */
    std::string init = out.take();
    const char *const refusals[] = {
        "ERROR: aSubPulseIdInit: record PID:charOut has FTA LONG and FTVA CHAR, but both must be LONG or ULONG: the "
        "record computes no pulse IDs\n",
        "ERROR: aSubPulseIdInit: record PID:charIn has FTA CHAR and FTVA LONG, but both must be LONG or ULONG: the "
        "record computes no pulse IDs\n",
        "ERROR: aSubPulseIdInit: record PID:double has FTA DOUBLE and FTVA DOUBLE, but both must be LONG or ULONG: "
        "the record computes no pulse IDs\n",
        "ERROR: aSubPulseIdInit called from record PID:sub of type sub, not aSub: it does nothing there (said once)\n",
    };
    for (const char *refusal : refusals)
        testOk(init.find(refusal) != std::string::npos, "at iocInit: %.60s...", refusal);

    testInit();
    testArrays();
    testRefusedRecords(out);

    testIocShutdownOk();
    testdbCleanup();
    return testDone();
}
