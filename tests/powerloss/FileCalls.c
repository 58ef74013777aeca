/* The file calls of a program, recorded for the crash simulator: preloaded
 * (LD_PRELOAD) into a child, it passes every call on and writes, for the
 * files under one folder, what each call did to the disk's state, in the
 * order the calls took effect.
 *
 *   PIPEABORT_FILES_UNDER   the folder (an absolute path ending in "/")
 *   PIPEABORT_FILES_RECORD  the record; none: nothing is recorded
 *   PIPEABORT_FILES_STALL_SYNC_MS
 *                           every fsync and fdatasync under the folder waits
 *                           this long first, as on a disk that stalls
 *
 * One record per call, a line of text, a write's bytes after its line:
 *   open INO CREATED NAME     a file opened by name (CREATED: made by it)
 *   anon INO                  a file made without a name (O_TMPFILE)
 *   link INO NAME             a name given to a file
 *   rename FROM TO
 *   unlink NAME
 *   write INO OFFSET LENGTH   then LENGTH bytes
 *   truncate INO LENGTH
 *   sync INO                  fsync or fdatasync of a file
 *   syncdir NAME              fsync of a folder
 * Each line starts with the time the call returned, in microseconds of the
 * system clock. Names are relative to the folder. Calls and their records
 * are made under one lock, so the record's order is the order the calls
 * took effect in.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum { kMaxFd = 4096 };

static pthread_mutex_t lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
static pthread_once_t once = PTHREAD_ONCE_INIT;
static const char* under;
static size_t underLength;
static int record = -1;
static long stallMs;
/* What each descriptor under the folder is: 0 none, 1 a file, 2 a folder. */
static unsigned char kind[kMaxFd];
static ino_t inode[kMaxFd];
static char* folder[kMaxFd];

/* The next definition of a call: the C library's, or a sanitizer's. */
typedef void (*Function)(void);

static Function Real(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (!f) abort();
  Function function;
  memcpy(&function, &f, sizeof function);
  return function;
}

#define REAL(name) ((__typeof__(&name))Real(#name))

static void Start(void) {
  under = getenv("PIPEABORT_FILES_UNDER");
  if (under && under[0] != '/') under = NULL;
  underLength = under ? strlen(under) : 0;
  const char* stall = getenv("PIPEABORT_FILES_STALL_SYNC_MS");
  stallMs = stall ? atol(stall) : 0;
  const char* path = getenv("PIPEABORT_FILES_RECORD");
  if (path && under) {
    record = REAL(open)(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
}

/* The name under the folder, or NULL for a name outside it. */
static const char* Inside(const char* path) {
  pthread_once(&once, Start);
  if (!under || !path) return NULL;
  if (strncmp(path, under, underLength) == 0) return path + underLength;
  /* The folder itself, without its last slash. */
  if (strlen(path) + 1 == underLength && strncmp(path, under, underLength - 1) == 0) return "";
  return NULL;
}

static void Put(const void* data, size_t size) {
  const char* p = data;
  while (size > 0) {
    const ssize_t n = REAL(write)(record, p, size);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    p += n;
    size -= (size_t)n;
  }
}

/* A record: the time the call returned (microseconds, the system clock),
 * then the call. */
static void Line(const char* format, ...) {
  if (record < 0) return;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  char text[8192];
  int n =
      snprintf(text, sizeof text, "%lld ", (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000);
  va_list args;
  va_start(args, format);
  n += vsnprintf(text + n, sizeof text - (size_t)n, format, args);
  va_end(args);
  if (n > 0) Put(text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
}

/* One lock for the threads of this process, and the record's own file lock
 * for the processes that share the record (a rename made by another
 * program, as a rotation is): a call and its record are one step. */
static void Lock(void) {
  pthread_once(&once, Start);
  pthread_mutex_lock(&lock);
  if (record >= 0) flock(record, LOCK_EX);
}

static void Unlock(void) {
  if (record >= 0) flock(record, LOCK_UN);
  pthread_mutex_unlock(&lock);
}

static int KindOf(int fd) {
  return fd >= 0 && fd < kMaxFd ? __atomic_load_n(&kind[fd], __ATOMIC_ACQUIRE) : 0;
}

static int Tracked(int fd) {
  return KindOf(fd) == 1;
}

static void Forget(int fd) {
  if (fd < 0 || fd >= kMaxFd) return;
  __atomic_store_n(&kind[fd], 0, __ATOMIC_RELEASE);
  free(folder[fd]);
  folder[fd] = NULL;
}

/* After a successful open of a name under the folder. */
static void Opened(int fd, const char* name, int flags, int existed) {
  if (fd < 0 || fd >= kMaxFd) return;
  Forget(fd);
  struct stat info;
  if (fstat(fd, &info) != 0) return;
  if (S_ISDIR(info.st_mode) && (flags & O_TMPFILE) != O_TMPFILE) {
    folder[fd] = strdup(name);
    __atomic_store_n(&kind[fd], 2, __ATOMIC_RELEASE);
    return;
  }
  if (!S_ISREG(info.st_mode)) return;
  inode[fd] = info.st_ino;
  __atomic_store_n(&kind[fd], 1, __ATOMIC_RELEASE);
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    Line("anon %lu\n", (unsigned long)info.st_ino);
  } else {
    Line("open %lu %d %s\n", (unsigned long)info.st_ino, !existed, name);
  }
}

static int OpenAt(int dirfd, const char* path, int flags, mode_t mode,
                  int (*real)(int, const char*, int, ...)) {
  const char* name = (dirfd == AT_FDCWD || path[0] == '/') ? Inside(path) : NULL;
  if (!name) return real(dirfd, path, flags, mode);
  Lock();
  struct stat before;
  const int existed = stat(path, &before) == 0;
  const int fd = real(dirfd, path, flags, mode);
  const int error = errno;
  Opened(fd, name, flags, existed);
  Unlock();
  errno = error;
  return fd;
}

static mode_t ModeOf(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  return OpenAt(AT_FDCWD, path, flags, mode, REAL(openat));
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  return OpenAt(AT_FDCWD, path, flags, mode, REAL(openat64));
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  return OpenAt(dirfd, path, flags, mode, REAL(openat));
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  return OpenAt(dirfd, path, flags, mode, REAL(openat64));
}

int creat(const char* path, mode_t mode) {
  return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int close(int fd) {
  if (KindOf(fd) == 0) return REAL(close)(fd);
  Lock();
  Forget(fd);
  const int result = REAL(close)(fd);
  const int error = errno;
  Unlock();
  errno = error;
  return result;
}

/* After n bytes written at the descriptor's position: where they went. */
static void Wrote(int fd, const void* data, ssize_t n, off_t at) {
  if (n <= 0) return;
  if (at < 0) at = lseek(fd, 0, SEEK_CUR) - n;
  Line("write %lu %lld %zd\n", (unsigned long)inode[fd], (long long)at, n);
  Put(data, (size_t)n);
}

ssize_t write(int fd, const void* data, size_t size) {
  if (!Tracked(fd)) return REAL(write)(fd, data, size);
  Lock();
  const ssize_t n = REAL(write)(fd, data, size);
  const int error = errno;
  if (Tracked(fd)) Wrote(fd, data, n, -1);
  Unlock();
  errno = error;
  return n;
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
  if (!Tracked(fd)) return REAL(pwrite)(fd, data, size, at);
  Lock();
  const ssize_t n = REAL(pwrite)(fd, data, size, at);
  const int error = errno;
  /* With O_APPEND, Linux appends whatever the offset says. */
  if (Tracked(fd)) Wrote(fd, data, n, (fcntl(fd, F_GETFL) & O_APPEND) ? -1 : at);
  Unlock();
  errno = error;
  return n;
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t at) {
  return pwrite(fd, data, size, (off_t)at);
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
  if (!Tracked(fd)) return REAL(writev)(fd, parts, count);
  /* Gathered into one buffer, so that the record holds the bytes in order. */
  size_t size = 0;
  for (int i = 0; i < count; ++i) size += parts[i].iov_len;
  char* all = malloc(size ? size : 1);
  if (!all) return REAL(writev)(fd, parts, count);
  size_t at = 0;
  for (int i = 0; i < count; ++i) {
    memcpy(all + at, parts[i].iov_base, parts[i].iov_len);
    at += parts[i].iov_len;
  }
  const ssize_t n = write(fd, all, size);
  const int error = errno;
  free(all);
  errno = error;
  return n;
}

int ftruncate(int fd, off_t length) {
  if (!Tracked(fd)) return REAL(ftruncate)(fd, length);
  Lock();
  const int result = REAL(ftruncate)(fd, length);
  const int error = errno;
  if (result == 0) Line("truncate %lu %lld\n", (unsigned long)inode[fd], (long long)length);
  Unlock();
  errno = error;
  return result;
}

int ftruncate64(int fd, off64_t length) {
  return ftruncate(fd, (off_t)length);
}

static void Stall(int fd) {
  pthread_once(&once, Start);
  if (stallMs > 0 && KindOf(fd) != 0) {
    const struct timespec wait = {stallMs / 1000, (stallMs % 1000) * 1000000};
    nanosleep(&wait, NULL);
  }
}

static int Synced(int fd, int result) {
  if (result != 0) return result;
  if (KindOf(fd) == 1) Line("sync %lu\n", (unsigned long)inode[fd]);
  if (KindOf(fd) == 2) Line("syncdir %s\n", folder[fd]);
  return result;
}

int fsync(int fd) {
  Stall(fd);
  Lock();
  const int result = REAL(fsync)(fd);
  const int error = errno;
  Synced(fd, result);
  Unlock();
  errno = error;
  return result;
}

int fdatasync(int fd) {
  Stall(fd);
  Lock();
  const int result = REAL(fdatasync)(fd);
  const int error = errno;
  Synced(fd, result);
  Unlock();
  errno = error;
  return result;
}

int rename(const char* from, const char* to) {
  const char* a = Inside(from);
  const char* b = Inside(to);
  if (!a && !b) return REAL(rename)(from, to);
  Lock();
  const int result = REAL(rename)(from, to);
  const int error = errno;
  if (result == 0) Line("rename %s %s\n", a ? a : "-", b ? b : "-");
  Unlock();
  errno = error;
  return result;
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  if (fromfd == AT_FDCWD && tofd == AT_FDCWD) return rename(from, to);
  return REAL(renameat)(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  if (fromfd == AT_FDCWD && tofd == AT_FDCWD && flags == 0) return rename(from, to);
  const char* a = Inside(from);
  const char* b = Inside(to);
  Lock();
  const int result = REAL(renameat2)(fromfd, from, tofd, to, flags);
  const int error = errno;
  if (result == 0 && (a || b)) Line("rename %s %s\n", a ? a : "-", b ? b : "-");
  Unlock();
  errno = error;
  return result;
}

int unlink(const char* path) {
  const char* name = Inside(path);
  if (!name) return REAL(unlink)(path);
  Lock();
  const int result = REAL(unlink)(path);
  const int error = errno;
  if (result == 0) Line("unlink %s\n", name);
  Unlock();
  errno = error;
  return result;
}

int unlinkat(int dirfd, const char* path, int flags) {
  if (dirfd == AT_FDCWD && flags == 0) return unlink(path);
  return REAL(unlinkat)(dirfd, path, flags);
}

/* A file made without a name gets one: linkat("/proc/self/fd/N", NAME). */
int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
  const char* name = tofd == AT_FDCWD ? Inside(to) : NULL;
  if (!name) return REAL(linkat)(fromfd, from, tofd, to, flags);
  Lock();
  const int result = REAL(linkat)(fromfd, from, tofd, to, flags);
  const int error = errno;
  struct stat info;
  if (result == 0 && stat(to, &info) == 0) Line("link %lu %s\n", (unsigned long)info.st_ino, name);
  Unlock();
  errno = error;
  return result;
}

int link(const char* from, const char* to) {
  return linkat(AT_FDCWD, from, AT_FDCWD, to, 0);
}
