#include "SaveText.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <zstd.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

namespace logfield {
namespace {

// The file is written in pieces of about this size: large enough that a
// write costs no more than its copy, small enough to stay in the cache.
constexpr std::size_t kChunk = 1 << 20;

// Each byte of code page 1252 as UTF-8: one to three bytes.
struct Utf8Of {
  std::array<std::array<char, 3>, 256> bytes{};
  std::array<unsigned char, 256> length{};

  Utf8Of() {
    for (int b = 0; b < 256; ++b) {
      const char32_t c = LineStore::Decode(static_cast<unsigned char>(b));
      auto& u = bytes[static_cast<std::size_t>(b)];
      if (c < 0x80) {
        u[0] = static_cast<char>(c);
        length[static_cast<std::size_t>(b)] = 1;
      } else if (c < 0x800) {
        u[0] = static_cast<char>(0xC0 | (c >> 6));
        u[1] = static_cast<char>(0x80 | (c & 0x3F));
        length[static_cast<std::size_t>(b)] = 2;
      } else {
        u[0] = static_cast<char>(0xE0 | (c >> 12));
        u[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        u[2] = static_cast<char>(0x80 | (c & 0x3F));
        length[static_cast<std::size_t>(b)] = 3;
      }
    }
  }
};

const Utf8Of& Table() {
  static const Utf8Of table;
  return table;
}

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
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Text going to the file, through zstd when compressed.
class Sink {
 public:
  Sink(QSaveFile& file, bool compressed, int level) : file_(file) {
    if (!compressed) return;
    compress_.reset(ZSTD_createCCtx());
    if (!compress_) throw std::bad_alloc();
    ZSTD_CCtx_setParameter(compress_.get(), ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(compress_.get(), ZSTD_c_checksumFlag, 1);
    // Without a multithreaded libzstd this fails and compression stays on
    // this thread.
    ZSTD_CCtx_setParameter(compress_.get(), ZSTD_c_nbWorkers,
                           static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    packed_.resize(ZSTD_CStreamOutSize());
  }

  // False with error set when the file refused.
  bool Put(const char* data, std::size_t size, bool last) {
    if (!compress_) return Write(data, size);
    ZSTD_inBuffer in{data, size, 0};
    const ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
    while (true) {
      ZSTD_outBuffer o{packed_.data(), packed_.size(), 0};
      const std::size_t left = ZSTD_compressStream2(compress_.get(), &o, &in, mode);
      if (ZSTD_isError(left)) {
        error = QString::fromUtf8(ZSTD_getErrorName(left));
        return false;
      }
      if (!Write(packed_.data(), o.pos)) return false;
      if (last ? left == 0 : in.pos == in.size) break;
    }
    return true;
  }

  QString error;
  qint64 written = 0;

 private:
  bool Write(const char* data, std::size_t n) {
    if (n == 0) return true;
    errno = 0;
    const qint64 w = file_.write(data, static_cast<qint64>(n));
    if (w != static_cast<qint64>(n)) {
      // Qt words a failed write as an unknown error; the system knows why.
      const int reason = errno;
      error = reason != 0 ? QString::fromLocal8Bit(std::strerror(reason)) : file_.errorString();
      return false;
    }
    written += w;
    return true;
  }

  QSaveFile& file_;
  std::unique_ptr<ZSTD_CCtx, ZstdFree> compress_;
  std::string packed_;
};

}  // namespace

char* Cp1252ToUtf8(std::string_view bytes, char* q) {
  const Utf8Of& table = Table();
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (end - p >= 8) {
    // Eight bytes at a time: the ASCII before the first high byte is
    // copied whole (the room for three bytes a byte allows the overshoot).
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    std::memcpy(q, p, 8);
    const std::uint64_t high = word & 0x8080808080808080u;
    if (high == 0) {
      p += 8;
      q += 8;
      continue;
    }
    const int ascii = (std::endian::native == std::endian::little ? std::countr_zero(high)
                                                                  : std::countl_zero(high)) /
                      8;
    p += ascii;
    q += ascii;
    const auto b = static_cast<unsigned char>(*p++);
    std::memcpy(q, table.bytes[b].data(), 3);
    q += table.length[b];
  }
  while (p != end) {
    const auto b = static_cast<unsigned char>(*p++);
    std::memcpy(q, table.bytes[b].data(), 3);
    q += table.length[b];
  }
  return q;
}

char* Utf16ToUtf8(std::u16string_view units, char* out) {
  auto* q = reinterpret_cast<unsigned char*>(out);
  const std::size_t n = units.size();
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = units[i];
    if (c < 0x80) {
      *q++ = static_cast<unsigned char>(c);
    } else if (c < 0x800) {
      *q++ = static_cast<unsigned char>(0xC0 | (c >> 6));
      *q++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(units[i + 1])) {
      c = QChar::surrogateToUcs4(static_cast<char16_t>(c), units[++i]);
      *q++ = static_cast<unsigned char>(0xF0 | (c >> 18));
      *q++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
      *q++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      *q++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else {
      if (QChar::isSurrogate(c)) c = 0xFFFD;
      *q++ = static_cast<unsigned char>(0xE0 | (c >> 12));
      *q++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      *q++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    }
  }
  return reinterpret_cast<char*>(q);
}

SaveResult SaveText(const LineStore::Snapshot& snap, const QString& path,
                    const std::atomic<bool>& cancel, const std::function<void(double)>& progress,
                    int level) {
  SaveResult result;
  const auto fail = [&](const QString& reason) {
    result.state = SaveResult::State::Failed;
    result.error = Failure(path, reason);
    return result;
  };
  // Never the target itself: a half-written file must not take its name.
  QSaveFile file(path);
  file.setDirectWriteFallback(false);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return fail(file.errorString());

  Sink sink(file, path.endsWith(QLatin1String(".zst")), level);
  std::unique_ptr<ZSTD_DCtx, ZstdFree> decompress(ZSTD_createDCtx());
  if (!decompress) throw std::bad_alloc();
  std::string plain;  // a sealed block's text
  // UTF-8 on its way to the file; never zeroed, as a string's resize would.
  std::unique_ptr<char[]> out;
  std::size_t room = 0, used = 0;
  const double total = std::max<qsizetype>(1, snap.size);

  for (std::size_t b = 0; b < snap.blocks.size(); ++b) {
    if (cancel.load(std::memory_order_relaxed)) {
      file.cancelWriting();
      result.state = SaveResult::State::Cancelled;
      return result;
    }
    const LineStore::Snapshot::Block& block = snap.blocks[b];
    std::string_view bytes = *block.bytes;
    if (block.sealed) {
      const std::size_t size =
          static_cast<std::size_t>(block.units) * (block.isWide ? sizeof(char16_t) : 1);
      plain.resize(size);
      const std::size_t got =
          ZSTD_decompressDCtx(decompress.get(), plain.data(), size, bytes.data(), bytes.size());
      if (ZSTD_isError(got) || got != size)
        return fail(QStringLiteral("a block of the log is damaged"));
      bytes = plain;
    }
    const std::size_t need = used + 1 + bytes.size() / (block.isWide ? 2 : 1) * 3;
    if (need > room) {
      const std::size_t grown = std::max(need, kChunk + kChunk / 2);
      auto bigger = std::make_unique_for_overwrite<char[]>(grown);
      if (used > 0) std::memcpy(bigger.get(), out.get(), used);
      out = std::move(bigger);
      room = grown;
    }
    char* q = out.get() + used;
    if (b > 0) *q++ = '\n';
    q = block.isWide
            ? Utf16ToUtf8({reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2}, q)
            : Cp1252ToUtf8(bytes, q);
    used = static_cast<std::size_t>(q - out.get());
    if (used >= kChunk) {
      if (!sink.Put(out.get(), used, false)) return fail(sink.error);
      used = 0;
    }
    if (progress) progress(static_cast<double>(block.offset + block.units) / total);
  }
  if (!sink.Put(out.get(), used, true)) return fail(sink.error);
  if (cancel.load(std::memory_order_relaxed)) {
    file.cancelWriting();
    result.state = SaveResult::State::Cancelled;
    return result;
  }
  // Flushes and syncs the file, then renames it over the target.
  if (!file.commit()) return fail(file.errorString());
  if (const int error = SyncDirectory(path))
    return fail(QString::fromLocal8Bit(std::strerror(error)));
  result.bytes = sink.written;
  return result;
}

}  // namespace logfield
