// Allocation failures on request, for tests of the paths that meet them. A
// program that links FailingAllocator.cpp has every C++ allocation go
// through malloc and free; an armed size makes the next allocations of
// exactly that size fail (plain new throws std::bad_alloc, nothrow new gives
// null).
#pragma once

#include <cstddef>

namespace failalloc {

// The next `times` allocations of exactly `size` bytes fail.
void FailAllocationsOf(std::size_t size, int times = 1);
// Beside the size armed last, the next `times` allocations of a second size
// fail too.
void AlsoFailAllocationsOf(std::size_t size, int times = 1);
// Forgets an armed size; the failures that happened are still counted.
void Disarm();
// Allocations failed since the last FailAllocationsOf.
int Failures();

} // namespace failalloc
