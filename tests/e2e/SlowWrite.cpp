// A disk that stalls, for a program started with this library preloaded:
// the first write to a regular file in SLOW_WRITE_DIR after SLOW_WRITE_SKIP
// others (none by default) waits SLOW_WRITE_MS before it is made. Every
// other write goes straight through. With
// SLOW_WRITE_NO_TMPFILE set, files cannot be made without a name, as on
// file systems that lack O_TMPFILE: temporary files then have names.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);
using OpenFn = int (*)(const char*, int, ...);

std::atomic<bool> stalled{false};
std::atomic<long> passed{0};

bool InSlowDir(int fd) {
  const char* dir = std::getenv("SLOW_WRITE_DIR");
  if (!dir || !*dir) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[PATH_MAX];
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  const std::size_t len = std::strlen(dir);
  return std::strncmp(path, dir, len) == 0 && path[len] == '/';
}

void Stall() {
  const char* ms = std::getenv("SLOW_WRITE_MS");
  const long total = ms ? std::atol(ms) : 4000;
  timespec left{total / 1000, (total % 1000) * 1000000};
  // As a disk holds a write: signals do not end the wait.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void* data,
                                                                size_t size) {
  static const auto real = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
  const char* skip = std::getenv("SLOW_WRITE_SKIP");
  if (!stalled.load(std::memory_order_relaxed) && InSlowDir(fd) &&
      passed.fetch_add(1) >= (skip ? std::atol(skip) : 0) && !stalled.exchange(true)) {
    const int saved = errno;
    Stall();
    errno = saved;
  }
  return real(fd, data, size);
}

extern "C" __attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
  static const auto real = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open64"));
  mode_t mode = 0;
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if ((flags & O_TMPFILE) == O_TMPFILE && std::getenv("SLOW_WRITE_NO_TMPFILE")) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return real(path, flags, mode);
}
