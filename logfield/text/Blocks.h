// The two forms of a block of the text, and the one code that turns one
// into the other. Inside the text layer only: the rest of the field reads
// blocks through LineStore and a snapshot's through BlockReader.
#pragma once

#include "CodePage.h"
#include "LineView.h"
#include "Summary.h"

#include <QtGlobal>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace logfield {

// A buffer grown beyond this for a block of long lines is not kept.
inline constexpr std::size_t kKeepUnits = 512 * 1024;
// A line whose time the builder has not set yet.
inline constexpr std::int64_t kUnsetTime = INT64_MIN;

// Capacity for at least n, growing geometrically: an exact reserve before
// every append would copy the whole buffer each time. An eighth more than
// asked, so that the first key typed into a line just pasted does not copy
// the line and touch twice its memory.
template <class Buffer>
void Grow(Buffer& buffer, std::size_t n) {
  if (buffer.capacity() < n) buffer.reserve(std::max(n + n / 8, buffer.capacity() * 2));
}

// A block's lines joined by "\n" as one string, in code page 1252 or UTF-16,
// with the end and the time of each line.
struct OpenBlock {
  std::string narrow;
  std::u16string wide;
  bool isWide = false;
  std::vector<qsizetype> ends;      // where each line ends: its "\n" or the string's end
  std::vector<std::int64_t> times;  // each line's, in ticks
  std::uint64_t lastEdit = 0;       // the store's clock at its last edit

  qsizetype Lines() const { return static_cast<qsizetype>(ends.size()); }
  qsizetype Units() const { return static_cast<qsizetype>(isWide ? wide.size() : narrow.size()); }
  qsizetype Start(qsizetype i) const { return i == 0 ? 0 : ends[i - 1] + 1; }
  LineView Span(qsizetype from, qsizetype to) const {
    LineView v;
    v.isWide = isWide;
    if (isWide) {
      v.wide = QStringView(wide.data() + from, to - from);
    } else {
      v.narrow = std::string_view(narrow.data() + from, static_cast<std::size_t>(to - from));
    }
    return v;
  }
  LineView View(qsizetype i) const { return Span(Start(i), ends[i]); }

  void Clear() {
    narrow.clear();
    wide.clear();
    isWide = false;
    ends.assign(1, 0);
    times.assign(1, kUnsetTime);
  }

  // Turns the block to UTF-16 for good. All or nothing.
  void Widen() {
    if (isWide) return;
    std::u16string w(narrow.size(), u'\0');
    cp1252::DecodeInto(narrow, w.data());
    wide.swap(w);
    std::string().swap(narrow);
    isWide = true;
  }

  bool Fits(QStringView chars) const {
    if (isWide) return true;
    unsigned char byte = 0;
    for (QChar c : chars) {
      if (!cp1252::Encode(c.unicode(), byte)) return false;
    }
    return true;
  }

  // Room for units more characters; after this, appends and inserts of at
  // most that many do not allocate.
  void Reserve(std::size_t units) {
    if (isWide) {
      Grow(wide, wide.size() + units);
    } else {
      Grow(narrow, narrow.size() + units);
    }
  }

  // Chars must fit (see Fits) and their room be reserved.
  void Put(qsizetype at, QStringView chars) {
    if (isWide) {
      wide.insert(static_cast<std::size_t>(at), reinterpret_cast<const char16_t*>(chars.data()),
                  static_cast<std::size_t>(chars.size()));
      return;
    }
    const std::size_t n = static_cast<std::size_t>(chars.size());
    narrow.insert(static_cast<std::size_t>(at), n, '\0');
    char* dst = narrow.data() + at;
    unsigned char byte = 0;
    for (QChar c : chars) {
      cp1252::Encode(c.unicode(), byte);
      *dst++ = static_cast<char>(byte);
    }
  }

  void PutBreak(qsizetype at) {
    if (isWide) {
      wide.insert(wide.begin() + at, u'\n');
    } else {
      narrow.insert(narrow.begin() + at, '\n');
    }
  }

  void Erase(qsizetype from, qsizetype to) {
    if (isWide) {
      wide.erase(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
    } else {
      narrow.erase(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
    }
  }

  // Appends the span [from, to) of another block's string.
  void Append(const OpenBlock& src, qsizetype from, qsizetype to) {
    if (src.isWide && !isWide) {
      const LineView v = src.Span(from, to);
      if (!Fits(v.wide)) Widen();
    }
    Reserve(static_cast<std::size_t>(to - from));
    if (isWide) {
      if (src.isWide) {
        wide.append(src.wide, static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
      } else {
        const std::size_t at = wide.size();
        wide.resize(at + static_cast<std::size_t>(to - from));
        cp1252::DecodeInto(src.Span(from, to).narrow, wide.data() + at);
      }
    } else if (src.isWide) {
      Put(Units(), QStringView(src.wide.data() + from, to - from));
    } else {
      narrow.append(src.narrow, static_cast<std::size_t>(from),
                    static_cast<std::size_t>(to - from));
    }
  }

  void AppendChars(QStringView chars) {
    if (!Fits(chars)) Widen();
    Reserve(static_cast<std::size_t>(chars.size()));
    Put(Units(), chars);
  }

  void AppendBreak() {
    if (isWide) {
      wide.push_back(u'\n');
    } else {
      narrow.push_back('\n');
    }
  }

  // Rebuilds the line ends from the string's breaks.
  void FindEnds() {
    ends.clear();
    if (isWide) {
      for (std::size_t k = 0; k < wide.size(); ++k) {
        if (wide[k] == u'\n') ends.push_back(static_cast<qsizetype>(k));
      }
    } else {
      const char* base = narrow.data();
      const char* end = base + narrow.size();
      for (const char* p = base; (p = static_cast<const char*>(std::memchr(p, '\n', end - p)));
           ++p) {
        ends.push_back(p - base);
      }
    }
    ends.push_back(Units());
  }

  std::size_t Bytes() const {
    return narrow.capacity() + wide.capacity() * 2 + ends.capacity() * sizeof(qsizetype) +
           times.capacity() * sizeof(std::int64_t);
  }
};

// A sealed block's packed bytes: its text's frame, then its times' frame.
// Immutable: a repack makes new ones and swaps them in.
struct PackedBlock {
  enum class Form : std::uint8_t {
    kText,       // the text compressed as it is
    kLineTable,  // its distinct lines once, then each line's index in them, compressed
    kShapes,     // narrow lines' shapes once, each line's shape, its numbers: frames apart
  };
  std::string bytes;
  std::size_t textBytes = 0;  // the text's frame, at the start of bytes
  Form form = Form::kText;
  bool repacked = false;

  std::string_view Text() const { return std::string_view(bytes).substr(0, textBytes); }
  std::string_view Times() const { return std::string_view(bytes).substr(textBytes); }
};

// A sealed block: its string and its times compressed. Its text never
// changes, so that blocks of the same text (AppendRepeated) share one, and
// snapshots too; only the bytes it is kept in may, when the background
// repack packs them tighter. A reader takes them once per unpacking and
// holds them while it reads, so that bytes swapped out meanwhile stay
// until it lets go.
struct SealedBlock {
  SealedBlock() = default;
  SealedBlock(const SealedBlock& other)
      : timeSize(other.timeSize),
        units(other.units),
        lines(other.lines),
        isWide(other.isWide),
        summary(other.summary),
        packed_(other.Packed()) {}
  SealedBlock& operator=(const SealedBlock&) = delete;

  std::shared_ptr<const PackedBlock> Packed() const {
    std::lock_guard lock(LockOf(this));
    return packed_;
  }
  // The same text and times in other bytes.
  void Swap(std::shared_ptr<const PackedBlock> packed) const {
    {
      std::lock_guard lock(LockOf(this));
      packed_.swap(packed);
    }
    // The old bytes go here, outside the lock, unless a reader holds them.
  }

  std::size_t timeSize = 0;  // the times' varints unpacked
  qsizetype units = 0;
  qsizetype lines = 0;
  bool isWide = false;
  // Made with the text, so that it is never out of date: an edit opens the
  // block, and sealing it again makes a new one. A repack keeps it.
  PairSummary summary;

 private:
  // A few locks that all blocks share, picked by address: the bytes are
  // taken once per unpacking, so a lock is seldom contended, and a block
  // needs no lock of its own. (libstdc++ 12's atomic shared_ptr guards its
  // pointer with a lock the thread sanitizer cannot see.)
  static std::mutex& LockOf(const SealedBlock* block);
  mutable std::shared_ptr<const PackedBlock> packed_;
};

// A narrow block's lines as the shapes they take once their numbers are
// marks, each line's shape, and the numbers' varints in three planes.
struct ShapeStreams {
  static constexpr std::size_t kShapes = 0, kIndex = 1, kFirstBytes = 2, kSecondBytes = 3,
                               kOtherBytes = 4, kCount = 5;
  std::array<std::string, kCount> streams;
  std::string& operator[](std::size_t s) { return streams[s]; }
  const std::string& operator[](std::size_t s) const { return streams[s]; }
};

// Seals open blocks and opens sealed ones: the only code that knows zstd's
// frames and how the times are packed. It holds zstd's contexts and its
// scratch buffers, so each thread that reads sealed blocks has its own.
class BlockCodec {
 public:
  BlockCodec();  // std::bad_alloc without memory for zstd
  ~BlockCodec();
  BlockCodec(const BlockCodec&) = delete;
  BlockCodec& operator=(const BlockCodec&) = delete;

  // Null when there is no memory for it: the block then stays open.
  std::shared_ptr<const SealedBlock> Seal(const OpenBlock& open) noexcept;
  // The sealed block's bytes packed tighter, for a block that has gone cold;
  // null when they are repacked already, nothing tighter was found, or
  // there is no memory. The new bytes are checked to unpack to the same
  // text before they are returned.
  std::shared_ptr<const PackedBlock> Repack(const SealedBlock& sealed) noexcept;
  // The sealed block's text, line ends and times into `into`, whose buffers
  // are reused. False when the block is damaged.
  bool Unseal(const SealedBlock& sealed, OpenBlock& into);
  // Its text only, as the block keeps it, into buffer; false when damaged.
  bool UnsealText(const SealedBlock& sealed, std::string& buffer);
  // Its lines' times in ticks; false when damaged.
  bool UnsealTimes(const SealedBlock& sealed, std::vector<std::int64_t>& ticks);
  // Drops scratch buffers grown for a block of long lines.
  void Trim();
  std::size_t Bytes() const;

 private:
  // One zstd frame of a form that stands for bytes of text, into out.
  bool Unframe(std::string_view frame, std::size_t bytes, std::string& out);
  // The text of packed, bytes long, into dst.
  bool TextInto(const SealedBlock& sealed, const PackedBlock& packed, void* dst, std::size_t bytes);

  ZSTD_CCtx_s* sealing_ = nullptr;     // made by the first Seal, for a block's text
  ZSTD_CCtx_s* compressor_ = nullptr;  // made by the first Repack, for a block's text
  // For the small frames: times, tables, shapes. zstd sizes a context for
  // its input; one context for both would be found oversized by the small
  // frames and made anew every 64 blocks or so, a few megabytes of fresh
  // pages touched by the thread that seals.
  ZSTD_CCtx_s* small_ = nullptr;
  ZSTD_DCtx_s* decompressor_ = nullptr;
  std::string scratch_;
  std::string deltas_;   // times as varints, before compression and after
  std::string table_;    // a line table before compression and after, or packed times
  std::string plain_;    // a block's text being repacked
  std::string check_;    // the repacked text unpacked again
  ShapeStreams shapes_;  // a block's shapes and numbers, packed or unpacked
};

}  // namespace logfield
