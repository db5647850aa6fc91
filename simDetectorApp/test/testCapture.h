/* testCapture.h: reads what the calling thread prints to its console.
 *
 * The thread's stdout is pointed at a temporary file for the life of the
 * object; text() returns everything printed so far.
 */
#ifndef INCtestCaptureH
#define INCtestCaptureH

#include <string>

#include <epicsStdio.h>
#include <epicsUnitTest.h>

class ConsoleCapture {
public:
    ConsoleCapture() : fp(epicsTempFile()), previous(epicsGetThreadStdout())
    {
        if (!fp)
            testAbort("no temporary file for the console capture");
        epicsSetThreadStdout(fp);
    }
    ~ConsoleCapture()
    {
        epicsSetThreadStdout(previous);
        fclose(fp);
    }
    ConsoleCapture(const ConsoleCapture &) = delete;
    ConsoleCapture &operator=(const ConsoleCapture &) = delete;

    FILE *file() const { return fp; }

    std::string text() const
    {
        std::string all;
        char buf[256];
        size_t n;
        fflush(fp);
        rewind(fp);
        while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
            all.append(buf, n);
        fseek(fp, 0, SEEK_END);
        return all;
    }

private:
    FILE *fp;
    FILE *previous;
};

#endif /* INCtestCaptureH */
