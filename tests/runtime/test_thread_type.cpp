/*
 * Tests the driver's wrappers for file locks, mutexes, conditions, threads and named semaphores.
 * The wrappers work on records that are set to an invalid state, created, used and destroyed, and
 * a destroyed record reads as invalid again. For the file lock a forked child is the rival holder,
 * and waits are timed to tell a time-out from a release.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "TLDrvThreadType.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot stretch or shrink a measured wait.
double SecondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A child process that takes the lock on a file, reports through a pipe and
// holds it for holdMs before it exits (which releases the lock).
class LockHolder {
public:
    // Returns only once the child has reported or ended, so the caller can ask Locked() before it
    // starts timing.
    LockHolder(const std::string& path, int holdMs) {
        int fds[2];
        if (pipe(fds) != 0) {
            std::abort();
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            lockf_Info info;
            InitialInvalidTlLockf(&info);
            if (!CreateTlLockf(&info, path.c_str()) || !LockTlLockf(&info, 0, false)) {
                // _exit skips the exit handlers and stdio buffers that the child inherited from
                // the test program.
                _exit(1);
            }
            char c = 'L';
            if (write(fds[1], &c, 1) != 1) {
                _exit(2);
            }
            usleep(static_cast<useconds_t>(holdMs) * 1000);
            _exit(0);
        }
        // The parent has to drop its own write end: if the child dies without writing, read then
        // returns 0 and locked_ stays false, where an open end would block it for ever.
        close(fds[1]);
        char c = 0;
        locked_ = read(fds[0], &c, 1) == 1 && c == 'L';
        close(fds[0]);
    }
    // Blocks for whatever is left of the child's holding time and reaps it, so no zombie remains.
    ~LockHolder() {
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    bool Locked() const { return locked_; }

private:
    pid_t pid_ = -1;
    bool locked_ = false;
};

class LockFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tllockXXXXXX";
        // mkstemp writes the unique name into tmpl, which is why that is an array and not a
        // pointer to a literal.
        int fd = mkstemp(tmpl);
        ASSERT_NE(fd, -1);
        close(fd);
        path_ = tmpl;
        InitialInvalidTlLockf(&info_);
        ASSERT_TRUE(CreateTlLockf(&info_, path_.c_str()));
        ASSERT_TRUE(IsValidTlLockf(&info_));
    }
    void TearDown() override {
        DestroyTlLockf(&info_);
        EXPECT_FALSE(IsValidTlLockf(&info_));
        unlink(path_.c_str());
    }
    std::string path_;
    lockf_Info info_;
};

TEST_F(LockFileTest, PolledWaitGivesUpAfterItsBound) {
    // The child holds the lock for 3 s against a bound of 1 s, so a return within 2.5 s comes from
    // the bound and not from the release.
    LockHolder holder(path_, 3000);
    ASSERT_TRUE(holder.Locked());
    auto t0 = Clock::now();
    EXPECT_FALSE(LockTlLockf(&info_, 1, false));
    double elapsed = SecondsSince(t0);
    EXPECT_GE(elapsed, 0.9);
    EXPECT_LT(elapsed, 2.5);
}

TEST_F(LockFileTest, ZeroBoundWaitsUntilReleaseWhateverTheAlarmFlag) {
    for (bool useAlarm : {false, true}) {
        LockHolder holder(path_, 400);
        ASSERT_TRUE(holder.Locked());
        auto t0 = Clock::now();
        EXPECT_TRUE(LockTlLockf(&info_, 0, useAlarm));
        // The 400 ms run from about the child's report, slightly before t0, hence the lower limit
        // of 0.3 s.
        EXPECT_GE(SecondsSince(t0), 0.3);
        // Must come before the next pass: the new child waits for the lock without a bound, and
        // the LockHolder constructor waits for the child.
        EXPECT_EQ(UnlockTlLockf(&info_), 0);
    }
}

TEST_F(LockFileTest, PolledWaitTakesLockReleasedInTime) {
    LockHolder holder(path_, 300);
    ASSERT_TRUE(holder.Locked());
    EXPECT_TRUE(LockTlLockf(&info_, 5, false));
    EXPECT_EQ(UnlockTlLockf(&info_), 0);
}

TEST_F(LockFileTest, AlarmBoundedWaitFailsAndRestoresSignalState) {
    struct sigaction mine{};
    // A disposition other than the default shows whether the call puts back what it found or
    // merely resets the signal.
    mine.sa_handler = SIG_IGN;
    sigaction(SIGALRM, &mine, nullptr);
    LockHolder holder(path_, 3000);
    ASSERT_TRUE(holder.Locked());
    auto t0 = Clock::now();
    EXPECT_FALSE(LockTlLockf(&info_, 1, true));
    double elapsed = SecondsSince(t0);
    EXPECT_GE(elapsed, 0.9);
    EXPECT_LT(elapsed, 2.5);
    struct sigaction now{};
    sigaction(SIGALRM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    // alarm(0) returns the seconds left on a pending alarm, so 0 means that the call left none
    // running.
    EXPECT_EQ(alarm(0), 0u);
    signal(SIGALRM, SIG_DFL);
}

TEST_F(LockFileTest, NegativeBoundAndClosedDescriptorFailAtOnce) {
    LockHolder holder(path_, 1500);
    ASSERT_TRUE(holder.Locked());
    auto t0 = Clock::now();
    EXPECT_FALSE(LockTlLockf(&info_, -1, false));
    lockf_Info closed;
    InitialInvalidTlLockf(&closed);
    EXPECT_FALSE(LockTlLockf(&closed, 5, false));
    // Both calls share this half second although the second has a bound of 5 s: an invalid record
    // must not be polled.
    EXPECT_LT(SecondsSince(t0), 0.5);
}

TEST(LockFile, CreateFailsOnUnopenablePathAndTooLongPath) {
    lockf_Info info;
    InitialInvalidTlLockf(&info);
    EXPECT_FALSE(CreateTlLockf(&info, "/nonexistent-dir/x.lock"));
    EXPECT_FALSE(IsValidTlLockf(&info));
    std::string longPath = "/tmp/" + std::string(300, 'a');
    EXPECT_FALSE(CreateTlLockf(&info, longPath.c_str()));
    // Destroy reports success even though neither create left a file open in the record.
    EXPECT_TRUE(DestroyTlLockf(&info));
}

struct WaitFixture {
    WaitFixture() {
        InitialInvalidTlMutex(&mutex);
        InitialInvalidTlCondition(&cond);
        CreateTlMutex(&mutex);
        CreateTlCondition(&cond);
    }
    ~WaitFixture() {
        DestroyTlCondition(&cond);
        DestroyTlMutex(&mutex);
    }
    mutex_Info mutex;
    cond_Info cond;
};

// The deadline's nanoseconds carry into the seconds: waits whose end falls
// past a second boundary neither fail with EINVAL nor end early.
TEST(TimedWait, TimesOutAtDeadlineAcrossSecondBoundaries) {
    WaitFixture f;
    // For example, 999 ms from half past a second gives 1,499,000,000 ns, which must become one
    // second more and 499,000,000 ns, since tv_nsec has to stay below 1,000,000,000.
    for (int ms : {1, 250, 999, 1001, 1500}) {
        LockTlMutex(&f.mutex);
        auto t0 = Clock::now();
        int rc = TimedWaitTlCondition(&f.cond, &f.mutex, ms);
        double elapsed = SecondsSince(t0);
        UnlockTlMutex(&f.mutex);
        EXPECT_EQ(rc, ETIMEDOUT) << ms;
        EXPECT_GE(elapsed, ms / 1000.0 - 0.002) << ms;
    }
}

TEST(TimedWait, SignalEndsTheWait) {
    WaitFixture f;
    std::atomic<bool> ready{false};
    std::atomic<bool> waiting{false};
    TlThreadHandle thread = 0;
    // Starts as 99 so that the 0 expected below shows that CreateTlThread wrote to it.
    TlThreadId id = 99;
    struct Arg {
        WaitFixture* f;
        std::atomic<bool>* ready;
        std::atomic<bool>* waiting;
    } arg{&f, &ready, &waiting};
    ASSERT_TRUE(CreateTlThread(
        &thread,
        [](void* p) -> void* {
            auto* a = static_cast<Arg*>(p);
            // The main thread sets waiting while it holds the mutex, so the lock below succeeds
            // only once the timed wait has released it. The signal therefore cannot come before
            // the wait.
            while (!a->waiting->load()) {
                usleep(1000);
            }
            LockTlMutex(&a->f->mutex);
            a->ready->store(true);
            SignalTlCondition(&a->f->cond);
            UnlockTlMutex(&a->f->mutex);
            return nullptr;
        },
        &arg, &id));
    EXPECT_EQ(id, 0u);
    EXPECT_TRUE(IsValidTlThread(&thread));
    LockTlMutex(&f.mutex);
    waiting = true;
    int rc = 0;
    // A condition may wake without a signal, so ready decides; a time-out makes rc nonzero and
    // ends the loop too.
    while (!ready && rc == 0) {
        rc = TimedWaitTlCondition(&f.cond, &f.mutex, 10000);
    }
    UnlockTlMutex(&f.mutex);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(ready);
    // The thread uses arg, f and the flags on this stack, so it must have finished before they go
    // out of scope.
    EXPECT_TRUE(WaitTlThread(&thread));
    EXPECT_TRUE(DestroyTlThread(&thread));
    EXPECT_FALSE(IsValidTlThread(&thread));
}

TEST(Primitives, DestroyOnInvalidRecordOnlyClears) {
    crit_Info crit;
    mutex_Info mutex;
    cond_Info cond;
    InitialInvalidTlCriticalSection(&crit);
    InitialInvalidTlMutex(&mutex);
    InitialInvalidTlCondition(&cond);
    EXPECT_FALSE(IsValidTlCriticalSection(&crit));
    DestroyTlCriticalSection(&crit);
    DestroyTlMutex(&mutex);
    DestroyTlCondition(&cond);
    // A cleared record can be created again without another initialisation.
    EXPECT_TRUE(CreateTlCriticalSection(&crit));
    EXPECT_TRUE(IsValidTlCriticalSection(&crit));
    EXPECT_EQ(EnterTlCriticalSection(&crit), 0);
    EXPECT_EQ(LeaveTlCriticalSection(&crit), 0);
    DestroyTlCriticalSection(&crit);
    EXPECT_FALSE(IsValidTlCriticalSection(&crit));
}

TEST(Semaphore, CreatorOwnsTheNameOpenerDoesNot) {
    // The process id keeps test runs at the same time from sharing a semaphore.
    std::string name = "/tlsem-test-" + std::to_string(getpid());
    sem_Info a, b;
    InitialInvalidTlSemaphore(&a);
    InitialInvalidTlSemaphore(&b);
    ASSERT_TRUE(CreateTlSemaphore(&a, name.c_str(), 1));
    EXPECT_EQ(a.bCreated, 1);
    ASSERT_TRUE(CreateTlSemaphore(&b, name.c_str(), 5)); // opens the existing one
    EXPECT_EQ(b.bCreated, 0);
    EXPECT_STREQ(b.szName, name.c_str());

    // One semaphore under two records: the count of the creator is shared.
    EXPECT_TRUE(TryWaitTlSemaphore(&b));
    // The count began at 1 and b has taken it, so a finds 0; the 5 given when b opened the
    // semaphore had no effect.
    EXPECT_FALSE(TryWaitTlSemaphore(&a));
    EXPECT_EQ(PostTlSemaphore(&a), 0);
    EXPECT_TRUE(TryWaitTlSemaphore(&a));

    // The opener's destroy leaves the name; the creator's removes it.
    EXPECT_TRUE(DestroyTlSemaphore(&b));
    EXPECT_FALSE(IsValidTlSemaphore(&b));
    // Without O_CREAT, sem_open succeeds only if the name still exists.
    sem_t* still = sem_open(name.c_str(), 0);
    EXPECT_NE(still, SEM_FAILED);
    if (still != SEM_FAILED) {
        sem_close(still);
    }
    EXPECT_TRUE(DestroyTlSemaphore(&a));
    EXPECT_EQ(sem_open(name.c_str(), 0), SEM_FAILED);
    EXPECT_TRUE(DestroyTlSemaphore(&a)); // destroy of a cleared record is harmless
}

TEST(Semaphore, NameThatDoesNotFitIsRefused) {
    sem_Info s;
    InitialInvalidTlSemaphore(&s);
    // With the slash, the name is one character longer than kTlSemaphoreNameSize, even before its
    // terminator.
    std::string name = "/" + std::string(kTlSemaphoreNameSize, 'x');
    EXPECT_FALSE(CreateTlSemaphore(&s, name.c_str(), 0));
    EXPECT_FALSE(IsValidTlSemaphore(&s));
}

} // namespace
