/* Counts every heap allocation of the process.
 *
 * The benchmark defines the C allocator's entry points itself and forwards
 * them to glibc's own implementation. A definition in the executable takes
 * precedence over the C library's for every shared library of the process
 * (EPICS Base, asyn, the module), and operator new ends in malloc, so each
 * allocation anywhere passes through here. Counting is one thread-local
 * increment and one relaxed atomic increment: nothing on a path that does not
 * allocate is slowed down.
 */
#include <cstddef>
#include <cerrno>
#include <atomic>

#include <unistd.h>

#include "tssBenchAlloc.h"

extern "C" {
void *__libc_malloc(size_t size);
void __libc_free(void *ptr);
void *__libc_calloc(size_t nmemb, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace {

thread_local unsigned long threadCount;
std::atomic<unsigned long> processCount(0);

inline void counted()
{
    threadCount++;
    processCount.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

unsigned long tssBenchThreadAllocs()
{
    return threadCount;
}

unsigned long tssBenchProcessAllocs()
{
    return processCount.load(std::memory_order_relaxed);
}

extern "C" {

void *malloc(size_t size)
{
    counted();
    return __libc_malloc(size);
}

void free(void *ptr)
{
    __libc_free(ptr);
}

void *calloc(size_t nmemb, size_t size)
{
    counted();
    return __libc_calloc(nmemb, size);
}

void *realloc(void *ptr, size_t size)
{
    counted();
    return __libc_realloc(ptr, size);
}

void *memalign(size_t alignment, size_t size)
{
    counted();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
    counted();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **memptr, size_t alignment, size_t size)
{
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    counted();
    void *p = __libc_memalign(alignment, size);
    if (!p && size)
        return ENOMEM;
    *memptr = p;
    return 0;
}

void *valloc(size_t size)
{
    counted();
    return __libc_memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size);
}

void *pvalloc(size_t size)
{
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    counted();
    return __libc_memalign(page, (size + page - 1) / page * page);
}

} // extern "C"
