/* Small fixtures shared by the module's tests (and the fault campaign):
 * console and error-log capture, records and fields by name, checks whose
 * messages carry the values, an asyn port to stamp images on, and counting
 * of I/O-interrupt scans. */
#ifndef INC_tssTestSupport_H
#define INC_tssTestSupport_H

#include <stdarg.h>

#include <string>
#include <atomic>

#include <epicsMutex.h>
#include <epicsStdio.h>
#include <epicsThread.h>
#include <epicsTime.h>
#include <errlog.h>
#include <epicsUnitTest.h>
#include <dbUnitTest.h>
#include <dbScan.h>
#include <dbAccess.h>
#include <asynDriver.h>
#include <testOutputCapture.h>

extern "C" int tssTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

/* The test IOC's database definitions, loaded and registered; records come
 * next, then iocInit. */
inline void tssTestIocPrepare()
{
    testdbPrepare();
    testdbReadDatabase("tssTestIoc.dbd", NULL, NULL);
    tssTestIoc_registerRecordDeviceDriver(pdbbase);
}

/* Records and their fields by name. A name that the database lacks aborts
 * the test: a misspelt name must never read as a value. */
inline dbCommon *testRecord(const char *name)
{
    DBADDR addr;
    if (dbNameToAddr(name, &addr) != 0)
        testAbort("no record %s", name);
    return addr.precord;
}

template <typename T>
T getField(const std::string &pv, short dbrType)
{
    DBADDR addr;
    T value = T();
    if (dbNameToAddr(pv.c_str(), &addr) != 0 || dbGetField(&addr, dbrType, &value, NULL, NULL, NULL) != 0)
        testAbort("cannot read %s", pv.c_str());
    return value;
}
inline long getLong(const std::string &pv) { return getField<epicsInt32>(pv, DBR_LONG); }
inline double getDouble(const std::string &pv) { return getField<double>(pv, DBR_DOUBLE); }

/* The puts return the status of the put, which for a put that processes the
 * record is the status of the processing. */
inline long putField(const std::string &pv, short dbrType, const void *value)
{
    DBADDR addr;
    if (dbNameToAddr(pv.c_str(), &addr) != 0)
        testAbort("no field %s", pv.c_str());
    return dbPutField(&addr, dbrType, value, 1);
}
inline long putLong(const std::string &pv, epicsInt32 value) { return putField(pv, DBR_LONG, &value); }
inline long putDouble(const std::string &pv, double value) { return putField(pv, DBR_DOUBLE, &value); }
inline long putString(const std::string &pv, const char *value) { return putField(pv, DBR_STRING, value); }
inline long processRecord(const std::string &name) { return putLong(name + ".PROC", 1); }

/* A record's time stamp, read under its lock. */
inline epicsTimeStamp timeOf(const std::string &name)
{
    dbCommon *prec = testRecord(name.c_str());
    dbScanLock(prec);
    epicsTimeStamp ts = prec->time;
    dbScanUnlock(prec);
    return ts;
}

/* A check of one value: the message says what came and what was expected. */
inline bool testEqualLong(long long got, long long want, const char *what)
{
    return testOk(got == want, "%s: %lld (expected %lld)", what, got, want);
}
#define testEqual1(got, want) testEqualLong((got), (want), #got)

/* A check of a time stamp against both words expected, which the message
 * shows with the words that came. */
inline bool testStamp(const epicsTimeStamp &got, epicsUInt32 sec, epicsUInt32 nsec, const char *what)
{
    return testOk(got.secPastEpoch == sec && got.nsec == nsec, "%s: %u.%09u (expected %u.%09u)", what,
                  got.secPastEpoch, got.nsec, sec, nsec);
}

/* Collects the messages that reach the error log. */
class ErrlogCapture {
public:
    ErrlogCapture() : lock(epicsMutexMustCreate()) { errlogAddListener(listener, this); }
    ~ErrlogCapture()
    {
        errlogRemoveListeners(listener, this);
        epicsMutexDestroy(lock);
    }
    /* Everything logged since the last take(); clears it. On a slow or busy
     * machine the errlog thread can hand a message to the listener after
     * errlogFlush() has returned, so a caller that knows how much text to
     * expect waits for that much, up to 10 s. */
    std::string take(size_t expected = 0)
    {
        std::string got;
        for (int polls = 0;; polls++) {
            errlogFlush();
            epicsMutexLock(lock);
            bool done = text.size() >= expected || polls == 1000;
            if (done)
                got.swap(text);
            epicsMutexUnlock(lock);
            if (done)
                return got;
            epicsThreadSleep(0.01);
        }
    }
    ErrlogCapture(const ErrlogCapture &) = delete;
    ErrlogCapture &operator=(const ErrlogCapture &) = delete;

private:
    static void listener(void *arg, const char *message)
    {
        ErrlogCapture *self = static_cast<ErrlogCapture *>(arg);
        epicsMutexLock(self->lock);
        self->text += message;
        epicsMutexUnlock(self->lock);
    }
    epicsMutexId lock;
    std::string text;
};

/* An asyn port that the test stamps images on, from the calling thread, the
 * way a camera driver does: updateTimeStamp, then getTimeStamp. */
class TestPort {
public:
    explicit TestPort(const char *name, bool create = true) : user(pasynManager->createAsynUser(NULL, NULL))
    {
        if (create)
            pasynManager->registerPort(name, 0, 1, 0, 0);
        connected = pasynManager->connectDevice(user, name, 0) == asynSuccess;
    }
    ~TestPort()
    {
        if (connected)
            pasynManager->disconnect(user);
        pasynManager->freeAsynUser(user);
    }
    TestPort(const TestPort &) = delete;
    TestPort &operator=(const TestPort &) = delete;
    epicsTimeStamp image()
    {
        epicsTimeStamp ts = {0, 0};
        pasynManager->updateTimeStamp(user);
        pasynManager->getTimeStamp(user, &ts);
        return ts;
    }
    void set(epicsUInt32 sec, epicsUInt32 nsec)
    {
        epicsTimeStamp ts = {sec, nsec};
        pasynManager->setTimeStamp(user, &ts);
    }
    asynUser *user;
    bool connected;
};

/* Counts the processings of an I/O-interrupt scan list. Call
 * testSyncCallback() before reading, so that every request made so far has
 * been served. */
class ScanCounter {
public:
    /* Base sets the list's completion without a lock: first let every
     * scan on its way (the IOC's start requests some) finish. */
    explicit ScanCounter(IOSCANPVT list) : count(0)
    {
        testSyncCallback();
        scanIoSetComplete(list, done, this);
    }
    unsigned served()
    {
        testSyncCallback();
        return count;
    }

private:
    static void done(void *arg, IOSCANPVT, int) { static_cast<ScanCounter *>(arg)->count++; }
    std::atomic<unsigned> count;
};

/* printf into a string, for messages that hold names and pointers. */
inline std::string fmt(const char *format, ...) EPICS_PRINTF_STYLE(1, 2);
inline std::string fmt(const char *format, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    epicsVsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    return buf;
}

/* What was printed ends with want; the IOC's start-up banner may come first. */
inline bool endsWithText(const std::string &got, const std::string &want, const char *what)
{
    bool ok = got.size() >= want.size() && got.compare(got.size() - want.size(), want.size(), want) == 0;
    testOk(ok, "%s", what);
    if (!ok)
        testDiag("got:  \"%s\"\nwant: \"...%s\"", got.c_str(), want.c_str());
    return ok;
}

#endif /* INC_tssTestSupport_H */
