/* The in-process IOC of the fuzz targets, made once per process.
 *
 * Everything is found next to the target: the database definitions in
 * ../O.Common (where the build puts them) and the records in .., so that a
 * target runs from any working directory.
 */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <dbAccess.h>
#include <dbUnitTest.h>
#include <epicsStdio.h>
#include <errlog.h>
#include <osiFileName.h>
#include <asynDriver.h>

#include "registerTimeStampSource.h"
#include "tssFuzzIoc.h"

extern "C" int tssFuzzIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

namespace {

const char *const ports[] = {
    TSS_FUZZ_PIPELINED_PORT,
    TSS_FUZZ_DIRECT_PORT,
    TSS_FUZZ_LONG_PORT,
    TSS_FUZZ_FREE_PORT,
};

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "tssFuzzIoc: %s\n", what);
    abort();
}

std::string targetDir()
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        fail("cannot find the fuzz target's own path");
    path[n] = '\0';
    char *slash = strrchr(path, '/');
    if (slash)
        *slash = '\0';
    return path;
}

void bind(const char *port, const char *source)
{
    if (registerUserTimeStampSource(port, source) != 0)
        fail("a port of the fuzz IOC could not be bound");
}

} // namespace

extern "C" {

void tssFuzzIocStart(void)
{
    static bool started = false;
    if (started)
        return;
    started = true;

    /* The targets print on every run: error-log messages stay off the
     * console, and the start-up's own output goes nowhere. */
    eltc(0);
    FILE *devNull = fopen("/dev/null", "w");
    if (!devNull)
        fail("cannot open /dev/null");
    FILE *console = epicsGetThreadStdout();
    epicsSetThreadStdout(devNull);

    const std::string dir = targetDir();
    const std::string dbdPath = dir + "/../O.Common" + OSI_PATH_LIST_SEPARATOR + dir;
    const std::string dbPath = dir + "/..";

    testdbPrepare();
    testdbReadDatabase("tssFuzzIoc.dbd", dbdPath.c_str(), NULL);
    tssFuzzIoc_registerRecordDeviceDriver(pdbbase);

    for (const char *port : ports)
        if (pasynManager->registerPort(port, 0, 1, 0, 0) != asynSuccess)
            fail("an asyn port of the fuzz IOC could not be made");
    bind(TSS_FUZZ_PIPELINED_PORT, "PipelinedTimeStampSource");
    bind(TSS_FUZZ_DIRECT_PORT, "DiraVarorIdovod");
    bind(TSS_FUZZ_LONG_PORT, "DiraVarorIdovod");

    testdbReadDatabase("tssFuzz.db", dbPath.c_str(), NULL);
    testIocInitOk();

    epicsSetThreadStdout(console);
    fclose(devNull);
}

int tssFuzzIsPort(const char *name)
{
    for (const char *port : ports)
        if (strcmp(port, name) == 0)
            return 1;
    return 0;
}

} // extern "C"
