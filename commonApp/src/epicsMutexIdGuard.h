/* epicsMutexIdGuard.h: holds an epicsMutexId for a scope.
 *
 * The stand-ins keep their state in plain records that hold the C mutex id
 * rather than the C++ epicsMutex that epicsGuard takes, so that the records
 * stay plain. This guard gives them the same unlock-on-every-path scope.
 * It allocates nothing, so it serves the image and trigger paths too.
 */
#ifndef INC_epicsMutexIdGuard_H
#define INC_epicsMutexIdGuard_H

#include <epicsMutex.h>

class epicsMutexIdGuard {
public:
    explicit epicsMutexIdGuard(epicsMutexId id) : id(id) { epicsMutexMustLock(id); }
    ~epicsMutexIdGuard() { epicsMutexUnlock(id); }
    epicsMutexIdGuard(const epicsMutexIdGuard &) = delete;
    epicsMutexIdGuard &operator=(const epicsMutexIdGuard &) = delete;

private:
    epicsMutexId id;
};

#endif /* INC_epicsMutexIdGuard_H */
