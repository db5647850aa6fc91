/* Port binding, the listing, the accessors and the direct time-stamp source,
 * through asyn and a real IOC core. */
#include <stdarg.h>
#include <string.h>
#include <string>

#include <epicsUnitTest.h>
#include <testMain.h>
#include <dbUnitTest.h>
#include <dbAccess.h>
#include <registryFunction.h>
#include <registry.h>
#include <iocsh.h>
#include <epicsFindSymbol.h>
#include <epicsExport.h>
#include <evrSim.h>
#include <perfMeasureSim.h>

#include "registerTimeStampSource.h"
#include "tssTestSupport.h"

/* A site's time-stamp callbacks, each with a function() entry in
 * tssRegistryTest.dbd: two declared as time-stamp sources (one exported,
 * one static; a third, in C, in tssRegistryTestSource.c), one registered
 * with epicsRegisterFunction as a sub routine would be. One more is
 * registered by a registrar of its own, with no function() entry. */
namespace {
// Running count shared by the four C++ callbacks below. It is never reset, so testDeclaredSources
// compares it with its value just before an image.
int facilityCalls;
// The userPvt of the latest call. testDeclaredSources clears it before each image and then expects
// the port's registration here.
void *facilityArg;
// Common body of the four callbacks: it records the call and leaves the time stamp unwritten.
void facilityCall(void *userPvt, epicsTimeStamp *)
{
    facilityCalls++;
    facilityArg = userPvt;
}
} // namespace

extern "C" {
void tssTestExportedSource(void *userPvt, epicsTimeStamp *pts)
{
    facilityCall(userPvt, pts);
}
static void tssTestFacilitySource(void *userPvt, epicsTimeStamp *pts)
{
    facilityCall(userPvt, pts);
}
void tssTestUndeclaredSource(void *userPvt, epicsTimeStamp *pts)
{
    facilityCall(userPvt, pts);
}
// Static and without a registration macro: it gets into the function registry only through the
// registryFunctionAdd call in the main program, which makes it a registered function that was not
// declared as a source.
static void tssTestRegisteredSource(void *userPvt, epicsTimeStamp *pts)
{
    facilityCall(userPvt, pts);
}
// These macros also define the pvar_func_register_func_ pointers through which the main program
// runs each registrar. Nothing is registered until those calls are made.
tssDeclareTimeStampSource(tssTestExportedSource);
tssDeclareTimeStampSource(tssTestFacilitySource);
epicsRegisterFunction(tssTestUndeclaredSource);

/* tssRegistryTestSource.c */
extern int tssTestCSourceCalls;
extern void *tssTestCSourceArg;
// The registrar pointer of the source written in C, declared here so that the main program can
// call it like those of the C++ sources.
extern REGISTRAR pvar_func_register_func_tssTestCSource;
}

namespace {

// The listing pads names to 16 characters; this one overflows the column and must still be printed
// whole.
const char *const longPort = "CAMERA_PORT_NAME_OF_28_CHARS";     /* longer than 16 */
// The longest name accepted. testBindingAndListing reads it back to show that no character is cut
// off.
const char *const port31 = "P234567890123456789012345678901";   /* 31 characters */
// One character over the limit, so it is refused before any port is looked up.
const char *const port32 = "P2345678901234567890123456789012";  /* 32 characters */

// Has to run before the first successful binding, because the expected count is 0. NULL and an
// empty string both mean the whole list.
void testListingBeforeAnyBinding()
{
    // Each take() hands over only what was printed since the previous one; the two identical
    // expectations below depend on that.
    StdoutCapture out;
    testEqual1(listUserTimeStampSource(NULL), 0);
    sameText(out.take(), "listUserTimeStampSource, found 0 registration(s)\n", "no argument: only the count line");
    testEqual1(listUserTimeStampSource(""), 0);
    sameText(out.take(), "listUserTimeStampSource, found 0 registration(s)\n", "empty argument: only the count line");
}

/* Every refusal prints exactly one message, in the order of the checks:
 * arguments, length, port, function, kind of function, duplicate. */
void testRefusals()
{
    // Rows with two faults pin the order of the checks. NOPORT with NoSuchFunction must report the
    // port, so the port is checked before the function; NOPORT with tssStart shows that it also
    // comes before the kind of function.
    struct Case {
        const char *port;
        const char *function;
        std::string message;
    } cases[] = {
        {NULL, "DiraVarorIdovod", "Usage: registerUserTimeStampSource portName functionName\n"},
        {"", "DiraVarorIdovod", "Usage: registerUserTimeStampSource portName functionName\n"},
        {"PORTA", NULL, "Usage: registerUserTimeStampSource portName functionName\n"},
        {"PORTA", "", "Usage: registerUserTimeStampSource portName functionName\n"},
        {port32, "DiraVarorIdovod",
         fmt("registerUserTimeStampSource, port name %s is too long (at most 31 characters)\n", port32)},
        {"PORTA", "FunctionNameOf32CharactersLong00",
         "registerUserTimeStampSource, function name FunctionNameOf32CharactersLong00 is too long (at most 31 characters)\n"},
        {"NOPORT", "NoSuchFunction", "registerUserTimeStampSource, cannot connect to port NOPORT\n"},
        {"NOPORT", "tssStart", "registerUserTimeStampSource, cannot connect to port NOPORT\n"},
        {"PORTA", "NoSuchFunction", "registerUserTimeStampSource, cannot find function NoSuchFunction\n"},
        {"porta", "DiraVarorIdovod", "registerUserTimeStampSource, cannot connect to port porta\n"},
        /* names are printed as text, never used as formats */
        {"%s%n%p", "DiraVarorIdovod", "registerUserTimeStampSource, cannot connect to port %s%n%p\n"},
        {"PORTA", "%n%s%d", "registerUserTimeStampSource, cannot find function %n%s%d\n"},
    };
    StdoutCapture out;
    for (const Case &c : cases) {
        int status = registerUserTimeStampSource(c.port, c.function);
        // NULL arguments are replaced by the text NULL, since passing a null pointer to %s is
        // undefined.
        testOk(status == -1, "(%s, %s) refused", c.port ? c.port : "NULL", c.function ? c.function : "NULL");
        sameText(out.take(), c.message, "  with its message");
    }
    // A refusal that entered its registration before failing would be found here, or would make
    // the count below differ from 0.
    testOk(find_timeStampSource("PORTA") == NULL, "no refusal left a registration behind");
    listUserTimeStampSource(NULL);
    sameText(out.take(), "listUserTimeStampSource, found 0 registration(s)\n", "listing still empty");
}

// The four bindings made here stay for the rest of the run. testWarnings expects longPort to be on
// the pipelined source already, and testAccessors uses PORTA.
void testBindingAndListing()
{
    StdoutCapture out;
    testEqual1(registerUserTimeStampSource("PORTA", "DiraVarorIdovod"), 0);
    testEqual1(registerUserTimeStampSource(longPort, "PipelinedTimeStampSource"), 0);
    testEqual1(registerUserTimeStampSource("PORTB", "DiraVarorIdovod"), 0);
    testEqual1(registerUserTimeStampSource(port31, "DiraVarorIdovod"), 0);
    sameText(out.take(), "", "successful bindings print nothing");

    /* The duplicate keeps the first binding and names its function. */
    testEqual1(registerUserTimeStampSource("PORTA", "PipelinedTimeStampSource"), -1);
    // Uniqueness goes by port alone: PORTA is refused although another function is asked for, and
    // the message gives the bound function, not the requested one.
    sameText(out.take(),
             "registerUserTimeStampSource, found that function(DiraVarorIdovod) has been registered for port (PORTA)\n",
             "duplicate message names the first binding's function");
    adTimeStampSource_p a = find_timeStampSource("PORTA");
    testOk(a && strcmp(a->functionName, "DiraVarorIdovod") == 0 &&
               a->pFunction == (timeStampCallback) registryFunctionFind("DiraVarorIdovod"),
           "first binding unchanged");
    // PORTA is bound, so these two lookups would succeed if case were ignored or if a prefix were
    // enough.
    testOk(find_timeStampSource("porta") == NULL, "lookup is case-sensitive");
    testOk(find_timeStampSource("PORT") == NULL, "lookup compares whole names");
    adTimeStampSource_p p31 = find_timeStampSource(port31);
    testOk(p31 && strcmp(p31->portName, port31) == 0, "31-character port name kept whole");

    // The listing prints the callbacks' addresses, which can differ from run to run, so the
    // expected text is built from the registry's own pointers.
    void *direct = (void *) registryFunctionFind("DiraVarorIdovod");
    void *pipelined = (void *) registryFunctionFind("PipelinedTimeStampSource");
    // Asking for one port prints its entry without the count line that heads the full listing.
    testEqual1(listUserTimeStampSource("PORTB"), 0);
    sameText(out.take(),
             fmt(" port name:            PORTB     function name:  DiraVarorIdovod, (%p)\n"
                 " time-stamp source has 0 PV(s)\n",
                 direct),
             "one registration, no records");

    // An unknown port is not an error in the return value, which is still 0; only the message
    // tells.
    testEqual1(listUserTimeStampSource("NOPORT"), 0);
    sameText(out.take(), "listUserTimeStampSource, cannot find port name (NOPORT)\n", "unknown port in the listing");
    testEqual1(listUserTimeStampSource("%s%n%p"), 0);
    sameText(out.take(), "listUserTimeStampSource, cannot find port name (%s%n%p)\n",
             "format characters in the port name are printed as they are");

    // Entries are expected in the order of binding. Names are right-aligned to 16 characters after
    // one space: PORTA, with 5 characters, follows 12 spaces, while the 28-character name follows
    // one. The refused duplicate of PORTA adds no fifth entry.
    std::string want = "listUserTimeStampSource, found 4 registration(s)\n";
    want += fmt(" port name:            PORTA     function name:  DiraVarorIdovod, (%p)\n", direct);
    want += " time-stamp source has 0 PV(s)\n";
    want += fmt(" port name: %s     function name: PipelinedTimeStampSource, (%p)\n", longPort, pipelined);
    want += " time-stamp source has 0 PV(s)\n";
    want += fmt(" port name:            PORTB     function name:  DiraVarorIdovod, (%p)\n", direct);
    want += " time-stamp source has 0 PV(s)\n";
    want += fmt(" port name: %s     function name:  DiraVarorIdovod, (%p)\n", port31, direct);
    want += " time-stamp source has 0 PV(s)\n";
    testEqual1(listUserTimeStampSource(NULL), 0);
    sameText(out.take(), want, "all registrations in order, long names printed whole");
}

/* A refused symbol leaves nothing in the function registry: the lookup
 * never reaches the process's symbol table, which would enter the name. */
void testSymbolsLeaveNoTrace()
{
    const char *const symbol = "epicsTimeGetCurrent"; /* exported by libCom; no function() entry, no command */
    StdoutCapture out;
    testOk(epicsFindSymbol(symbol) != NULL, "%s is a symbol of the process", symbol);
    // The dump goes to standard output, so the capture has to be open before this call.
    registryDump();
    std::string dump = out.take();
    // The spaces on both sides make this a match of the whole name; a longer registered name that
    // contains it does not count.
    testOk(dump.find(std::string(" ") + symbol + " ") == std::string::npos,
           "after its refusal the registry holds no entry %s", symbol);
}

/* Only functions declared as time-stamp sources are bound, whatever else
 * registers a function; an image of a refused port calls nothing. */
void testDeclaredSources()
{
    const std::string notASource = "is no time-stamp source: only functions declared with "
                                   "tssDeclareTimeStampSource (registerTimeStampSource.h) in place of "
                                   "epicsRegisterFunction can be bound\n";
    // The last two results are both refusals but differ in message: notSource is for a name that
    // is registered or is a symbol of the process, unknown for one that is neither.
    enum Result { binds, notSource, unknown };
    struct Case {
        const char *function;
        const char *what;
        Result result;
        // The counter that the callback raises. It is NULL for functions that are not the test's
        // own; for those only the missing registration can be checked.
        int *calls;
    } cases[] = {
        {"tssTestExportedSource", "declared, exported", binds, &facilityCalls},
        {"tssTestFacilitySource", "declared, static", binds, &facilityCalls},
        {"tssTestCSource", "declared in C", binds, &tssTestCSourceCalls},
        {"tssTestUndeclaredSource", "registered with epicsRegisterFunction and function()", notSource,
         &facilityCalls},
        {"tssTestRegisteredSource", "registered by a registrar, no function()", notSource, &facilityCalls},
        {"tssStart", "the module's sub routine", notSource, NULL},
        {"aSubPulseId", "the module's aSub routine", notSource, NULL},
        {"asSubProcess", "Base's sub routine", notSource, NULL},
        {"asSubInit", "Base's sub routine", notSource, NULL},
        /* symbols of the process that nothing registers */
        {"epicsTimeGetCurrent", "a symbol", notSource, NULL},
        {"abort", "a symbol", notSource, NULL},
        {"exit", "a symbol", notSource, NULL},
        {"printf", "a symbol", notSource, NULL},
        {"iocshCmd", "a symbol", notSource, NULL},
        {"epicsThreadSuspendSelf", "a symbol", notSource, NULL},
        {"tssTestNoSuchSource", "neither registered nor a symbol", unknown, NULL},
    };
    StdoutCapture out;
    for (const Case &c : cases) {
        // The port takes the function's name, so each row has a port of its own and the check for
        // duplicates never interferes. Names added to the table must therefore also fit the limit
        // of 31 characters for ports.
        TestPort port(c.function);
        int status = registerUserTimeStampSource(c.function, c.function);
        bool bound = c.result == binds;
        std::string message =
            bound                  ? std::string()
            : c.result == notSource ? fmt("registerUserTimeStampSource, function %s ", c.function) + notASource
                                    : fmt("registerUserTimeStampSource, cannot find function %s\n", c.function);
        testOk(status == (bound ? 0 : -1), "%s (%s) %s", c.function, c.what, bound ? "binds" : "refused");
        sameText(out.take(), message, bound ? "  silently" : "  with its message");
        adTimeStampSource_p pTss = find_timeStampSource(c.function);
        // Several rows share facilityCalls, so only the change across this one image means
        // anything.
        int before = c.calls ? *c.calls : 0;
        // Both pointers are cleared because the check below accepts a match in either. A value
        // left by an earlier row must not be able to satisfy it.
        facilityArg = tssTestCSourceArg = NULL;
        port.image();
        // In the binding case pTss is tested first, which keeps a failed binding from being
        // dereferenced. Rows that bind must name a counter, as it is read without a null check.
        if (bound)
            testOk(pTss && pTss->pFunction == (timeStampCallback) registryFunctionFind(c.function) &&
                       *c.calls == before + 1 && (facilityArg == pTss || tssTestCSourceArg == pTss),
                   "  an image calls it with its registration");
        else
            testOk(!pTss && (!c.calls || *c.calls == before), "  no registration, and an image calls nothing");
    }
}

/* A declaration that takes a name already declared. */
void testDeclarationClash()
{
    // The name is already declared with this function, so the calls below meet an existing entry.
    // Whether a declaration clashes is decided by comparing the function pointers under that name.
    timeStampCallback direct = (timeStampCallback) registryFunctionFind("DiraVarorIdovod");
    timeStampCallback other = (timeStampCallback) tssTestExportedSource;
    StdoutCapture out;
    // Repeating a declaration with the same name and function returns 0, so it does no harm if a
    // registrar runs twice.
    testEqual1(tssAddTimeStampSource("DiraVarorIdovod", direct), 0);
    sameText(out.take(), "", "the same function declared again: accepted silently");
    testEqual1(tssAddTimeStampSource("DiraVarorIdovod", other), -1);
    sameText(out.take(),
             "tssAddTimeStampSource: time-stamp source DiraVarorIdovod is declared by another function already; "
             "the first one stays\n",
             "another function under the name: refused");
    testEqual1(tssAddTimeStampSource(NULL, other), -1);
    // The output of both bad calls is taken together, so the message is expected twice.
    testEqual1(tssAddTimeStampSource("tssTestNullSource", NULL), -1);
    sameText(out.take(),
             "tssAddTimeStampSource: a time-stamp source needs a name and a function\n"
             "tssAddTimeStampSource: a time-stamp source needs a name and a function\n",
             "null name or function: refused");
    // A return value of -1 alone would not show that the table is unchanged. Binding a new port by
    // the disputed name does: it must still get the first function.
    TestPort port("PORTC");
    testEqual1(registerUserTimeStampSource("PORTC", "DiraVarorIdovod"), 0);
    adTimeStampSource_p pTss = find_timeStampSource("PORTC");
    testOk(pTss && pTss->pFunction == direct, "the name still binds the first function");
}

/* Bindings that work, but not as one would expect: said when made. */
void testWarnings()
{
    StdoutCapture out;
    TestPort second("PORTP2");
    // Status 0 together with a message: a warning does not stop the binding. The port named first
    // in it is longPort, bound to the pipelined source by testBindingAndListing, so that test has
    // to run earlier.
    testOk(registerUserTimeStampSource("PORTP2", "PipelinedTimeStampSource") == 0 && second.connected,
           "a second port on the pipelined source binds");
    sameText(out.take(),
             fmt("registerUserTimeStampSource, warning: ports %s and PORTP2 share the one pipeline of "
                 "PipelinedTimeStampSource: each image of either takes the oldest trigger capture, so unless every "
                 "trigger gives one image on only one of them, they take each other's captures and their images "
                 "carry wrong pulse IDs\n",
                 longPort),
             "  with a warning that says what happens");
    // PORTA, PORTB and the 31-character port already use this source, so this binding would
    // trigger a sharing warning if the direct source had one.
    TestPort direct2("PORTD2");
    testEqualLong(registerUserTimeStampSource("PORTD2", "DiraVarorIdovod"), 0, "more ports on the direct source");
    sameText(out.take(), "", "  silently: each has its own event");
}

/* After iocInit: bound, and images stamped, but no record can attach. */
void testBindingAfterInit()
{
    // Valid only between iocInit and shutdown, which is why the main program calls it last. Before
    // iocInit the same binding would print nothing.
    StdoutCapture out;
    TestPort late("PORTL");
    testEqualLong(registerUserTimeStampSource("PORTL", "DiraVarorIdovod"), 0, "a binding after iocInit is made");
    sameText(out.take(),
             "registerUserTimeStampSource, warning: port PORTL is bound after iocInit: its images are stamped, but no "
             "record can attach to it any more\n",
             "  with a warning");
    // PORTL never had an event code set, so its image asks for event code 0, and the simulated
    // event is placed there.
    evrSimSetEvent(0, 4321, 77, 0);
    epicsTimeStamp ts = late.image();
    testStamp(ts, 4321, 77, "  its images are stamped");
}

// Runs before any image is taken on PORTA, otherwise the getters would not read 0. A null handle
// gives -1, except for the pulse ID difference, where the result is 0.
void testAccessors()
{
    adTimeStampSource_p a = find_timeStampSource("PORTA");
    struct {
        const char *name;
        epicsInt32 (*get)(adTimeStampSource_p);
        epicsInt32 nullResult;
    } getters[] = {
        {"getEventCode", getEventCode_timeStampSource, -1},
        {"getActivePulseID", getActivePulseID_timeStampSource, -1},
        {"getCurrentPulseID", getCurrentPulseID_timeStampSource, -1},
        {"getDiffPulseID", getDiffPulseID_timeStampSource, 0},
        {"getCurrentTimeSlot", getCurrentTimeSlot_timeStampSource, -1},
        {"getErTicks", getErTicks_timeStampSource, -1},
    };
    for (const auto &g : getters) {
        testOk(g.get(NULL) == g.nullResult, "%s of a null handle gives %d", g.name, g.nullResult);
        testOk(g.get(a) == 0, "%s reads 0 before the first time-stamp request", g.name);
    }
    testEqual1(setEventCode_timeStampSource(NULL, 5), -1);
    // The setter makes no range check: 0 and the negative value are stored and returned just like
    // the ordinary codes.
    const epicsInt32 codes[] = {0, -7, 140, 255};
    for (epicsInt32 code : codes) {
        testOk(setEventCode_timeStampSource(a, code) == code, "setEventCode(%d) returns the value stored", code);
        testEqualLong(getEventCode_timeStampSource(a), code, "  and getEventCode reads it back");
    }
}

// The steps build on each other: the first image needs a registration whose event code was never
// set, and the later ones rely on code 40 set after it.
void testDirectSource(TestPort &port)
{
    adTimeStampSource_p d = find_timeStampSource("PORTD");
    // One counter for each scan list of the registration, so that a request on the wrong list is
    // noticed as well.
    ScanCounter scans(d->ioScanPvt);
    ScanCounter slowScans(d->slowIoScanPvt);

    /* A port whose event code was never set asks for event code 0. */
    evrSimSetEvent(0, 777, 1000 << 17 | 42, 0);
    epicsTimeStamp ts = port.image();
    testStamp(ts, 777, (1000u << 17 | 42), "event code 0 used before one is set");

    setEventCode_timeStampSource(d, 40);
    // The low 17 bits of the nanoseconds hold the pulse ID: 9 << 17 | 1203 is 1180851 and gives
    // 1203. The difference is plain current minus active, with no correction for a wrap or an
    // invalid ID: 1203 - 1200 is 3, but 5 - 131030 is -131025.
    struct {
        const char *what;
        epicsUInt32 eventNsec;
        epicsUInt32 currentNsec;
        epicsInt32 active, current, diff;
    } cases[] = {
        {"current after the event", 5u << 17 | 1200, 9u << 17 | 1203, 1200, 1203, 3},
        {"pulse ID wrapped in between", 3u << 17 | 131030, 4u << 17 | 5, 131030, 5, 5 - 131030},
        {"invalid pulse ID of the event", 7u << 17 | 0x1FFFF, 8u << 17 | 100, 131071, 100, 100 - 131071},
    };
    for (const auto &c : cases) {
        evrSimSetEvent(40, 1700000000u, c.eventNsec, 0);
        // The current time is one second after the event, so an image stamped with the wrong one
        // of the two would be caught by its seconds.
        evrSimSetCurrent(1700000001u, c.currentNsec, 0);
        ts = port.image();
        testOk(ts.secPastEpoch == 1700000000u && ts.nsec == c.eventNsec, "%s: event time stamp handed back", c.what);
        testOk(getActivePulseID_timeStampSource(d) == c.active && getCurrentPulseID_timeStampSource(d) == c.current &&
                   getDiffPulseID_timeStampSource(d) == c.diff,
               "  active %d, current %d, diff %d (got %d, %d, %d)", c.active, c.current, c.diff,
               getActivePulseID_timeStampSource(d), getCurrentPulseID_timeStampSource(d),
               getDiffPulseID_timeStampSource(d));
        testOk(d->active_timestamp.secPastEpoch == ts.secPastEpoch && d->active_timestamp.nsec == ts.nsec,
               "  snapshot keeps the event time stamp");
    }

    /* A failing timing library is passed on as it is. */
    evrSimSetEvent(40, 12, 0x1FFFF, -1);
    // The simulated read returns status -1 along with a time stamp. The port must get that time
    // stamp as it is, not a substitute.
    ts = port.image();
    testStamp(ts, 12, 0x1FFFF, "failed event read passed on unchanged");

    /* Time slot: bits 29 to 31 of modifier word 3, whatever the rest holds. */
    evrSimSetEvent(40, 1, 1, 0);
    for (epicsUInt32 slot = 0; slot < 8; slot++) {
        // All 29 lower bits are set, so any that leaked into the result would show: slot 5 makes
        // the word 0xBFFFFFFF, which must read 5. Slot 7 makes it 0xFFFFFFFF, which a
        // sign-extending shift would turn into -1.
        evrSimSetCurrent(2, 2, slot << 29 | 0x1FFFFFFFu);
        port.image();
        testOk(getCurrentTimeSlot_timeStampSource(d) == (epicsInt32) slot, "time slot %u from word 3", slot);
    }

    /* Ticks are unsigned; the accessor hands back the same bits. */
    evrSimSetTicks(0x80000005u);
    port.image();
    // 0x80000005 as a signed 32-bit value is -2147483643. Callers have to convert back to unsigned
    // to get the tick count.
    testEqualLong(getErTicks_timeStampSource(d), (epicsInt32) 0x80000005u, "ticks with the top bit set read negative");

    /* One scan request per image, never a slow one. */
    unsigned before = scans.served(), slowBefore = slowScans.served();
    for (int i = 0; i < 5; i++)
        port.image();
    testOk(scans.served() == before + 5, "five images, five scans of the port's list (%u)", scans.served() - before);
    testEqualLong(slowScans.served() - slowBefore, 0, "the direct source never requests the slow list");

    /* A null private pointer touches nothing. */
    timeStampCallback direct = (timeStampCallback) registryFunctionFind("DiraVarorIdovod");
    // Arbitrary marker values: if the callback wrote anything, they would change.
    epicsTimeStamp untouched = {11, 22};
    before = scans.served();
    direct(NULL, &untouched);
    testStamp(untouched, 11, 22, "null private pointer leaves the time stamp");
    testOk(scans.served() == before, "  and requests no scan");
}

/* A camera at 120 Hz that asks 2 ms after each trigger, replayed on the
 * manual clock: once its readout is learned, an image held up until just
 * after the next trigger gets that trigger's time stamp with the pulse ID
 * marked invalid, and the image after it, on time, its own. */
void testDirectSourceStall(TestPort &port)
{
    adTimeStampSource_p r = find_timeStampSource("PORTR");
    setEventCode_timeStampSource(r, 40);
    // Three pulses of 2777.7777 us are 8333.3331 us between triggers, hence the 120 Hz.
    const double periodUs = 2777.7777, originUs = 1e6;
    const int firstPulse = 3000, images = 40;
    // The trigger number sits above the 17 bits of the pulse ID, so each trigger has its own time
    // stamp even when the ID is marked invalid. Trigger 41 with pulse 3123 gives 41 << 17 | 3123,
    // which is 5377075.
    auto nsecOf = [](int k, int pulseId) { return (epicsUInt32) k << 17 | (epicsUInt32) pulseId; };
    /* Trigger k fires (pulse firstPulse + 3k) and the camera asks afterUs
     * later; returns what the image got. */
    auto image = [&](int k, double afterUs) {
        int pulseId = firstPulse + 3 * k;
        // Event, current pulse and clock must all be set before the image asks. The current pulse
        // may equal the trigger's own because every afterUs used here is shorter than one pulse
        // period.
        evrSimSetEvent(40, 5000, nsecOf(k, pulseId), 0);
        evrSimSetCurrent(5000, nsecOf(k, pulseId), 0);
        perfMeasureSetClock(originUs + 3 * k * periodUs + afterUs);
        return port.image();
    };
    int own = 0;
    // These images teach the source the camera's readout: they ask 2000, 2040, 2080, 2120 and 2160
    // us after their triggers, in turn. Without them the stall below would have nothing to be
    // compared with.
    for (int k = 0; k < images; k++) {
        epicsTimeStamp ts = image(k, 2000 + 40 * (k % 5));
        own += ts.secPastEpoch == 5000 && ts.nsec == nsecOf(k, firstPulse + 3 * k);
    }
    testEqualLong(own, images, "images 2 ms after their trigger carry its pulse ID");

    /* The image of trigger 40 comes after trigger 41 fired. */
    epicsTimeStamp stalled = image(images + 1, 100);
    testStamp(stalled, 5000, nsecOf(images + 1, 0x1FFFF),
              "an image asking 0.1 ms after the next trigger: its time stamp, the pulse ID marked invalid");
    // Only the ID given to the image is marked invalid, as 131071, which is 0x1FFFF. The active
    // pulse ID still reports the event that was read, 3123.
    testOk(getImagePulseID_timeStampSource(r) == 131071 &&
               getActivePulseID_timeStampSource(r) == firstPulse + 3 * (images + 1),
           "  ImagePulseID 131071, ActivePulseID the trigger's pulse (%d, %d)", getImagePulseID_timeStampSource(r),
           getActivePulseID_timeStampSource(r));
    // The same trigger again, with only the clock moved on to 2000 us after it. The refusal just
    // before must not spoil this image.
    epicsTimeStamp next = image(images + 1, 2000);
    testStamp(next, 5000, nsecOf(images + 1, firstPulse + 3 * (images + 1)),
              "  the image of that trigger, 2 ms after it, carries its pulse ID");
    perfMeasureSetClock(-1);
}

/* A source called with a pointer that is no registration (a sub record
 * given the source's name in SNAM, a facility's own call) does nothing; the
 * first such call of each source says so. */
void testStrangers()
{
    // The contents are those of a real registration and only the address differs, so a source has
    // to recognise registrations by address rather than by what they hold.
    adTimeStampSource copy = *find_timeStampSource("PORTD"); /* looks like one, is none */
    int notEven[64] = {0};
    StdoutCapture out;
    const char *const sources[] = {"DiraVarorIdovod", "PipelinedTimeStampSource"};
    // The message is counted for each source separately: &copy comes first and draws it, notEven
    // follows in silence, and the second source speaks once again. The null pointer passed in
    // testDirectSource does not use up the message.
    for (const char *source : sources) {
        timeStampCallback callback = (timeStampCallback) registryFunctionFind(source);
        void *const strangers[] = {&copy, notEven};
        for (void *stranger : strangers) {
            epicsTimeStamp untouched = {11, 22};
            callback(stranger, &untouched);
            testOk(untouched.secPastEpoch == 11 && untouched.nsec == 22, "%s(%p) leaves the time stamp", source,
                   stranger);
            sameText(out.take(),
                     stranger == &copy
                         ? fmt("ERROR: %s called with %p, which is no port registration of "
                               "registerUserTimeStampSource: it does nothing (said once)\n",
                               source, stranger)
                         : std::string(),
                     "  said the first time only");
        }
    }
    testOk(notEven[0] == 0 && copy.eventCode == find_timeStampSource("PORTD")->eventCode, "nothing written to them");
}

} // namespace

MAIN(tssRegistryTest)
{
    // A fixed count, to be changed along with the tables: a new row adds two tests in testRefusals
    // and three in testDeclaredSources, while a new getter in testAccessors adds two.
    testPlan(175);

    tssTestIocPrepare();
    /* what a facility's database definition and registrars do */
    testdbReadDatabase("tssRegistryTest.dbd", NULL, NULL);
    (*pvar_func_register_func_tssTestExportedSource)();
    (*pvar_func_register_func_tssTestFacilitySource)();
    (*pvar_func_register_func_tssTestCSource)();
    (*pvar_func_register_func_tssTestUndeclaredSource)();
    // Entered in the registry directly, which makes the function findable by name without
    // declaring it as a time-stamp source.
    registryFunctionAdd("tssTestRegisteredSource", (REGISTRYFUNCTION) tssTestRegisteredSource);

    // The ports must exist before testRefusals, which expects PORTA to connect and the check to go
    // on to the function name.
    TestPort a("PORTA"), b("PORTB"), l(longPort), p31(port31);
    testListingBeforeAnyBinding();
    testRefusals();
    testSymbolsLeaveNoTrace();
    testBindingAndListing();
    testWarnings();
    testDeclaredSources();
    testDeclarationClash();
    testAccessors();

    /* The direct-source records sit on the port's list. */
    TestPort d("PORTD"), stalling("PORTR");
    // Bound only now because testBindingAndListing expects exactly four registrations, yet before
    // the database is loaded and iocInit runs, since no record can attach to a later binding.
    testEqual1(registerUserTimeStampSource("PORTD", "DiraVarorIdovod"), 0);
    testEqual1(registerUserTimeStampSource("PORTR", "DiraVarorIdovod"), 0);
    testdbReadDatabase("tssRegistryTest.db", NULL, "P=TST:,PORT=PORTD");
    testIocInitOk();
    // Must be the first to use PORTD, whose event code has to be still unset. testStrangers later
    // copies the same registration.
    testDirectSource(d);
    testDirectSourceStall(stalling);
    testStrangers();
    testBindingAfterInit();
    testIocShutdownOk();
    testdbCleanup();
    return testDone();
}
