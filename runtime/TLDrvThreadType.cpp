/*
 * Wraps pthreads, POSIX named semaphores and lockf file locks behind caller-owned records that
 * carry their own validity mark: a bValid flag, a non-null pSem or an fd other than -1. A record
 * is set invalid, then created, used and destroyed; destroying anything but a thread tests the
 * mark first, and the record ends up invalid again. The wait, lock and signal calls hand the
 * record to the system without testing the mark, so the caller must know that creation succeeded.
 */
#include "TLDrvThreadType.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

static_assert(sizeof(pthread_t) <= sizeof(TlThreadHandle), "a thread handle must hold pthread_t");

namespace {

pthread_t ToPthread(TlThreadHandle handle) {
    pthread_t thread{};
    std::memcpy(&thread, &handle, sizeof thread);
    return thread;
}

TlThreadHandle FromPthread(pthread_t thread) {
    // Starts at zero because pthread_t may be narrower than the handle; the bytes not copied must
    // not vary between calls.
    TlThreadHandle handle = 0;
    std::memcpy(&handle, &thread, sizeof thread);
    return handle;
}

// Copies text into a fixed array, always terminated.
void CopyBounded(char* dst, std::size_t size, const char* src) {
    // Cuts longer text to size - 1 characters, 255 for a 256-byte array. A size of 0 would wrap,
    // so it is not allowed.
    std::size_t n = strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

} // namespace

// ---- threads ----

void InitialInvalidTlThread(TlThreadHandle* handle) { *handle = 0; }

bool IsValidTlThread(const TlThreadHandle* handle) { return *handle != 0; }

bool CreateTlThread(TlThreadHandle* handle, TlThreadRoutine routine, void* arg, TlThreadId* id) {
    *id = 0;
    pthread_t thread;
    // On failure the caller's handle keeps its earlier value.
    if (pthread_create(&thread, nullptr, routine, arg) != 0) {
        return false;
    }
    *handle = FromPthread(thread);
    return true;
}

bool DestroyTlThread(TlThreadHandle* handle) {
    *handle = 0;
    return true;
}

// A thread can be joined only once, and the handle stays set afterwards until DestroyTlThread
// clears it.
bool WaitTlThread(TlThreadHandle* handle) { return pthread_join(ToPthread(*handle), nullptr) == 0; }

void ExitTlThread() { pthread_exit(nullptr); }

// Uses the same conversion as CreateTlThread, so the result compares with a thread's handle, not
// with the id stored there.
u64 GetCurrentTlThreadId() { return FromPthread(pthread_self()); }

u32 GetCurrentTlProcessId() { return static_cast<u32>(getpid()); }

// ---- critical sections, mutexes, conditions ----

void InitialInvalidTlCriticalSection(crit_Info* info) { info->bValid = 0; }

bool IsValidTlCriticalSection(const crit_Info* info) { return info->bValid != 0; }

bool CreateTlCriticalSection(crit_Info* info) {
    info->bValid = pthread_mutex_init(&info->mutex, nullptr) == 0;
    return info->bValid != 0;
}

void DestroyTlCriticalSection(crit_Info* info) {
    // Destroying a mutex that was never initialised is undefined, hence the test.
    if (info->bValid) {
        pthread_mutex_destroy(&info->mutex);
    }
    info->bValid = 0;
}

int EnterTlCriticalSection(crit_Info* info) { return pthread_mutex_lock(&info->mutex); }

int LeaveTlCriticalSection(crit_Info* info) { return pthread_mutex_unlock(&info->mutex); }

void InitialInvalidTlMutex(mutex_Info* info) { info->bValid = 0; }

bool IsValidTlMutex(const mutex_Info* info) { return info->bValid != 0; }

bool CreateTlMutex(mutex_Info* info) {
    info->bValid = pthread_mutex_init(&info->mutex, nullptr) == 0;
    return info->bValid != 0;
}

void DestroyTlMutex(mutex_Info* info) {
    if (info->bValid) {
        pthread_mutex_destroy(&info->mutex);
    }
    info->bValid = 0;
}

int LockTlMutex(mutex_Info* info) { return pthread_mutex_lock(&info->mutex); }

int UnlockTlMutex(mutex_Info* info) { return pthread_mutex_unlock(&info->mutex); }

void InitialInvalidTlCondition(cond_Info* info) { info->bValid = 0; }

bool IsValidTlCondition(const cond_Info* info) { return info->bValid != 0; }

bool CreateTlCondition(cond_Info* info) {
    info->bValid = pthread_cond_init(&info->cond, nullptr) == 0;
    return info->bValid != 0;
}

void DestroyTlCondition(cond_Info* info) {
    if (info->bValid) {
        pthread_cond_destroy(&info->cond);
    }
    info->bValid = 0;
}

// The caller must hold the mutex; it is released during the wait and held again on return. Wakeups
// can be spurious, so recheck the awaited state in a loop.
int WaitTlCondition(cond_Info* cond, mutex_Info* mutex) { return pthread_cond_wait(&cond->cond, &mutex->mutex); }

int SignalTlCondition(cond_Info* cond) { return pthread_cond_signal(&cond->cond); }

int TimedWaitTlCondition(cond_Info* cond, mutex_Info* mutex, i32 ms) {
    // The deadline is taken on the time of day, the clock of a condition with
    // default attributes; nanoseconds carry into seconds so that the deadline
    // is always a valid timespec, also across a second boundary.
    timeval now{};
    gettimeofday(&now, nullptr);
    // With ms = 2500 and tv_usec = 700000 this is 1200000000, which makes the deadline 3 seconds
    // and 200000000 ns past tv_sec.
    long long nsec = static_cast<long long>(ms % 1000) * 1000000LL + static_cast<long long>(now.tv_usec) * 1000LL;
    timespec deadline{};
    deadline.tv_sec = now.tv_sec + ms / 1000 + static_cast<time_t>(nsec / 1000000000LL);
    deadline.tv_nsec = static_cast<long>(nsec % 1000000000LL);
    // Division truncates toward zero: ms = -500 at tv_usec = 200000 leaves -300000000, corrected
    // to 700000000 in the previous second.
    if (deadline.tv_nsec < 0) { // negative milliseconds
        deadline.tv_nsec += 1000000000L;
        deadline.tv_sec -= 1;
    }
    return pthread_cond_timedwait(&cond->cond, &mutex->mutex, &deadline);
}

// ---- named semaphores ----

void InitialInvalidTlSemaphore(sem_Info* info) {
    info->pSem = nullptr;
    info->bCreated = 0;
    info->szName[0] = '\0';
}

bool IsValidTlSemaphore(const sem_Info* info) { return info->pSem != nullptr; }

bool CreateTlSemaphore(sem_Info* info, const char* name, i32 initialValue) {
    if (name == nullptr || strnlen(name, kTlSemaphoreNameSize) >= kTlSemaphoreNameSize) {
        return false; // the name must fit the record
    }
    // O_EXCL refuses an existing name, so success proves that this record created it and must
    // unlink it later.
    sem_t* sem = sem_open(name, O_CREAT | O_EXCL, 0666, static_cast<unsigned>(initialValue));
    if (sem != SEM_FAILED) {
        info->bCreated = 1;
    } else {
        // An existing semaphore keeps its count and initialValue is ignored. bCreated is not
        // written here, so the record must have been set invalid beforehand.
        sem = sem_open(name, 0);
        if (sem == SEM_FAILED) {
            info->pSem = nullptr;
            return false;
        }
    }
    info->pSem = sem;
    CopyBounded(info->szName, sizeof info->szName, name);
    return true;
}

bool DestroyTlSemaphore(sem_Info* info) {
    if (info->pSem != nullptr) {
        sem_close(info->pSem);
    }
    if (info->bCreated) {
        // Removes only the name; processes that have the semaphore open can go on using it. Must
        // precede the reset, which clears szName.
        sem_unlink(info->szName);
    }
    InitialInvalidTlSemaphore(info);
    return true;
}

bool TryWaitTlSemaphore(sem_Info* info) { return sem_trywait(info->pSem) == 0; }

int PostTlSemaphore(sem_Info* info) { return sem_post(info->pSem); }

// ---- lock files ----

void InitialInvalidTlLockf(lockf_Info* info) {
    info->fd = -1;
    info->szPath[0] = '\0';
}

bool IsValidTlLockf(const lockf_Info* info) { return info->fd != -1; }

bool CreateTlLockf(lockf_Info* info, const char* path) {
    if (path == nullptr || strnlen(path, kTlLockfPathSize) >= kTlLockfPathSize) {
        info->fd = -1;
        return false;
    }
    // An existing file is opened with its content intact, so several processes can lock the same
    // path.
    info->fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (info->fd == -1) {
        return false;
    }
    CopyBounded(info->szPath, sizeof info->szPath, path);
    return true;
}

bool DestroyTlLockf(lockf_Info* info) {
    if (info->fd != -1) {
        // Closing also drops this process's lock on the file; the file itself stays on disk.
        close(info->fd);
    }
    InitialInvalidTlLockf(info);
    return true;
}

// Has to be a real function: an ignored SIGALRM would not interrupt lockf, and the default action
// would end the process.
void handler(int /*signalNumber*/) {}

bool LockTlLockf(lockf_Info* info, i32 seconds, bool useAlarm) {
    if (seconds == 0) {
        return lockf(info->fd, F_LOCK, 0) == 0;
    }
    if (useAlarm) {
        struct sigaction action{};
        struct sigaction previous{};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0; // no SA_RESTART: the alarm must interrupt lockf
        sigaction(SIGALRM, &action, &previous);
        unsigned remaining = alarm(static_cast<unsigned>(seconds));
        int rc = lockf(info->fd, F_LOCK, 0);
        // Replaces this wait's alarm with the caller's earlier one, or with none when remaining is
        // 0, before the earlier action returns.
        alarm(remaining);
        sigaction(SIGALRM, &previous, nullptr);
        return rc == 0;
    }
    // Microseconds: 2 seconds give 2000000, so 20 tries with a 100000 pause after each failure. A
    // negative value makes no try and returns false.
    long long budget = static_cast<long long>(seconds) * 1000000LL;
    while (budget > 0) {
        if (lockf(info->fd, F_TLOCK, 0) == 0) {
            return true;
        }
        // A lock held by another process reports EAGAIN (or EACCES on some
        // systems); anything else is a real failure.
        if (errno != EAGAIN && errno != EACCES) {
            return false;
        }
        budget -= 100000;
        usleep(100000);
    }
    return false;
}

// Length 0 runs from the file offset to the end; nothing here moves the offset from 0, so lock and
// unlock cover the same range.
int UnlockTlLockf(lockf_Info* info) { return lockf(info->fd, F_ULOCK, 0); }
