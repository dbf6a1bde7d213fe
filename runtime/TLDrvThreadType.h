// Operating-system primitives of the driver: threads, critical sections,
// mutexes, conditions, named semaphores and lock files. Each primitive lives
// in a small info record owned by the caller and is handled by four functions
// (initial-invalid, is-valid, create, destroy) plus the operations of its
// kind. Destroy acts only on a valid record; create does not look at the flag.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include "TLDrvTypes.h"

// A thread handle holds the POSIX thread handle; 0 means no thread.
using TlThreadHandle = u64;
using TlThreadId = u64;
using TlThreadRoutine = void* (*)(void*);

struct crit_Info {
    pthread_mutex_t mutex;
    u8 bValid;
};

struct mutex_Info {
    pthread_mutex_t mutex;
    u8 bValid;
};

struct cond_Info {
    pthread_cond_t cond;
    u8 bValid;
};

constexpr std::size_t kTlSemaphoreNameSize = 256;

struct sem_Info {
    sem_t* pSem;                         // open named semaphore, null = none
    u8 bCreated;                         // this record created the name
    char szName[kTlSemaphoreNameSize];
};

constexpr std::size_t kTlLockfPathSize = 260;

struct lockf_Info {
    i32 fd;                              // -1 = none
    char szPath[kTlLockfPathSize];
};

// Threads.
void InitialInvalidTlThread(TlThreadHandle* handle);
bool IsValidTlThread(const TlThreadHandle* handle);
// Sets *id to 0 (callers keep and join the handle) and starts the routine.
bool CreateTlThread(TlThreadHandle* handle, TlThreadRoutine routine, void* arg, TlThreadId* id);
// Forgets the handle without joining; join first with WaitTlThread.
bool DestroyTlThread(TlThreadHandle* handle);
bool WaitTlThread(TlThreadHandle* handle);
[[noreturn]] void ExitTlThread();
u64 GetCurrentTlThreadId();
u32 GetCurrentTlProcessId();

// Critical sections (non-recursive mutexes).
void InitialInvalidTlCriticalSection(crit_Info* info);
bool IsValidTlCriticalSection(const crit_Info* info);
bool CreateTlCriticalSection(crit_Info* info);
void DestroyTlCriticalSection(crit_Info* info);
int EnterTlCriticalSection(crit_Info* info);
int LeaveTlCriticalSection(crit_Info* info);

// Mutexes; the condition wait takes a mutex_Info.
void InitialInvalidTlMutex(mutex_Info* info);
bool IsValidTlMutex(const mutex_Info* info);
bool CreateTlMutex(mutex_Info* info);
void DestroyTlMutex(mutex_Info* info);
int LockTlMutex(mutex_Info* info);
int UnlockTlMutex(mutex_Info* info);

// Conditions. There is no broadcast: a signal wakes one waiter.
void InitialInvalidTlCondition(cond_Info* info);
bool IsValidTlCondition(const cond_Info* info);
bool CreateTlCondition(cond_Info* info);
void DestroyTlCondition(cond_Info* info);
int WaitTlCondition(cond_Info* cond, mutex_Info* mutex);
int SignalTlCondition(cond_Info* cond);
// Waits at most until now + ms; 0 when signalled, ETIMEDOUT at the deadline.
int TimedWaitTlCondition(cond_Info* cond, mutex_Info* mutex, i32 ms);

// Named semaphores.
void InitialInvalidTlSemaphore(sem_Info* info);
bool IsValidTlSemaphore(const sem_Info* info);
// Creates the name exclusively (and then owns it) or opens an existing one.
bool CreateTlSemaphore(sem_Info* info, const char* name, i32 initialValue);
bool DestroyTlSemaphore(sem_Info* info);
bool TryWaitTlSemaphore(sem_Info* info);
int PostTlSemaphore(sem_Info* info);

// Lock files: an advisory lockf lock over the whole file, between processes.
void InitialInvalidTlLockf(lockf_Info* info);
bool IsValidTlLockf(const lockf_Info* info);
bool CreateTlLockf(lockf_Info* info, const char* path);
bool DestroyTlLockf(lockf_Info* info);
// seconds = 0: wait until the lock is free. useAlarm: wait bounded by the
// process alarm. Otherwise poll every 100 ms for at most the given seconds.
bool LockTlLockf(lockf_Info* info, i32 seconds, bool useAlarm);
int UnlockTlLockf(lockf_Info* info);
// The SIGALRM action of the alarm-bounded wait; it only interrupts the wait.
void handler(int signalNumber);

// Scoped holders of a mutex or critical section for C++ callers.
class TlMutexLock {
public:
    explicit TlMutexLock(mutex_Info* m) : m_(m) { LockTlMutex(m_); }
    ~TlMutexLock() { UnlockTlMutex(m_); }
    TlMutexLock(const TlMutexLock&) = delete;
    TlMutexLock& operator=(const TlMutexLock&) = delete;

private:
    mutex_Info* m_;
};

class TlCriticalSectionLock {
public:
    explicit TlCriticalSectionLock(crit_Info* c) : c_(c) { EnterTlCriticalSection(c_); }
    ~TlCriticalSectionLock() { LeaveTlCriticalSection(c_); }
    TlCriticalSectionLock(const TlCriticalSectionLock&) = delete;
    TlCriticalSectionLock& operator=(const TlCriticalSectionLock&) = delete;

private:
    crit_Info* c_;
};
