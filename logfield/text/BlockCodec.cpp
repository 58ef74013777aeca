#include "Blocks.h"

#include <zstd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <new>
#include <string_view>
#include <unordered_map>

namespace logfield {
namespace {

// zstd's level 6 compresses a streaming log's lines to about 0.37 bytes each,
// half of what levels 1 to 3 leave, for about a third of a millisecond per
// sealed block. (LZ4 leaves about 1.9 bytes: without an entropy stage it
// cannot compress a line below the size of one match.)
constexpr int kCompressionLevel = 6;

// A cold block is packed again, once, on the background thread. Measured on
// blocks of 4,096 lines (bytes a line of text and milliseconds a block):
// streamed lines 0.37 at level 6, 0.26 at 12 (2 ms), 0.24 at 15 (6 ms), 0.23
// at 19 (35 ms); varied lines 4.23, 3.69 (6 ms), 3.56 (20 ms), 3.54 (56 ms).
// A dictionary trained on earlier blocks gave varied lines 4 % at the same
// level for more time, and streamed lines nothing. Level 12 keeps up with
// a stream at full speed on one core.
constexpr int kRepackLevel = 12;
// A block of a few kinds of line (a stream's) is its distinct lines and an
// index a line: 0.13 bytes a streamed line in 0.1 ms a block, as each line
// then costs the bits of its choice and not a match of zstd's. The table
// is small, so its level costs little.
constexpr int kTableLevel = 19;
constexpr std::size_t kTableLines = 256;
// Any other narrow block with a number on most lines (statuses, counts,
// times of day) is packed as shapes and numbers: each run of up to nine
// digits that starts with 1-9 is a mark in its line's shape and a number
// apart. A log's lines then have few shapes, stored once, each line's an
// index; a number costs about its bits. The shapes, the index and the
// numbers' varints (their first bytes, their second, the rest) are frames
// of their own: each has its own few or near-even byte values, which one
// entropy table for all would blur. Varied lines 2.4 bytes a line in 2 ms
// a block, against 3.1 in 5 ms for the numbers apart in the text's frame.
constexpr char kNumberMark = '\x01';
constexpr std::size_t kNumberDigits = 9;
constexpr std::uint64_t kNumberMax = 999'999'999;
constexpr std::size_t kWideIndex = 256;  // more shapes take two bytes an index
constexpr std::size_t kMostShapes = 65536;

// Times go sealed as the zigzag varints of their deltas: a steady stream's
// lines are a byte or less each before compression.
void PutVarint(std::string& out, std::int64_t delta) {
  auto z = (static_cast<std::uint64_t>(delta) << 1) ^ static_cast<std::uint64_t>(delta >> 63);
  while (z >= 0x80) {
    out.push_back(static_cast<char>((z & 0x7F) | 0x80));
    z >>= 7;
  }
  out.push_back(static_cast<char>(z));
}

// False when the varints end before the times do or one runs too long.
bool GetVarints(std::string_view in, std::vector<std::int64_t>& times) {
  std::int64_t prev = 0;
  std::size_t k = 0;
  for (std::int64_t& t : times) {
    std::uint64_t z = 0;
    for (int shift = 0;; shift += 7) {
      if (k == in.size() || shift > 63) return false;
      const auto byte = static_cast<unsigned char>(in[k++]);
      z |= std::uint64_t{byte & 0x7Fu} << shift;
      if (!(byte & 0x80)) break;
    }
    prev += static_cast<std::int64_t>(z >> 1) ^ -static_cast<std::int64_t>(z & 1);
    t = prev;
  }
  return true;
}

// The string a block unpacks into, sized to its units; the other form's
// is given back. A buffer grown for one long line is not kept for the
// next short one, and there is room for an eighth more, as Grow gives:
// the first edit of a block opened again then does not copy it. One too
// small is let go before it grows: its text is overwritten, and a string
// grown in place doubles, which left the unpacked copies a reader keeps
// at twice their size.
template <class Keep, class Drop>
void* Room(Keep& keep, Drop& drop, std::size_t units) {
  const std::size_t room = units + units / 8;
  if (keep.capacity() < room || keep.capacity() > std::max<std::size_t>(4 * units, kKeepUnits)) {
    Keep().swap(keep);
  }
  Drop().swap(drop);
  keep.reserve(room);
  keep.resize(units);
  return keep.data();
}

std::size_t TextBytes(const SealedBlock& sealed) {
  return static_cast<std::size_t>(sealed.units) * (sealed.isWide ? sizeof(char16_t) : 1);
}

std::size_t GetVarint(std::string_view in, std::size_t& k, bool& ok) {
  std::uint64_t z = 0;
  for (int shift = 0;; shift += 7) {
    if (k == in.size() || shift > 63) {
      ok = false;
      return 0;
    }
    const auto byte = static_cast<unsigned char>(in[k++]);
    z |= std::uint64_t{byte & 0x7Fu} << shift;
    if (!(byte & 0x80)) break;
  }
  // Written by PutVarint: a count's zigzag is even.
  ok = ok && !(z & 1);
  return static_cast<std::size_t>(z >> 1);
}

// A line table: the bits of an index, the distinct lines (their units and
// bytes), then each line's index, bits wide, from the low bits of each
// byte up. False when the text has more distinct lines than a table takes.
template <class Char>
bool BuildTable(std::basic_string_view<Char> text, std::string& out) {
  std::unordered_map<std::basic_string_view<Char>, std::uint8_t> ids;
  std::vector<std::basic_string_view<Char>> distinct;
  std::vector<std::uint8_t> index;
  for (std::size_t from = 0;;) {
    const std::size_t end = std::min(text.find(Char('\n'), from), text.size());
    const std::basic_string_view<Char> line = text.substr(from, end - from);
    const auto [it, fresh] = ids.try_emplace(line, static_cast<std::uint8_t>(distinct.size()));
    if (fresh) {
      if (distinct.size() == kTableLines) return false;
      distinct.push_back(line);
    }
    index.push_back(it->second);
    if (end == text.size()) break;
    from = end + 1;
  }
  unsigned bits = 1;
  while ((std::size_t{1} << bits) < distinct.size()) bits *= 2;
  out.clear();
  out.push_back(static_cast<char>(bits));
  PutVarint(out, static_cast<std::int64_t>(distinct.size()));
  for (const auto& line : distinct) {
    PutVarint(out, static_cast<std::int64_t>(line.size()));
    out.append(reinterpret_cast<const char*>(line.data()), line.size() * sizeof(Char));
  }
  const std::size_t at = out.size();
  out.resize(at + (index.size() * bits + 7) / 8, '\0');
  for (std::size_t i = 0; i < index.size(); ++i) {
    const std::size_t bit = i * bits;
    out[at + bit / 8] =
        static_cast<char>(static_cast<unsigned char>(out[at + bit / 8]) | (index[i] << (bit % 8)));
  }
  return true;
}

// The text of a line table, exactly bytes long, into dst; false when the
// table does not make it.
bool ExpandTable(std::string_view table, std::size_t lines, std::size_t unit, char* dst,
                 std::size_t bytes) {
  struct Entry {
    const char* data;
    std::size_t size;
  };
  std::size_t k = 0;
  bool ok = !table.empty();
  if (!ok) return false;
  const unsigned bits = static_cast<unsigned char>(table[k++]);
  if (bits != 1 && bits != 2 && bits != 4 && bits != 8) return false;
  const std::size_t n = GetVarint(table, k, ok);
  if (!ok || n == 0 || n > kTableLines) return false;
  Entry entries[kTableLines];
  for (std::size_t e = 0; e < n; ++e) {
    const std::size_t units = GetVarint(table, k, ok);
    if (!ok || units > (table.size() - k) / unit) return false;
    entries[e] = {table.data() + k, units * unit};
    k += units * unit;
  }
  if (lines == 0 || table.size() - k < (lines * bits + 7) / 8) return false;
  const auto* index = reinterpret_cast<const unsigned char*>(table.data() + k);
  const unsigned mask = (1u << bits) - 1;
  const char16_t wideBreak = u'\n';
  char* out = dst;
  const char* end = dst + bytes;
  for (std::size_t i = 0; i < lines; ++i) {
    const std::size_t bit = i * bits;
    const unsigned id = (index[bit / 8] >> (bit % 8)) & mask;
    if (id >= n) return false;
    const Entry& line = entries[id];
    const std::size_t need = line.size + (i + 1 < lines ? unit : 0);
    if (static_cast<std::size_t>(end - out) < need) return false;
    std::memcpy(out, line.data, line.size);
    out += line.size;
    if (i + 1 < lines) {
      std::memcpy(out, unit == 1 ? "\n" : reinterpret_cast<const char*>(&wideBreak), unit);
      out += unit;
    }
  }
  return out == end;
}

void PutNumber(ShapeStreams& out, std::uint64_t value) {
  for (std::size_t plane = ShapeStreams::kFirstBytes;; ++plane) {
    const auto low = static_cast<char>(value & 0x7F);
    value >>= 7;
    out[std::min(plane, ShapeStreams::kOtherBytes)].push_back(value ? low | '\x80' : low);
    if (!value) return;
  }
}

// The narrow text as shapes and numbers; false when it holds the mark
// itself, more shapes than an index takes, or fewer numbers than one a
// line in four.
bool SplitShapes(std::string_view text, std::size_t lines, ShapeStreams& out) {
  if (text.find(kNumberMark) != std::string_view::npos) return false;
  for (std::string& s : out.streams) s.clear();
  std::string marked;
  marked.reserve(text.size());
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] < '1' || text[i] > '9') {
      marked.push_back(text[i++]);
      continue;
    }
    std::uint64_t value = 0;
    const std::size_t from = i;
    while (i < text.size() && i - from < kNumberDigits && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(text[i++] - '0');
    }
    marked.push_back(kNumberMark);
    PutNumber(out, value);
    ++count;
  }
  if (count < lines / 4) return false;
  std::unordered_map<std::string_view, std::uint32_t> ids;
  std::vector<std::uint32_t> index;
  index.reserve(lines);
  std::string& shapes = out[ShapeStreams::kShapes];
  std::size_t distinct = 0;
  for (std::size_t from = 0;;) {
    const std::size_t end = std::min(marked.find('\n', from), marked.size());
    const std::string_view shape = std::string_view(marked).substr(from, end - from);
    const auto [it, fresh] = ids.try_emplace(shape, static_cast<std::uint32_t>(distinct));
    if (fresh) {
      if (++distinct > kMostShapes) return false;
      PutVarint(shapes, static_cast<std::int64_t>(shape.size()));
      shapes.append(shape);
    }
    index.push_back(it->second);
    if (end == marked.size()) break;
    from = end + 1;
  }
  std::string& at = out[ShapeStreams::kIndex];
  for (const std::uint32_t id : index) {
    at.push_back(static_cast<char>(id & 0xFF));
    if (distinct > kWideIndex) at.push_back(static_cast<char>(id >> 8));
  }
  return true;
}

// The text of shapes and numbers, exactly bytes long, into dst; false when
// they do not make it.
bool JoinShapes(const ShapeStreams& in, std::size_t lines, char* dst, std::size_t bytes) {
  // Each shape's runs of text between its marks, found once: a line is
  // then copies and numbers.
  struct Shape {
    std::size_t first = 0, runs = 0;  // in runs
  };
  std::vector<Shape> shapes;
  std::vector<std::string_view> runs;
  const std::string_view table = in[ShapeStreams::kShapes];
  for (std::size_t k = 0; k < table.size();) {
    bool ok = true;
    const std::size_t size = GetVarint(table, k, ok);
    if (!ok || size > table.size() - k || shapes.size() == kMostShapes) return false;
    Shape shape{runs.size(), 0};
    std::string_view rest = table.substr(k, size);
    for (std::size_t mark; (mark = rest.find(kNumberMark)) != std::string_view::npos;) {
      runs.push_back(rest.substr(0, mark));
      rest.remove_prefix(mark + 1);
    }
    runs.push_back(rest);
    shape.runs = runs.size() - shape.first;
    shapes.push_back(shape);
    k += size;
  }
  const std::size_t width = shapes.size() > kWideIndex ? 2 : 1;
  const auto* index = reinterpret_cast<const unsigned char*>(in[ShapeStreams::kIndex].data());
  if (lines == 0 || in[ShapeStreams::kIndex].size() != lines * width) return false;
  // The numbers' planes: where each is read next, and its end.
  std::array<const unsigned char*, 3> at{}, last{};
  for (std::size_t p = 0; p < at.size(); ++p) {
    const std::string& plane = in[ShapeStreams::kFirstBytes + p];
    at[p] = reinterpret_cast<const unsigned char*>(plane.data());
    last[p] = at[p] + plane.size();
  }
  char* out = dst;
  char* const end = dst + bytes;
  for (std::size_t i = 0; i < lines; ++i) {
    const std::size_t id =
        width == 1 ? index[i] : index[2 * i] | std::size_t{index[2 * i + 1]} << 8;
    if (id >= shapes.size()) return false;
    const Shape& shape = shapes[id];
    for (std::size_t r = 0;; ++r) {
      const std::string_view run = runs[shape.first + r];
      if (static_cast<std::size_t>(end - out) < run.size()) return false;
      std::memcpy(out, run.data(), run.size());
      out += run.size();
      if (r + 1 == shape.runs) break;
      std::uint64_t value = 0;
      unsigned byte = 0x80;
      for (std::size_t p = 0, shift = 0; byte & 0x80;
           p = std::min<std::size_t>(p + 1, 2), shift += 7) {
        if (shift > 28 || at[p] == last[p]) return false;
        byte = *at[p]++;
        value |= std::uint64_t{byte & 0x7Fu} << shift;
      }
      if (value == 0 || value > kNumberMax) return false;
      const std::to_chars_result digits = std::to_chars(out, end, value);
      if (digits.ec != std::errc()) return false;
      out = digits.ptr;
    }
    if (i + 1 < lines) {
      if (out == end) return false;
      *out++ = '\n';
    }
  }
  for (std::size_t p = 0; p < at.size(); ++p) {
    if (at[p] != last[p]) return false;
  }
  return out == end;
}

// Level 6 as zstd sets it for inputs up to 128 KiB, whatever the block's
// size: a block of long lines goes a little past it, and zstd's next set
// takes a context of 3.7 MB instead of 1.3, kept as long as the store.
bool PinSealParameters(ZSTD_CCtx_s* cctx) {
  return !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kCompressionLevel)) &&
         !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 17)) &&
         !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_hashLog, 17)) &&
         !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_chainLog, 16));
}

}  // namespace

BlockCodec::BlockCodec() : decompressor_(ZSTD_createDCtx()) {
  if (!decompressor_) throw std::bad_alloc();
}

BlockCodec::~BlockCodec() {
  ZSTD_freeCCtx(sealing_);
  ZSTD_freeCCtx(compressor_);
  ZSTD_freeCCtx(small_);
  ZSTD_freeDCtx(decompressor_);
}

std::shared_ptr<const SealedBlock> BlockCodec::Seal(const OpenBlock& open) noexcept {
  try {
    if (!sealing_) {
      sealing_ = ZSTD_createCCtx();
      if (!sealing_ || !PinSealParameters(sealing_)) return nullptr;
    }
    if (!small_ && !(small_ = ZSTD_createCCtx())) return nullptr;
    const void* src = open.isWide ? static_cast<const void*>(open.wide.data())
                                  : static_cast<const void*>(open.narrow.data());
    const std::size_t size = open.isWide ? open.wide.size() * 2 : open.narrow.size();
    scratch_.resize(ZSTD_compressBound(size));
    const std::size_t n = ZSTD_compress2(sealing_, scratch_.data(), scratch_.size(), src, size);
    if (ZSTD_isError(n)) return nullptr;
    deltas_.clear();
    std::int64_t prev = 0;
    for (std::int64_t t : open.times) {
      PutVarint(deltas_, t - prev);
      prev = t;
    }
    table_.resize(ZSTD_compressBound(deltas_.size()));
    const std::size_t m = ZSTD_compressCCtx(small_, table_.data(), table_.size(), deltas_.data(),
                                            deltas_.size(), kCompressionLevel);
    if (ZSTD_isError(m)) return nullptr;
    // Text and times in one allocation of their exact size.
    auto packed = std::make_shared<PackedBlock>();
    packed->bytes.reserve(n + m);
    packed->bytes.append(scratch_.data(), n).append(table_.data(), m);
    packed->textBytes = n;
    auto sealed = std::make_shared<SealedBlock>();
    sealed->Swap(std::move(packed));
    sealed->timeSize = deltas_.size();
    sealed->units = open.Units();
    sealed->lines = open.Lines();
    sealed->isWide = open.isWide;
    sealed->summary =
        open.isWide ? PairSummary::OfWide(open.wide) : PairSummary::OfNarrow(open.narrow);
    Trim();
    return sealed;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::shared_ptr<const PackedBlock> BlockCodec::Repack(const SealedBlock& sealed) noexcept {
  try {
    const std::shared_ptr<const PackedBlock> old = sealed.Packed();
    if (!old || old->repacked) return nullptr;
    if (!compressor_ && !(compressor_ = ZSTD_createCCtx())) return nullptr;
    if (!small_ && !(small_ = ZSTD_createCCtx())) return nullptr;
    if (!UnsealText(sealed, plain_)) return nullptr;
    using Form = PackedBlock::Form;
    Form form = Form::kText;
    const bool table =
        sealed.isWide
            ? BuildTable(std::u16string_view(reinterpret_cast<const char16_t*>(plain_.data()),
                                             plain_.size() / 2),
                         table_)
            : BuildTable(std::string_view(plain_), table_);
    // A table of many distinct lines may come out no smaller than the text
    // at the higher level: then the other forms are tried, and the smallest
    // taken.
    std::size_t n = SIZE_MAX;
    bool settled = false;
    if (table) {
      scratch_.resize(ZSTD_compressBound(table_.size()));
      n = ZSTD_compressCCtx(small_, scratch_.data(), scratch_.size(), table_.data(), table_.size(),
                            kTableLevel);
      if (ZSTD_isError(n)) return nullptr;
      form = Form::kLineTable;
      settled = n < old->textBytes / 4 * 3;
    }
    // Shapes that save a quarter are taken as they are; else the text at
    // the higher level is tried too (it takes most of a repack's time).
    if (!settled && !sealed.isWide &&
        SplitShapes(plain_, static_cast<std::size_t>(sealed.lines), shapes_)) {
      table_.clear();
      for (const std::string& stream : shapes_.streams) {
        check_.resize(ZSTD_compressBound(stream.size()));
        const std::size_t k = ZSTD_compressCCtx(small_, check_.data(), check_.size(), stream.data(),
                                                stream.size(), kRepackLevel);
        if (ZSTD_isError(k)) return nullptr;
        PutVarint(table_, static_cast<std::int64_t>(k));
        table_.append(check_.data(), k);
      }
      if (table_.size() < n) {
        scratch_.swap(table_);
        n = scratch_.size();
        form = Form::kShapes;
        settled = n < old->textBytes / 4 * 3;
      }
    }
    if (!settled) {
      table_.resize(ZSTD_compressBound(plain_.size()));
      const std::size_t m = ZSTD_compressCCtx(compressor_, table_.data(), table_.size(),
                                              plain_.data(), plain_.size(), kRepackLevel);
      if (ZSTD_isError(m)) return nullptr;
      if (m <= n) {
        scratch_.swap(table_);
        n = m;
        form = Form::kText;
      }
    }
    if (n >= old->textBytes) return nullptr;
    std::string_view times = old->Times();
    // The times' frame too: it is small, so a high level costs little.
    deltas_.resize(sealed.timeSize);
    const std::size_t d = ZSTD_decompressDCtx(decompressor_, deltas_.data(), deltas_.size(),
                                              times.data(), times.size());
    if (ZSTD_isError(d) || d != sealed.timeSize) return nullptr;
    table_.resize(ZSTD_compressBound(deltas_.size()));
    const std::size_t t = ZSTD_compressCCtx(small_, table_.data(), table_.size(), deltas_.data(),
                                            deltas_.size(), kTableLevel);
    if (ZSTD_isError(t)) return nullptr;
    if (t < times.size()) times = std::string_view(table_.data(), t);
    auto packed = std::make_shared<PackedBlock>();
    packed->bytes.reserve(n + times.size());
    packed->bytes.append(scratch_.data(), n).append(times);
    packed->textBytes = n;
    packed->form = form;
    packed->repacked = true;
    // Never swap in bytes that would read back as another text.
    check_.resize(plain_.size());
    if (!TextInto(sealed, *packed, check_.data(), check_.size()) || check_ != plain_) {
      return nullptr;
    }
    Trim();
    return packed;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool BlockCodec::TextInto(const SealedBlock& sealed, const PackedBlock& packed, void* dst,
                          std::size_t bytes) {
  const std::string_view frame = packed.Text();
  if (packed.form == PackedBlock::Form::kText) {
    const std::size_t n =
        ZSTD_decompressDCtx(decompressor_, dst, bytes, frame.data(), frame.size());
    return !ZSTD_isError(n) && n == bytes;
  }
  if (packed.form == PackedBlock::Form::kShapes) {
    if (sealed.isWide) return false;
    std::size_t k = 0;
    for (std::string& stream : shapes_.streams) {
      bool ok = true;
      const std::size_t size = GetVarint(frame, k, ok);
      if (!ok || size > frame.size() - k || !Unframe(frame.substr(k, size), bytes, stream)) {
        return false;
      }
      k += size;
    }
    return k == frame.size() && JoinShapes(shapes_, static_cast<std::size_t>(sealed.lines),
                                           static_cast<char*>(dst), bytes);
  }
  return Unframe(frame, bytes, table_) &&
         ExpandTable(table_, static_cast<std::size_t>(sealed.lines), sealed.isWide ? 2 : 1,
                     static_cast<char*>(dst), bytes);
}

bool BlockCodec::Unframe(std::string_view frame, std::size_t bytes, std::string& out) {
  const unsigned long long raw = ZSTD_getFrameContentSize(frame.data(), frame.size());
  // No part of a table or shapes is more than twice the text it stands
  // for, and a header (a one-digit number is a mark and a byte).
  if (raw == ZSTD_CONTENTSIZE_ERROR || raw == ZSTD_CONTENTSIZE_UNKNOWN || raw > 2 * bytes + 4096) {
    return false;
  }
  out.resize(static_cast<std::size_t>(raw));
  const std::size_t n =
      ZSTD_decompressDCtx(decompressor_, out.data(), out.size(), frame.data(), frame.size());
  return !ZSTD_isError(n) && n == out.size();
}

std::mutex& SealedBlock::LockOf(const SealedBlock* block) {
  static std::array<std::mutex, 64> locks;
  // Blocks are allocated well apart: the bits below a cache line say little.
  return locks[(reinterpret_cast<std::uintptr_t>(block) >> 6) % locks.size()];
}

bool BlockCodec::Unseal(const SealedBlock& sealed, OpenBlock& into) {
  into.isWide = sealed.isWide;
  const auto units = static_cast<std::size_t>(sealed.units);
  void* dst =
      sealed.isWide ? Room(into.wide, into.narrow, units) : Room(into.narrow, into.wide, units);
  const std::shared_ptr<const PackedBlock> packed = sealed.Packed();
  if (!TextInto(sealed, *packed, dst, TextBytes(sealed))) return false;
  into.FindEnds();
  if (into.Lines() != sealed.lines) return false;
  return UnsealTimes(sealed, into.times);
}

bool BlockCodec::UnsealText(const SealedBlock& sealed, std::string& buffer) {
  const std::size_t bytes = TextBytes(sealed);
  buffer.resize(bytes);
  const std::shared_ptr<const PackedBlock> packed = sealed.Packed();
  return TextInto(sealed, *packed, buffer.data(), bytes);
}

bool BlockCodec::UnsealTimes(const SealedBlock& sealed, std::vector<std::int64_t>& ticks) {
  deltas_.resize(sealed.timeSize);
  const std::shared_ptr<const PackedBlock> packed = sealed.Packed();
  const std::string_view frame = packed->Times();
  const std::size_t m = ZSTD_decompressDCtx(decompressor_, deltas_.data(), deltas_.size(),
                                            frame.data(), frame.size());
  if (ZSTD_isError(m) || m != sealed.timeSize) return false;
  ticks.resize(static_cast<std::size_t>(sealed.lines));
  const bool whole = GetVarints(deltas_, ticks);
  if (deltas_.capacity() > kKeepUnits) std::string().swap(deltas_);
  return whole;
}

void BlockCodec::Trim() {
  if (scratch_.capacity() > kKeepUnits) std::string().swap(scratch_);
  if (deltas_.capacity() > kKeepUnits) std::string().swap(deltas_);
  if (table_.capacity() > kKeepUnits) std::string().swap(table_);
  if (plain_.capacity() > kKeepUnits) std::string().swap(plain_);
  if (check_.capacity() > kKeepUnits) std::string().swap(check_);
  for (std::string& stream : shapes_.streams) {
    if (stream.capacity() > kKeepUnits) std::string().swap(stream);
  }
}

std::size_t BlockCodec::Bytes() const {
  std::size_t n = scratch_.capacity() + deltas_.capacity() + table_.capacity() + plain_.capacity() +
                  check_.capacity();
  for (const std::string& stream : shapes_.streams) n += stream.capacity();
  return n + ZSTD_sizeof_CCtx(sealing_) + ZSTD_sizeof_CCtx(compressor_) + ZSTD_sizeof_CCtx(small_) +
         ZSTD_sizeof_DCtx(decompressor_);
}

}  // namespace logfield
