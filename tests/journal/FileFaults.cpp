/*
 * Makes writes to regular files fail after a byte budget, and delays and counts fdatasync calls.
 * The names follow the linker's wrap option, which sends write to __wrap_write and keeps the
 * original as __real_write. The settings hold for the whole process until they are changed or
 * Clear is called.
 */
#include "FileFaults.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mutex mutex;
// Negative means no limit, 0 fails the next write, and a positive value is the number of bytes
// still allowed.
long long budget = -1;
int failure = 0;
std::atomic<long long> stallMs{0};
// Clear does not reset this, so a test has to compare the count before and after.
std::atomic<int> syncs{0};

}  // namespace

namespace faults {

void FailWritesAfter(long long bytes, int error) {
  std::lock_guard lock(mutex);
  budget = bytes;
  failure = error;
}

void StallSyncs(std::chrono::milliseconds wait) {
  stallMs = wait.count();
}

int Syncs() {
  return syncs.load();
}

void Clear() {
  FailWritesAfter(-1, 0);
  StallSyncs({});
}

}  // namespace faults

extern "C" ssize_t __real_write(int fd, const void* data, size_t size);
extern "C" int __real_fdatasync(int fd);

extern "C" ssize_t __wrap_write(int fd, const void* data, size_t size) {
  struct stat info {};
  if (fd > 2 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    std::lock_guard lock(mutex);
    if (budget == 0) {
      errno = failure;
      return -1;
    }
    // With 10 bytes left, a 16-byte write returns 10 and the next one fails with the chosen errno.
    // The lock is held across the real write, so two threads cannot spend the same bytes.
    if (budget > 0) {
      const ssize_t written =
          __real_write(fd, data, std::min<size_t>(size, static_cast<size_t>(budget)));
      if (written > 0) budget -= written;
      return written;
    }
  }
  return __real_write(fd, data, size);
}

extern "C" int __wrap_fdatasync(int fd) {
  if (const long long ms = stallMs.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  ++syncs;
  return __real_fdatasync(fd);
}
