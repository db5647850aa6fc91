/* libFuzzer target: the arguments of the module's IOC shell commands.
 *
 * The commands are found by name with iocshFindCommand and their functions
 * called directly with an iocshArgBuf array, as the IOC shell would call
 * them once it has split a line. The line parser itself is left out: it acts
 * on redirections and include files, which have nothing to do with the
 * module and must not touch the file system here.
 *
 * Input: a sequence of at most maxCalls calls. Each call is a command byte
 * (value mod 3: 0 registerUserTimeStampSource, 1 listUserTimeStampSource,
 * 2 tssReport), then one field per argument of that command, each a kind
 * byte (value mod 8) and its text:
 *   0     NULL, what the shell passes for a missing argument
 *   1     the empty string
 *   2..6  the bytes up to the next NUL or the end of the input
 *   7     a repeat byte r, then bytes up to the next NUL: that text repeated
 *         (r + 1) * 64 times, up to 64 KiB, for arguments far beyond any
 *         name; rarer than the others, as it costs the most
 * ASCII digits work for both bytes: "0" "2CAM1\0" "2DiraVarorIdovod\0" is
 * registerUserTimeStampSource CAM1 DiraVarorIdovod.
 *
 * Every argument is a heap block of exactly its length, and the array holds
 * exactly the command's number of arguments, so that any read past either is
 * caught. After each registerUserTimeStampSource the registry must still
 * hold only bindings of asyn ports that exist, each to the function found
 * under its name.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <iocsh.h>
#include <registryFunction.h>

#include "registerTimeStampSource.h"
#include "tssFuzzIoc.h"

namespace {

const int maxCalls = 8;
const size_t maxArgument = 64 * 1024;

const char *const commandNames[] = {"registerUserTimeStampSource", "listUserTimeStampSource", "tssReport"};
const int commandCount = sizeof(commandNames) / sizeof(commandNames[0]);
const iocshCmdDef *commands[commandCount];

const char *const allPorts[] = {TSS_FUZZ_PIPELINED_PORT, TSS_FUZZ_DIRECT_PORT, TSS_FUZZ_LONG_PORT,
                                TSS_FUZZ_FREE_PORT};

class Input {
public:
    Input(const uint8_t *data, size_t size) : p(data), end(data + size) {}
    bool empty() const { return p == end; }
    uint8_t byte() { return p < end ? *p++ : 0; }
    /* Up to the next NUL (consumed) or the end. */
    std::string text()
    {
        const uint8_t *nul = static_cast<const uint8_t *>(memchr(p, 0, end - p));
        const uint8_t *stop = nul ? nul : end;
        std::string s(reinterpret_cast<const char *>(p), stop - p);
        p = nul ? nul + 1 : end;
        return s;
    }

private:
    const uint8_t *p;
    const uint8_t *end;
};

/* One argument: NULL or a heap copy of exactly its length. */
char *argument(Input &in)
{
    switch (in.byte() % 8) {
    case 0:
        return NULL;
    case 1:
        return static_cast<char *>(calloc(1, 1));
    case 7: {
        size_t repeat = (in.byte() + 1u) * 64u;
        std::string s = in.text();
        if (s.empty())
            s = "%s";
        if (s.size() > maxArgument)
            s.resize(maxArgument);
        /* Whole copies of the text, by doubling, so that building the
         * argument costs little next to the command. */
        const size_t length = s.size() * std::min(repeat, maxArgument / s.size());
        while (s.size() * 2 <= length)
            s += s;
        s.append(s, 0, length - s.size());
        return strdup(s.c_str());
    }
    default: {
        std::string s = in.text();
        return strdup(s.c_str());
    }
    }
}

[[noreturn]] void mismatch(const char *what, const char *port)
{
    fprintf(stderr, "shellArgsFuzz: %s (port %s)\n", what, port ? port : "NULL");
    abort();
}

void checkRegistry(const char *portArg)
{
    for (const char *port : allPorts) {
        adTimeStampSource_p pTss = find_timeStampSource(port);
        if (pTss && (!pTss->pFunction ||
                     registryFunctionFind(pTss->functionName) != reinterpret_cast<REGISTRYFUNCTION>(pTss->pFunction)))
            mismatch("a binding's callback is not the function registered under its name", port);
    }
    if (portArg && find_timeStampSource(portArg) && !tssFuzzIsPort(portArg))
        mismatch("a port that asyn does not know was bound", portArg);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    tssFuzzIocStart();
    for (int i = 0; i < commandCount; i++) {
        /* Deprecated: callers are meant to go through iocshCmd, that is
         * through the line parser, which must stay out of the way here. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        commands[i] = iocshFindCommand(commandNames[i]);
#pragma GCC diagnostic pop
        if (!commands[i] || !commands[i]->func || !commands[i]->pFuncDef) {
            fprintf(stderr, "shellArgsFuzz: IOC shell command %s is not registered\n", commandNames[i]);
            abort();
        }
        for (int a = 0; a < commands[i]->pFuncDef->nargs; a++)
            if (commands[i]->pFuncDef->arg[a]->type != iocshArgString) {
                fprintf(stderr, "shellArgsFuzz: %s takes an argument that is not a string\n", commandNames[i]);
                abort();
            }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in(data, size);
    for (int call = 0; call < maxCalls && !in.empty(); call++) {
        int which = in.byte() % commandCount;
        const iocshCmdDef *cmd = commands[which];
        const int nargs = cmd->pFuncDef->nargs;

        std::vector<char *> strings(nargs);
        for (char *&s : strings)
            s = argument(in);
        iocshArgBuf *args = static_cast<iocshArgBuf *>(malloc(nargs * sizeof(iocshArgBuf)));
        for (int a = 0; a < nargs; a++)
            args[a].sval = strings[a];

        cmd->func(args);
        if (which == 0)
            checkRegistry(strings[0]);

        free(args);
        for (char *s : strings)
            free(s);
    }
    return 0;
}
