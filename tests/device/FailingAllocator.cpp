/*
 * Replaces the program's global new and delete with versions over malloc and free that can refuse
 * chosen requests. Each replaced new ends in Allocate, which asks ShouldFail whether one of two
 * armed slots, a size with a countdown, matches. The slots and the failure count are atomics,
 * since any thread may allocate while a test arms them.
 */
#include "device/FailingAllocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace failalloc {

namespace {

std::atomic<std::size_t> gSize{0};
std::atomic<int> gTimes{0};
std::atomic<std::size_t> gSecondSize{0};
std::atomic<int> gSecondTimes{0};
std::atomic<int> gFailures{0};

// Size 0 marks an unarmed slot, so a request for 0 bytes is never failed.
bool ShouldFail(std::size_t size, const std::atomic<std::size_t>& armed, std::atomic<int>& times) {
    if (size == 0 || armed.load() != size) {
        return false;
    }
    int left = times.load();
    while (left > 0) {
        // A lost exchange reloads left and the loop tests it again. With one failure remaining and
        // two threads asking, one fails and the other sees 0 and succeeds.
        if (times.compare_exchange_weak(left, left - 1)) {
            ++gFailures;
            return true;
        }
    }
    return false;
}

bool ShouldFail(std::size_t size) {
    return ShouldFail(size, gSize, gTimes) || ShouldFail(size, gSecondSize, gSecondTimes);
}

void* Allocate(std::size_t size) {
    if (ShouldFail(size)) {
        return nullptr;
    }
    // malloc(0) may return null, which would pass for a failure.
    return std::malloc(size != 0 ? size : 1);
}

} // namespace

// Empties the second slot too, so AlsoFailAllocationsOf must come after this call.
void FailAllocationsOf(std::size_t size, int times) {
    gFailures = 0;
    gSecondSize = 0;
    gSecondTimes = 0;
    gTimes = times;
    gSize = size;
}

void AlsoFailAllocationsOf(std::size_t size, int times) {
    gSecondTimes = times;
    // Stored after the count, so a thread that matches the new size finds its count ready.
    gSecondSize = size;
}

void Disarm() {
    gSize = 0;
    gTimes = 0;
    gSecondSize = 0;
    gSecondTimes = 0;
}

int Failures() {
    return gFailures;
}

} // namespace failalloc

void* operator new(std::size_t size) {
    void* p = failalloc::Allocate(size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void* operator new[](std::size_t size) {
    return operator new(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return failalloc::Allocate(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return failalloc::Allocate(size);
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete[](void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
