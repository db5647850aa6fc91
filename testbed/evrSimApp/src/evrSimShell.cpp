/* IOC shell controls of the simulated event receiver.
 *
 * Numbers arrive as strings and are parsed here: iocsh's own integer
 * arguments are signed 32-bit and would refuse the upper half of the
 * unsigned words (seconds, nsec, modifier words, ticks). Decimal and 0x hex
 * are accepted.
 */
#include <ctype.h>

#include <epicsStdlib.h>
#include <epicsStdio.h>
#include <iocsh.h>
#include <epicsExport.h>

#include "evrSim.h"

namespace {

// Reads one required argument. On failure it has already printed the reason, so a caller only has
// to return, and must not use *pValue.
bool parseWord(const char *cmd, const char *argName, const char *text, epicsUInt32 *pValue)
{
    // iocsh passes a null pointer for an argument left out, while "" arrives as an empty string;
    // both count as missing. The null test has to come before any dereference.
    if (!text || !*text) {
        epicsStdoutPrintf("%s: missing %s\n", cmd, argName);
        return false;
    }
    /* strtoul, under epicsParseUInt32, takes "-1" for the largest value. */
    const char *p = text;
    // strtoul skips leading blanks itself, so " -1" would get past a test of the first character
    // alone. The cast keeps isspace defined for bytes above 127.
    while (isspace((unsigned char) *p))
        p++;
    // Base 0 takes the base from the prefix: "0x10" is 16, but "010" is octal 8. With no units
    // pointer, trailing text as in "12ab" is an error.
    if (*p == '-' || epicsParseUInt32(text, pValue, 0, nullptr)) {
        epicsStdoutPrintf("%s: %s '%s' is not an unsigned 32-bit number\n", cmd, argName, text);
        return false;
    }
    return true;
}

/* An nsec word of a time stamp: below one second. EPICS refuses to convert
 * anything else, and no timing system hands it out. */
bool parseNsec(const char *cmd, const char *text, epicsUInt32 *pValue)
{
    if (!parseWord(cmd, "nsec", text, pValue))
        return false;
    // 999999999 is the largest value accepted. The invalid pulse ID 0x1FFFF (131071) lies below
    // the limit and passes.
    if (*pValue >= 1000000000u) {
        epicsStdoutPrintf("%s: nsec %u is not below 1000000000\n", cmd, *pValue);
        return false;
    }
    return true;
}

// The signed counterpart of parseWord: a minus sign is allowed, and any narrower range is left to
// the caller.
bool parseSigned(const char *cmd, const char *argName, const char *text, epicsInt32 *pValue)
{
    if (!text || !*text) {
        epicsStdoutPrintf("%s: missing %s\n", cmd, argName);
        return false;
    }
    if (epicsParseInt32(text, pValue, 0, nullptr)) {
        epicsStdoutPrintf("%s: %s '%s' is not a signed 32-bit number\n", cmd, argName, text);
        return false;
    }
    return true;
}

// As a string, an omitted argument stays distinguishable from a typed 0, which an integer argument
// would not allow.
const iocshArg setEventArg0 = {"eventCode", iocshArgString};
const iocshArg setEventArg1 = {"secPastEpoch", iocshArgString};
const iocshArg setEventArg2 = {"nsec", iocshArgString};
const iocshArg setEventArg3 = {"status", iocshArgString};
const iocshArg *const setEventArgs[] = {&setEventArg0, &setEventArg1, &setEventArg2, &setEventArg3};
const iocshFuncDef setEventDef = {"evrSimSetEvent", 4, setEventArgs};

void setEventCall(const iocshArgBuf *args)
{
    const char *cmd = "evrSimSetEvent";
    epicsInt32 code, status;
    epicsUInt32 sec, nsec;
    // The chain stops at the first bad argument, so one message appears and nothing is set unless
    // all four values parsed.
    if (!parseSigned(cmd, "eventCode", args[0].sval, &code) ||
        !parseWord(cmd, "secPastEpoch", args[1].sval, &sec) ||
        !parseNsec(cmd, args[2].sval, &nsec) ||
        !parseSigned(cmd, "status", args[3].sval, &status))
        return;
    // Parsing does not limit the code: -1 or 256 gets as far as this call, and its non-zero return
    // is reported as a range error.
    if (evrSimSetEvent(code, sec, nsec, status))
        epicsStdoutPrintf("%s: eventCode %d is out of range 0 to %d\n", cmd, code,
                          EVR_MAX_EVENT_CODES - 1);
}

const iocshArg setCurrentArg0 = {"secPastEpoch", iocshArgString};
const iocshArg setCurrentArg1 = {"nsec", iocshArgString};
const iocshArg setCurrentArg2 = {"word3", iocshArgString};
const iocshArg *const setCurrentArgs[] = {&setCurrentArg0, &setCurrentArg1, &setCurrentArg2};
const iocshFuncDef setCurrentDef = {"evrSimSetCurrent", 3, setCurrentArgs};

void setCurrentCall(const iocshArgBuf *args)
{
    const char *cmd = "evrSimSetCurrent";
    epicsUInt32 sec, nsec, word3;
    if (!parseWord(cmd, "secPastEpoch", args[0].sval, &sec) ||
        !parseNsec(cmd, args[1].sval, &nsec) ||
        !parseWord(cmd, "word3", args[2].sval, &word3))
        return;
    // word3 may use all 32 bits, so 0x80000000 is accepted here.
    evrSimSetCurrent(sec, nsec, word3);
}

const iocshArg setTicksArg0 = {"ticks", iocshArgString};
const iocshArg *const setTicksArgs[] = {&setTicksArg0};
const iocshFuncDef setTicksDef = {"evrSimSetTicks", 1, setTicksArgs};

void setTicksCall(const iocshArgBuf *args)
{
    epicsUInt32 ticks;
    if (!parseWord("evrSimSetTicks", "ticks", args[0].sval, &ticks))
        return;
    evrSimSetTicks(ticks);
}

/* evrSimSetCodeOutputs eventCode output...: one argument per output, as
 * "150 1 2" or "150,1,2" (the shell splits at commas too). */
const iocshArg setCodeOutputsCode = {"eventCode", iocshArgString};
const iocshArg setCodeOutputsOutput = {"output", iocshArgString};
const iocshArg *const setCodeOutputsArgs[] = {
    &setCodeOutputsCode,   &setCodeOutputsOutput, &setCodeOutputsOutput, &setCodeOutputsOutput,
    &setCodeOutputsOutput, &setCodeOutputsOutput, &setCodeOutputsOutput, &setCodeOutputsOutput,
    &setCodeOutputsOutput, &setCodeOutputsOutput, &setCodeOutputsOutput, &setCodeOutputsOutput,
    &setCodeOutputsOutput, &setCodeOutputsOutput, &setCodeOutputsOutput, &setCodeOutputsOutput,
    &setCodeOutputsOutput,
};
// The argument count below is computed from the same constant, so a list of another length would
// make iocsh read past the array or ignore entries.
static_assert(sizeof(setCodeOutputsArgs) / sizeof(setCodeOutputsArgs[0]) == 1 + EVR_SIM_TRIGGER_OUTPUTS,
              "an argument for each output");
const iocshFuncDef setCodeOutputsDef = {"evrSimSetCodeOutputs", 1 + EVR_SIM_TRIGGER_OUTPUTS, setCodeOutputsArgs};

void setCodeOutputsCall(const iocshArgBuf *args)
{
    const char *cmd = "evrSimSetCodeOutputs";
    epicsInt32 code;
    if (!parseSigned(cmd, "eventCode", args[0].sval, &code))
        return;
    epicsUInt32 outputs = 0;
    // The first omitted or empty argument ends the list; anything after an empty one is not looked
    // at.
    for (int i = 1; i <= EVR_SIM_TRIGGER_OUTPUTS && args[i].sval && *args[i].sval; i++) {
        epicsInt32 output;
        // Base 10 here, unlike the other numbers: "010" is output 10 and "0x1" is refused. The
        // range test also keeps the shift below within the word.
        if (epicsParseInt32(args[i].sval, &output, 10, nullptr) || output < 0 || output >= EVR_SIM_TRIGGER_OUTPUTS) {
            epicsStdoutPrintf("%s: output '%s' is not 0 to %d\n", cmd, args[i].sval, EVR_SIM_TRIGGER_OUTPUTS - 1);
            return;
        }
        // Outputs 1 and 2 give 0x2 | 0x4 = 0x6; naming an output twice changes nothing.
        outputs |= 1u << output;
    }
    // Every accepted output sets a bit, so a zero mask can only mean that none was given.
    if (!outputs) {
        epicsStdoutPrintf("%s: no output given (e.g. %s %d 1 2)\n", cmd, cmd, code);
        return;
    }
    if (evrSimSetCodeOutputs(code, outputs))
        epicsStdoutPrintf("%s: eventCode %d is out of range 0 to %d\n", cmd, code, EVR_MAX_EVENT_CODES - 1);
}

const iocshFuncDef reportDef = {"evrSimReport", 0, nullptr};

void reportCall(const iocshArgBuf *)
{
    evrSimReport();
}

} /* namespace */

extern "C" {

// iocsh keeps the pointers to these definitions, which is why they are static objects and not
// locals.
static void evrSimRegistrar(void)
{
    iocshRegister(&setEventDef, setEventCall);
    iocshRegister(&setCurrentDef, setCurrentCall);
    iocshRegister(&setTicksDef, setTicksCall);
    iocshRegister(&setCodeOutputsDef, setCodeOutputsCall);
    iocshRegister(&reportDef, reportCall);
}

// Makes the function available to a registrar() entry of the same name in a database definition
// file, through which the IOC calls it at startup.
epicsExportRegistrar(evrSimRegistrar);

} /* extern "C" */
