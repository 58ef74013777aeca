#include "SaveText.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include "BlockReader.h"

#include <logfield/FileText.h>

#include <zstd.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace logfield {
namespace {

QString Failure(const QString& path, const QString& reason) {
  return QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(path), reason);
}

// The rename is only durable once the directory that holds the name is.
int SyncDirectory(const QString& path) {
  const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
  const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int result = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

struct ZstdFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// Writes all of a buffer to the file; false with error set when it refused.
bool WriteAll(QSaveFile& file, const char* data, std::size_t n, QString& error) {
  if (n == 0) return true;
  errno = 0;
  const qint64 w = file.write(data, static_cast<qint64>(n));
  if (w == static_cast<qint64>(n)) return true;
  // Qt words a failed write as an unknown error; the system knows why.
  const int reason = errno;
  error = reason != 0 ? QString::fromLocal8Bit(std::strerror(reason)) : file.errorString();
  return false;
}

// A group of blocks is unpacked, converted and written as one piece: about
// this much text, and at most this many blocks, so that Cancel and the
// progress bar move often even with short blocks.
constexpr std::size_t kGroupUnits = 1 << 20;
constexpr std::size_t kGroupBlocks = 8;
// Groups converted ahead of the writer, per thread.
constexpr std::size_t kAhead = 3;
// Written bytes are handed to the disk this often.
constexpr qint64 kFlushEvery = 8 << 20;

struct Group {
  std::size_t from = 0, to = 0;  // blocks [from, to)
  std::size_t room = 0;          // the most its UTF-8 can take
};

// A group's output: its UTF-8, and its zstd frame when compressed.
struct Slot {
  std::unique_ptr<char[]> text;
  std::size_t textRoom = 0, textSize = 0;
  std::unique_ptr<char[]> packed;
  std::size_t packedRoom = 0, packedSize = 0;
  bool ready = false;
};

void Reserve(std::unique_ptr<char[]>& buffer, std::size_t& room, std::size_t need) {
  if (room >= need) return;
  buffer.reset();
  buffer = std::make_unique_for_overwrite<char[]>(need);
  room = need;
}

// What one thread needs to unpack and convert: a reader of blocks, a zstd
// context for the file's frames and buffers, kept from group to group.
class Converter {
 public:
  Converter(const LineStore::Snapshot& snap, const SaveOptions& options, bool compressed)
      : snap_(snap), options_(options) {
    // Milliseconds as the store keeps them; finer ticks get microseconds.
    digits_ = snap.timeTick >= 1000 ? 3 : 6;
    if (!compressed) return;
    compress_.reset(ZSTD_createCCtx());
    if (!compress_) throw std::bad_alloc();
    ZSTD_CCtx_setParameter(compress_.get(), ZSTD_c_compressionLevel, options.level);
    ZSTD_CCtx_setParameter(compress_.get(), ZSTD_c_checksumFlag, 1);
  }

  // False when a block is damaged.
  bool Convert(const Group& group, Slot& slot) {
    Reserve(slot.text, slot.textRoom, group.room);
    char* q = slot.text.get();
    for (std::size_t b = group.from; b < group.to; ++b) {
      const std::optional<LineView> text = reader_.Text(snap_, b);
      if (!text) return false;
      if (b > 0) *q++ = '\n';
      if (!options_.times) {
        q = text->isWide ? Utf16ToUtf8(Wide(*text), q) : Cp1252ToUtf8(text->narrow, q);
        continue;
      }
      const std::vector<std::int64_t>* times = reader_.Times(snap_, b);
      if (!times) return false;
      const bool last = b + 1 == snap_.blocks.size();
      q = text->isWide ? WithTimes(Wide(*text), *times, last, q)
                       : WithTimes(text->narrow, *times, last, q);
      if (!q) return false;
    }
    slot.textSize = static_cast<std::size_t>(q - slot.text.get());
    if (!compress_) return true;
    Reserve(slot.packed, slot.packedRoom, ZSTD_compressBound(slot.textSize));
    slot.packedSize = ZSTD_compress2(compress_.get(), slot.packed.get(), slot.packedRoom,
                                     slot.text.get(), slot.textSize);
    if (ZSTD_isError(slot.packedSize)) throw std::bad_alloc();  // only ever for memory
    return true;
  }

 private:
  static std::u16string_view Wide(const LineView& text) {
    return {text.wide.utf16(), static_cast<std::size_t>(text.wide.size())};
  }

  // Every line with its time before it; the text's last line, when empty,
  // is where the next one will go and gets none. Null when the text has
  // fewer lines than times.
  template <class Char>
  char* WithTimes(std::basic_string_view<Char> text, const std::vector<std::int64_t>& times,
                  bool lastBlock, char* q) {
    std::size_t from = 0;
    for (std::size_t i = 0; i < times.size(); ++i) {
      if (from > text.size()) return nullptr;
      std::size_t end = text.find(Char('\n'), from);
      if (end == text.npos) end = text.size();
      const bool lastLine = i + 1 == times.size();
      if (!(lastBlock && lastLine && end == from)) {
        // Lines come many to a tick: the last time's text is kept.
        if (times[i] != stampTime_) {
          stampSize_ = static_cast<std::size_t>(TimeText(times[i], digits_, stamp_) - stamp_);
          stamp_[stampSize_++] = ' ';
          stampTime_ = times[i];
        }
        q = std::copy_n(stamp_, stampSize_, q);
        const auto line = text.substr(from, end - from);
        if constexpr (sizeof(Char) == 1) {
          q = Cp1252ToUtf8(line, q);
        } else {
          q = Utf16ToUtf8(line, q);
        }
      }
      if (!lastLine) *q++ = '\n';
      from = end + 1;
    }
    return q;
  }

  const LineStore::Snapshot& snap_;
  const SaveOptions& options_;
  int digits_ = 3;
  BlockReader reader_;
  std::unique_ptr<ZSTD_CCtx, ZstdFree> compress_;
  char stamp_[kTimeTextMax + 1] = {};
  std::size_t stampSize_ = 0;
  std::int64_t stampTime_ = INT64_MIN;
};

// The blocks in groups, each with the room its UTF-8 needs: 3 bytes a
// character at most (a surrogate pair's 4 come from 2 units), a break
// before each block, and a time and a space before each line.
std::vector<Group> Groups(const LineStore::Snapshot& snap, bool times) {
  std::vector<Group> groups;
  Group g;
  std::size_t units = 0;
  for (std::size_t b = 0; b < snap.blocks.size(); ++b) {
    const auto& block = snap.blocks[b];
    g.room += static_cast<std::size_t>(block.units) * 3 + 1;
    if (times) g.room += static_cast<std::size_t>(block.lines) * (kTimeTextMax + 1);
    units += static_cast<std::size_t>(block.units);
    g.to = b + 1;
    if (units >= kGroupUnits || g.to - g.from >= kGroupBlocks || g.to == snap.blocks.size()) {
      groups.push_back(g);
      g = Group{g.to, g.to, 0};
      units = 0;
    }
  }
  return groups;
}

// Hands the groups out in order to the workers and the writer, keeps each
// group's output in a ring of slots until it is written, and stops all
// on a cancel, a damaged block or an exception.
class Pipeline {
 public:
  Pipeline(const LineStore::Snapshot& snap, const SaveOptions& options, bool compressed,
           const std::atomic<bool>& cancel)
      : snap_(snap),
        options_(options),
        compressed_(compressed),
        cancel_(cancel),
        groups_(Groups(snap, options.times)) {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const int workers = options.workers < 0 ? cores : options.workers;
    slots_.resize(kAhead * static_cast<std::size_t>(workers + 1));
    mine_ = std::make_unique<Converter>(snap_, options_, compressed_);
    for (int i = 0; i < workers; ++i) {
      try {
        threads_.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        break;  // fewer threads: the writer converts what is left
      }
    }
  }

  ~Pipeline() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    freed_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  std::size_t Count() const { return groups_.size(); }
  const Group& GroupAt(std::size_t g) const { return groups_[g]; }

  // Group g's output, converted by whoever took it, or the writer itself.
  // Null on a cancel or a damaged block; throws what a worker caught.
  Slot* Next(std::size_t g) {
    Slot& slot = slots_[g % slots_.size()];
    std::unique_lock lock(mutex_);
    if (taken_ == g) {
      ++taken_;
      lock.unlock();
      if (!mine_->Convert(groups_[g], slot)) return Damaged();
      return &slot;
    }
    while (!slot.ready && !stop_) {
      if (cancel_.load(std::memory_order_relaxed)) return nullptr;
      ready_.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (failure_) std::rethrow_exception(failure_);
    if (damaged_) return nullptr;
    return slot.ready ? &slot : nullptr;
  }

  // The slot of group g is written: it takes group g + slots.
  void Done(std::size_t g) {
    {
      std::lock_guard lock(mutex_);
      slots_[g % slots_.size()].ready = false;
      written_ = g + 1;
    }
    freed_.notify_all();
  }

  bool damaged() const { return damaged_.load(); }

 private:
  Slot* Damaged() {
    {
      std::lock_guard lock(mutex_);
      damaged_ = true;
      stop_ = true;
    }
    freed_.notify_all();
    return nullptr;
  }

  void Work() {
    // Background work: the window's thread, waking, goes before it.
    sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
    try {
      Converter converter(snap_, options_, compressed_);
      std::unique_lock lock(mutex_);
      while (true) {
        freed_.wait(lock, [&] {
          return stop_ || taken_ >= groups_.size() || taken_ < written_ + slots_.size();
        });
        if (stop_ || taken_ >= groups_.size()) return;
        const std::size_t g = taken_++;
        lock.unlock();
        Slot& slot = slots_[g % slots_.size()];
        const bool good =
            !cancel_.load(std::memory_order_relaxed) && converter.Convert(groups_[g], slot);
        lock.lock();
        if (!good) {
          if (!cancel_.load(std::memory_order_relaxed)) damaged_ = true;
          stop_ = true;
        } else {
          slot.ready = true;
        }
        ready_.notify_one();
        if (stop_) break;
      }
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
      stop_ = true;
    }
    ready_.notify_one();
    freed_.notify_all();
  }

  const LineStore::Snapshot& snap_;
  const SaveOptions& options_;
  const bool compressed_;
  const std::atomic<bool>& cancel_;
  const std::vector<Group> groups_;
  std::vector<Slot> slots_;
  std::unique_ptr<Converter> mine_;
  std::mutex mutex_;
  std::condition_variable ready_;  // a slot got ready, or a worker stopped
  std::condition_variable freed_;  // a slot was written, or all stop
  std::size_t taken_ = 0;          // groups handed out
  std::size_t written_ = 0;        // groups written
  bool stop_ = false;
  std::atomic<bool> damaged_{false};
  std::exception_ptr failure_;
  std::vector<std::thread> threads_;
};

}  // namespace

SaveResult SaveText(const LineStore::Snapshot& snap, const QString& path,
                    const std::atomic<bool>& cancel, const std::function<void(double)>& progress,
                    const SaveOptions& options) {
  SaveResult result;
  const auto fail = [&](const QString& reason) {
    result.state = SaveResult::State::Failed;
    result.error = Failure(path, reason);
    return result;
  };
  const auto cancelled = [&](QSaveFile& file) {
    file.cancelWriting();
    result.state = SaveResult::State::Cancelled;
    return result;
  };
  // Never the target itself: a half-written file must not take its name.
  QSaveFile file(path);
  file.setDirectWriteFallback(false);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return fail(file.errorString());
  if (options.opened && file.handle() >= 0) options.opened(file.handle());

  const bool compressed = path.endsWith(QLatin1String(".zst"));
  Pipeline pipeline(snap, options, compressed, cancel);
  const double total = std::max<qsizetype>(1, snap.size);
  QString error;
  qint64 flushed = 0;
  for (std::size_t g = 0; g < pipeline.Count(); ++g) {
    if (cancel.load(std::memory_order_relaxed)) return cancelled(file);
    const Slot* slot = pipeline.Next(g);
    if (!slot) {
      if (pipeline.damaged()) return fail(QStringLiteral("a block of the log is damaged"));
      return cancelled(file);
    }
    const bool written = compressed ? WriteAll(file, slot->packed.get(), slot->packedSize, error)
                                    : WriteAll(file, slot->text.get(), slot->textSize, error);
    if (!written) return fail(error);
    result.bytes += static_cast<qint64>(compressed ? slot->packedSize : slot->textSize);
    // The disk starts on what is written while the rest is converted, so
    // that the sync before the rename has little left to wait for.
    if (result.bytes - flushed >= kFlushEvery && file.handle() >= 0) {
      ::sync_file_range(file.handle(), flushed, result.bytes - flushed, SYNC_FILE_RANGE_WRITE);
      flushed = result.bytes;
    }
    pipeline.Done(g);
    const auto& last = snap.blocks[pipeline.GroupAt(g).to - 1];
    if (progress) progress(static_cast<double>(last.offset + last.units) / total);
  }
  if (cancel.load(std::memory_order_relaxed)) return cancelled(file);
  // Flushes and syncs the file, then renames it over the target.
  if (!file.commit()) return fail(file.errorString());
  if (const int error = SyncDirectory(path))
    return fail(QString::fromLocal8Bit(std::strerror(error)));
  return result;
}

}  // namespace logfield
