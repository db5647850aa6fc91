/* tssMutexGuard.h: holds an epicsMutexId for a scope, and a mutex that
 * is created on its first use. Not installed.
 *
 * The module and the stand-ins keep their state in plain records that hold
 * the C mutex id rather than the C++ epicsMutex that epicsGuard takes, so
 * that the records stay plain and C code can include their headers. The
 * guard gives them the same unlock-on-every-path scope; it is the one way a
 * lock is held in the library.
 * Neither class allocates once the mutex exists, so both serve the image and
 * trigger paths too.
 */
#ifndef INC_tssMutexGuard_H
#define INC_tssMutexGuard_H

#include <atomic>

#include <epicsMutex.h>
#include <epicsThread.h>

/* A mutex created by whichever thread first asks for it. Callers may come
 * before the IOC's registrars have run, even from other libraries' static
 * constructors, so the mutex cannot wait for an init hook. The constructor
 * is constexpr: at namespace scope, or in a record initialised with {}, the
 * object is set up before any code runs. It is never destroyed. */
class tssLazyMutex {
public:
    constexpr tssLazyMutex() = default;
    tssLazyMutex(const tssLazyMutex &) = delete;
    tssLazyMutex &operator=(const tssLazyMutex &) = delete;

    /* Once the mutex exists this is one load: epicsThreadOnce takes a
     * process-wide lock on every call, which would serialise every user of
     * every lazy mutex. */
    epicsMutexId get()
    {
        epicsMutexId m = id.load(std::memory_order_acquire);
        if (m)
            return m;
        epicsThreadOnce(&once, create, this);
        return id.load(std::memory_order_acquire);
    }

private:
    static void create(void *arg)
    {
        static_cast<tssLazyMutex *>(arg)->id.store(epicsMutexMustCreate(), std::memory_order_release);
    }

    epicsThreadOnceId once = EPICS_THREAD_ONCE_INIT;
    std::atomic<epicsMutexId> id{nullptr};
};

class tssMutexGuard {
public:
    explicit tssMutexGuard(epicsMutexId id) : id(id) { epicsMutexMustLock(id); }
    explicit tssMutexGuard(tssLazyMutex &lazy) : tssMutexGuard(lazy.get()) {}
    ~tssMutexGuard() { epicsMutexUnlock(id); }
    tssMutexGuard(const tssMutexGuard &) = delete;
    tssMutexGuard &operator=(const tssMutexGuard &) = delete;

private:
    epicsMutexId id;
};

#endif /* INC_tssMutexGuard_H */
