/* The simulated event receiver: the timing interface of evrTime.h and the
 * controls of evrSim.h.
 *
 * Everything the receiver holds sits in one state record guarded by one
 * mutex: event time stamps per code, the current pulse, the tick counter,
 * the trigger outputs, the outputs each code goes out on, and the trigger
 * hooks. Ports, scan threads, the shell
 * and a pulse generator call in at once. Nothing is called out, and nothing
 * is printed, while the mutex is held, so a caller may hold its own locks in
 * any order against this one.
 *
 * The three timing calls of evrTime.h take no lock: a receiver's time stamps
 * are memory that its hardware writes and that every port of an IOC reads at
 * once, none waiting for another. They read a mirror of what they need,
 * which the writers (under the mutex, one at a time) update as a sequence
 * lock: a reader that saw a write under way reads again.
 *
 * The pipeline of a real receiver also knows the pulses after the current
 * one. The simulation holds only the current pulse: evrTimeGetFromPipeline
 * answers evrTimeCurrent and refuses every other position.
 */
#include <string.h>

#include <atomic>

#include <epicsStdio.h>
#include <tssMutexGuard.h>

#include "evrTime.h"
#include "evrSim.h"
#include "evrSimTrigger.h"

namespace {

/* nsec of a time stamp whose pulse ID is invalid. */
const epicsUInt32 invalidNsec = 0x1FFFF;
const int failed = -1;

struct EventEntry {
    epicsTimeStamp timeStamp;
    int status;
    bool set;          /* a time stamp was ever stored for the code */
};

struct HookEntry {
    evrSimTriggerHook hook;
    void *arg;
    int code;          /* -1: every code */
    int output;
};

struct ReceiverState {
    EventEntry events[EVR_MAX_EVENT_CODES];
    epicsTimeStamp current;
    evrModifier_ta modifiers;
    bool currentSet;
    epicsUInt32 ticks;
    bool triggerEnabled[EVR_SIM_TRIGGER_OUTPUTS];
    /* bit N: the code goes out on output N; 0: not set, output 0 alone */
    epicsUInt32 codeOutputs[EVR_MAX_EVENT_CODES];
    HookEntry hooks[EVR_SIM_MAX_HOOKS];
    unsigned int nHooks;
};

/* Callers may come before the IOC's registrars have run: the state starts
 * zero-initialised (no code set, no current pulse, ticks 0, trigger output
 * disabled, no hooks) and its mutex is created on first use. The mutex
 * stands beside the state, so that the report can copy the state whole. */
ReceiverState state;
tssLazyMutex stateLock;

/* What the timing calls read; see the top of the file. Every word is an
 * atomic of its own, so that a reader racing a writer reads whole words and
 * then sees the sequence moved. */
struct Mirror {
    std::atomic<unsigned> seq;
    struct Event {
        std::atomic<epicsUInt32> sec, nsec;
        std::atomic<int> status;
        std::atomic<bool> set;
    } events[EVR_MAX_EVENT_CODES];
    std::atomic<epicsUInt32> currentSec, currentNsec;
    std::atomic<bool> currentSet;
    std::atomic<epicsUInt32> modifiers[6];
    std::atomic<epicsUInt32> ticks;
    /* Pulses made current, and the last of them whose codes went out on
     * each output, enabled or not. */
    std::atomic<epicsUInt32> pulses;
    std::atomic<epicsUInt32> lastFiring[EVR_SIM_TRIGGER_OUTPUTS];
};
Mirror mirror;   /* static: all zero before any code runs */

/* An output's enable written between two reads of the current pulse in one
 * thread, with the output's codes fired in between: whoever wrote it cannot
 * tell whether that firing went out (evrSimTriggerOutputRaces). Counted once
 * asked for, so that the reads of the current pulse cost nothing more until
 * then. The thread's last read, and the write waiting for the next read. */
std::atomic<bool> racesCounted;
std::atomic<epicsUInt32> outputRaces[EVR_SIM_TRIGGER_OUTPUTS];
thread_local epicsUInt32 readPulses;
thread_local int racedOutput = -1;
thread_local epicsUInt32 racedFrom;

/* A read of the current pulse: the write before it, if any, raced a firing
 * when one of its output's codes fired since the read before the write.
 * Returns status. */
__attribute__((noinline)) int noteCurrentRead(int status)
{
    const epicsUInt32 pulses = mirror.pulses.load(std::memory_order_relaxed);
    const int raced = racedOutput;
    if (raced >= 0) {
        if ((epicsInt32) (mirror.lastFiring[raced].load(std::memory_order_relaxed) - racedFrom) > 0)
            outputRaces[raced].fetch_add(1, std::memory_order_relaxed);
        racedOutput = -1;
    }
    readPulses = pulses;
    return status;
}

/* One write of the mirror, with stateLock held. */
class MirrorWrite {
public:
    MirrorWrite() : seq(mirror.seq.load(std::memory_order_relaxed))
    {
        mirror.seq.store(seq + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
    }
    ~MirrorWrite() { mirror.seq.store(seq + 2, std::memory_order_release); }
    MirrorWrite(const MirrorWrite &) = delete;
    MirrorWrite &operator=(const MirrorWrite &) = delete;

    static void event(unsigned code, const epicsTimeStamp &ts, int status)
    {
        Mirror::Event &e = mirror.events[code];
        e.sec.store(ts.secPastEpoch, std::memory_order_relaxed);
        e.nsec.store(ts.nsec, std::memory_order_relaxed);
        e.status.store(status, std::memory_order_relaxed);
        e.set.store(true, std::memory_order_relaxed);
    }
    static void current(const epicsTimeStamp &ts, const evrModifier_ta modifiers)
    {
        mirror.pulses.store(mirror.pulses.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        mirror.currentSec.store(ts.secPastEpoch, std::memory_order_relaxed);
        mirror.currentNsec.store(ts.nsec, std::memory_order_relaxed);
        for (int i = 0; i < 6; i++)
            mirror.modifiers[i].store(modifiers[i], std::memory_order_relaxed);
        mirror.currentSet.store(true, std::memory_order_relaxed);
    }

private:
    unsigned seq;
};

/* Runs read (which loads words of the mirror) until it ran with no write
 * in between. */
template <typename Read>
void readMirror(Read read)
{
    for (;;) {
        unsigned before = mirror.seq.load(std::memory_order_acquire);
        if (before & 1)
            continue;
        read();
        std::atomic_thread_fence(std::memory_order_acquire);
        if (mirror.seq.load(std::memory_order_relaxed) == before)
            return;
    }
}

void fillInvalid(epicsTimeStamp *pTimeStamp)
{
    pTimeStamp->secPastEpoch = 0;
    pTimeStamp->nsec = invalidNsec;
}

bool validCode(long code)
{
    return code >= 0 && code < EVR_MAX_EVENT_CODES;
}

const epicsUInt32 allOutputs = (1u << EVR_SIM_TRIGGER_OUTPUTS) - 1;

epicsUInt32 outputsOf(const epicsUInt32 *codeOutputs, unsigned code)
{
    return codeOutputs[code] ? codeOutputs[code] : 1u;
}

bool onOutput(epicsUInt32 outputs, int output)
{
    return (outputs >> output) & 1u;
}

} /* namespace */

extern "C" {

int evrTimeGet(epicsTimeStamp *pTimeStamp, unsigned int eventCode)
{
    if (!pTimeStamp)
        return failed;
    if (eventCode >= EVR_MAX_EVENT_CODES) {
        fillInvalid(pTimeStamp);
        return failed;
    }
    const Mirror::Event &e = mirror.events[eventCode];
    bool set;
    epicsTimeStamp ts;
    int status;
    readMirror([&] {
        set = e.set.load(std::memory_order_relaxed);
        ts.secPastEpoch = e.sec.load(std::memory_order_relaxed);
        ts.nsec = e.nsec.load(std::memory_order_relaxed);
        status = e.status.load(std::memory_order_relaxed);
    });
    if (!set) {
        fillInvalid(pTimeStamp);
        return failed;
    }
    *pTimeStamp = ts;
    return status;
}

int evrTimeGetFromPipeline(epicsTimeStamp *pTimeStamp, evrTimeId_te id,
                           evrModifier_ta modifier_a, epicsUInt32 *pPatternStatus,
                           epicsUInt32 *pActiveMask, epicsUInt32 *pMinorMask,
                           epicsUInt32 *pMajorMask)
{
    /* The simulation keeps no beam pattern and no masks. */
    if (pPatternStatus) *pPatternStatus = 0;
    if (pActiveMask) *pActiveMask = 0;
    if (pMinorMask) *pMinorMask = 0;
    if (pMajorMask) *pMajorMask = 0;

    bool set;
    epicsTimeStamp current;
    evrModifier_ta modifiers;
    readMirror([&] {
        set = mirror.currentSet.load(std::memory_order_relaxed);
        current.secPastEpoch = mirror.currentSec.load(std::memory_order_relaxed);
        current.nsec = mirror.currentNsec.load(std::memory_order_relaxed);
        for (int i = 0; i < 6; i++)
            modifiers[i] = mirror.modifiers[i].load(std::memory_order_relaxed);
    });
    bool known = id == evrTimeCurrent && set;
    if (pTimeStamp) {
        if (known)
            *pTimeStamp = current;
        else
            fillInvalid(pTimeStamp);
    }
    if (modifier_a) {
        if (known)
            memcpy(modifier_a, modifiers, sizeof(evrModifier_ta));
        else
            memset(modifier_a, 0, sizeof(evrModifier_ta));
    }
    const int status = known ? 0 : failed;
    return racesCounted.load(std::memory_order_relaxed) ? noteCurrentRead(status) : status;
}

int ErGetTicks(int card, epicsUInt32 *pTicks)
{
    if (!pTicks)
        return failed;
    if (card != 0) {
        /* The simulation has one receiver card. */
        *pTicks = 0;
        return failed;
    }
    *pTicks = mirror.ticks.load(std::memory_order_acquire);
    return 0;
}

int evrSimSetEvent(int eventCode, epicsUInt32 secPastEpoch, epicsUInt32 nsec, int status)
{
    if (!validCode(eventCode))
        return failed;
    ReceiverState &r = state;
    tssMutexGuard guard(stateLock);
    EventEntry &e = r.events[eventCode];
    e.timeStamp.secPastEpoch = secPastEpoch;
    e.timeStamp.nsec = nsec;
    e.status = status;
    e.set = true;
    MirrorWrite write;
    write.event((unsigned) eventCode, e.timeStamp, status);
    return 0;
}

void evrSimSetCurrent(epicsUInt32 secPastEpoch, epicsUInt32 nsec, epicsUInt32 word3)
{
    ReceiverState &r = state;
    tssMutexGuard guard(stateLock);
    r.current.secPastEpoch = secPastEpoch;
    r.current.nsec = nsec;
    memset(r.modifiers, 0, sizeof(r.modifiers));
    r.modifiers[3] = word3;
    r.currentSet = true;
    MirrorWrite write;
    write.current(r.current, r.modifiers);
}

void evrSimSetTicks(epicsUInt32 ticks)
{
    ReceiverState &r = state;
    tssMutexGuard guard(stateLock);
    r.ticks = ticks;
    mirror.ticks.store(ticks, std::memory_order_release);
}

int evrSimTriggerEnabled(void)
{
    ReceiverState &r = state;
    tssMutexGuard guard(stateLock);
    return r.triggerEnabled[0] ? 1 : 0;
}

epicsUInt32 evrSimTriggerOutputRaces(int output)
{
    if (output < 0 || output >= EVR_SIM_TRIGGER_OUTPUTS)
        return 0;
    racesCounted.store(true, std::memory_order_relaxed);
    return outputRaces[output].load(std::memory_order_relaxed);
}

int evrSimTriggerOutputEnabled(int output)
{
    if (output < 0 || output >= EVR_SIM_TRIGGER_OUTPUTS)
        return 0;
    ReceiverState &r = state;
    tssMutexGuard guard(stateLock);
    return r.triggerEnabled[output] ? 1 : 0;
}

void evrSimSetTriggerOutputOf(int output, int enabled)
{
    if (output < 0 || output >= EVR_SIM_TRIGGER_OUTPUTS)
        return;
    ReceiverState &r = state;
    tssMutexGuard guard(stateLock);
    if (r.triggerEnabled[output] != (enabled != 0) && racesCounted.load(std::memory_order_relaxed)) {
        racedOutput = output;
        racedFrom = readPulses;
    }
    r.triggerEnabled[output] = enabled != 0;
}

void evrSimSetTriggerOutput(int enabled)
{
    evrSimSetTriggerOutputOf(0, enabled);
}

int evrSimSetCodeOutputs(int eventCode, epicsUInt32 outputs)
{
    if (!validCode(eventCode) || outputs == 0 || (outputs & ~allOutputs))
        return failed;
    ReceiverState &r = state;
    tssMutexGuard guard(stateLock);
    r.codeOutputs[eventCode] = outputs;
    return 0;
}

int evrSimAddTriggerHookOn(evrSimTriggerHook hook, void *arg, int eventCode, int output)
{
    if (!hook || eventCode < -1 || eventCode >= EVR_MAX_EVENT_CODES || output < 0 ||
        output >= EVR_SIM_TRIGGER_OUTPUTS)
        return failed;
    ReceiverState &r = state;
    tssMutexGuard guard(stateLock);
    if (r.nHooks >= EVR_SIM_MAX_HOOKS)
        return failed;
    r.hooks[r.nHooks].hook = hook;
    r.hooks[r.nHooks].arg = arg;
    r.hooks[r.nHooks].code = eventCode;
    r.hooks[r.nHooks].output = output;
    r.nHooks++;
    return 0;
}

int evrSimAddTriggerHook(evrSimTriggerHook hook, void *arg)
{
    return evrSimAddTriggerHookOn(hook, arg, -1, 0);
}

int evrSimPulse(const epicsTimeStamp *pTimeStamp, epicsUInt32 word3,
                const unsigned int *codes, unsigned int nCodes)
{
    if (!pTimeStamp)
        return 0;
    ReceiverState &r = state;
    HookEntry hooks[EVR_SIM_MAX_HOOKS];
    unsigned int nHooks = 0;
    bool enabled[EVR_SIM_TRIGGER_OUTPUTS];
    epicsUInt32 codeOutputs[EVR_MAX_EVENT_CODES];
    {
        tssMutexGuard guard(stateLock);
        r.current = *pTimeStamp;
        memset(r.modifiers, 0, sizeof(r.modifiers));
        r.modifiers[3] = word3;
        r.currentSet = true;
        MirrorWrite write;
        write.current(r.current, r.modifiers);
        for (unsigned int i = 0; codes && i < nCodes; i++) {
            if (codes[i] >= EVR_MAX_EVENT_CODES)
                continue;
            EventEntry &e = r.events[codes[i]];
            e.timeStamp = *pTimeStamp;
            e.status = 0;
            e.set = true;
            write.event(codes[i], e.timeStamp, 0);
        }
        nHooks = r.nHooks;
        memcpy(hooks, r.hooks, nHooks * sizeof(HookEntry));
        memcpy(enabled, r.triggerEnabled, sizeof(enabled));
        memcpy(codeOutputs, r.codeOutputs, sizeof(codeOutputs));
        if (racesCounted.load(std::memory_order_relaxed)) {
            const epicsUInt32 pulse = mirror.pulses.load(std::memory_order_relaxed);
            for (unsigned int i = 0; codes && i < nCodes; i++) {
                if (codes[i] >= EVR_MAX_EVENT_CODES)
                    continue;
                const epicsUInt32 outputs = outputsOf(codeOutputs, codes[i]);
                for (int o = 0; o < EVR_SIM_TRIGGER_OUTPUTS; o++)
                    if (onOutput(outputs, o))
                        mirror.lastFiring[o].store(pulse, std::memory_order_relaxed);
            }
        }
    }
    /* Hooks typically process records, whose locks come before this one in
     * every caller's order, so they run with the receiver unlocked. */
    int forwarded = 0;
    for (unsigned int i = 0; codes && i < nCodes; i++) {
        if (codes[i] >= EVR_MAX_EVENT_CODES)
            continue;
        /* The code goes out on the outputs it is set to, whichever cameras
         * hang on them, while any of them is enabled; each camera sees it
         * on its own output only. */
        epicsUInt32 outputs = outputsOf(codeOutputs, codes[i]);
        bool out = false;
        for (int o = 0; o < EVR_SIM_TRIGGER_OUTPUTS; o++)
            out = out || (onOutput(outputs, o) && enabled[o]);
        if (!out)
            continue;
        for (unsigned int h = 0; h < nHooks; h++)
            if ((hooks[h].code == -1 || hooks[h].code == (int) codes[i]) && onOutput(outputs, hooks[h].output) &&
                enabled[hooks[h].output])
                hooks[h].hook(hooks[h].arg, codes[i], pTimeStamp);
        forwarded++;
    }
    return forwarded;
}

void evrSimReport(void)
{
    /* Copied under the lock, printed without it: console output may block. */
    ReceiverState copy;
    {
        ReceiverState &r = state;
        tssMutexGuard guard(stateLock);
        copy = r;
    }
    int nSet = 0;
    for (unsigned int code = 0; code < EVR_MAX_EVENT_CODES; code++) {
        const EventEntry &e = copy.events[code];
        if (!e.set)
            continue;
        nSet++;
        epicsStdoutPrintf("evrSim: event %u secPastEpoch %u nsec %u pulseID %u status %d\n",
                          code, e.timeStamp.secPastEpoch, e.timeStamp.nsec,
                          e.timeStamp.nsec & invalidNsec, e.status);
    }
    if (nSet == 0)
        epicsStdoutPrintf("evrSim: no event code has a time stamp\n");
    if (copy.currentSet)
        epicsStdoutPrintf("evrSim: current pulse secPastEpoch %u nsec %u pulseID %u\n",
                          copy.current.secPastEpoch, copy.current.nsec,
                          copy.current.nsec & invalidNsec);
    else
        epicsStdoutPrintf("evrSim: current pulse not set\n");
    epicsStdoutPrintf("evrSim: modifiers 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x\n",
                      copy.modifiers[0], copy.modifiers[1], copy.modifiers[2],
                      copy.modifiers[3], copy.modifiers[4], copy.modifiers[5]);
    epicsStdoutPrintf("evrSim: ticks %u\n", copy.ticks);
    epicsStdoutPrintf("evrSim: trigger output %s\n", copy.triggerEnabled[0] ? "enabled" : "disabled");
    /* The other outputs that are in use: enabled, carrying a code, or with
     * a camera on them. */
    epicsUInt32 used = 0;
    for (int o = 1; o < EVR_SIM_TRIGGER_OUTPUTS; o++)
        if (copy.triggerEnabled[o])
            used |= 1u << o;
    for (unsigned int code = 0; code < EVR_MAX_EVENT_CODES; code++)
        used |= copy.codeOutputs[code];
    for (unsigned int h = 0; h < copy.nHooks; h++)
        used |= 1u << copy.hooks[h].output;
    for (int o = 1; o < EVR_SIM_TRIGGER_OUTPUTS; o++)
        if (onOutput(used, o))
            epicsStdoutPrintf("evrSim: trigger output %d %s\n", o, copy.triggerEnabled[o] ? "enabled" : "disabled");
    for (unsigned int code = 0; code < EVR_MAX_EVENT_CODES; code++) {
        if (!copy.codeOutputs[code])
            continue;
        epicsStdoutPrintf("evrSim: event %u goes out on output(s)", code);
        for (int o = 0; o < EVR_SIM_TRIGGER_OUTPUTS; o++)
            if (onOutput(copy.codeOutputs[code], o))
                epicsStdoutPrintf(" %d", o);
        epicsStdoutPrintf("\n");
    }
    epicsStdoutPrintf("evrSim: trigger hooks %u\n", copy.nHooks);
}

} /* extern "C" */
