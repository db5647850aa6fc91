/* asynShellCommands.cpp: the IOC shell commands of the asyn-compatible layer.
 *
 * asynReport has asyn's name and arguments, so start-up scripts and operators
 * use it the same way whichever asyn the IOC is built with.
 */
#include <epicsStdio.h>
#include <iocsh.h>

#define epicsExportSharedSymbols
#include <epicsExport.h>
#include "asynDriver.h"

namespace {

const iocshArg asynReportArg0 = {"level", iocshArgInt};
const iocshArg asynReportArg1 = {"portName", iocshArgString};
const iocshArg *const asynReportArgs[] = {&asynReportArg0, &asynReportArg1};
const iocshFuncDef asynReportFuncDef = {"asynReport", 2, asynReportArgs};

void asynReportCall(const iocshArgBuf *args)
{
    /* stdout is the shell thread's own, so "asynReport 1 > file" works */
    pasynManager->report(stdout, args[0].ival, args[1].sval);
}

void asynRegister(void)
{
    static int done = 0;
    if (done)
        return;
    done = 1;
    iocshRegister(&asynReportFuncDef, asynReportCall);
}

} /* namespace */

extern "C" {
epicsExportRegistrar(asynRegister);
}
