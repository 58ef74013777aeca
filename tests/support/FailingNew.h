// Allocations that fail on demand: a test linked with failing_new gets its
// own global operator new and delete (every plain and nothrow form, over
// malloc and free, so that what one allocates another may free; the
// sanitizers check that they match). Each allocation first asks the test's
// AllocationFails.
#pragma once

#include <cstddef>

// Defined by the test: true makes this allocation throw std::bad_alloc (the
// nothrow forms answer null instead).
bool AllocationFails(std::size_t size);
