#include "Journal.h"

#include <logfield/FileText.h>

#include <zstd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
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

std::int64_t Micros(Journal::Clock::time_point at) {
  return duration_cast<microseconds>(at.time_since_epoch()).count();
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
  return QString::fromLocal8Bit(std::strerror(error));
}

}  // namespace

QByteArray Journal::Format(Clock::time_point at, Kind kind, const QString& text) {
  QByteArray out;
  AppendRecord(out, Micros(at), kind, text);
  return out;
}

Journal::Journal(const QString& path, Options options)
    : path_(path),
      nativePath_(path.toLocal8Bit()),
      options_(std::move(options)),
      compressed_(path.endsWith(QLatin1String(".zst"))),
      startedAt_(Micros(Clock::now())) {
  // A file-size limit must come back as EFBIG from write, not end the program.
  std::signal(SIGXFSZ, SIG_IGN);
  queue_.reserve(4096);
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& error) {
    // Without its thread the journal only counts into a capped queue; the
    // program goes on.
    Report(QStringLiteral("Journal: not writing to %1: %2.")
               .arg(path_, SystemReason(error.code().value())));
  }
}

Journal::~Journal() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Journal::Append(Clock::time_point at, const QString& text) {
  Enqueue(at, Kind::Program, text);
}

void Journal::AppendTyped(Clock::time_point at, const QString& text) {
  Enqueue(at, Kind::Typed, text);
}

void Journal::Enqueue(Clock::time_point at, Kind kind, QString text) {
  const std::int64_t micros = Micros(at);
  std::lock_guard lock(mutex_);
  if (queue_.size() >= options_.queueCap) {
    ++dropped_;
    return;
  }
  queue_.push_back({micros, kind, std::move(text)});
}

void Journal::Run() {
  if (compressed_) cctx_ = ZSTD_createCCtx();
  Open();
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
    Write(batch, dropped);
    batch.clear();
    if (stopping) {
      // The mark of a run that ended, where a crash leaves none.
      batch.push_back({Micros(Clock::now()), Kind::Own, QStringLiteral("closed")});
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
  ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(cctx_));
}

bool Journal::Open() {
  // Read as well: an earlier run's torn end is looked for before appending.
  int fd = ::open(nativePath_.constData(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EACCES)
    fd = ::open(nativePath_.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    Fail(QStringLiteral("cannot open"), errno, startedAt_);
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int error = S_ISREG(info.st_mode) ? errno : EINVAL;
    ::close(fd);
    Fail(QStringLiteral("cannot open"), error, startedAt_);
    return false;
  }
  fd_ = fd;
  size_ = info.st_size;
  headerDue_ = true;
  RepairTail();
  return true;
}

// What an earlier run left torn at the end (a crash, a power loss) would
// hide this run's lines from a reader: a plain file gets its last line
// ended, a compressed one has its torn frame kept in a skippable frame,
// which zstdcat passes over.
void Journal::RepairTail() {
  if (size_ == 0) return;
  if (!compressed_) {
    char last = '\n';
    if (::pread(fd_, &last, 1, size_ - 1) == 1 && last != '\n') kept_ = "\n";
    return;
  }
  const auto mapped = static_cast<std::size_t>(size_);
  void* map = ::mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE, fd_, 0);
  if (map == MAP_FAILED) return;
  const char* bytes = static_cast<const char*>(map);
  long long end = 0;
  while (end < size_) {
    const std::size_t frame =
        ZSTD_findFrameCompressedSize(bytes + end, static_cast<std::size_t>(size_ - end));
    if (ZSTD_isError(frame)) break;
    end += static_cast<long long>(frame);
  }
  if (end < size_) {
    const auto torn = static_cast<std::uint32_t>(size_ - end);
    QByteArray kept;
    // Skippable frames are little-endian: magic, then the size of what follows.
    for (std::uint32_t value : {std::uint32_t{ZSTD_MAGIC_SKIPPABLE_START}, torn}) {
      for (int i = 0; i < 4; ++i) kept.append(static_cast<char>((value >> (8 * i)) & 0xff));
    }
    kept.append(bytes + end, torn);
    if (::ftruncate(fd_, end) == 0) {
      kept_ = kept;
      keptNote_ =
          QStringLiteral("the last frame, %1 bytes, was torn; kept as a skippable frame").arg(torn);
      size_ = end;
    }
  }
  ::munmap(map, mapped);
}

void Journal::Write(std::vector<Entry>& batch, std::uint64_t dropped) {
  std::uint64_t lines = dropped;
  for (const Entry& e : batch) lines += e.kind != Kind::Own;
  if (failing_) {
    if (Steady::now() < retryAt_ || (fd_ < 0 && !Open())) {
      missed_ += lines;
      return;
    }
  }
  if (fd_ < 0) {
    missed_ += lines;
    return;
  }
  QByteArray text;
  text.reserve(static_cast<qsizetype>(batch.size()) * 64);
  if (headerDue_) AppendRecord(text, startedAt_, Kind::Own, options_.header);
  if (!keptNote_.isEmpty()) AppendRecord(text, startedAt_, Kind::Own, keptNote_);
  if (missed_ > 0) {
    AppendRecord(text, missedSince_, Kind::Own,
                 QStringLiteral("%1 lines not written: %2.").arg(missed_).arg(reason_));
  }
  for (const Entry& e : batch) AppendRecord(text, e.micros, e.kind, e.text);
  if (dropped > 0) {
    AppendRecord(text, batch.empty() ? Micros(Clock::now()) : batch.back().micros, Kind::Own,
                 QStringLiteral("%1 lines not written: the file did not keep up.").arg(dropped));
  }
  if (text.isEmpty() && kept_.isEmpty()) return;

  QByteArray bytes = kept_;
  if (compressed_ && !text.isEmpty()) {
    // One frame per flush: every frame on disk is whole, so zstdcat reads the
    // file while it grows, and a crash tears at most the last one.
    const std::size_t bound = ZSTD_compressBound(static_cast<std::size_t>(text.size()));
    const qsizetype at = bytes.size();
    bytes.resize(at + static_cast<qsizetype>(bound));
    ZSTD_CCtx* cctx = static_cast<ZSTD_CCtx*>(cctx_);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kLevel);
    const std::size_t size = ZSTD_compress2(cctx, bytes.data() + at, bound, text.constData(),
                                            static_cast<std::size_t>(text.size()));
    if (ZSTD_isError(size)) {
      Fail(QStringLiteral("not writing to"), ENOMEM, batch.empty() ? 0 : batch.front().micros);
      missed_ += lines;
      return;
    }
    bytes.resize(at + static_cast<qsizetype>(size));
  } else {
    bytes += text;
  }
  if (!WriteAll(bytes)) {
    const int error = errno;
    // A torn record or frame in the middle would hide what follows it.
    if (::ftruncate(fd_, size_) != 0) kept_ = compressed_ ? QByteArray() : QByteArray("\n");
    Fail(QStringLiteral("not writing to"), error,
         batch.empty() ? Micros(Clock::now()) : batch.front().micros);
    missed_ += lines;
    return;
  }
  size_ += bytes.size();
  unsynced_ = true;
  headerDue_ = false;
  kept_.clear();
  keptNote_.clear();
  if (failing_) {
    failing_ = false;
    Report(QStringLiteral("Journal: writing to %1; %2 lines were not written.")
               .arg(path_)
               .arg(missed_));
  }
  missed_ = 0;
}

bool Journal::WriteAll(const QByteArray& bytes) {
  const char* from = bytes.constData();
  std::size_t left = static_cast<std::size_t>(bytes.size());
  while (left > 0) {
    const ssize_t written = ::write(fd_, from, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    from += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

void Journal::Fail(const QString& what, int error, std::int64_t since) {
  retryAt_ = Steady::now() + kRetryEvery;
  if (failing_) return;
  failing_ = true;
  reason_ = SystemReason(error);
  missedSince_ = since;
  Report(QStringLiteral("Journal: %1 %2: %3.").arg(what, path_, reason_));
}

void Journal::Sync() {
  if (fd_ < 0 || !unsynced_) return;
  unsynced_ = false;
  if (::fdatasync(fd_) == 0 || syncFailed_) return;
  syncFailed_ = true;
  Report(QStringLiteral("Journal: cannot sync %1: %2.").arg(path_, SystemReason(errno)));
}

void Journal::Report(const QString& text) {
  std::fprintf(stderr, "pipeabort: %s\n", text.toLocal8Bit().constData());
  if (options_.notice) options_.notice(text);
}
