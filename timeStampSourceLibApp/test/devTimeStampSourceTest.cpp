/* longin and longout parameter records bound to registered ports, in a real
 * IOC core: initialisation and its failures, the scan lists, the values and
 * time stamps read, and the values written. */
#include <string.h>
#include <string>
#include <vector>

#include <epicsUnitTest.h>
#include <testMain.h>
#include <dbUnitTest.h>
#include <dbAccess.h>
#include <dbStaticLib.h>
#include <dbScan.h>
#include <devSup.h>
#include <errlog.h>
#include <alarm.h>
#include <menuScan.h>
#include <epicsMutex.h>
#include <epicsThread.h>
#include <epicsStdio.h>
#include <epicsVersion.h>
#include <evrSim.h>
#include <perfMeasureSim.h>

#include "registerTimeStampSource.h"
#include "devTimeStampSource.h"
#include "tssPipeline.h"
#include "tssTestSupport.h"

namespace {

const char *const port31 = "P31_567890123456789012345678901"; /* the longest name a link word holds */







#if EPICS_VERSION_INT >= VERSION_INT(7, 0, 6, 0)
unsigned long long utagOf(const char *name)
{
    dbCommon *prec = testRecord(name);
    dbScanLock(prec);
    unsigned long long tag = prec->utag;
    dbScanUnlock(prec);
    return tag;
}
#endif

bool sameTime(const epicsTimeStamp &a, const epicsTimeStamp &b)
{
    return a.secPastEpoch == b.secPastEpoch && a.nsec == b.nsec;
}

std::string listing(const char *port)
{
    StdoutCapture out;
    listUserTimeStampSource(port);
    return out.take();
}

std::string listingOf(const char *port, const char *const *records, size_t n)
{
    char head[160];
    epicsSnprintf(head, sizeof(head), " port name: %16s     function name: %16s, (%p)\n", port, "DiraVarorIdovod",
                  (void *) find_timeStampSource(port)->pFunction);
    std::string want = head;
    want += " time-stamp source has " + std::to_string(n) + " PV(s)\n";
    for (size_t i = 0; i < n; i++)
        want += std::string("    ") + records[i] + "\n";
    return want;
}

size_t occurrences(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

/* What recGblRecordError logs for a record that failed initialisation, in
 * the layout of the base in use: up to 7.0.6 the status, the record and the
 * message ("Error (514,15) PV: <name> <message>", a blank line after it);
 * from 7.0.7 on "recGblRecordError: <message> <status> PV: <name>". */
#if EPICS_VERSION_INT >= VERSION_INT(7, 0, 7, 0)
const bool recordErrorNameLast = true;
#else
const bool recordErrorNameLast = false;
#endif

std::string recordError(const char *name, bool longout)
{
    char symbol[128];
    errSymLookup(S_dev_badCard, symbol, sizeof(symbol));
    const std::string message = longout ? "devLoTimeStampSource (init_record) Illegal OUT field"
                                        : "devLiTimeStampSource (init_record) Illegal INP field";
    if (recordErrorNameLast)
        return "recGblRecordError: " + message + " " + symbol + " PV: " + name + "\n";
    return std::string(symbol) + " PV: " + name + " " + message + "\n\n";
}

/* The part of the record error that names the record, in either layout. */
std::string recordErrorName(const char *name)
{
    return std::string("PV: ") + name + (recordErrorNameLast ? "\n" : " ");
}

std::string portMessage(const char *name, const char *port, bool longout)
{
    return std::string("Rec(") + name + (longout ? ") cannnot" : ") cannot") +
           " find port for the timestamp source registry " + port + "\n";
}

std::string parameterMessage(const char *name, const char *port, const char *parameter, bool longout)
{
    return std::string("Rec(") + name + ") cannot find parameter in the timesource registry (" + port + ", " +
           parameter + ")\nor, does not support the " + (longout ? "paramter" : "parameter") + ".\n";
}

std::string directMessage(const char *name, const char *port, const char *parameter)
{
    return std::string("Rec(") + name + ") " + parameter + " is a setting of a pipeline, and port " + port +
           " is bound to DiraVarorIdovod, not to PipelinedTimeStampSource: refused\n";
}

std::string longWordMessage(const char *name, const std::string &word)
{
    return std::string("Rec(") + name + ") link word " + word.substr(0, 31) + "... is longer than 31 characters\n";
}

struct InitFailure {
    const char *name;
    bool longout;
    std::string message; /* logged before the record error; empty for none */
};

std::vector<InitFailure> initFailures()
{
    const std::string glued = std::string(port31) + "EventCode";
    return {
        {"F:li:type", false, ""},
        {"F:li:empty", false, ""},
        {"F:li:blank", false, ""},
        {"F:li:one", false, ""},
        {"F:li:port", false, portMessage("F:li:port", "NOPORT", false)},
        {"F:li:portCase", false, portMessage("F:li:portCase", "cama", false)},
        {"F:li:late", false, portMessage("F:li:late", "LATE", false)},
        {"F:li:late2", false, portMessage("F:li:late2", "LATE", false)},
        {"F:li:case", false, parameterMessage("F:li:case", "CAMA", "eventCode", false)},
        {"F:li:extra", false, parameterMessage("F:li:extra", "CAMA", "EventCodes", false)},
        {"F:li:prefix", false, parameterMessage("F:li:prefix", "CAMA", "Event", false)},
        {"F:li:fiducials", false, parameterMessage("F:li:fiducials", "CAMA", "ImageFiducials", false)},
        {"F:li:longPort", false, longWordMessage("F:li:longPort", std::string(port31) + "X")},
        {"F:li:glued", false, longWordMessage("F:li:glued", glued)},
        {"F:li:longParam", false, longWordMessage("F:li:longParam", "EventCodeEventCodeEventCodeEventCode")},
        {"F:lo:type", true, ""},
        {"F:lo:empty", true, ""},
        {"F:lo:one", true, ""},
        {"F:lo:port", true, portMessage("F:lo:port", "NOPORT", true)},
        {"F:lo:late", true, portMessage("F:lo:late", "LATE", true)},
        {"F:lo:case", true, parameterMessage("F:lo:case", "CAMA", "imageFiducials", true)},
        {"F:lo:extra", true, parameterMessage("F:lo:extra", "CAMA", "ImageFiducials1", true)},
        {"F:lo:active", true, parameterMessage("F:lo:active", "CAMA", "ActivePulseID", true)},
        {"F:lo:buffer", true, parameterMessage("F:lo:buffer", "CAMA", "BufferCount", true)},
        {"F:lo:fiducialsDirect", true, directMessage("F:lo:fiducialsDirect", "CAMA", "ImageFiducials")},
        {"F:lo:expectedDirect", true, directMessage("F:lo:expectedDirect", "CAMA", "ElapsedExpected")},
        {"F:lo:spreadDirect", true, directMessage("F:lo:spreadDirect", "CAMB", "ElapsedSpread")},
        {"F:lo:toleranceDirect", true, directMessage("F:lo:toleranceDirect", "CAMB", "LateTolerance")},
        {"F:lo:histogramLowDirect", true, directMessage("F:lo:histogramLowDirect", "CAMA", "HistogramLow")},
        {"F:lo:histogramHighDirect", true, directMessage("F:lo:histogramHighDirect", "CAMB", "HistogramHigh")},
        {"F:lo:glued", true, longWordMessage("F:lo:glued", glued)},
        {"F:lo:longParam", true, longWordMessage("F:lo:longParam", "ImageFiducialsImageFiducialsImageFiducials")},
    };
}

/* Every failure logs exactly its message, then the record error of its
 * record type, and nothing else about the record; the record is left
 * without private data, undefined, and (longin) off the I/O Intr lists. */
void testInitFailures(const std::string &initLog)
{
    for (const InitFailure &f : initFailures()) {
        std::string want = f.message + recordError(f.name, f.longout);
        std::string tag = std::string("Rec(") + f.name + ")";
        bool logged = occurrences(initLog, want) == 1 && occurrences(initLog, tag) == (f.message.empty() ? 0 : 1) &&
                      occurrences(initLog, recordErrorName(f.name)) == 1;
        testOk(logged, "%s: %s", f.name, f.message.empty() ? "record error alone" : "its message, then the record error");
        if (!logged)
            testDiag("want: \"%s\"", want.c_str());
        dbCommon *prec = testRecord(f.name);
        testOk(prec->dpvt == NULL && prec->udf == 1 && (f.longout || prec->scan == menuScanPassive),
               "  no private data, UDF 1%s", f.longout ? "" : ", SCAN fell back to Passive");
    }
    testOk(occurrences(initLog, "PV: A:") == 0 && occurrences(initLog, "PV: B:") == 0 &&
               occurrences(initLog, "PV: P31:") == 0,
           "no record error for the records that attached");
    const char *const attached31[] = {"P31:EventCode"};
    sameText(listing(port31), listingOf(port31, attached31, 1),
             "a 31-character port word attaches; the over-long word that starts with it does not");
}

/* A failed record stays failed: every processing logs the private-data
 * message again, fails and leaves UDF 1. */
void testFailedRecordsProcessing(ErrlogCapture &log)
{
    log.take();
    std::string want;
    bool failed = true;
    for (const InitFailure &f : initFailures()) {
        for (int i = 0; i < 2; i++) {
            long status = f.longout ? putLong(f.name, 5 + i) : processRecord(f.name);
            failed = failed && status == -1 && testRecord(f.name)->udf == 1;
            want += std::string("Rec(") + f.name + ") does not have user private data.\n";
        }
    }
    std::string got = log.take(want.size());
    sameText(got, want, "each processing of a failed record logs the private-data message");
    if (got != want)
        testDiag("got: \"%s\"", got.c_str());
    testOk(failed, "  and ends with status -1 and UDF 1");
}

/* The records of CAMB in the order the IOC initialised them: record type
 * by record type as the database holds the types, each type's records in
 * load order. */
std::vector<const char *> initialisationOrder(const std::vector<const char *> &names)
{
    std::vector<const char *> order;
    DBENTRY entry;
    dbInitEntry(pdbbase, &entry);
    for (long t = dbFirstRecordType(&entry); t == 0; t = dbNextRecordType(&entry))
        for (long r = dbFirstRecord(&entry); r == 0; r = dbNextRecord(&entry))
            for (const char *name : names)
                if (strcmp(dbGetRecordName(&entry), name) == 0)
                    order.push_back(name);
    dbFinishEntry(&entry);
    return order;
}

/* Each record attaches at the tail of its port's list. */
void testAttached()
{
    std::vector<const char *> camB = initialisationOrder(
        {"B:BufferCount", "B:spaces", "B:tabs", "B:third", "B:ownTime", "B:setEventCode"});
    std::string got = listing("CAMB");
    std::string want = listingOf("CAMB", camB.data(), camB.size());
    testOk(got == want, "CAMB lists its records in initialisation order");
    if (got != want)
        testDiag("got:\n%s", got.c_str());

    adTimeStampSource_p pTss = find_timeStampSource("CAMB");
    bool defined = true;
    for (const char *name : camB) {
        dbCommon *prec = testRecord(name);
        timestampsource_usrPvt_p pPvt = static_cast<timestampsource_usrPvt_p>(prec->dpvt);
        defined = defined && prec->udf == 0 && pPvt && pPvt->precord == prec && pPvt->pTss == pTss;
    }
    testOk(defined, "  each with UDF 0 and its private data");
    testOk(camB.size() == 6 && ellLast(&pTss->recList) == static_cast<ELLNODE *>(testRecord(camB.back())->dpvt),
           "  the last one initialised at the tail");
}

/* The I/O-interrupt list a parameter's longin is on. */
enum List { imageList, pipelineList, slowList };

struct Parameter {
    const char *name;
    List list;
    epicsInt32 before; /* at the first image, before anything ran */
    epicsInt32 after;  /* at the second image */
};

/* The timing and pipeline values that the second image finds. */
const epicsUInt32 ticks = 0x80000005u;
const Parameter parameterTable[] = {
    {"EventCode", slowList, 0, 33},
    {"ActivePulseID", imageList, 77, 1234},
    {"CurrentPulseID", imageList, 80, 1300},
    {"DiffPulseID", imageList, 3, 66},
    {"CurrentTimeSlot", imageList, 2, 5},
    {"ErTicks", imageList, 1000, (epicsInt32) ticks},
    {"ImageLostCount", slowList, 0, 11},
    {"PulseIdLost", slowList, 131040, 12345},
    {"PulseIdInvalidCount", slowList, 0, 13},
    {"BufferCount", pipelineList, 0, 14},
    {"ElapsedTime", imageList, 0, 15},
    {"ElapsedTimeMin", pipelineList, 100000, 16},
    {"ElapsedTimeMax", pipelineList, 0, 17},
    {"ResyncCount", pipelineList, 0, 18},
};

/* The pipeline's own routines keep these counters; here only what the
 * records copy from them matters. */
void setPipelineCounters()
{
    epicsMutexId lock = tssPipelineMutex();
    epicsMutexLock(lock);
    tssDefaultState().tssLostImages = 11;
    tssDefaultState().tssLostPulseId = 12345;
    tssDefaultState().tssInvalidPulseIdCount = 13;
    tssDefaultState().tssBufferCount = 14;
    tssDefaultState().tssElapsed = 15;
    tssDefaultState().tssElapsedMin = 16;
    tssDefaultState().tssElapsedMax = 17;
    tssDefaultState().tssResyncCount = 18;
    epicsMutexUnlock(lock);
}

/* After an image or a request of one list, every record of that list was
 * processed once more (counts: the processings each list's records have
 * had) and shows its value and the image's time stamp; the records of the
 * other lists were not processed. */
void checkParameters(const char *when, const int (&counts)[3], List ran, bool second, const epicsTimeStamp &image)
{
    testSyncCallback();
    for (const Parameter &p : parameterTable) {
        std::string rec = std::string("A:") + p.name;
        int count = counts[p.list];
        int n = getLong(rec + ":n");
        if (p.list != ran) {
            testOk(n == count, "%s: %s not processed again (%d times)", when, p.name, n);
            continue;
        }
        epicsInt32 want = second ? p.after : p.before;
        epicsInt32 val = getLong(rec);
        epicsTimeStamp ts = timeOf(rec.c_str());
        testOk(n == count && val == want && sameTime(ts, image), "%s: %s processed (%d times), VAL %d, TIME the image's",
               when, p.name, count, want);
        if (n != count || val != want || !sameTime(ts, image))
            testDiag("processed %d times, VAL %d, TIME %u.%09u", n, val, ts.secPastEpoch, ts.nsec);
    }
}

/* Requests one list of CAMA as its owner does: the pipeline's refresh, or a
 * slow value changed. */
void requestList(adTimeStampSource_p pTss, List list)
{
    scanIoRequest(list == slowList ? pTss->slowIoScanPvt : tssPipelineScanList(pTss));
}

void testParameters(TestPort &camA)
{
    adTimeStampSource_p pTss = find_timeStampSource("CAMA");

    /* No sub record runs the pipeline's initialisation here: its counters
     * read their initial values. The slow list ran once as the IOC
     * started, to show the event codes written then. */
    evrSimSetEvent(0, 4000, (1u << 17) | 77, 0);
    evrSimSetCurrent(4000, (1u << 17) | 80, 2u << 29);
    evrSimSetTicks(1000);
    epicsTimeStamp first = camA.image();
    checkParameters("first image", {1, 0, 1}, imageList, false, first);
    requestList(pTss, pipelineList);
    checkParameters("pipeline list", {1, 1, 1}, pipelineList, false, first);
    requestList(pTss, slowList);
    checkParameters("slow list", {1, 1, 2}, slowList, false, first);

    /* The event code written is the one the next image uses, and its
     * readback shows it at once (the slow list), not at that image. */
    putLong("A:setEventCode", 33);
    testEqualLong(getLong("A:setEventCode.SEVR"), NO_ALARM, "EventCode written without alarm");
    testSyncCallback();
    testOk(getLong("A:EventCode:n") == 3 && getLong("A:EventCode") == 33 && getLong("A:ImageLostCount:n") == 3 &&
               getLong("A:ErTicks:n") == 1,
           "  read back at once: the slow list processed, the image's list not");
    /* The same code again changes nothing to show: a record reading the
     * readback through a link that processes the setting would otherwise
     * request its own list from that list's scan, without end. */
    putLong("A:setEventCode", 33);
    testSyncCallback();
    testOk(getLong("A:EventCode:n") == 3, "  the same code again requests no readback (%ld processings)",
           getLong("A:EventCode:n"));
    evrSimSetEvent(33, 5000, (7u << 17) | 1234, 0);
    evrSimSetCurrent(5001, (2u << 17) | 1300, 5u << 29);
    evrSimSetTicks(ticks);
    setPipelineCounters();
    epicsTimeStamp second = camA.image();
    testStamp(second, 5000, ((7u << 17) | 1234), "the image has event 33's time stamp");
    checkParameters("second image", {2, 1, 3}, imageList, true, second);
    requestList(pTss, pipelineList);
    checkParameters("pipeline list", {2, 2, 3}, pipelineList, true, second);
    requestList(pTss, slowList);
    checkParameters("slow list", {2, 2, 4}, slowList, true, second);
}

/* The same pipeline counter on two ports: one value, each port's time. */
void testTwoPorts(TestPort &camA, TestPort &camB)
{
    putLong("B:setEventCode", 34);
    evrSimSetEvent(34, 6000, (4u << 17) | 2000, 0);
    epicsMutexId lock = tssPipelineMutex();
    epicsMutexLock(lock);
    tssDefaultState().tssBufferCount = 21;
    epicsMutexUnlock(lock);

    epicsTimeStamp a = camA.image();
    epicsTimeStamp b = camB.image();
    requestList(find_timeStampSource("CAMA"), pipelineList);
    requestList(find_timeStampSource("CAMB"), pipelineList);
    testSyncCallback();
    testOk(a.secPastEpoch == 5000 && b.secPastEpoch == 6000, "each port stamps with its own event code (%u, %u)",
           a.secPastEpoch, b.secPastEpoch);
    testOk(getLong("A:BufferCount") == 21 && getLong("B:BufferCount") == 21, "BufferCount 21 on both ports (%ld, %ld)",
           getLong("A:BufferCount"), getLong("B:BufferCount"));
    testOk(sameTime(timeOf("A:BufferCount"), a) && sameTime(timeOf("B:BufferCount"), b),
           "  each with its own port's TIME");

    /* The white space of these links did not hide the port or the
     * parameter, and the third word was ignored. */
    for (const char *name : {"B:spaces", "B:tabs", "B:third"}) {
        processRecord(name);
        testOk(getLong(name) == 34 && sameTime(timeOf(name), b), "%s reads CAMB's EventCode", name);
    }
}

/* The image's pulse ID goes into the user tag of the records that carry the
 * image's time stamp, on bases that have one (7.0.6 on): on I/O Intr and
 * passive records alike, the invalid pulse ID as it is; not on a record
 * whose TIME comes from elsewhere. */
void testUserTag(TestPort &camB)
{
    const int cases = 4;
#if EPICS_VERSION_INT >= VERSION_INT(7, 0, 6, 0)
    const struct {
        const char *what;
        epicsUInt32 nsec;
        epicsUInt64 pulseId;
    } table[cases] = {
        {"pulse ID 2000", (4u << 17) | 2000, 2000},
        {"pulse ID 0", 3u << 17, 0},
        {"the last pulse ID before the wrap", (5u << 17) | 131039, 131039},
        {"the invalid pulse ID", (6u << 17) | 0x1FFFF, 0x1FFFF},
    };
    for (const auto &c : table) {
        evrSimSetEvent(34, 7000, c.nsec, 0);
        epicsTimeStamp b = camB.image();
        requestList(find_timeStampSource("CAMB"), pipelineList);
        testSyncCallback();
        processRecord("B:spaces");
        processRecord("B:ownTime");
        const unsigned long long io = utagOf("B:BufferCount"), passive = utagOf("B:spaces");
        const unsigned long long own = utagOf("B:ownTime");
        testOk(io == c.pulseId && passive == c.pulseId && sameTime(timeOf("B:spaces"), b),
               "%s: UTAG %llu on the I/O Intr record, %llu on the passive one (expected %llu)",
               c.what, io, passive, static_cast<unsigned long long>(c.pulseId));
        testOk(own == 0, "  and none on the record with TSE 0 (UTAG %llu)", own);
    }
#else
    (void) camB;
    testSkip(2 * cases, "records have no user tag before EPICS Base 7.0.6");
#endif
}

/* The expected pulse spacing is one for the whole pipeline; values below 1
 * and from the pulse-ID wrap (131040) on are refused with an alarm, the
 * spacing in use stays and the record shows it. */
void testImageFiducials(ErrlogCapture &log)
{
    struct Write {
        const char *record;
        epicsInt32 value;
        epicsInt32 spacing; /* tssDefaultState().tssImageFiducials afterwards */
        bool refused;
    } writes[] = {
        {"Q:fiducials", 5, 5, false},
        {"Q:fiducials2", 7, 7, false},
        {"Q:fiducials", 0, 7, true},
        {"Q:fiducials2", -4, 7, true},
        {"Q:fiducials", 1, 1, false},
        {"Q:fiducials2", 131039, 131039, false},
        {"Q:fiducials", 131040, 131039, true},
        {"Q:fiducials2", 2147483647, 131039, true},
        {"Q:fiducials", -2147483647 - 1, 131039, true},
        {"Q:fiducials2", 3, 3, false},
    };
    epicsMutexId lock = tssPipelineMutex();
    epicsMutexLock(lock);
    int initial = tssDefaultState().tssImageFiducials;
    epicsMutexUnlock(lock);
    testOk(initial == 3, "spacing 3 before any write (%d)", initial);

    log.take();
    for (const Write &w : writes) {
        putLong(w.record, w.value);
        epicsMutexLock(lock);
        int spacing = tssDefaultState().tssImageFiducials;
        epicsMutexUnlock(lock);
        std::string rec = w.record;
        testOk(spacing == w.spacing, "%s = %d: spacing %d (%d)", w.record, w.value, w.spacing, spacing);
        std::string message = !w.refused ? ""
                              : w.value < 1
                                  ? "Rec(" + rec + ") ImageFiducials must be at least 1, " + std::to_string(w.value) +
                                        " refused\n"
                                  : "Rec(" + rec + ") ImageFiducials must be below 131040, " + std::to_string(w.value) +
                                        " refused\n";
        sameText(log.take(message.size()), message, w.refused ? "  refused with its message" : "  no message");
        epicsInt32 sevr = getLong(rec + ".SEVR"), stat = getLong(rec + ".STAT");
        if (w.refused)
            testOk(sevr == INVALID_ALARM && stat == WRITE_ALARM, "  record in WRITE alarm, INVALID (STAT %d, SEVR %d)", stat, sevr);
        else
            testEqualLong(sevr, NO_ALARM, "  record without alarm");
        testOk(getLong(rec) == w.spacing, "  VAL %d, the spacing in use (%ld)", w.spacing, getLong(rec));
    }
}

/* The shortest readout of a camera on the direct source: written, read
 * back, and used from the port's next image on; a negative value is refused
 * with an alarm and the one in use stays. A port on another source takes
 * only 0 (what the port template writes at start-up). */
void testShortestReadout(ErrlogCapture &log, TestPort &camR)
{
    const struct Write {
        const char *port;       /* record prefix */
        epicsInt32 value;
        epicsInt32 inUse;       /* VAL and the readback afterwards */
        const char *message;    /* logged for a refusal */
    } writes[] = {
        {"R", 2500, 2500, NULL},
        {"R", -1, 2500, "Rec(R:shortest) ShortestReadout must be 0 (learn) or more, -1 refused\n"},
        {"R", 0, 0, NULL},
        {"R", 2000, 2000, NULL},
        {"Q", 0, 0, NULL},
        {"Q", 1500, 0, "Rec(Q:shortest) ShortestReadout applies to ports bound to DiraVarorIdovod only, 1500 refused\n"},
    };
    log.take();
    for (const Write &w : writes) {
        std::string rec = std::string(w.port) + ":shortest", rbv = rec + "Rbv";
        putLong(rec, w.value);
        std::string message = w.message ? w.message : "";
        sameText(log.take(message.size()), message,
                 fmt("%s = %d: %s", rec.c_str(), w.value, w.message ? "refused with its message" : "no message").c_str());
        epicsInt32 sevr = getLong(rec + ".SEVR"), stat = getLong(rec + ".STAT");
        if (w.message)
            testOk(sevr == INVALID_ALARM && stat == WRITE_ALARM, "  record in WRITE alarm, INVALID (STAT %d, SEVR %d)",
                   stat, sevr);
        else
            testEqualLong(sevr, NO_ALARM, "  record without alarm");
        processRecord(rbv);
        testOk(getLong(rec) == w.inUse && getLong(rbv) == w.inUse, "  VAL and readback %d, the setting in use (%ld, %ld)",
               w.inUse, getLong(rec), getLong(rbv));
    }

    /* 2 ms set: three images 2 ms after their trigger, then one that asks
     * 0.1 ms after the next. */
    setEventCode_timeStampSource(find_timeStampSource("CAMR"), 40);
    const double periodUs = 2777.7777;
    int own = 0;
    epicsTimeStamp ts = {0, 0};
    for (int k = 0; k < 4; k++) {
        epicsUInt32 nsec = (epicsUInt32) k << 17 | (epicsUInt32) (600 + 3 * k);
        evrSimSetEvent(40, 8000, nsec, 0);
        evrSimSetCurrent(8000, nsec, 0);
        perfMeasureSetClock(1e6 + 3 * k * periodUs + (k < 3 ? 2000 : 100));
        ts = camR.image();
        own += k < 3 && ts.nsec == nsec;
    }
    perfMeasureSetClock(-1);
    testOk(own == 3 && ts.nsec == (3u << 17 | 0x1FFFF),
           "with 2000 set: three images 2 ms after their trigger pass (%d), the one 0.1 ms after the next is marked "
           "invalid (nsec %u)", own, ts.nsec);
    processRecord("R:refused");
    testEqualLong(getLong("R:refused"), 1, "  ReadoutInvalidCount counts it");
}

/* A port bound after iocInit gets no records; the device support itself
 * attaches a record once the port exists. */
void testLatePort(ErrlogCapture &log)
{
    TestPort late("LATE");
    StdoutCapture out;
    testEqual1(registerUserTimeStampSource("LATE", "DiraVarorIdovod"), 0);
    sameText(out.take(),
             "registerUserTimeStampSource, warning: port LATE is bound after iocInit: its images are stamped, but no "
             "record can attach to it any more\n",
             "  with a warning");
    sameText(listing("LATE"), listingOf("LATE", NULL, 0), "LATE bound after iocInit has no records");

    log.take();
    processRecord("F:li:late");
    const std::string stillFailed = "Rec(F:li:late) does not have user private data.\n";
    sameText(log.take(stillFailed.size()), stillFailed, "  its record stays failed");

    const char *const names[] = {"F:li:late", "F:li:late2"};
    for (const char *name : names) {
        dbCommon *prec = testRecord(name);
        long (*init_record)(dbCommon *) = reinterpret_cast<long (*)(dbCommon *)>(prec->dset->init_record);
        dbScanLock(prec);
        long status = init_record(prec);
        dbScanUnlock(prec);
        testOk(status == 2 && prec->udf == 0 && prec->dpvt != NULL, "%s initialised: status 2, UDF 0 (%ld)", name,
               status);
    }
    sameText(listing("LATE"), listingOf("LATE", names, 2), "  each appended at the tail of LATE's list");
    sameText(log.take(), "", "  without a message");

    evrSimSetEvent(0, 7000, 99, 0);
    epicsTimeStamp ts = late.image();
    processRecord("F:li:late");
    epicsTimeStamp lateTime = timeOf("F:li:late");
    testOk(getLong("F:li:late") == 0 && sameTime(lateTime, ts), "  and then reads LATE's EventCode (%ld, TIME %u.%09u)",
           getLong("F:li:late"), lateTime.secPastEpoch, lateTime.nsec);
}

} // namespace

MAIN(devTimeStampSourceTest)
{
    /* Room for every message of the initialisation failures at once. */
    errlogInit2(1 << 16, 256);
    const int failures = 32, parameters = 14, fiducialWrites = 10, readoutWrites = 6;
    testPlan(failures * 2 + 2                                         /* initialisation failures */
             + 2                                                      /* processing of failed records */
             + 3                                                      /* attached records */
             + 6 * parameters + 4                                     /* parameters and scan lists */
             + 6                                                      /* two ports, white space */
             + 8                                                      /* user tags */
             + 1 + fiducialWrites * 4                                 /* ImageFiducials */
             + readoutWrites * 3 + 2                                  /* ShortestReadout */
             + 9);                                                    /* port bound after iocInit */

    tssTestIocPrepare();

    TestPort camA("CAMA"), camB("CAMB"), cam31(port31), camR("CAMR"), camQ("CAMQ");
    StdoutCapture out;
    registerUserTimeStampSource("CAMA", "DiraVarorIdovod");
    registerUserTimeStampSource("CAMB", "DiraVarorIdovod");
    registerUserTimeStampSource(port31, "DiraVarorIdovod");
    registerUserTimeStampSource("CAMR", "DiraVarorIdovod");
    registerUserTimeStampSource("CAMQ", "PipelinedTimeStampSource");
    if (!out.take().empty())
        testAbort("test ports not bound");

    testdbReadDatabase("devTimeStampSourceTest.db", NULL, NULL);
    ErrlogCapture log;
    testIocInitOk();
    std::string initLog = log.take();

    testInitFailures(initLog);
    testFailedRecordsProcessing(log);
    testAttached();
    testParameters(camA);
    testTwoPorts(camA, camB);
    testUserTag(camB);
    testImageFiducials(log);
    testShortestReadout(log, camR);
    testLatePort(log);

    testIocShutdownOk();
    testdbCleanup();
    return testDone();
}
