/* testOutputCapture.h: what the calling thread prints, for the unit tests
 * of the stand-ins and of the module.
 *
 * A StdoutCapture points the thread's stdout (epicsStdoutPrintf, and so the
 * IOC shell's commands) at a temporary file for the life of the object; the
 * test's own results still go to the process's stdout. text() returns
 * everything printed since the capture began, take() what came since the
 * last take().
 */
#ifndef INC_testOutputCapture_H
#define INC_testOutputCapture_H

#include <stdio.h>

#include <string>

#include <epicsStdio.h>
#include <epicsUnitTest.h>
#include <iocsh.h>

class StdoutCapture {
public:
    StdoutCapture() : fp(epicsTempFile()), previous(epicsGetThreadStdout()), taken(0)
    {
        if (!fp)
            testAbort("no temporary file for the console capture");
        epicsSetThreadStdout(fp);
    }
    ~StdoutCapture()
    {
        epicsSetThreadStdout(previous);
        fclose(fp);
    }
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    /* For calls that print to a FILE * they are given. */
    FILE *file() const { return fp; }

    std::string text() const { return from(0); }

    std::string take()
    {
        std::string fresh = from(taken);
        taken += (long) fresh.size();
        return fresh;
    }

private:
    std::string from(long offset) const
    {
        std::string text;
        char buf[256];
        size_t n;
        fflush(fp);
        fseek(fp, offset, SEEK_SET);
        while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
            text.append(buf, n);
        fseek(fp, 0, SEEK_END);
        return text;
    }

    FILE *fp;
    FILE *previous;
    long taken;
};

/* Runs an IOC shell command and returns what it printed. */
inline std::string shellOutput(const char *cmd)
{
    StdoutCapture out;
    iocshCmd(cmd);
    return out.text();
}

/* One test point: the text is exactly want; on a difference both are shown. */
inline bool sameText(const std::string &got, const std::string &want, const char *what)
{
    bool ok = got == want;
    testOk(ok, "%s", what);
    if (!ok) {
        testDiag("got:  \"%s\"", got.c_str());
        testDiag("want: \"%s\"", want.c_str());
    }
    return ok;
}

#endif /* INC_testOutputCapture_H */
