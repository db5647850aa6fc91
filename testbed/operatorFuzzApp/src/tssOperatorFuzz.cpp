/* The operator fuzzer: many Channel Access clients write random values, in
 * and out of range, to every writable field of the module's records in the
 * running demo IOC while its cameras deliver images; then the writers stop,
 * every field gets its first value back, the settings known values and
 * acquisition is switched off and on, and the checks run:
 *   - no camera on a pipelined port counted an image with a wrong pulse ID,
 *     over the whole run;
 *   - every camera delivers images that match their triggers again;
 *   - each readback equals its setting (event code, window, tolerance,
 *     shortest readout, acquisition) and the spacing is kept without alarm;
 *   - the IOC answered all along (the script around it checks the process
 *     and its sanitizer output).
 * Run by tools/fuzz-operator, which starts the IOC and hands over what it
 * derived from it: the record names (dbl), the bindings
 * (listUserTimeStampSource) and the dbd the IOC loaded.
 *
 * The targets are derived, not listed: the records of the module's
 * templates (and the demo's default trigger record), each field of their
 * record type that the dbd does not mark SPC_NOMOD, less the few left out
 * below (excludedField); some take only some values (captureCode,
 * simDelay, choiceValue, randomLink), each saying why.
 *
 * Each client draws its values from its own generator, seeded from the seed
 * and its number: a seed repeats every client's values and their order; the
 * interleaving of the clients is the machine's.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cadef.h>

#include "tssOperatorFuzzDbd.h"

namespace {

const char *const prog = "tssOperatorFuzz";

struct Options {
    std::string dbd, recordsFile, bindingsFile;
    std::vector<std::string> functionsDbd;
    std::vector<std::string> templates;
    std::vector<std::string> notTemplates;     /* the stand-ins': their records are left alone */
    unsigned long long seed = 0;
    bool haveSeed = false;
    double seconds = 60;
    int threads = 8;
    double rate = 200;          /* puts per second per client */
    double settle = 15;         /* seconds after the restore */
    double connectTimeout = 60;
};

[[noreturn]] void usage(const char *why)
{
    std::fprintf(stderr, "%s: %s\n", prog, why);
    std::fprintf(stderr,
                 "usage: %s --dbd IOC.dbd --functions MODULE.dbd --records DBL_OUTPUT --bindings LIST_OUTPUT\n"
                 "       --template DB... [--not-template DB...] --seed N [--seconds S] [--threads N]\n"
                 "       [--rate PUTS_PER_S_PER_CLIENT] [--settle S]\n",
                 prog);
    std::exit(2);
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "%s: cannot read %s\n", prog, path.c_str());
        std::exit(2);
    }
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

/* ---------------------------------------------------------------- targets */

struct Record {
    std::string name, type;
    std::string templateFile;
    bool trigger = false;       /* an erevent: the pipeline takes its lock set */
};

enum class Kind { numeric, menu, enumeration, text, link, routine, captureCode, captureCodeLink, simDelay };

struct Field {
    const Record *record;
    std::string name;           /* FIELD */
    std::string pv;             /* RECORD.FIELD */
    Kind kind;
    double lo = 0, hi = 0;      /* the range of a numeric type */
    std::vector<std::string> choices;
    bool focus = false;         /* a setting: written by every client */
    /* The first value, read before any write. */
    bool haveInit = false;
    std::string initText;
    double initNumber = 0;
};

/* A record name pattern of a template: macros match any text. */
std::vector<std::pair<std::string, std::regex>> templatePatterns(const std::string &file)
{
    std::vector<std::pair<std::string, std::regex>> out;
    std::string text = readFile(file);
    std::regex rec(R"re(record\(\s*"?(\w+)"?\s*,\s*"([^"]+)"\s*\))re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), rec); it != std::sregex_iterator(); ++it) {
        std::string type = (*it)[1], name = (*it)[2], re;
        for (size_t i = 0; i < name.size();) {
            if (name.compare(i, 2, "$(") == 0) {
                int depth = 0;
                size_t j = i;
                for (; j < name.size(); j++) {
                    if (name[j] == '(')
                        depth++;
                    else if (name[j] == ')' && --depth == 0)
                        break;
                }
                re += ".*";
                i = j + 1;
            } else {
                if (std::strchr(".^$|()[]{}*+?\\", name[i]))
                    re += '\\';
                re += name[i++];
            }
        }
        out.emplace_back(type, std::regex(re));
    }
    return out;
}

/* Fields left out, and why:
 *   TPRO  traces every processing on the console: at 360 Hz the IOC's
 *         output, where a sanitizer report must be found, drowns;
 *   AFTC, AFVL  Base's alarm filter (longinRecord.c, checkAlarms) takes
 *         its alarm range from AFVL and indexes its status table with it
 *         unchecked: an AFVL or AFTC written out of range (NaN, huge)
 *         reads past the table and crashes the IOC. Base's fault, which
 *         the module cannot prevent;
 * and the shell, which only stops the IOC, is never used. */
bool excludedField(const std::string &field)
{
    return field == "TPRO" || field == "AFTC" || field == "AFVL";
}

/* The event code a capture takes (its A): a code that fires, but not the
 * trigger's, is another event's stamps, other pulses' IDs by definition.
 * Any sub record can become a capture (SNAM tssStart), so the A of every
 * sub record gets its own value or a code no event has (0, negative, 256
 * and beyond, NaN), and so does what its INPA reads (constants only); no
 * link writes a record's A. A capture then fails and the pipeline must
 * cope. */
bool captureCode(const Record &rec, const std::string &field)
{
    return rec.type == "sub" && field == "A";
}
bool captureCodeLink(const Record &rec, const std::string &field)
{
    return rec.type == "sub" && field == "INPA";
}

/* A simulation-mode delay (SDLY) keeps its record busy that long, by
 * design: a random one of days would leave the record, and every write
 * waiting for it, busy past the run. A bo's HIGH sets it back to 0 that
 * long after a 1 is written, and no later write cancels it: a long one
 * would switch acquisition off after the restore. Both get short delays,
 * and negative ones (none). */
bool simDelay(const Record &rec, const std::string &field)
{
    return field == "SDLY" || (rec.type == "bo" && field == "HIGH");
}

/* ---------------------------------------------------------------- values */

struct Value {
    chtype type;
    long count = 1;
    char text[MAX_STRING_SIZE];
    dbr_double_t d;
    dbr_long_t l;
    dbr_enum_t e;
    const void *data() const
    {
        switch (type) {
        case DBR_STRING: return text;
        case DBR_DOUBLE: return &d;
        case DBR_LONG: return &l;
        default: return &e;
        }
    }
    std::string show() const
    {
        char buf[80];
        switch (type) {
        case DBR_STRING: {
            std::string s(text, strnlen(text, sizeof(text)));
            std::string out = "\"";
            for (unsigned char c : s) {
                if (c >= 32 && c < 127)
                    out += static_cast<char>(c);
                else {
                    std::snprintf(buf, sizeof(buf), "\\x%02x", c);
                    out += buf;
                }
            }
            return out + "\"";
        }
        case DBR_DOUBLE: std::snprintf(buf, sizeof(buf), "%.17g", d); return buf;
        case DBR_LONG: std::snprintf(buf, sizeof(buf), "%d (long)", l); return buf;
        default: std::snprintf(buf, sizeof(buf), "%u (enum)", e); return buf;
        }
    }
};

Value textValue(const std::string &s, bool terminate = true)
{
    Value v;
    v.type = DBR_STRING;
    std::memset(v.text, 0, sizeof(v.text));
    std::memcpy(v.text, s.data(), std::min(s.size(), sizeof(v.text) - (terminate ? 1 : 0)));
    return v;
}
Value numberValue(double d)
{
    Value v;
    v.type = DBR_DOUBLE;
    v.d = d;
    return v;
}
Value longValue(dbr_long_t l)
{
    Value v;
    v.type = DBR_LONG;
    v.l = l;
    return v;
}
Value enumValue(dbr_enum_t e)
{
    Value v;
    v.type = DBR_ENUM;
    v.e = e;
    return v;
}

typedef std::mt19937_64 Rng;

size_t pick(Rng &rng, size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
double uniform(Rng &rng, double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
bool chance(Rng &rng, double p) { return uniform(rng, 0, 1) < p; }

const char *const garbage[] = {
    "", " ", "abc", "0x1F", "1e999", "-1e999", "nan", "-nan", "inf", "-inf", "12abc", " 12 ", "-",
    "+", "1,5", "%s%s%s%n", "%d%x%p", "\\", "\"", "{", "}", "[]", "$(P)", "${X}", "\xff\xfe\x80",
    "0123456789012345678901234567890123456789", "999999999999999999999",
    "-999999999999999999999", "4294967296", "-2147483649", "65536", "On", "Off", "Enabled",
    "Disabled", "YES", "NO", "1", "0", "-1",
};

double randomNumber(Rng &rng, double lo, double hi, double anchor)
{
    switch (pick(rng, 11)) {
    case 0: return static_cast<double>(pick(rng, 11));                  /* small, in range */
    case 1: return anchor + static_cast<double>(pick(rng, 7)) - 3;        /* near the first value */
    case 2: return std::floor(anchor * uniform(rng, 0, 3));
    case 3: return static_cast<double>(pick(rng, 300001));               /* us, event codes, spacings */
    case 4: return -static_cast<double>(pick(rng, 1000000) + 1);
    case 5: {
        const double edges[] = {lo, hi, lo - 1, hi + 1, std::floor(hi / 2), 131039, 131040, 131071, 255, 256};
        return edges[pick(rng, sizeof(edges) / sizeof(edges[0]))];
    }
    case 6: {
        const double huge[] = {1e300, -1e300, 1e20, -1e20, 2147483648.0, 4294967296.0, 9.3e18, -9.3e18,
                               1.8e19, 3.5e38, -3.5e38};
        return huge[pick(rng, sizeof(huge) / sizeof(huge[0]))];
    }
    case 7: {
        const double odd[] = {std::nan(""), -std::nan(""), HUGE_VAL, -HUGE_VAL, -0.0, 5e-324, 0.5, -0.5};
        return odd[pick(rng, sizeof(odd) / sizeof(odd[0]))];
    }
    case 8: return static_cast<double>(static_cast<long long>(rng()));
    case 9: return uniform(rng, -10, 10);
    default: return std::floor(uniform(rng, 0, 20000));
    }
}

Value numberAs(Rng &rng, double x)
{
    size_t how = pick(rng, 10);
    if (how < 6)
        return numberValue(x);
    if (how < 8) {
        if (!(x >= -2147483648.0 && x <= 2147483647.0))
            return longValue(static_cast<dbr_long_t>(static_cast<epicsUInt32>(rng())));
        return longValue(static_cast<dbr_long_t>(x));
    }
    if (how < 9) {
        char buf[64];
        std::snprintf(buf, sizeof(buf), chance(rng, 0.5) ? "%.17g" : "%g", x);
        return textValue(buf);
    }
    return textValue(garbage[pick(rng, sizeof(garbage) / sizeof(garbage[0]))]);
}

/* Base's menus (SCAN, PRIO, DTYP, ...) take an index beyond their choices
 * unchecked when it comes as a number, and the record is then lost for
 * good: a PRIO beyond them leaves a record in simulation mode busy forever
 * (its delayed callback is refused), a SCAN beyond them keeps it off every
 * scan list. Base's fault, which the module cannot prevent: menus get
 * their choices (by index or name) and text; the module's enumerations
 * (bo, bi, the trigger's ENAB) get any index. */
Value choiceValue(Rng &rng, const std::vector<std::string> &choices, bool baseMenu)
{
    size_t n = choices.empty() ? 2 : choices.size();
    size_t how = pick(rng, 8);
    if (baseMenu && (how == 3 || how == 4 || how == 7))
        how = 0;
    switch (how) {
    case 0: case 1: case 2: return enumValue(static_cast<dbr_enum_t>(pick(rng, n)));
    case 3: return enumValue(static_cast<dbr_enum_t>(n + pick(rng, 10)));
    case 4: return enumValue(65535);
    case 5:
        if (!choices.empty())
            return textValue(choices[pick(rng, n)]);
        return textValue(garbage[pick(rng, sizeof(garbage) / sizeof(garbage[0]))]);
    case 6: return textValue(garbage[pick(rng, sizeof(garbage) / sizeof(garbage[0]))]);
    default: {
        const double odd[] = {-1, 0.5, 1.5, 1e10, -1e10, std::nan(""), HUGE_VAL, 65536};
        return numberValue(odd[pick(rng, sizeof(odd) / sizeof(odd[0]))]);
    }
    }
}

std::string randomText(Rng &rng)
{
    if (chance(rng, 0.5))
        return garbage[pick(rng, sizeof(garbage) / sizeof(garbage[0]))];
    std::string s;
    size_t n = pick(rng, MAX_STRING_SIZE + 1);
    for (size_t i = 0; i < n; i++)
        s += static_cast<char>(chance(rng, 0.9) ? 32 + pick(rng, 95) : 1 + pick(rng, 255));
    return s;
}

struct World {
    std::vector<Record> records;
    std::vector<Field> fields;
    std::vector<std::string> routines;          /* the module's registered functions */
    std::vector<std::string> hardwareLinks;     /* "@PORT Param" texts seen */
    std::vector<std::string> ports;
};

std::string randomLink(Rng &rng, const World &w, const Field &f)
{
    const Record &self = *f.record;
    const Record &other = w.records[pick(rng, w.records.size())];
    static const char *const fieldsOf[] = {"", ".VAL", ".B", ".SEVR", ".PROC", ".DESC", ".NOSUCH"};
    static const char *const mods[] = {"", " PP", " NPP", " CP", " CPP", " MS", " NMS", " PP MS", " MSI"};
    switch (pick(rng, 9)) {
    case 0: return "";
    case 1: {
        const char *constants[] = {"0", "3", "-1", "1e300", "nan", "{\"const\":5}", "[1,2,3]", "{\"const\":\"x\"}",
                                   "{", "{\"nosuch\":1}"};
        return constants[pick(rng, sizeof(constants) / sizeof(constants[0]))];
    }
    case 2:
        if (!w.hardwareLinks.empty())
            return w.hardwareLinks[pick(rng, w.hardwareLinks.size())];
        return "@";
    case 3: {
        const char *params[] = {"EventCode", "ImageFiducials", "ElapsedExpected", "NoSuch", "", "ActivePulseID"};
        std::string port = w.ports.empty() ? "CAM1" : w.ports[pick(rng, w.ports.size())];
        const char *shapes[] = {"@%s %s", "@%s", "@%s  %s extra", "@NOPORT %s", "@%s%s", "@ %s %s"};
        char buf[128];
        std::snprintf(buf, sizeof(buf), shapes[pick(rng, 6)], port.c_str(), params[pick(rng, 6)]);
        return buf;
    }
    case 4: return "NO:SUCH:PV" + std::string(mods[pick(rng, 9)]);
    case 5: return other.name + fieldsOf[pick(rng, 7)] + " CA";
    default:
        /* A database link merges the lock sets of its two records: never
         * to or from a trigger record, which the pipeline locks while
         * holding its own lock (the module's documented rule). */
        if (self.trigger || other.trigger)
            return other.name + " CA";
        return other.name + fieldsOf[pick(rng, 7)] + mods[pick(rng, 9)];
    }
}

Value randomValue(Rng &rng, const World &w, const Field &f)
{
    switch (f.kind) {
    case Kind::numeric:
        return numberAs(rng, randomNumber(rng, f.lo, f.hi, f.initNumber));
    case Kind::menu:
        return choiceValue(rng, f.choices, true);
    case Kind::enumeration:
        return choiceValue(rng, f.choices, false);
    case Kind::text:
        return textValue(randomText(rng), !chance(rng, 0.1));
    case Kind::routine:
        return textValue(w.routines[pick(rng, w.routines.size())]);
    case Kind::link:
        return textValue(randomLink(rng, w, f));
    case Kind::simDelay: {
        const double delays[] = {-1e300, -1, 0, 0.001, 0.01, 0.1, 0.5};
        return numberValue(delays[pick(rng, sizeof(delays) / sizeof(delays[0]))]);
    }
    case Kind::captureCodeLink: {
        const char *codes[] = {"", "0", "-1", "256", "nan", "1e300", "{\"const\":-5}"};
        if (chance(rng, 0.3))
            return textValue(f.initText);
        return textValue(codes[pick(rng, sizeof(codes) / sizeof(codes[0]))]);
    }
    case Kind::captureCode: {
        const double codes[] = {f.initNumber, f.initNumber, 0, -1, -140, 256, 396, 65536 + 140, 1e10, -1e10,
                                std::nan(""), HUGE_VAL, -HUGE_VAL, 2147483648.0};
        return numberAs(rng, codes[pick(rng, sizeof(codes) / sizeof(codes[0]))]);
    }
    }
    return numberValue(0);
}

/* ---------------------------------------------------------------- CA */

void check(int status, const char *what)
{
    if (status != ECA_NORMAL) {
        std::fprintf(stderr, "%s: %s: %s\n", prog, what, ca_message(status));
        std::exit(1);
    }
}

/* Connects each name, waiting for all; returns the channels (null: no
 * connection). */
std::vector<chid> connect(const std::vector<std::string> &names, double timeout)
{
    std::vector<chid> ids(names.size(), nullptr);
    for (size_t i = 0; i < names.size(); i++)
        check(ca_create_channel(names[i].c_str(), nullptr, nullptr, CA_PRIORITY_DEFAULT, &ids[i]),
              "ca_create_channel");
    ca_pend_io(timeout);
    for (auto &id : ids) {
        if (ca_state(id) != cs_conn) {
            ca_clear_channel(id);
            id = nullptr;
        }
    }
    return ids;
}

struct Reading {
    bool ok = false;
    double value = 0;
    std::string text;
    short severity = 0;
    short status = 0;
};

/* Values of the channels, as numbers and as text, with their severity. */
std::vector<Reading> readAll(const std::vector<chid> &ids, double timeout)
{
    std::vector<dbr_sts_double> nums(ids.size());
    std::vector<dbr_sts_string> texts(ids.size());
    std::vector<bool> asked(ids.size(), false);
    for (size_t i = 0; i < ids.size(); i++) {
        if (!ids[i] || ca_state(ids[i]) != cs_conn)
            continue;
        asked[i] = ca_array_get(DBR_STS_STRING, 1, ids[i], &texts[i]) == ECA_NORMAL;
        if (asked[i] && ca_field_type(ids[i]) != DBR_STRING)
            asked[i] = ca_array_get(DBR_STS_DOUBLE, 1, ids[i], &nums[i]) == ECA_NORMAL;
    }
    int status = ca_pend_io(timeout);
    std::vector<Reading> out(ids.size());
    if (status != ECA_NORMAL)
        return out;
    for (size_t i = 0; i < ids.size(); i++) {
        if (!asked[i])
            continue;
        out[i].ok = true;
        out[i].text.assign(texts[i].value, strnlen(texts[i].value, MAX_STRING_SIZE));
        out[i].severity = texts[i].severity;
        out[i].status = texts[i].status;
        if (ca_field_type(ids[i]) != DBR_STRING)
            out[i].value = nums[i].value;
    }
    return out;
}

/* " (in alarm: STAT SEVR)", or "". */
std::string alarmText(const Reading &r)
{
    if (!r.severity)
        return "";
    char buf[64];
    std::snprintf(buf, sizeof(buf), " (in alarm: status %d, severity %d)", r.status, r.severity);
    return buf;
}

std::vector<Reading> readNames(const std::vector<std::string> &names, double timeout)
{
    std::vector<chid> ids = connect(names, timeout);
    std::vector<Reading> r = readAll(ids, timeout);
    for (chid id : ids)
        if (id)
            ca_clear_channel(id);
    return r;
}

/* Refused plain puts (the restore) are found by reading back; Channel
 * Access's exceptions are counted, not printed. */
std::atomic<long> exceptions(0);
void quietException(struct exception_handler_args)
{
    exceptions++;
}

/* Puts with completion, counted. */
struct PutTally {
    std::atomic<long> sent{0}, done{0}, refused{0}, outstanding{0};
    /* The writes not yet completed, by channel: those that never are show
     * which records hold a write back. */
    std::mutex lock;
    std::map<chid, std::pair<int, std::string>> waiting;
};

void putDone(struct event_handler_args args)
{
    PutTally *t = static_cast<PutTally *>(args.usr);
    t->done++;
    if (args.status != ECA_NORMAL)
        t->refused++;
    {
        std::lock_guard<std::mutex> guard(t->lock);
        auto it = t->waiting.find(args.chid);
        if (it != t->waiting.end() && --it->second.first == 0)
            t->waiting.erase(it);
    }
    t->outstanding--;
}

/* ---------------------------------------------------------------- derive */

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::stringstream s(text);
    std::string line;
    while (std::getline(s, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (!line.empty())
            out.push_back(line);
    }
    return out;
}

/* The port named in "@PORT Param", or "". */
std::string portOf(const std::string &link)
{
    if (link.empty() || link[0] != '@')
        return "";
    std::string rest = link.substr(1);
    return rest.substr(0, rest.find(' '));
}
std::string paramOf(const std::string &link)
{
    size_t sp = link.find(' ');
    return link[0] == '@' && sp != std::string::npos ? link.substr(sp + 1) : "";
}
struct Camera {
    std::string prefix, port;
    bool pipelined = true;
};

struct Pair {
    std::string setting, readback;     /* PVs */
    std::string what;
};

/* ---------------------------------------------------------------- main */

struct Client {
    int index;
    std::vector<const Field *> own;     /* this client's share of the fields */
    std::vector<const Field *> focus;   /* the settings, every client's */
    PutTally tally;
    std::thread thread;
    std::vector<std::string> neverCompleted;    /* the last write of each channel left waiting */
};

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void runClient(Client *c, const World *w, const Options *o, std::atomic<int> *ready, const std::atomic<double> *deadline)
{
    Rng rng(o->seed * 1000003ULL + static_cast<unsigned long long>(c->index) + 1);
    check(ca_context_create(ca_enable_preemptive_callback), "ca_context_create");
    ca_add_exception_event(quietException, nullptr);
    std::vector<const Field *> mine = c->own;
    mine.insert(mine.end(), c->focus.begin(), c->focus.end());
    std::vector<std::string> names;
    for (const Field *f : mine)
        names.push_back(f->pv);
    std::vector<chid> ids = connect(names, o->connectTimeout);
    std::map<const Field *, chid> idOf;
    for (size_t i = 0; i < mine.size(); i++)
        if (ids[i])
            idOf[mine[i]] = ids[i];
    /* Every client starts writing when all are connected. */
    ready->fetch_add(1);
    while (deadline->load() == 0)
        ca_pend_event(0.01);
    const double end = deadline->load();
    const double period = o->rate > 0 ? 1.0 / o->rate : 0;
    double next = now();
    const long maxOutstanding = 16;
    while (now() < end) {
        bool fromFocus = !c->focus.empty() && (c->own.empty() || chance(rng, 0.5));
        const std::vector<const Field *> &from = fromFocus ? c->focus : c->own;
        const Field *f = from[pick(rng, from.size())];
        Value v = randomValue(rng, *w, *f);
        auto it = idOf.find(f);
        if (it == idOf.end())
            continue;
        while (c->tally.outstanding.load() >= maxOutstanding && now() < end)
            ca_pend_event(0.001);
        c->tally.outstanding++;
        c->tally.sent++;
        {
            std::lock_guard<std::mutex> guard(c->tally.lock);
            auto &entry = c->tally.waiting[it->second];
            entry.first++;
            entry.second = f->pv + " = " + v.show();
        }
        if (ca_array_put_callback(v.type, v.count, it->second, v.data(), putDone, &c->tally) != ECA_NORMAL) {
            std::lock_guard<std::mutex> guard(c->tally.lock);
            if (--c->tally.waiting[it->second].first == 0)
                c->tally.waiting.erase(it->second);
            c->tally.outstanding--;
            c->tally.refused++;
        }
        ca_flush_io();
        next += period;
        double wait = next - now();
        if (wait > 0)
            ca_pend_event(wait);
        else
            next = now();
    }
    double stopped = now();
    double drain = stopped + 5;
    while (c->tally.outstanding.load() > 0 && now() < drain)
        ca_pend_event(0.01);
    double drained = now();
    {
        std::lock_guard<std::mutex> guard(c->tally.lock);
        for (auto &wt : c->tally.waiting)
            c->neverCompleted.push_back(wt.second.second);
    }
    for (chid id : ids)
        if (id)
            ca_clear_channel(id);
    ca_context_destroy();
    if (c->tally.outstanding.load() > 0)
        std::fprintf(stderr, "client %d: %ld writes not completed %.1f s after the run; its context closed in %.1f s\n",
                     c->index, c->tally.outstanding.load(), drained - stopped, now() - drained);
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage(("missing value after " + a).c_str());
            return argv[++i];
        };
        if (a == "--dbd") o.dbd = value();
        else if (a == "--functions") o.functionsDbd.push_back(value());
        else if (a == "--records") o.recordsFile = value();
        else if (a == "--bindings") o.bindingsFile = value();
        else if (a == "--template") o.templates.push_back(value());
        else if (a == "--not-template") o.notTemplates.push_back(value());
        else if (a == "--seed") { o.seed = std::strtoull(value().c_str(), nullptr, 10); o.haveSeed = true; }
        else if (a == "--seconds") o.seconds = std::atof(value().c_str());
        else if (a == "--threads") o.threads = std::atoi(value().c_str());
        else if (a == "--rate") o.rate = std::atof(value().c_str());
        else if (a == "--settle") o.settle = std::atof(value().c_str());
        else usage(("unknown argument " + a).c_str());
    }
    if (o.dbd.empty() || o.functionsDbd.empty() || o.recordsFile.empty() || o.bindingsFile.empty() ||
        o.templates.empty() || !o.haveSeed)
        usage("missing arguments");
    if (o.threads < 1 || o.threads > 64 || !(o.seconds >= 0))
        usage("--threads 1 to 64, --seconds 0 or more");
    std::printf("%s: seed %llu, %g s, %d clients, %g puts/s each\n", prog, o.seed, o.seconds, o.threads, o.rate);

    World w;
    /* The module's routines: what SNAM may name (Base's own routines,
     * asSubProcess among them, would run on a plain sub record and crash
     * it by themselves). */
    {
        std::regex fn(R"(^\s*function\(\s*(\w+)\s*\))");
        for (const std::string &file : o.functionsDbd)
            for (const std::string &line : lines(readFile(file))) {
                std::smatch m;
                if (std::regex_search(line, m, fn))
                    w.routines.push_back(m[1]);
            }
        if (w.routines.empty())
            usage("the module's dbd registers no function");
    }

    std::vector<std::string> names = lines(readFile(o.recordsFile));
    check(ca_context_create(ca_enable_preemptive_callback), "ca_context_create");
    ca_add_exception_event(quietException, nullptr);

    /* The record types, over CA, matched against the templates. */
    std::vector<std::string> rtypNames;
    for (const std::string &n : names)
        rtypNames.push_back(n + ".RTYP");
    std::vector<Reading> rtyp = readNames(rtypNames, o.connectTimeout);
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::regex>>>> patterns;
    for (const std::string &t : o.templates)
        patterns.emplace_back(t, templatePatterns(t));
    std::vector<Camera> cameras;
    std::vector<std::pair<std::string, std::regex>> standIn;
    for (const std::string &t : o.notTemplates)
        for (auto &p : templatePatterns(t))
            standIn.push_back(p);
    int unanswered = 0;
    for (size_t i = 0; i < names.size(); i++) {
        if (!rtyp[i].ok) {
            unanswered++;
            continue;
        }
        /* A template's "$(P)EventCode_RBV" matches a camera's
         * "SIM:CAM1:CamEventCode_RBV" as well. */
        bool found = false;
        for (auto &p : standIn)
            found = found || (p.first == rtyp[i].text && std::regex_match(names[i], p.second));
        for (auto &t : patterns) {
            for (auto &p : t.second) {
                if (!found && p.first == rtyp[i].text && std::regex_match(names[i], p.second)) {
                    Record r;
                    r.name = names[i];
                    r.type = rtyp[i].text;
                    r.templateFile = t.first;
                    r.trigger = r.type == "erevent";
                    w.records.push_back(r);
                    found = true;
                    break;
                }
            }
            if (found)
                break;
        }
        const std::string suffix = "CamMismatched";
        if (names[i].size() > suffix.size() && names[i].compare(names[i].size() - suffix.size(), suffix.size(), suffix) == 0) {
            Camera cam;
            cam.prefix = names[i].substr(0, names[i].size() - suffix.size());
            cameras.push_back(cam);
        }
    }
    if (unanswered) {
        std::printf("%s: FAILED: %d of %zu records did not answer over CA\n", prog, unanswered, names.size());
        return 1;
    }
    if (w.records.empty() || cameras.empty()) {
        std::printf("%s: FAILED: no record of the module's templates or no camera found\n", prog);
        return 1;
    }

    std::map<std::string, std::vector<tssDbdField>> typeFields;
    {
        std::set<std::string> types;
        for (const Record &r : w.records)
            types.insert(r.type);
        if (!tssReadWritableFields(o.dbd, std::vector<std::string>(types.begin(), types.end()), typeFields))
            return 2;
    }
    std::map<std::string, int> perType;
    for (const Record &r : w.records) {
        for (const tssDbdField &d : typeFields[r.type]) {
            if (excludedField(d.name))
                continue;
            Field f;
            f.name = d.name;
            f.choices = d.choices;
            f.lo = d.lo;
            f.hi = d.hi;
            switch (d.kind) {
            case tssDbdField::numeric: f.kind = Kind::numeric; break;
            case tssDbdField::menu: f.kind = Kind::menu; break;
            case tssDbdField::enumeration: f.kind = Kind::enumeration; break;
            case tssDbdField::text: f.kind = Kind::text; break;
            case tssDbdField::link: f.kind = Kind::link; break;
            }
            f.record = &r;
            f.pv = r.name + "." + f.name;
            if (r.type == "sub" && f.name == "SNAM")
                f.kind = Kind::routine;
            if (captureCode(r, f.name))
                f.kind = Kind::captureCode;
            if (captureCodeLink(r, f.name))
                f.kind = Kind::captureCodeLink;
            if (simDelay(r, f.name))
                f.kind = Kind::simDelay;
            if (f.kind == Kind::enumeration)
                f.choices.clear();
            f.focus = f.name == "VAL" && (r.type == "longout" || r.type == "bo");
            f.focus = f.focus || f.name == "SNAM" || f.name == "ENAB" || (r.type == "sub" && (f.name == "A" || f.name == "PROC"));
            w.fields.push_back(f);
            perType[r.type]++;
        }
    }

    /* The first values. */
    {
        std::vector<std::string> pvs;
        for (const Field &f : w.fields)
            pvs.push_back(f.pv);
        std::vector<Reading> init = readNames(pvs, o.connectTimeout);
        int missing = 0;
        for (size_t i = 0; i < w.fields.size(); i++) {
            Field &f = w.fields[i];
            if (!init[i].ok) {
                missing++;
                continue;
            }
            f.haveInit = true;
            f.initText = init[i].text;
            f.initNumber = init[i].value;
            if (f.kind == Kind::link && f.initText.size() >= MAX_STRING_SIZE - 1)
                std::printf("%s: warning: %s holds a link of %zu characters or more; it is restored as read\n",
                            prog, f.pv.c_str(), f.initText.size());
        }
        if (missing) {
            std::printf("%s: FAILED: %d fields did not answer\n", prog, missing);
            return 1;
        }
    }
    std::set<std::string> portSet;
    for (const Field &f : w.fields)
        if (f.kind == Kind::link && !f.initText.empty() && f.initText[0] == '@') {
            w.hardwareLinks.push_back(f.initText);
            portSet.insert(portOf(f.initText));
        }
    w.ports.assign(portSet.begin(), portSet.end());

    /* Cameras: their ports, and which are pipelined. The direct source
     * stamps an image with the latest event of whatever code its port is
     * given, so its camera counts other pulses' IDs whenever the fuzzer
     * gives it another code: by definition, not a fault. Its counts are
     * shown, not checked. */
    {
        std::vector<std::string> pvs;
        for (const Camera &c : cameras)
            pvs.push_back(c.prefix + "CamMismatched.INP");
        std::vector<Reading> inp = readNames(pvs, o.connectTimeout);
        std::string bindings = readFile(o.bindingsFile);
        std::regex bound(R"(port name:\s*(\S+)\s+function name:\s*(\S+),)");
        std::map<std::string, std::string> sourceOf;
        for (auto it = std::sregex_iterator(bindings.begin(), bindings.end(), bound); it != std::sregex_iterator(); ++it)
            sourceOf[(*it)[1]] = (*it)[2];
        for (size_t i = 0; i < cameras.size(); i++) {
            cameras[i].port = portOf(inp[i].text);
            cameras[i].pipelined = sourceOf[cameras[i].port] == "PipelinedTimeStampSource";
        }
    }

    std::printf("%s: %zu records of the module's templates, %zu writable fields (", prog, w.records.size(),
                w.fields.size());
    for (auto it = perType.begin(); it != perType.end(); ++it)
        std::printf("%s%s %d", it == perType.begin() ? "" : ", ", it->first.c_str(), it->second);
    std::printf("); SNAM among %zu routines; cameras:", w.routines.size());
    for (const Camera &c : cameras)
        std::printf(" %s%s", c.port.c_str(), c.pipelined ? "" : " (direct source, shown only)");
    std::printf("\n");
    std::fflush(stdout);

    /* The camera counters, over the run. */
    std::vector<std::string> counterPvs;
    for (const Camera &c : cameras) {
        counterPvs.push_back(c.prefix + "CamMismatched");
        counterPvs.push_back(c.prefix + "CamMatched");
        counterPvs.push_back(c.prefix + "CamImages");
        counterPvs.push_back(c.prefix + "CamInvalid");
    }
    std::vector<chid> counters = connect(counterPvs, o.connectTimeout);
    std::vector<Reading> atStart = readAll(counters, 10);

    /* The writers. */
    std::vector<Client> clients(static_cast<size_t>(o.threads));
    for (size_t i = 0; i < clients.size(); i++)
        clients[i].index = static_cast<int>(i);
    size_t k = 0;
    for (const Field &f : w.fields) {
        if (f.focus)
            for (Client &c : clients)
                c.focus.push_back(&f);
        else
            clients[k++ % clients.size()].own.push_back(&f);
    }
    std::atomic<int> ready(0);
    std::atomic<double> deadline(0);
    for (Client &c : clients)
        c.thread = std::thread(runClient, &c, &w, &o, &ready, &deadline);
    const double connectStart = now();
    while (ready.load() < o.threads)
        ca_pend_event(0.05);
    const double start = now();
    std::printf("%s: the clients connected in %.1f s; writing\n", prog, start - connectStart);
    std::fflush(stdout);
    deadline.store(start + o.seconds);

    bool failed = false;
    std::vector<long> lastMismatched(cameras.size(), -1);
    for (size_t i = 0; i < cameras.size(); i++)
        lastMismatched[i] = atStart[4 * i].ok ? static_cast<long>(atStart[4 * i].value) : -1;
    int silent = 0;
    double nextProgress = start + 10;
    while (now() < deadline) {
        ca_pend_event(std::min(1.0, std::max(0.01, deadline - now())));
        std::vector<Reading> r = readAll(counters, 5);
        if (!r.empty() && !r[0].ok) {
            if (++silent >= 3) {
                std::printf("%s: FAILED: the IOC did not answer for 3 readings, %.1f s into the run\n", prog,
                            now() - start);
                failed = true;
                break;
            }
            continue;
        }
        silent = 0;
        for (size_t i = 0; i < cameras.size(); i++) {
            long m = static_cast<long>(r[4 * i].value);
            if (m != lastMismatched[i])
                std::printf("%s: %.1f s: camera %s counted %ld image(s) with a wrong pulse ID%s\n", prog,
                            now() - start, cameras[i].port.c_str(), m - lastMismatched[i],
                            cameras[i].pipelined ? "" : " (direct source: another code's event)");
            lastMismatched[i] = m;
        }
        if (now() >= nextProgress) {
            nextProgress += 10;
            std::printf("%s: %.0f s:", prog, now() - start);
            for (size_t i = 0; i < cameras.size(); i++)
                std::printf(" %s %ld images (%ld invalid, %ld wrong)", cameras[i].port.c_str(),
                            static_cast<long>(r[4 * i + 2].value - atStart[4 * i + 2].value),
                            static_cast<long>(r[4 * i + 3].value - atStart[4 * i + 3].value),
                            static_cast<long>(r[4 * i].value - atStart[4 * i].value));
            std::printf("\n");
        }
        std::fflush(stdout);
    }
    long sent = 0, refused = 0;
    for (Client &c : clients) {
        c.thread.join();
        sent += c.tally.sent;
        refused += c.tally.refused;
    }
    size_t shown = 0;
    for (Client &c : clients)
        for (const std::string &n : c.neverCompleted)
            if (shown++ < 10)
                std::printf("%s: a write never completed (the last to its field): %s\n", prog, n.c_str());
    std::printf("%s: writers stopped %.1f s after they started: %ld writes, %ld refused by the IOC\n", prog, now() - start, sent,
                refused);
    std::fflush(stdout);
    if (failed)
        return 1;

    /* The restore: DISP first (it refuses every other write), DTYP before
     * the links its device support takes, then every other field as it
     * was, the settings last; PROC and the values of records that compute
     * them are not written back. */
    std::map<std::string, std::string> cameraReadout;   /* port -> readout, us */
    {
        std::vector<std::string> pvs;
        for (const Camera &c : cameras)
            pvs.push_back(c.prefix + "CamReadout_RBV");
        std::vector<Reading> r = readNames(pvs, 10);
        for (size_t i = 0; i < cameras.size(); i++)
            cameraReadout[cameras[i].port] = r[i].text;
    }
    std::map<const Record *, std::string> outOf;
    for (const Field &f : w.fields)
        if (f.name == "OUT")
            outOf[f.record] = f.initText;
    /* The window of each pipeline: centred on its camera's readout, wide
     * enough for a slowed IOC, and a tolerance set; each is then in use
     * once the pipeline has learned, and its readback shows it. */
    auto restoreValue = [&](const Field &f) -> std::string {
        std::string out = outOf[f.record];
        std::string param = paramOf(out);
        if (f.name == "VAL" && param == "ElapsedExpected") {
            auto it = cameraReadout.find(portOf(out));
            return it != cameraReadout.end() ? it->second : "5000";
        }
        if (f.name == "VAL" && param == "ElapsedSpread")
            return "3000";
        if (f.name == "VAL" && param == "LateTolerance")
            return "100000";
        return f.initText;
    };
    /* Fields that processing computes: what they hold is the record's. */
    const std::set<std::string> computedFields = {"UDF", "PVAL", "RVAL", "ORAW", "ORBV", "MLST", "LALM", "ALST",
                                                  "OVAL", "HASH"};
    /* A calc record's inputs A to L are fetched through its links. */
    auto computed = [&](const Field &f) {
        return computedFields.count(f.name) ||
               (f.record->type == "calc" && f.name.size() == 1 && f.name[0] >= 'A' && f.name[0] <= 'L');
    };
    /* A trigger's enable is the pipeline's: acquisition switched on below
     * writes it. */
    auto restored = [](const Field &f) {
        return f.name != "PROC" && !(f.record->trigger && f.name == "ENAB") &&
               (f.name != "VAL" || f.record->type == "longout" || f.record->type == "bo");
    };
    std::vector<std::string> restoreRefused;
    std::vector<std::pair<const Field *, chid>> restoreIds;
    {
        std::vector<std::string> pvs;
        std::vector<const Field *> which;
        for (const Field &f : w.fields) {
            if (!restored(f) || !f.haveInit)
                continue;
            pvs.push_back(f.pv);
            which.push_back(&f);
        }
        std::vector<chid> ids = connect(pvs, o.connectTimeout);
        for (size_t i = 0; i < which.size(); i++)
            restoreIds.emplace_back(which[i], ids[i]);
    }
    /* SCAN after PRIO, PHAS and EVNT: a record whose priority is no
     * choice goes on no scan list. */
    auto rank = [](const Field &f) {
        if (f.name == "DISP") return 0;
        if (f.name == "DTYP") return 1;
        if (f.kind == Kind::link || f.kind == Kind::captureCodeLink) return 2;
        if (f.name == "SCAN") return 4;
        if (f.name == "VAL" || f.kind == Kind::captureCode) return 5;
        return 3;
    };
    /* Plain puts, each pass flushed and given a moment: a put that waits
     * for completion would wait on any record left busy. What each field
     * holds afterwards is read back. */
    auto put = [&](const Field &f, chid id, const std::string &text) {
        if (!id) {
            restoreRefused.push_back(f.pv + " (no connection)");
            return;
        }
        Value v = textValue(text);
        /* Menus by their index: a value beyond the menu reads as a number
         * that is no choice's name. */
        if ((f.kind == Kind::menu || f.kind == Kind::enumeration) && text == f.initText)
            v = enumValue(static_cast<dbr_enum_t>(f.initNumber));
        int status = ca_array_put(v.type, 1, id, v.data());
        if (status != ECA_NORMAL)
            restoreRefused.push_back(f.pv + " = \"" + text + "\" (" + ca_message(status) + ")");
    };
    /* After each pass, the wrong pulse IDs it brought, if any. */
    auto settlePass = [&](const char *what) {
        ca_pend_io(10);
        ca_pend_event(0.5);
        std::vector<Reading> r = readAll(counters, 10);
        for (size_t i = 0; i < cameras.size(); i++) {
            long m = r[4 * i].ok ? static_cast<long>(r[4 * i].value) : lastMismatched[i];
            if (m != lastMismatched[i])
                std::printf("%s: camera %s counted %ld image(s) with a wrong pulse ID during the restore (%s)\n",
                            prog, cameras[i].port.c_str(), m - lastMismatched[i], what);
            lastMismatched[i] = m;
        }
    };
    const char *const passNames[] = {"DISP", "DTYP", "links", "other fields", "SCAN", "settings"};
    /* Twice: writes still on their way when the writers stopped (a write
     * waits for its busy record, a link's write for its channel) land
     * after the first. */
    for (int round = 0; round < 2; round++) {
        for (int pass = 0; pass <= 5; pass++) {
            for (auto &fi : restoreIds)
                if (rank(*fi.first) == pass)
                    put(*fi.first, fi.second, restoreValue(*fi.first));
            settlePass(passNames[pass]);
        }
        if (round == 0) {
            ca_pend_event(5);
            settlePass("the pause between the rounds");
        }
    }
    /* Acquisition off and on: the pipelines start afresh and learn. */
    for (int on = 0; on <= 1; on++) {
        for (auto &fi : restoreIds)
            if (fi.first->record->type == "bo" && fi.first->name == "VAL" && fi.first->initText == "On")
                put(*fi.first, fi.second, on ? "On" : "Off");
        settlePass(on ? "acquisition on" : "acquisition off");
    }
    {
        std::vector<chid> ids;
        for (auto &fi : restoreIds)
            ids.push_back(fi.second);
        std::vector<Reading> back = readAll(ids, 30);
        for (size_t i = 0; i < restoreIds.size(); i++) {
            const Field &f = *restoreIds[i].first;
            std::string want = restoreValue(f);
            if (!back[i].ok)
                restoreRefused.push_back(f.pv + " (not read back)");
            else if (back[i].text != want && !computed(f))
                restoreRefused.push_back(f.pv + " = \"" + want + "\" (holds \"" + back[i].text + "\")");
        }
    }
    std::printf("%s: restored %zu fields (%zu not as written); settling for %g s\n", prog, restoreIds.size(),
                restoreRefused.size(), o.settle);
    for (const std::string &s : restoreRefused)
        std::printf("%s: FAILED: restore of %s\n", prog, s.c_str());
    if (!restoreRefused.empty())
        failed = true;
    std::fflush(stdout);

    std::vector<Reading> beforeSettle = readAll(counters, 10);
    double settleEnd = now() + o.settle;
    while (now() < settleEnd)
        ca_pend_event(0.1);
    std::vector<Reading> atEnd = readAll(counters, 10);
    if (atEnd.empty() || !atEnd[0].ok) {
        std::printf("%s: FAILED: the IOC does not answer after the restore\n", prog);
        return 1;
    }

    /* Wrong pulse IDs over the whole run, and images flowing again. */
    for (size_t i = 0; i < cameras.size(); i++) {
        const Camera &c = cameras[i];
        long mism = static_cast<long>(atEnd[4 * i].value) - static_cast<long>(atStart[4 * i].value);
        long matchedNow = static_cast<long>(atEnd[4 * i + 1].value) - static_cast<long>(beforeSettle[4 * i + 1].value);
        long images = static_cast<long>(atEnd[4 * i + 2].value) - static_cast<long>(atStart[4 * i + 2].value);
        long invalid = static_cast<long>(atEnd[4 * i + 3].value) - static_cast<long>(atStart[4 * i + 3].value);
        std::printf("%s: camera %s: %ld images in the run, %ld invalid, %ld with a wrong pulse ID; %ld matched "
                    "while settling\n",
                    prog, c.port.c_str(), images, invalid, mism, matchedNow);
        if (c.pipelined && mism != 0) {
            std::printf("%s: FAILED: camera %s (pipelined) counted %ld image(s) with a wrong pulse ID\n", prog,
                        c.port.c_str(), mism);
            failed = true;
        }
        if (matchedNow < 10) {
            std::printf("%s: FAILED: camera %s: only %ld images matched their triggers after the restore\n", prog,
                        c.port.c_str(), matchedNow);
            failed = true;
        }
    }

    /* Readbacks: each longout of a port parameter against the longins
     * that read the same parameter of the same port; each acquisition
     * control against the readback of the routine it drives. */
    std::vector<Pair> pairs;
    std::vector<std::string> alone;     /* settings without a readback: kept, without alarm */
    {
        std::map<std::string, std::string> linkOf;   /* record -> its INP or OUT */
        for (const Field &f : w.fields)
            if ((f.name == "INP" || f.name == "OUT") && f.haveInit)
                linkOf[f.record->name] = f.initText;
        for (const Record &s : w.records) {
            if (s.type == "longout" && linkOf[s.name][0] == '@') {
                bool found = false;
                for (const Record &r : w.records)
                    if (r.type == "longin" && linkOf[r.name] == linkOf[s.name]) {
                        pairs.push_back({s.name, r.name, paramOf(linkOf[s.name])});
                        found = true;
                    }
                if (!found)
                    alone.push_back(s.name);
            }
            /* A binary control and its readback: the bi of the same name
             * with _RBV. */
            if (s.type == "bo")
                for (const Record &r : w.records)
                    if (r.type == "bi" && r.name == s.name + "_RBV")
                        pairs.push_back({s.name, r.name, "acquisition"});
        }
    }
    /* A readback is processed when what it shows changes; one whose VAL a
     * writer overwrote holds that value until then, and the restore may
     * write a setting back to the value in use. Each is processed once, so
     * that it shows what is in use. */
    {
        std::vector<std::string> procs;
        for (const Pair &p : pairs)
            procs.push_back(p.readback + ".PROC");
        std::vector<chid> ids = connect(procs, 10);
        const dbr_long_t one = 1;
        for (chid id : ids)
            if (id)
                ca_put(DBR_LONG, id, &one);
        ca_pend_io(10);
        ca_pend_event(0.5);
        for (chid id : ids)
            if (id)
                ca_clear_channel(id);
    }
    std::vector<std::string> pvs;
    for (const Pair &p : pairs) {
        pvs.push_back(p.setting);
        pvs.push_back(p.readback);
    }
    for (const std::string &a : alone)
        pvs.push_back(a);
    std::vector<Reading> r = readNames(pvs, 10);
    int mismatchedReadbacks = 0;
    for (size_t i = 0; i < pairs.size(); i++) {
        const Reading &s = r[2 * i], &b = r[2 * i + 1];
        bool equal = s.ok && b.ok && s.text == b.text && b.severity == 0 && s.severity == 0;
        /* A setting of 0 asks for what is learned or derived (the window,
         * the tolerance, a histogram's range), and a window's readback is
         * 0 while none is in use yet (the images matched in order): the
         * readback then shows what is in use, not the setting. */
        bool derived = s.ok && b.ok && b.severity == 0 && s.severity == 0 &&
                       (s.value == 0 || (b.value == 0 && pairs[i].what.compare(0, 7, "Elapsed") == 0));
        std::printf("%s: %-9s %s %s = %s%s, %s = %s%s%s\n", prog, equal || derived ? "readback" : "FAILED:",
                    pairs[i].what.c_str(),
                    pairs[i].setting.c_str(), s.text.c_str(), alarmText(s).c_str(),
                    pairs[i].readback.c_str(), b.text.c_str(), alarmText(b).c_str(),
                    !equal && derived ? (s.value == 0 ? " (0: derived)" : " (no window in use yet)") : "");
        if (!equal && !derived)
            mismatchedReadbacks++;
    }
    for (size_t i = 0; i < alone.size(); i++) {
        const Reading &s = r[2 * pairs.size() + i];
        bool kept = s.ok && s.severity == 0;
        std::printf("%s: %-9s %s = %s%s (no readback: kept without alarm)\n", prog, kept ? "setting" : "FAILED:",
                    alone[i].c_str(), s.text.c_str(), alarmText(s).c_str());
        if (!kept)
            mismatchedReadbacks++;
    }
    if (mismatchedReadbacks)
        failed = true;

    for (chid id : counters)
        if (id)
            ca_clear_channel(id);
    for (auto &fi : restoreIds)
        if (fi.second)
            ca_clear_channel(fi.second);
    ca_context_destroy();
    std::printf("%s: %s\n", prog, failed ? "FAILED" : "passed");
    return failed ? 1 : 0;
}
