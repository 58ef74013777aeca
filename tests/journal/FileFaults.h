// Faults in the journal's own file calls, through the linker's --wrap: the
// test's calls and the libraries' pass untouched. A stand-in for a disk
// that fills up or stalls, where the suite cannot mount a small one.
#pragma once

#include <chrono>

namespace faults {

// Writes to regular files fail with `error` once `budget` more bytes went
// through; the write that crosses the budget writes up to it first, as a
// filling disk does. A negative budget: writes pass again.
void FailWritesAfter(long long budget, int error);
// Every fdatasync waits this long before it syncs, as on a disk that stalls.
void StallSyncs(std::chrono::milliseconds wait);
// The syncs done so far.
int Syncs();
void Clear();

}  // namespace faults
