/* Small fixtures shared by the module's tests: console capture (from the
 * stand-ins' common test header), an asyn port to stamp images on, and
 * counting of I/O-interrupt scans. */
#ifndef INC_tssTestSupport_H
#define INC_tssTestSupport_H

#include <stdarg.h>

#include <string>
#include <atomic>

#include <epicsStdio.h>
#include <epicsTime.h>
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
    explicit ScanCounter(IOSCANPVT list) : count(0) { scanIoSetComplete(list, done, this); }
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
