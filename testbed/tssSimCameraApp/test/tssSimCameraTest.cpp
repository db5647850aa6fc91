/* tssSimCameraTest.cpp: the simulated detector's ports, images and messages.
 *
 * A deterministic time-stamp source is bound to a detector port through asyn,
 * so every image line is known exactly. The lines are printed by the port's
 * image thread on the console of the command that asked for them, which is
 * what the captures below read.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <epicsEvent.h>
#include <epicsThread.h>
#include <epicsTime.h>
#include <epicsUnitTest.h>
#include <testMain.h>
#include <dbAccess.h>
#include <dbUnitTest.h>
#include <iocsh.h>
#include <asynDriver.h>
#include <tssSimCamera.h>

#include <testOutputCapture.h>
#include <tssTestSupport.h>

// Drives the simulated detector through its C functions and its shell commands and compares the
// console text with lines computed here. A source bound to simCam1 hands out a fixed table of
// stamps, and because it is bound before the first image, the image number alone determines the
// expected line. The groups share the ports and their counters: simCam1 stands at 8 images after
// the image test, and the refusal and report tests depend on that number. The port with the long
// name keeps the default source, and simCam3 is left for the concurrent commands.
extern "C" int simDetTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

namespace {

/* The stamps the bound source hands out, one per image, in order. The words
 * exercise %u beyond 2^31, the invalid pulse ID 0x1FFFF, the last valid
 * pulse ID and pulse IDs under high nsec bits. */
const epicsTimeStamp stamps[] = {
    {4000000000u, 131071},
    {12, (5u << 17) | 131039u},
    {13, 999999999},
    {2147483648u, 0},
    {15, (1u << 17) | 1u},
    {16, 131040},
    {17, 262143},
};
// Image 8 goes past the end of the table, so both the source and expectedLines wrap with this
// count.
const int nStamps = sizeof(stamps) / sizeof(stamps[0]);

// Updated on the detector's thread and read by the test after the image command has returned. It
// must outlive the binding, which is why it lives in the main function.
struct StampSource {
    int           next;
    epicsThreadId thread;        /* the thread of the first call */
    bool          oneThread;     /* every call came from that thread */
};

// The first call records its thread, and later calls only compare with it. Once oneThread has
// become false it stays false.
void stampSource(void *userPvt, epicsTimeStamp *pTimeStamp)
{
    StampSource *src = static_cast<StampSource *>(userPvt);
    epicsThreadId self = epicsThreadGetIdSelf();
    if (src->next == 0) {
        src->thread = self;
        src->oneThread = true;
    } else if (self != src->thread) {
        src->oneThread = false;
    }
    *pTimeStamp = stamps[src->next % nStamps];
    // Advances once per call, so it also serves as the count of how often asyn asked for a stamp.
    src->next++;
}

// Builds the expected text independently of the detector. The pulse ID is the low 17 bits of nsec:
// 786399, which is 5 * 131072 + 131039, gives 131039, and 262143 gives 131071.
std::string imageLine(const char *port, int number, const epicsTimeStamp &ts)
{
    char line[256];
    epicsSnprintf(line, sizeof(line), "tssSimCamera %s image %d secPastEpoch %u nsec %u pulseID %u\n",
                  port, number, ts.secPastEpoch, ts.nsec, ts.nsec & 0x1FFFF);
    return line;
}

/* The lines of images first..last, stamped with stamps[first-1...]. */
std::string expectedLines(const char *port, int first, int last)
{
    std::string lines;
    for (int n = first; n <= last; n++)
        lines += imageLine(port, n, stamps[(n - 1) % nStamps]);
    return lines;
}

int lastImageNumber(const char *port)
{
    // Differs from 0, the count of a new port, so a call that stores nothing is not taken for a
    // port without images.
    int number = -1;
    tssSimCameraLastImage(port, &number, NULL);
    return number;
}

// Creates the three ports that the later tests use. Row order matters: simCam1 must be made before
// the row that expects it to exist already.
void testConfig(const char *longName)
{
    testDiag("tssSimCameraConfig creates asyn ports");
    struct {
        const char *portName;
        int         status;
        const char *message;
    } rows[] = {
        {"simCam1", 0, ""},
        {"simCam1", -1, "tssSimCameraConfig: port simCam1 already exists\n"},
        {"", -1, "tssSimCameraConfig: portName is required\n"},
        {NULL, -1, "tssSimCameraConfig: portName is required\n"},
        {longName, 0, ""},
        {"simCam3", 0, ""},
    };
    for (const auto &r : rows) {
        // A fresh capture per row keeps the message of one call out of the comparison for the
        // next.
        StdoutCapture console;
        int status = tssSimCameraConfig(r.portName);
        testOk(status == r.status, "tssSimCameraConfig(%s) = %d", r.portName, status);
        sameText(console.text(), r.message, "  and prints what it should");
    }
    asynUser *pasynUser = pasynManager->createAsynUser(NULL, NULL);
    // Looks the port up by the full name, so a name cut short at creation would not be found.
    testOk(pasynManager->connectDevice(pasynUser, longName, 0) == asynSuccess,
           "the port of a 63-character name is an asyn port");
    pasynManager->freeAsynUser(pasynUser);
    testOk(lastImageNumber("simCam1") == 0, "a new port has delivered no image");
}

// Expects simCam1 to have delivered nothing yet and leaves it at 8 images, a number that later
// tests check.
void testImages(StampSource *src)
{
    testDiag("images are stamped through asyn on the port's thread, numbered from 1");
    struct {
        int count;
        // The number the first image of this command must carry, one more than the counts of the
        // rows before it: 1, then 1 + 3 = 4, then 4 + 2 = 6.
        int first;
    } rows[] = {{3, 1}, {2, 4}, {1, 6}};
    for (const auto &r : rows) {
        StdoutCapture console;
        int status = tssSimCameraImage("simCam1", r.count);
        testOk(status == 0, "tssSimCameraImage simCam1 %d = %d", r.count, status);
        // The second row, for example, covers images 4 to 4 + 2 - 1 = 5, stamped from stamps[3]
        // and stamps[4].
        sameText(console.text(), expectedLines("simCam1", r.first, r.first + r.count - 1),
                   "  prints each image's line");
    }
    // 3 + 2 + 1 images make 6 calls; a retry or an extra update per image would raise the count.
    testOk(src->next == 6, "the source was asked once per image (%d)", src->next);
    testOk(src->oneThread && src->thread != epicsThreadGetIdSelf(),
           "every image was stamped on one thread, not the caller's");

    int number = 0;
    epicsTimeStamp ts = {0, 0};
    testEqual1(tssSimCameraLastImage("simCam1", &number, &ts), 0);
    // Image 6 has index 5 in the table, so {16, 131040} is expected.
    testOk(number == 6 && ts.secPastEpoch == stamps[5].secPastEpoch && ts.nsec == stamps[5].nsec,
           "the last image is number 6 with its stamp (%d: %u, %u)", number,
           ts.secPastEpoch, ts.nsec);

    StdoutCapture shell;
    // Goes on with the same numbering as the C calls. Image 7 uses the last table entry and image
    // 8 the first one again.
    testEqual1(iocshCmd("tssSimCameraImage simCam1 2"), 0);
    sameText(shell.text(), expectedLines("simCam1", 7, 8),
               "the shell command prints images 7 and 8");
    testOk(lastImageNumber("simCam1") == 8, "8 images delivered");
}

// Covers the C function and the shell command in one table. A C row makes two tests, status and
// message; a command row makes one, as only its console text is checked.
void testRefusals()
{
    testDiag("unknown ports and bad counts are refused with a message, no image");
    struct {
        // When this is set, port and count of the row are not used.
        const char *command;       /* shell command, or NULL for the C call */
        const char *port;
        int         count;
        const char *message;
    } rows[] = {
        {NULL, "noSuchCam", 1, "tssSimCameraImage: no such port noSuchCam\n"},
        {NULL, "", 1, "tssSimCameraImage: portName is required\n"},
        {NULL, "simCam1", 0, "tssSimCameraImage: count must be at least 1, not 0\n"},
        {NULL, "simCam1", -2, "tssSimCameraImage: count must be at least 1, not -2\n"},
        /* the command holds the shell until its last image is out */
        {NULL, "simCam1", 1001, "tssSimCameraImage: count must be at most 1000, not 1001\n"},
        {"tssSimCameraImage simCam1 2147483647", NULL, 0,
         "tssSimCameraImage: count must be at most 1000, not 2147483647\n"},
        {"tssSimCameraImage noSuchCam 3", NULL, 0, "tssSimCameraImage: no such port noSuchCam\n"},
        {"tssSimCameraImage simCam1 abc", NULL, 0,
         "tssSimCameraImage: count abc is not a 32-bit integer\n"},
        {"tssSimCameraImage simCam1 4294967297", NULL, 0,
         "tssSimCameraImage: count 4294967297 is not a 32-bit integer\n"},
        {"tssSimCameraImage simCam1", NULL, 0, "tssSimCameraImage: count is required\n"},
    };
    for (const auto &r : rows) {
        StdoutCapture console;
        if (r.command) {
            // 4294967297 is 2^32 + 1 and would become 1 if cut to 32 bits, so its row must be
            // refused as text. 2147483647 does fit an int and is stopped by the upper limit
            // instead.
            iocshCmd(r.command);
            sameText(console.text(), r.message, r.command);
        } else {
            int status = tssSimCameraImage(r.port, r.count);
            testOk(status == -1, "tssSimCameraImage(%s, %d) = %d", r.port, r.count, status);
            sameText(console.text(), r.message, "  with its message");
        }
    }
    // The total from testImages is unchanged, so no refused request delivered part of its images
    // before failing.
    testOk(lastImageNumber("simCam1") == 8, "still 8 images delivered");
    testOk(tssSimCameraLastImage("noSuchCam", NULL, NULL) == -1,
           "tssSimCameraLastImage of an unknown port fails");
}

/* The status line's period is bounded, so that it cannot flood the
 * console; a refused command changes nothing. */
void testStatusRefusals()
{
    testDiag("status periods outside 1 to 86400 s are refused with a message");
    struct {
        const char *command;
        const char *message;
    } rows[] = {
        {"tssSimCameraStatus 1 1e-9", "tssSimCameraStatus: periodSec 1e-09 is not 0 (keep) or 1 to 86400\n"},
        {"tssSimCameraStatus 1 0.5", "tssSimCameraStatus: periodSec 0.5 is not 0 (keep) or 1 to 86400\n"},
        {"tssSimCameraStatus 1 -5", "tssSimCameraStatus: periodSec -5 is not 0 (keep) or 1 to 86400\n"},
        {"tssSimCameraStatus 1 nan", "tssSimCameraStatus: periodSec nan is not 0 (keep) or 1 to 86400\n"},
        {"tssSimCameraStatus 1 inf", "tssSimCameraStatus: periodSec inf is not 0 (keep) or 1 to 86400\n"},
        {"tssSimCameraStatus 1 86401", "tssSimCameraStatus: periodSec 86401 is not 0 (keep) or 1 to 86400\n"},
        {"tssSimCameraStatus 1 x", "tssSimCameraStatus: periodSec x is not a number\n"},
        {"tssSimCameraStatus 1 1", ""},
        {"tssSimCameraStatus 1 86400", ""},
        {"tssSimCameraStatus 1 0", ""},
        {"tssSimCameraStatus 1", ""},
    };
    for (const auto &r : rows)
        sameText(shellOutput(r.command), r.message, r.command);
}

// The stamp cannot be known in advance here, so the line is parsed and its stamp is checked
// against clock readings taken around the command.
void testDefaultStampPort(const char *longName)
{
    testDiag("a port with asyn's default source prints the current time");
    epicsTimeStamp before, after;
    StdoutCapture console;
    epicsTimeGetCurrent(&before);
    testEqual1(tssSimCameraImage(longName, 1), 0);
    epicsTimeGetCurrent(&after);
    std::string text = console.text();
    // Contains the whole long name, so a port name shortened in the output fails the comparison.
    std::string head = std::string("tssSimCamera ") + longName + " image 1 secPastEpoch ";
    epicsTimeStamp got = {0, 0};
    unsigned pulse = 0;
    // Takes the character right after the pulse ID. It must be the newline, so extra text or a
    // missing line end on the line is noticed.
    char rest = 0;
    bool parsed = text.compare(0, head.size(), head) == 0 &&
        sscanf(text.c_str() + head.size(), "%u nsec %u pulseID %u%c",
               &got.secPastEpoch, &got.nsec, &pulse, &rest) == 4 && rest == '\n';
    testOk(parsed, "the line names the whole port and image 1: \"%s\"", text.c_str());
    testOk(pulse == (got.nsec & 0x1FFFF), "pulseID is nsec AND 0x1FFFF");
    testOk(epicsTimeLessThanEqual(&before, &got) && epicsTimeLessThanEqual(&got, &after),
           "the stamp is the current time");
}

// One per thread. The thread fills in status and text, and the test reads them only after done has
// been triggered.
struct Requester {
    const char  *port;
    int          count;
    int          status;
    std::string  text;      /* what the requester's console received */
    epicsEventId done;
};

void requesterThread(void *arg)
{
    Requester *req = static_cast<Requester *>(arg);
    {
        // The inner block ends the capture before done is triggered, so the thread has finished
        // with its console by the time the test goes on.
        StdoutCapture console;
        req->status = tssSimCameraImage(req->port, req->count);
        req->text = console.text();
    }
    epicsEventMustTrigger(req->done);
}

/* The image numbers of the lines in text, -1 for a line that is no image
 * line of the port. */
std::vector<int> imageNumbers(const std::string &text, const char *port)
{
    // Empty text gives an empty vector, and a last line without a newline is still counted.
    std::vector<int> numbers;
    // Becomes the sscanf format below, with %d standing where the image number is; the port name
    // must therefore hold no percent sign.
    std::string head = std::string("tssSimCamera ") + port + " image %d secPastEpoch";
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        int number;
        numbers.push_back(sscanf(line.c_str(), head.c_str(), &number) == 1 ? number : -1);
        start = end + 1;
    }
    return numbers;
}

// Needs simCam3 without any images so far. Either command may go first, so the accepted outcomes
// are 1 to 5 with 6 to 12, or 1 to 7 with 8 to 12.
void testConcurrentCommands()
{
    testDiag("commands from two threads: each gets its own images, in one numbering");
    // Status starts at -1, so a thread that never stored its result could not pass as successful.
    Requester reqs[] = {
        {"simCam3", 5, -1, "", epicsEventMustCreate(epicsEventEmpty)},
        {"simCam3", 7, -1, "", epicsEventMustCreate(epicsEventEmpty)},
    };
    for (auto &r : reqs)
        epicsThreadMustCreate("simDetRequester", epicsThreadPriorityMedium,
                              epicsThreadGetStackSize(epicsThreadStackMedium),
                              requesterThread, &r);
    for (auto &r : reqs)
        epicsEventMustWait(r.done);

    // Thirteen entries, so that image numbers 1 to 12 index it directly; entry 0 stays unused.
    std::vector<int> seen(13, 0);
    for (auto &r : reqs) {
        std::vector<int> numbers = imageNumbers(r.text, "simCam3");
        bool consecutive = numbers.size() == size_t(r.count);
        for (size_t i = 0; consecutive && i < numbers.size(); i++) {
            // The range is tested before the number is used as an index into seen. A -1 from
            // imageNumbers for a foreign line fails here too and ends the loop.
            consecutive = numbers[i] >= 1 && numbers[i] <= 12 &&
                          (i == 0 || numbers[i] == numbers[i - 1] + 1);
            if (consecutive)
                seen[numbers[i]]++;
        }
        testOk(r.status == 0 && consecutive,
               "a command of %d images got %d consecutive image lines", r.count,
               int(numbers.size()));
    }
    bool once = true;
    // Complements the check per command: two commands given the same numbers would each look
    // consecutive, but would leave some entries at 2 and others at 0.
    for (int n = 1; n <= 12; n++)
        once = once && seen[n] == 1;
    testOk(once, "images 1 to 12 went out once each");
    for (auto &r : reqs)
        epicsEventDestroy(r.done);
    testOk(lastImageNumber("simCam3") == 12, "simCam3 delivered 12 images");
}

void testReport()
{
    testDiag("asyn's report reaches the detector's own report");
    StdoutCapture console;
    // Expects the 8 images of testImages and an empty queue, so it must run when no command for
    // simCam1 is outstanding.
    pasynManager->report(console.file(), 1, "simCam1");
    std::string text = console.text();
    testOk(text.find("tssSimCamera simCam1 images 8 queued 0") != std::string::npos,
           "the report of simCam1 counts its images");
}

} /* namespace */

MAIN(tssSimCameraTest)
{
    // The sum in call order: 1 for the name length, then 14 + 13 + 17 + 11 + 4 + 4 + 1 = 65. Each
    // sameText counts as one test.
    testPlan(65);
    testdbPrepare();
    testdbReadDatabase("simDetTestIoc.dbd", NULL, NULL);
    simDetTestIoc_registerRecordDeviceDriver(pdbbase);

    /* 63 characters */
    const char *longName = "simCamLongName_0123456789abcdefghijklmnopqrstuvwxyz_ABCDEFGHIJK";
    testOk(strlen(longName) == 63, "the long port name has 63 characters");

    /* ports are made at start-up, before iocInit, as an st.cmd does */
    testConfig(longName);
    StampSource src = {};
    asynUser *pasynUser = pasynManager->createAsynUser(NULL, NULL);
    // Comes after testConfig, which creates simCam1, and before any image, so that image 1 takes
    // the first stamp. Failure aborts, as the expected lines would all be wrong.
    if (pasynManager->connectDevice(pasynUser, "simCam1", 0) != asynSuccess ||
        pasynManager->registerTimeStampSource(pasynUser, &src, stampSource) != asynSuccess)
        testAbort("cannot bind a source to simCam1: %s", pasynUser->errorMessage);
    testIocInitOk();

    testImages(&src);
    testRefusals();
    testStatusRefusals();
    testDefaultStampPort(longName);
    testConcurrentCommands();
    testReport();

    testIocShutdownOk();
    pasynManager->freeAsynUser(pasynUser);
    testdbCleanup();
    return testDone();
}
