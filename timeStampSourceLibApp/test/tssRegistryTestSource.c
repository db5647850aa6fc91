/* A site's time-stamp source written in C, declared as a C site declares
 * one. */
#include <epicsTime.h>
#include "registerTimeStampSource.h"
#include <epicsExport.h>

int tssTestCSourceCalls;
void *tssTestCSourceArg;

static void tssTestCSource(void *userPvt, epicsTimeStamp *pTimeStamp)
{
    (void) pTimeStamp;
    tssTestCSourceCalls++;
    tssTestCSourceArg = userPvt;
}

tssDeclareTimeStampSource(tssTestCSource);
