/* The erevent record: ENAB and CNT through real record processing, the
 * trigger output that processing drives, and the direct field writes under
 * the record's lock that the time-stamp pipeline uses. */
#include <string.h>

#include <string>

#include <dbAccess.h>
#include <dbStaticLib.h>
#include <dbUnitTest.h>
#include <dbLock.h>
#include <dbEvent.h>
#include <epicsUnitTest.h>
#include <errlog.h>
#include <testMain.h>

#include "evrSim.h"
#include "ereventRecord.h"

#include "evrSimTestIoc.h"

namespace {

const char *const trigger = "EVR:DEZ1:PM10:EVENT1CTRL";

std::string field(const char *rec, const char *fld)
{
    return std::string(rec) + "." + fld;
}

epicsUInt32 cnt(const char *rec)
{
    return testdbRecordPtr(rec) ? reinterpret_cast<ereventRecord *>(testdbRecordPtr(rec))->cnt : 0;
}

/* The state right after initialisation: the database's ENAB, count 0,
 * nothing applied to the receiver. */
void testInitialState()
{
    testDiag("initial state");
    struct Case {
        const char *rec;
        unsigned enab;
    } cases[] = {
        {trigger, 0},
        {"TST:enabled", 1},
        {"TST:beyond", 2},
    };
    for (const Case &c : cases) {
        testdbGetFieldEqual(field(c.rec, "ENAB").c_str(), DBF_USHORT, c.enab);
        testdbGetFieldEqual(field(c.rec, "CNT").c_str(), DBF_ULONG, 0u);
        testdbGetFieldEqual(field(c.rec, "VAL").c_str(), DBF_LONG, 0);
    }
    testOk(evrSimTriggerEnabled() == 0, "trigger output disabled before any processing");
}

/* A record with no field set processes, and processing with ENAB 0 keeps
 * the output disabled. */
void testBareRecordProcesses()
{
    testDiag("record with no field set");
    testdbPutFieldOk(field(trigger, "PROC").c_str(), DBF_UCHAR, 1);
    testdbGetFieldEqual(field(trigger, "CNT").c_str(), DBF_ULONG, 1u);
    testOk(evrSimTriggerEnabled() == 0, "ENAB 0 processed: output disabled");
}

/* Writes to ENAB are kept as written and, ENAB being process-passive,
 * process the record: each applies ENAB to the output and counts. */
void testEnabWrites()
{
    testDiag("ENAB writes");
    struct Case {
        int dbrType;
        const char *text;    /* for DBF_STRING */
        unsigned value;      /* for DBF_USHORT, and the value expected */
        const char *reads;   /* ENAB read as a string */
    } cases[] = {
        {DBF_USHORT, nullptr, 1, "Enabled"},
        {DBF_USHORT, nullptr, 0, "Disabled"},
        {DBF_USHORT, nullptr, 2, "2"},
        {DBF_USHORT, nullptr, 0, "Disabled"},
        {DBF_USHORT, nullptr, 65535, "65535"},
        {DBF_STRING, "Disabled", 0, "Disabled"},
        {DBF_STRING, "Enabled", 1, "Enabled"},
        {DBF_STRING, "7", 7, "7"},
        {DBF_STRING, "0", 0, "Disabled"},
    };
    const std::string enab = field(trigger, "ENAB");
    for (const Case &c : cases) {
        epicsUInt32 before = cnt(trigger);
        if (c.dbrType == DBF_STRING)
            testdbPutFieldOk(enab.c_str(), DBF_STRING, c.text);
        else
            testdbPutFieldOk(enab.c_str(), DBF_USHORT, c.value);
        testdbGetFieldEqual(enab.c_str(), DBF_USHORT, c.value);
        testdbGetFieldEqual(enab.c_str(), DBF_STRING, c.reads);
        testOk(cnt(trigger) == before + 1, "  the write processed the record once (CNT %u)",
               (unsigned) cnt(trigger));
        testOk(evrSimTriggerEnabled() == (c.value != 0), "  output %s",
               c.value != 0 ? "enabled" : "disabled");
        testdbGetFieldEqual(field(trigger, "VAL").c_str(), DBF_LONG, c.value != 0 ? 1 : 0);
    }

    epicsUInt32 before = cnt(trigger);
    eltc(0); /* the record's error message for the refused text */
    testdbPutFieldFail(S_db_badChoice, enab.c_str(), DBF_STRING, "Maybe");
    errlogFlush();
    eltc(1);
    testOk(cnt(trigger) == before, "a refused write does not process");

    /* The record of the database with ENAB 2 enables the output. */
    testdbPutFieldOk("TST:beyond.PROC", DBF_UCHAR, 1);
    testOk(evrSimTriggerEnabled() == 1, "ENAB 2 from the database enables the output");
    testdbGetFieldEqual("TST:beyond.ENAB", DBF_USHORT, 2);
    testdbGetFieldEqual("TST:beyond.CNT", DBF_ULONG, 1u);
}

void testEnumStrings()
{
    testDiag("enumeration strings");
    DBADDR addr;
    testOk1(dbNameToAddr("TST:enabled.ENAB", &addr) == 0);
    struct {
        DBRenumStrs
        epicsEnum16 value;
    } buf;
    long options = DBR_ENUM_STRS;
    long n = 1;
    memset(&buf, 0, sizeof(buf));
    long status = dbGet(&addr, DBR_ENUM, &buf, &options, &n, nullptr);
    testOk(status == 0 && options == DBR_ENUM_STRS && buf.value == 1,
           "DBR_ENUM_STRS delivered with the value (status %ld)", status);
    testOk(buf.no_str == 2 && strcmp(buf.strs[0], "Disabled") == 0 && strcmp(buf.strs[1], "Enabled") == 0 &&
           buf.strs[2][0] == '\0',
           "two states: \"%s\", \"%s\"", buf.strs[0], buf.strs[1]);
}

void testCntReadOnly()
{
    testDiag("CNT is read-only");
    epicsUInt32 before = cnt(trigger);
    eltc(0); /* dbPut's error messages for the refused writes */
    testdbPutFieldFail(S_db_noMod, field(trigger, "CNT").c_str(), DBF_ULONG, 5u);
    testOk(cnt(trigger) == before, "CNT unchanged by the refused write");
    testdbPutFieldFail(S_db_noMod, field(trigger, "VAL").c_str(), DBF_LONG, 1);
    errlogFlush();
    eltc(1);
}

/* The pipeline's way: the ENAB address by name, the record's lock, direct
 * writes of ENAB and PROC, dbProcess; and its read of the state: lock, read
 * ENAB, dbProcess without writing. */
void testDirectAccess()
{
    testDiag("direct writes under the record's lock");
    DBADDR addr;
    testOk(dbNameToAddr("EVR:DEZ1:PM10:EVENT1CTRL.ENAB", &addr) == 0, "ENAB found by name");
    testOk(addr.field_type == DBF_ENUM && addr.field_size == 2, "ENAB is a 16-bit enumeration");
    dbCommon *prec = addr.precord;

    testMonitor *enabMon = testMonitorCreate("EVR:DEZ1:PM10:EVENT1CTRL.ENAB", DBE_VALUE, 0);
    testMonitor *cntMon = testMonitorCreate("EVR:DEZ1:PM10:EVENT1CTRL.CNT", DBE_VALUE, 0);

    struct Step {
        bool write;
        epicsEnum16 enab;   /* written, or expected when only read */
        bool posted;        /* ENAB monitor expected */
    } steps[] = {
        {true, 1, true},
        {false, 1, false},
        {true, 1, false},
        {true, 0, true},
        {false, 0, false},
        {true, 3, true},
        {true, 0, true},
    };
    for (const Step &s : steps) {
        epicsUInt32 before = cnt(trigger);
        testMonitorCount(enabMon, 1);
        testMonitorCount(cntMon, 1);
        dbScanLock(prec);
        if (s.write) {
            *static_cast<epicsEnum16 *>(addr.pfield) = s.enab;
            prec->proc = 1;
        }
        epicsEnum16 seen = *static_cast<epicsEnum16 *>(addr.pfield);
        long status = dbProcess(prec);
        dbScanUnlock(prec);
        /* CNT is posted last by every processing, on the same event queue:
         * once it arrived, an ENAB update of the same processing has too. */
        testMonitorWait(cntMon);
        testOk(status == 0 && seen == s.enab && cnt(trigger) == before + 1,
               "%s ENAB %u: processed once (status %ld, CNT %u)", s.write ? "write" : "read",
               (unsigned) s.enab, status, (unsigned) cnt(trigger));
        testOk(evrSimTriggerEnabled() == (s.enab != 0), "  output %s",
               s.enab != 0 ? "enabled" : "disabled");
        testOk(testMonitorCount(enabMon, 0) == (s.posted ? 1u : 0u), "  ENAB %s",
               s.posted ? "posted" : "not posted");
    }
    testMonitorDestroy(enabMon);
    testMonitorDestroy(cntMon);
}

} /* namespace */

MAIN(ereventRecordTest)
{
    testPlan(102);
    evrSimTestIocPrepare();
    testdbReadDatabase("ereventRecordTest.db", nullptr, nullptr);
    evrSimTestIocInit();

    testInitialState();
    testBareRecordProcesses();
    testEnabWrites();
    testEnumStrings();
    testCntReadOnly();
    testDirectAccess();

    testIocShutdownOk();
    testdbCleanup();
    return testDone();
}
