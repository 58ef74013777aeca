#include "Journal.h"

#include <escape/Escape.h>
#include <logfield/FileText.h>

#include <QStringList>

#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using Steady = std::chrono::steady_clock;

constexpr int kLevel = 3;
// A failing file is tried again this often, not on every flush.
constexpr auto kRetryEvery = std::chrono::seconds(1);
// Names tried when the given one is locked: the name, then .2 to .9.
constexpr int kNames = 9;

std::int64_t Micros(Journal::Clock::time_point at) {
  return duration_cast<microseconds>(at.time_since_epoch()).count();
}

std::int64_t NowMicros() {
  return Micros(Journal::Clock::now());
}

// UTF-8 written straight into the record: no string of its own per line.
// A lone surrogate becomes U+FFFD.
void AppendUtf8(QByteArray& out, QStringView text) {
  const qsizetype at = out.size();
  out.resize(at + text.size() * 3);
  const char* end = logfield::Utf16ToUtf8(
      {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())},
      out.data() + at);
  out.resize(end - out.data());
}

void AppendRecord(QByteArray& out, std::int64_t micros, Journal::Kind kind, const QString& text) {
  char stamp[logfield::kTimeTextMax + 16];
  char* p = logfield::TimeText(micros, 6, stamp);
  *p++ = ' ';
  const std::string_view mark = kind == Journal::Kind::Typed ? "[typed] "
                                : kind == Journal::Kind::Own ? "[journal] "
                                                             : "";
  p = std::copy(mark.begin(), mark.end(), p);
  // A text with line breaks in it becomes a record per line, each with the
  // time, so that every line of the file starts with one.
  QStringView rest(text);
  while (true) {
    const qsizetype end = rest.indexOf(u'\n');
    out.append(stamp, p - stamp);
    AppendUtf8(out, end < 0 ? rest : rest.first(end));
    out.append('\n');
    if (end < 0) break;
    rest = rest.sliced(end + 1);
  }
}

QString SystemReason(int error) {
  return escape::Shown(QString::fromLocal8Bit(std::strerror(error)));
}

QString NotRegular(mode_t mode) {
  if (S_ISDIR(mode)) return SystemReason(EISDIR);
  const char* what = S_ISFIFO(mode)                   ? "a FIFO"
                     : S_ISSOCK(mode)                 ? "a socket"
                     : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                                                      : "not a file";
  return QStringLiteral("it is %1, not a regular file").arg(QLatin1String(what));
}

// The directory entry of a file just made is only durable once its
// directory is synced.
void SyncDirectoryOf(const QByteArray& name) {
  const qsizetype slash = name.lastIndexOf('/');
  const QByteArray dir = slash < 0    ? QByteArray(".")
                         : slash == 0 ? QByteArray("/")
                                      : name.left(slash);
  const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// Everything the thread touches. Shared with the journal, so that a thread
// left behind by a close that could not wait keeps valid memory.
class Journal::Writer {
 public:
  Writer(QByteArray path, Options options)
      : base_(std::move(path)),
        name_(base_),
        shownName_(escape::ShownBytes(name_)),
        options_(std::move(options)),
        compressed_(base_.endsWith(".zst")),
        startedAt_(NowMicros()) {
    queue_.reserve(4096);
  }

  void Enqueue(std::int64_t micros, Kind kind, QString text) {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= options_.queueCap) {
      ++dropped_;
      return;
    }
    queue_.push_back({micros, kind, std::move(text)});
  }

  void Run();

  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
  }

  bool WaitFinished() {
    std::unique_lock lock(mutex_);
    return finished_.wait_for(lock, options_.closeWithin, [this] { return done_; });
  }

  // After this no notice is given: the program may be gone.
  void Abandon() {
    std::lock_guard lock(reportMutex_);
    abandoned_ = true;
  }

  void Report(const QString& text) {
    std::lock_guard lock(reportMutex_);
    if (abandoned_) return;
    std::fprintf(stderr, "pipeabort: %s\n", text.toLocal8Bit().constData());
    if (options_.notice) options_.notice(text);
  }

 private:
  struct Entry {
    std::int64_t micros;
    Kind kind;
    QString text;
  };

  bool Open(std::int64_t since);
  int OpenName(const QByteArray& name, QString& reason, bool& busy);
  void FollowName();
  void RepairTail();
  void Write(std::vector<Entry>& batch, std::uint64_t dropped);
  bool WriteAll(const QByteArray& bytes, int& error);
  void CutBack(std::size_t written);
  void Fail(const QString& what, const QString& reason, std::int64_t since);
  void Sync();

  const QByteArray base_;  // the name as given
  QByteArray name_;        // the name written to: base_, or another when base_ is locked
  QString shownName_;
  const Options options_;
  const bool compressed_;
  const std::int64_t startedAt_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::vector<Entry> queue_;
  std::uint64_t dropped_ = 0;  // refused by a full queue
  bool stop_ = false;
  bool done_ = false;

  std::mutex reportMutex_;
  bool abandoned_ = false;

  // The thread's own.
  int fd_ = -1;
  dev_t dev_ = 0;  // the file written to: the name still names it?
  ino_t ino_ = 0;
  bool headerDue_ = false;
  bool continuing_ = false;  // the header says the journal goes on from a file renamed or deleted
  bool torn_ = false;        // a failed write left a piece that could not be cut off
  QByteArray kept_;          // a torn frame of an earlier run, to be kept as a skippable frame
  QStringList notes_;        // the journal's records about what it found in the file
  bool unsynced_ = false;
  bool directorySynced_ = false;
  bool syncFailed_ = false;
  bool failing_ = false;
  QString reason_;
  std::uint64_t missed_ = 0;
  std::int64_t missedSince_ = 0;
  Steady::time_point retryAt_;
  ZSTD_CCtx* cctx_ = nullptr;
};

QByteArray Journal::Format(Clock::time_point at, Kind kind, const QString& text) {
  QByteArray out;
  AppendRecord(out, Micros(at), kind, text);
  return out;
}

QByteArray Journal::OtherName(const QByteArray& path, int n) {
  QByteArray stem = path;
  QByteArray tail;
  if (stem.endsWith(".zst")) {
    stem.chop(4);
    tail = ".zst";
  }
  const qsizetype start = stem.lastIndexOf('/') + 1;
  const qsizetype dot = stem.lastIndexOf('.');
  // A name's leading dot (".journal") is no extension.
  if (dot > start) {
    tail.prepend(stem.mid(dot));
    stem.truncate(dot);
  }
  return stem + '.' + QByteArray::number(n) + tail;
}

Journal::Journal(QByteArray path, Options options)
    : path_(escape::ShownBytes(path)),
      writer_(std::make_shared<Writer>(std::move(path), std::move(options))) {
  // A file-size limit must come back as EFBIG from write, not end the program.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    thread_ = std::thread([writer = writer_] { writer->Run(); });
    pthread_setname_np(thread_.native_handle(), "journal");
  } catch (const std::system_error& error) {
    // Without its thread the journal only counts into a capped queue; the
    // program goes on.
    writer_->Report(QStringLiteral("Journal: not writing to %1: %2.")
                        .arg(path_, SystemReason(error.code().value())));
  }
}

Journal::Journal(const QString& path, Options options)
    : Journal(escape::ToBytes(path), std::move(options)) {}

Journal::~Journal() {
  writer_->Stop();
  if (!thread_.joinable()) return;
  if (writer_->WaitFinished()) {
    thread_.join();
    return;
  }
  // The thread waits in a call that does not come back (a disk that does
  // not answer): the program ends without it.
  writer_->Abandon();
  thread_.detach();
}

void Journal::Append(Clock::time_point at, const QString& text) {
  writer_->Enqueue(Micros(at), Kind::Program, text);
}

void Journal::AppendTyped(Clock::time_point at, const QString& text) {
  writer_->Enqueue(Micros(at), Kind::Typed, text);
}

void Journal::Writer::Run() {
  if (compressed_) cctx_ = ZSTD_createCCtx();
  Open(startedAt_);
  std::vector<Entry> batch;
  batch.reserve(4096);
  auto lastSync = Steady::now();
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait_for(lock, options_.flushEvery, [this] { return stop_; });
    const bool stopping = stop_;
    batch.swap(queue_);
    const std::uint64_t dropped = std::exchange(dropped_, 0);
    lock.unlock();
    FollowName();
    Write(batch, dropped);
    batch.clear();
    if (stopping) {
      // The mark of a run that ended, where a crash leaves none.
      batch.push_back({NowMicros(), Kind::Own, QStringLiteral("closed")});
      Write(batch, 0);
    }
    const auto now = Steady::now();
    if (stopping || now - lastSync >= options_.syncEvery) {
      Sync();
      lastSync = now;
    }
    if (stopping) break;
    lock.lock();
  }
  if (fd_ >= 0) ::close(fd_);
  ZSTD_freeCCtx(cctx_);
  {
    std::lock_guard done(mutex_);
    done_ = true;
  }
  finished_.notify_all();
}

// Never blocks: a FIFO or a device is refused before it is opened, and the
// open itself cannot wait for a reader. A file another instance holds is
// closed again untouched, with busy set.
int Journal::Writer::OpenName(const QByteArray& name, QString& reason, bool& busy) {
  struct stat info {};
  if (::stat(name.constData(), &info) == 0 && !S_ISREG(info.st_mode)) {
    reason = NotRegular(info.st_mode);
    return -1;
  }
  constexpr int kFlags = O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // Read as well: an earlier run's torn end is looked for before appending.
  int fd = ::open(name.constData(), O_RDWR | O_CREAT | kFlags, 0644);
  if (fd < 0 && errno == EACCES) {
    const int refused = errno;
    fd = ::open(name.constData(), O_WRONLY | kFlags);
    // Not readable, or not to be made: the first refusal is the reason.
    if (fd < 0) errno = refused;
  }
  if (fd < 0) {
    reason = SystemReason(errno);
    return -1;
  }
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    reason = S_ISREG(info.st_mode) ? SystemReason(errno) : NotRegular(info.st_mode);
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, O_APPEND);
  // One writer per file: two that interleave, or cut back each other's
  // records, make a file nobody can trust.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    busy = true;
    return -1;
  }
  dev_ = info.st_dev;
  ino_ = info.st_ino;
  return fd;
}

bool Journal::Writer::Open(std::int64_t since) {
  std::vector<QByteArray> names{name_};
  for (int n = 1; n <= kNames; ++n) {
    QByteArray other = n == 1 ? base_ : OtherName(base_, n);
    if (other != name_) names.push_back(std::move(other));
  }
  for (const QByteArray& name : names) {
    QString reason;
    bool busy = false;
    const int fd = OpenName(name, reason, busy);
    if (busy) continue;
    if (fd < 0) {
      Fail(QStringLiteral("cannot open"), reason, since);
      return false;
    }
    if (name != name_) {
      const QString shown = escape::ShownBytes(name);
      Report(QStringLiteral("Journal: %1 is in use by another pipeabort; writing to %2.")
                 .arg(shownName_, shown));
      name_ = name;
      shownName_ = shown;
    }
    fd_ = fd;
    headerDue_ = true;
    torn_ = false;  // a torn piece stays in the file it was written to
    directorySynced_ = false;
    RepairTail();
    return true;
  }
  Fail(QStringLiteral("cannot open"),
       QStringLiteral("it and %1 other names are in use by other instances").arg(kNames - 1),
       since);
  return false;
}

// A file renamed by a rotation, deleted, or replaced by another no longer
// has the name: the lines go under the name again, as tail -F reads them.
void Journal::Writer::FollowName() {
  if (fd_ < 0) return;
  struct stat named {};
  if (::stat(name_.constData(), &named) == 0) {
    if (named.st_dev == dev_ && named.st_ino == ino_) return;
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return;
  }
  // What was written stays whole on the disk in the file that had the name.
  Sync();
  ::close(fd_);
  fd_ = -1;
  continuing_ = true;
  Open(NowMicros());
}

// What an earlier run left torn at the end (a crash, a power loss) would
// hide this run's lines from a reader: a plain file gets its last line
// ended, a compressed one has its torn frame kept in a skippable frame,
// which zstdcat passes over. Nothing before the torn end is changed.
void Journal::Writer::RepairTail() {
  struct stat info {};
  if (::fstat(fd_, &info) != 0 || info.st_size == 0) return;
  const long long size = info.st_size;
  if (!compressed_) {
    char last = '\n';
    if (::pread(fd_, &last, 1, size - 1) == 1 && last != '\n') kept_ = "\n";
    return;
  }
  const auto mapped = static_cast<std::size_t>(size);
  void* map = ::mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE, fd_, 0);
  if (map == MAP_FAILED) return;
  const char* bytes = static_cast<const char*>(map);
  const auto frameAt = [&](long long at) {
    const std::size_t frame =
        ZSTD_findFrameCompressedSize(bytes + at, static_cast<std::size_t>(size - at));
    return ZSTD_isError(frame) ? 0 : static_cast<long long>(frame);
  };
  long long end = 0;
  while (end < size) {
    if (const long long frame = frameAt(end)) {
      end += frame;
      continue;
    }
    // Not a whole frame here: the torn end, or damage in the middle (a file
    // written by an older version, or by another program) with whole
    // frames after it. Those are never hidden: the damage is left as it
    // is and said where it is.
    long long next = end + 1;
    while (next < size && !frameAt(next)) ++next;
    if (next == size) break;
    notes_ << QStringLiteral(
                  "bytes %1 to %2 of the file are not zstd frames; zstdcat stops there, "
                  "tail -c +%3 FILE | zstdcat reads on")
                  .arg(end)
                  .arg(next - 1)
                  .arg(next + 1);
    Report(QStringLiteral("Journal: %1 is damaged: bytes %2 to %3 are not zstd frames.")
               .arg(shownName_)
               .arg(end)
               .arg(next - 1));
    end = next;
  }
  if (end < size) {
    const auto torn = static_cast<std::uint32_t>(size - end);
    QByteArray kept;
    // Skippable frames are little-endian: magic, then the size of what follows.
    for (std::uint32_t value : {std::uint32_t{ZSTD_MAGIC_SKIPPABLE_START}, torn}) {
      for (int i = 0; i < 4; ++i) kept.append(static_cast<char>((value >> (8 * i)) & 0xff));
    }
    kept.append(bytes + end, torn);
    if (::ftruncate(fd_, end) == 0) {
      kept_ = kept;
      notes_ << QStringLiteral("the last frame, %1 bytes, was torn; kept as a skippable frame")
                    .arg(torn);
    }
  }
  ::munmap(map, mapped);
}

void Journal::Writer::Write(std::vector<Entry>& batch, std::uint64_t dropped) {
  std::uint64_t lines = dropped;
  for (const Entry& e : batch) lines += e.kind != Kind::Own;
  const std::int64_t first = batch.empty() ? NowMicros() : batch.front().micros;
  if (failing_ && Steady::now() < retryAt_) {
    missed_ += lines;
    return;
  }
  if (fd_ < 0 && !Open(first)) {
    missed_ += lines;
    return;
  }
  QByteArray text;
  text.reserve(static_cast<qsizetype>(batch.size()) * 64);
  if (headerDue_) {
    if (!continuing_) {
      AppendRecord(text, startedAt_, Kind::Own, options_.header);
    } else {
      const QString missed = missed_ == 0
                                 ? QStringLiteral("0 lines missed")
                                 : QStringLiteral("%1 lines missed: %2").arg(missed_).arg(reason_);
      AppendRecord(text, missed_ == 0 ? first : missedSince_, Kind::Own,
                   QStringLiteral("continues after the file was moved or deleted; %1; %2")
                       .arg(missed, options_.header));
    }
  }
  for (const QString& note : notes_) AppendRecord(text, startedAt_, Kind::Own, note);
  if (missed_ > 0 && !(headerDue_ && continuing_)) {
    AppendRecord(text, missedSince_, Kind::Own,
                 QStringLiteral("%1 lines not written: %2.").arg(missed_).arg(reason_));
  }
  for (const Entry& e : batch) AppendRecord(text, e.micros, e.kind, e.text);
  if (dropped > 0) {
    AppendRecord(text, batch.empty() ? NowMicros() : batch.back().micros, Kind::Own,
                 QStringLiteral("%1 lines not written: the file did not keep up.").arg(dropped));
  }
  if (text.isEmpty() && kept_.isEmpty()) return;

  QByteArray bytes = kept_;
  if (torn_ && !compressed_) bytes.prepend('\n');
  if (compressed_ && !text.isEmpty()) {
    // One frame per flush: every frame on disk is whole, so zstdcat reads the
    // file while it grows, and a crash tears at most the last one.
    const std::size_t bound = ZSTD_compressBound(static_cast<std::size_t>(text.size()));
    const qsizetype at = bytes.size();
    bytes.resize(at + static_cast<qsizetype>(bound));
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, kLevel);
    const std::size_t size = ZSTD_compress2(cctx_, bytes.data() + at, bound, text.constData(),
                                            static_cast<std::size_t>(text.size()));
    if (ZSTD_isError(size)) {
      Fail(QStringLiteral("not writing to"), SystemReason(ENOMEM), first);
      missed_ += lines;
      return;
    }
    bytes.resize(at + static_cast<qsizetype>(size));
  } else {
    bytes += text;
  }
  int error = 0;
  if (!WriteAll(bytes, error)) {
    Fail(QStringLiteral("not writing to"), SystemReason(error), first);
    missed_ += lines;
    return;
  }
  unsynced_ = true;
  headerDue_ = false;
  continuing_ = false;
  torn_ = false;
  kept_.clear();
  notes_.clear();
  if (failing_) {
    failing_ = false;
    Report(QStringLiteral("Journal: writing to %1; %2 lines were not written.")
               .arg(shownName_)
               .arg(missed_));
  }
  missed_ = 0;
}

// Appends all of it; with O_APPEND every write lands where the file ends
// now, whatever happened to the file meanwhile (a copytruncate), so no
// write ever leaves a hole.
bool Journal::Writer::WriteAll(const QByteArray& bytes, int& error) {
  const char* from = bytes.constData();
  const auto size = static_cast<std::size_t>(bytes.size());
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd_, from + written, size - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      CutBack(written);
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// A write that failed part-way leaves a torn record or frame, which would
// hide what follows it. It is cut off only where the file still ends with
// it: never more than was written, never a file someone else shortened
// meanwhile, never a cut that makes the file longer.
void Journal::Writer::CutBack(std::size_t written) {
  if (written == 0) return;
  const off_t end = ::lseek(fd_, 0, SEEK_CUR);
  struct stat info {};
  const auto length = static_cast<off_t>(written);
  if (end >= length && ::fstat(fd_, &info) == 0 && info.st_size == end &&
      ::ftruncate(fd_, end - length) == 0) {
    return;
  }
  torn_ = true;
}

void Journal::Writer::Fail(const QString& what, const QString& reason, std::int64_t since) {
  retryAt_ = Steady::now() + kRetryEvery;
  if (failing_) return;
  failing_ = true;
  reason_ = reason;
  missedSince_ = since;
  Report(QStringLiteral("Journal: %1 %2: %3.").arg(what, shownName_, reason_));
}

void Journal::Writer::Sync() {
  if (fd_ < 0 || !unsynced_) return;
  unsynced_ = false;
  // The name first: once the lines are on the disk, the name that leads to
  // them must be too.
  if (!directorySynced_) {
    SyncDirectoryOf(name_);
    directorySynced_ = true;
  }
  if (::fdatasync(fd_) != 0) {
    const int error = errno;
    if (syncFailed_) return;
    syncFailed_ = true;
    Report(QStringLiteral("Journal: cannot sync %1: %2.").arg(shownName_, SystemReason(error)));
  }
}
