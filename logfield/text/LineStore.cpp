#include "LineStore.h"

#include <zstd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <iterator>
#include <new>

namespace logfield {

namespace {

// A cache buffer grown beyond this for a block of long lines is not kept.
constexpr std::size_t kKeepUnits = 512 * 1024;
// zstd's level 6 compresses a streaming log's lines to about 0.37 bytes each,
// half of what levels 1 to 3 leave, for about a third of a millisecond per
// sealed block. (LZ4 leaves about 1.9 bytes: without an entropy stage it
// cannot compress a line below the size of one match.)
constexpr int kCompressionLevel = 6;

// Code page 1252 from 0x80 to 0x9F; its five unassigned bytes stand for the
// control characters of the same number, so that those fit as well.
constexpr char16_t kHigh[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool IsBreak(QChar c) {
  return c == u'\n' || c == u'\r' || c == QChar::ParagraphSeparator;
}

// Capacity for at least n, growing geometrically: an exact reserve before
// every append would copy the whole buffer each time. An eighth more than
// asked, so that the first key typed into a line just pasted does not copy
// the line and touch twice its memory.
template <class Buffer>
void Grow(Buffer& buffer, std::size_t n) {
  if (buffer.capacity() < n) buffer.reserve(std::max(n + n / 8, buffer.capacity() * 2));
}

// The pieces of a text between its breaks; "\r\n" is one break.
template <class Fn>
void ForEachSegment(QStringView text, Fn fn) {
  qsizetype from = 0;
  for (qsizetype k = 0; k <= text.size(); ++k) {
    if (k < text.size() && !IsBreak(text[k])) continue;
    fn(text.mid(from, k - from), k == text.size());
    if (k == text.size()) break;
    if (text[k] == u'\r' && k + 1 < text.size() && text[k + 1] == u'\n') ++k;
    from = k + 1;
  }
}

// A line whose time the builder has not set yet.
constexpr std::int64_t kUnset = INT64_MIN;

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

void DecodeTimes(std::string_view in, std::vector<std::int64_t>& times) {
  std::int64_t prev = 0;
  std::size_t k = 0;
  for (std::int64_t& t : times) {
    std::uint64_t z = 0;
    for (int shift = 0; k < in.size(); shift += 7) {
      const auto byte = static_cast<unsigned char>(in[k++]);
      z |= std::uint64_t{byte & 0x7Fu} << shift;
      if (!(byte & 0x80)) break;
    }
    prev += static_cast<std::int64_t>(z >> 1) ^ -static_cast<std::int64_t>(z & 1);
    t = prev;
  }
}

}  // namespace

// ---- views

QChar LineView::at(qsizetype i) const {
  return isWide ? wide[i] : QChar(LineStore::Decode(static_cast<unsigned char>(narrow[i])));
}

LineView LineView::mid(qsizetype from, qsizetype n) const {
  LineView v;
  v.isWide = isWide;
  if (isWide) {
    v.wide = wide.mid(from, n);
  } else {
    v.narrow = narrow.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(n));
  }
  return v;
}

QString LineView::toString() const {
  if (isWide) return wide.toString();
  QString out(static_cast<qsizetype>(narrow.size()), Qt::Uninitialized);
  LineStore::DecodeInto(narrow, reinterpret_cast<char16_t*>(out.data()));
  return out;
}

char16_t LineStore::Decode(unsigned char byte) {
  return byte >= 0x80 && byte < 0xA0 ? kHigh[byte - 0x80] : char16_t{byte};
}

void LineStore::DecodeInto(std::string_view bytes, char16_t* out) {
  for (char c : bytes) *out++ = Decode(static_cast<unsigned char>(c));
}

bool LineStore::Encode(char16_t ch, unsigned char& byte) {
  if (ch < 0x80 || (ch >= 0xA0 && ch <= 0xFF)) {
    byte = static_cast<unsigned char>(ch);
    return true;
  }
  const auto* hit = std::find(std::begin(kHigh), std::end(kHigh), ch);
  if (hit == std::end(kHigh)) return false;
  byte = static_cast<unsigned char>(0x80 + (hit - std::begin(kHigh)));
  return true;
}

// ---- the forms of a block

// A block's lines joined by "\n" as one string, in code page 1252 or UTF-16,
// with the end and the time of each line.
struct LineStore::Open {
  std::string narrow;
  std::u16string wide;
  bool isWide = false;
  std::vector<qsizetype> ends;      // where each line ends: its "\n" or the string's end
  std::vector<std::int64_t> times;  // each line's, in ticks
  std::uint64_t touched = 0;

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
    times.assign(1, kUnset);
  }

  // Turns the block to UTF-16 for good. All or nothing.
  void Widen() {
    if (isWide) return;
    std::u16string w(narrow.size(), u'\0');
    DecodeInto(narrow, w.data());
    wide.swap(w);
    std::string().swap(narrow);
    isWide = true;
  }

  bool Fits(QStringView chars) const {
    if (isWide) return true;
    unsigned char byte = 0;
    for (QChar c : chars) {
      if (!Encode(c.unicode(), byte)) return false;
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
      Encode(c.unicode(), byte);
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
  void Append(const Open& src, qsizetype from, qsizetype to) {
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
        DecodeInto(src.Span(from, to).narrow, wide.data() + at);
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

// A sealed block: its string compressed with zstd. Immutable, so that blocks of
// the same text (AppendRepeated) share one.
struct LineStore::Sealed {
  std::string bytes;
  // The lines' times, a zstd frame of their own so that the text's frame
  // stays what a search decompresses; timeSize is its decompressed size.
  std::string times;
  std::size_t timeSize = 0;
  qsizetype units = 0;
  qsizetype lines = 0;
  bool isWide = false;
};

qsizetype LineStore::Block::Lines() const {
  return open ? open->Lines() : sealed->lines;
}

qsizetype LineStore::Block::Units() const {
  return open ? open->Units() : sealed->units;
}

// Decompressed copies of the sealed blocks read last, and the compression contexts.
class LineStore::Cache {
 public:
  explicit Cache(std::size_t blocks)
      : compressor_(ZSTD_createCCtx()),
        decompressor_(ZSTD_createDCtx()),
        entries_(std::max<std::size_t>(blocks, 1)) {
    if (!compressor_ || !decompressor_) {
      Free();
      throw std::bad_alloc();
    }
  }
  ~Cache() { Free(); }
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  const Open& Get(const std::shared_ptr<const Sealed>& sealed) {
    Entry* slot = &entries_[0];
    for (Entry& e : entries_) {
      if (e.key == sealed) {
        e.used = ++clock_;
        return e.data;
      }
      if (e.used < slot->used) slot = &e;
    }
    slot->key.reset();
    Decompress(*sealed, slot->data);
    slot->key = sealed;
    slot->used = ++clock_;
    return slot->data;
  }

  // The decompressed form of sealed, taken out of the cache when it is there.
  std::unique_ptr<Open> Take(const std::shared_ptr<const Sealed>& sealed) {
    auto open = std::make_unique<Open>();
    for (Entry& e : entries_) {
      if (e.key != sealed) continue;
      // The block is to change: its decompressed copy goes with it.
      *open = std::move(e.data);
      e.data = Open();
      e.key.reset();
      e.used = 0;
      return open;
    }
    Decompress(*sealed, *open);
    return open;
  }

  // The decompressed form of a block just sealed, kept for its next reader or
  // its next edit: no need to decompress it again while it is warm.
  void Put(const std::shared_ptr<const Sealed>& sealed, Open&& data) noexcept {
    Entry* slot = &entries_[0];
    for (Entry& e : entries_) {
      if (e.used < slot->used) slot = &e;
    }
    slot->data = std::move(data);
    slot->key = sealed;
    slot->used = ++clock_;
  }

  // Null when compression fails (no memory): the block then stays open.
  std::shared_ptr<const Sealed> Compress(const Open& open) noexcept {
    try {
      const void* src = open.isWide ? static_cast<const void*>(open.wide.data())
                                    : static_cast<const void*>(open.narrow.data());
      const std::size_t size = open.isWide ? open.wide.size() * 2 : open.narrow.size();
      scratch_.resize(ZSTD_compressBound(size));
      const std::size_t n = ZSTD_compressCCtx(compressor_, scratch_.data(), scratch_.size(), src,
                                              size, kCompressionLevel);
      if (ZSTD_isError(n)) return nullptr;
      auto sealed = std::make_shared<Sealed>();
      sealed->bytes.assign(scratch_.data(), n);
      deltas_.clear();
      std::int64_t prev = 0;
      for (std::int64_t t : open.times) {
        PutVarint(deltas_, t - prev);
        prev = t;
      }
      scratch_.resize(ZSTD_compressBound(deltas_.size()));
      const std::size_t m = ZSTD_compressCCtx(compressor_, scratch_.data(), scratch_.size(),
                                              deltas_.data(), deltas_.size(), kCompressionLevel);
      if (ZSTD_isError(m)) return nullptr;
      sealed->times.assign(scratch_.data(), m);
      sealed->timeSize = deltas_.size();
      if (deltas_.capacity() > kKeepUnits) std::string().swap(deltas_);
      sealed->units = open.Units();
      sealed->lines = open.Lines();
      sealed->isWide = open.isWide;
      if (scratch_.capacity() > kKeepUnits) std::string().swap(scratch_);
      return sealed;
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  void Clear() {
    for (Entry& e : entries_) {
      e.key.reset();
      e.data = Open();
      e.used = 0;
    }
  }

  std::size_t Bytes() const {
    std::size_t n = scratch_.capacity() + deltas_.capacity();
    for (const Entry& e : entries_) n += e.data.Bytes();
    return n;
  }

 private:
  struct Entry {
    std::shared_ptr<const Sealed> key;
    Open data;
    std::uint64_t used = 0;
  };

  // The string a block decompresses into, sized to its units; the other form's
  // is given back. A buffer grown for one long line is not kept for the
  // next short one, and there is room for an eighth more, as Grow gives:
  // the first edit of a block opened again then does not copy it.
  template <class Keep, class Drop>
  static void* Room(Keep& keep, Drop& drop, std::size_t units) {
    if (keep.capacity() > std::max<std::size_t>(4 * units, kKeepUnits)) Keep().swap(keep);
    Drop().swap(drop);
    keep.reserve(units + units / 8);
    keep.resize(units);
    return keep.data();
  }

  void Decompress(const Sealed& sealed, Open& into) {
    into.isWide = sealed.isWide;
    const std::size_t units = static_cast<std::size_t>(sealed.units);
    void* dst =
        sealed.isWide ? Room(into.wide, into.narrow, units) : Room(into.narrow, into.wide, units);
    const std::size_t bytes = sealed.isWide ? units * 2 : units;
    const std::size_t n =
        ZSTD_decompressDCtx(decompressor_, dst, bytes, sealed.bytes.data(), sealed.bytes.size());
    // Our own bytes, compressed in this process: anything else is memory gone bad.
    if (ZSTD_isError(n) || n != bytes) std::terminate();
    into.FindEnds();
    deltas_.resize(sealed.timeSize);
    const std::size_t m = ZSTD_decompressDCtx(decompressor_, deltas_.data(), deltas_.size(),
                                              sealed.times.data(), sealed.times.size());
    if (ZSTD_isError(m) || m != sealed.timeSize) std::terminate();
    into.times.resize(into.ends.size());
    DecodeTimes(deltas_, into.times);
  }

  void Free() {
    ZSTD_freeCCtx(compressor_);
    ZSTD_freeDCtx(decompressor_);
  }

  ZSTD_CCtx* compressor_;
  ZSTD_DCtx* decompressor_;
  std::string scratch_;
  std::string deltas_;  // times as varints, before compression and after
  std::vector<Entry> entries_;
  std::uint64_t clock_ = 0;
};

// ---- the text

LineStore::LineStore() : LineStore(Limits{}) {}

LineStore::LineStore(const Limits& limits)
    : limits_(limits),
      cache_(std::make_unique<Cache>(static_cast<std::size_t>(limits.cacheBlocks))) {
  Clear();
}

LineStore::~LineStore() = default;

void LineStore::Clear() {
  Unsnap(0);
  std::deque<Block> fresh;
  fresh.emplace_back();
  fresh.back().open = std::make_unique<Open>();
  fresh.back().open->Clear();
  fresh.back().open->times.assign(1, Ticks(Clock::now()));
  blocks_.swap(fresh);
  fresh.clear();
  cache_->Clear();
  count_ = 1;
  openCount_ = 1;
  if (watcher_) watcher_->Cleared(*this);
}

std::size_t LineStore::BlockOf(qsizetype line) const {
  // Appends and the view's last lines ask for the last block most.
  std::size_t b = blocks_.size() - 1;
  if (line < blocks_[b].first) {
    auto it = std::upper_bound(blocks_.begin(), blocks_.end(), line,
                               [](qsizetype l, const Block& blk) { return l < blk.first; });
    b = static_cast<std::size_t>(std::distance(blocks_.begin(), it) - 1);
  }
  return b;
}

std::size_t LineStore::BlockAtOffset(qsizetype offset) const {
  auto it = std::upper_bound(blocks_.begin(), blocks_.end(), offset,
                             [](qsizetype o, const Block& blk) { return o < blk.offset; });
  return static_cast<std::size_t>(std::distance(blocks_.begin(), it) - 1);
}

const LineStore::Open& LineStore::Data(const Block& block) const {
  return block.open ? *block.open : cache_->Get(block.sealed);
}

void LineStore::Renumber(std::size_t fromBlock) {
  qsizetype first = 0, offset = 0;
  if (fromBlock > 0) {
    const Block& prev = blocks_[fromBlock - 1];
    first = prev.first + prev.Lines();
    offset = prev.offset + prev.Units() + 1;
  }
  for (std::size_t b = fromBlock; b < blocks_.size(); ++b) {
    blocks_[b].first = first;
    blocks_[b].offset = offset;
    first += blocks_[b].Lines();
    offset += blocks_[b].Units() + 1;
  }
  count_ = first;
}

const LineStore::Block& LineStore::BlockHolding(qsizetype line) const {
  // The last block without an index into the deque: appends, and the view
  // of a log's end, read it most.
  const Block& last = blocks_.back();
  return line >= last.first ? last : blocks_[BlockOf(line)];
}

qsizetype LineStore::Length(qsizetype line) const {
  const Block& blk = BlockHolding(line);
  const Open& o = Data(blk);
  const qsizetype i = line - blk.first;
  return o.ends[i] - o.Start(i);
}

LineView LineStore::View(qsizetype line) const {
  const Block& blk = BlockHolding(line);
  return Data(blk).View(line - blk.first);
}

std::int64_t LineStore::Ticks(Clock::time_point time) const {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  // Floored, so that a time before 1970 rounds as one after it.
  const std::int64_t tick = std::max<std::int64_t>(limits_.timeTick, 1);
  return us >= 0 ? us / tick : -((-us + tick - 1) / tick);
}

LineStore::Clock::time_point LineStore::Time(qsizetype line) const {
  const Block& blk = BlockHolding(line);
  const std::int64_t t = Data(blk).times[static_cast<std::size_t>(line - blk.first)];
  const std::int64_t tick = std::max<std::int64_t>(limits_.timeTick, 1);
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(t * tick)));
}

QString LineStore::Line(qsizetype line) const {
  return View(line).toString();
}

bool LineStore::LastLineEmpty() const {
  const Open& last = Data(blocks_.back());
  return last.ends.back() == last.Start(last.Lines() - 1);
}

Pos LineStore::End() const {
  return {count_ - 1, Length(count_ - 1)};
}

qsizetype LineStore::Size() const {
  return blocks_.back().offset + blocks_.back().Units();
}

qsizetype LineStore::OffsetOf(Pos pos) const {
  const Block& blk = BlockHolding(pos.line);
  return blk.offset + Data(blk).Start(pos.line - blk.first) + pos.column;
}

Pos LineStore::PosAt(qsizetype offset) const {
  offset = std::clamp<qsizetype>(offset, 0, Size());
  const Block& blk = blocks_[BlockAtOffset(offset)];
  const Open& o = Data(blk);
  // Past the block's last line is the break to the next block.
  const qsizetype local = std::min(offset - blk.offset, o.Units());
  const auto it = std::lower_bound(o.ends.begin(), o.ends.end(), local);
  const qsizetype i = std::distance(o.ends.begin(), it);
  return {blk.first + i, local - o.Start(i)};
}

// ---- open and sealed

void LineStore::Touch(std::size_t b) {
  blocks_[b].open->touched = ++clock_;
}

LineStore::Open& LineStore::Opened(std::size_t b) {
  Block& blk = blocks_[b];
  if (!blk.open) {
    blk.open = cache_->Take(blk.sealed);
    blk.sealed.reset();
    ++openCount_;
  }
  Touch(b);
  return *blk.open;
}

bool LineStore::Seal(Block& block) const {
  if (!block.open) return true;
  std::shared_ptr<const Sealed> sealed = cache_->Compress(*block.open);
  if (!sealed) return false;
  cache_->Put(sealed, std::move(*block.open));
  block.sealed = std::move(sealed);
  block.open.reset();
  return true;
}

void LineStore::SealSpare() {
  // The last block is where the log grows: it stays open.
  while (openCount_ - 1 > limits_.spareOpen) {
    Block* oldest = nullptr;
    for (std::size_t b = 0; b + 1 < blocks_.size(); ++b) {
      Block& blk = blocks_[b];
      if (blk.open && (!oldest || blk.open->touched < oldest->open->touched)) oldest = &blk;
    }
    if (!oldest || !Seal(*oldest)) return;  // no memory to compress: stays open
    --openCount_;
  }
}

// ---- building blocks

// Lines poured into new open blocks, a new block whenever one is full.
class LineStore::Builder {
 public:
  Builder(const LineStore& owner, bool wide) : owner_(owner) { Fresh(wide); }

  // Characters [from, to) of one of src's lines.
  void Chars(const Open& src, qsizetype from, qsizetype to) {
    const auto j = static_cast<std::size_t>(
        std::lower_bound(src.ends.begin(), src.ends.end(), from) - src.ends.begin());
    if (cur_->times.back() == kUnset) cur_->times.back() = src.times[j];
    cur_->Append(src, from, to);
    cur_->ends.back() = cur_->Units();
  }
  void Chars(QStringView chars) {
    const bool empty = cur_->ends.back() == cur_->Start(cur_->Lines() - 1);
    if (cur_->times.back() == kUnset || (empty && !chars.isEmpty())) {
      cur_->times.back() = owner_.editTime_;
    }
    cur_->AppendChars(chars);
    cur_->ends.back() = cur_->Units();
  }
  void Break() {
    if (cur_->Lines() >= owner_.limits_.blockLines || cur_->Units() >= owner_.limits_.blockUnits) {
      Fresh(cur_->isWide);
    } else {
      cur_->AppendBreak();
      cur_->ends.push_back(cur_->Units());
      cur_->times.push_back(kUnset);
    }
  }
  // Lines [from, to) of src, each after a break.
  void Lines(const Open& src, qsizetype from, qsizetype to) {
    for (qsizetype j = from; j < to; ++j) {
      Break();
      Chars(src, src.Start(j), src.ends[j]);
    }
  }
  // The time of the line being built.
  void SetTime(std::int64_t time) { cur_->times.back() = time; }
  std::vector<std::unique_ptr<Open>>& Built() {
    for (auto& o : built_) {
      for (std::int64_t& t : o->times) {
        if (t == kUnset) t = owner_.editTime_;
      }
    }
    return built_;
  }

 private:
  void Fresh(bool wide) {
    auto o = std::make_unique<Open>();
    o->Clear();
    o->isWide = wide;
    built_.push_back(std::move(o));
    cur_ = built_.back().get();
  }

  const LineStore& owner_;
  std::vector<std::unique_ptr<Open>> built_;
  Open* cur_ = nullptr;
};

// Puts the built blocks in place of blocks [from, to]. Everything that may
// fail for memory is done before the text changes.
void LineStore::Replace(std::size_t from, std::size_t to,
                        std::vector<std::unique_ptr<Open>>& built) {
  static_assert(std::is_nothrow_move_constructible_v<Block>, "blocks move while an edit commits");
  for (auto& o : built) o->touched = ++clock_;
  std::vector<Block> added(built.size() - 1);
  for (std::size_t k = 1; k < built.size(); ++k) added[k - 1].open = std::move(built[k]);
  // The new blocks go in first, behind the old: the one step that may fail,
  // and then without effect.
  blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(to) + 1,
                 std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  // Nothing allocates from here on.
  for (std::size_t b = from; b <= to; ++b) {
    if (blocks_[b].open) --openCount_;
  }
  Block& target = blocks_[from];
  target.open = std::move(built[0]);
  target.sealed.reset();
  openCount_ += static_cast<qsizetype>(built.size());
  const auto at = blocks_.begin() + static_cast<std::ptrdiff_t>(from) + 1;
  blocks_.erase(at, at + static_cast<std::ptrdiff_t>(to - from));
  Renumber(from);
}

// ---- edits

Pos LineStore::Insert(Pos at, QStringView text) {
  return Insert(at, text, Clock::now());
}

Pos LineStore::Insert(Pos at, QStringView text, Clock::time_point time) {
  if (text.isEmpty()) return at;
  Unsnap(BlockOf(at.line));
  editTime_ = Ticks(time);
  if (watcher_) watcher_->Changing(*this, at, at);
  Pos end;
  if (at != End() || !AppendFast(text, end)) {
    bool broken = false;
    for (QChar c : text) broken = broken || IsBreak(c);
    if (broken) {
      end = InsertLines(at, text);
    } else {
      InsertInLine(at.line, at.column, text);
      end = {at.line, at.column + text.size()};
    }
  }
  if (watcher_) watcher_->Changed(*this, at, at, end);
  return end;
}

// Characters without breaks into one line.
void LineStore::InsertInLine(qsizetype line, qsizetype column, QStringView chars) {
  const std::size_t b = BlockOf(line);
  Open& o = Opened(b);
  const qsizetype i = line - blocks_[b].first;
  if (!o.Fits(chars)) o.Widen();
  o.Reserve(static_cast<std::size_t>(chars.size()));
  // Nothing allocates from here on.
  if (o.ends[i] == o.Start(i) && !chars.isEmpty()) o.times[i] = editTime_;
  o.Put(o.Start(i) + column, chars);
  for (auto j = static_cast<std::size_t>(i); j < o.ends.size(); ++j) o.ends[j] += chars.size();
  Renumber(b + 1);
  SealSpare();
}

// An append at the end, in place: all the memory it needs is taken before
// the text changes. False when it takes InsertLines instead: more than one
// break where the block fills.
bool LineStore::AppendFast(QStringView text, Pos& end) {
  const std::size_t b = blocks_.size() - 1;
  Open& o = Opened(b);
  Segments segments;
  ForEachSegment(text, [&](QStringView chars, bool) { segments.push_back(chars); });
  // The first break that finds the block full: InsertLines would start the
  // next block there.
  qsizetype full = segments.size();
  qsizetype units = o.Units();
  for (qsizetype k = 0; k + 1 < segments.size(); ++k) {
    units += segments[k].size();
    if (o.Lines() + k >= limits_.blockLines || units >= limits_.blockUnits) {
      full = k;
      break;
    }
    ++units;
  }
  if (full == segments.size()) {
    AppendInPlace(o, segments);
  } else if (full != 0 || segments.size() != 2 || !TurnOver(segments[0], segments[1])) {
    return false;
  }
  const Open& last = *blocks_.back().open;
  count_ = blocks_.back().first + last.Lines();
  end = {count_ - 1, last.ends.back() - last.Start(last.Lines() - 1)};
  return true;
}

void LineStore::PutSegment(Open& o, QStringView chars) const noexcept {
  if (!chars.isEmpty() && o.ends.back() == o.Start(o.Lines() - 1)) o.times.back() = editTime_;
  o.Put(o.Units(), chars);
  o.ends.back() = o.Units();
}

// Segments with a break between each, all in the open block o.
void LineStore::AppendInPlace(Open& o, const Segments& segments) {
  const auto breaks = static_cast<std::size_t>(segments.size() - 1);
  std::size_t chars = breaks;
  bool fits = true;
  for (QStringView s : segments) {
    chars += static_cast<std::size_t>(s.size());
    fits = fits && o.Fits(s);
  }
  if (!fits) o.Widen();
  o.Reserve(chars);
  Grow(o.ends, o.ends.size() + breaks);
  Grow(o.times, o.times.size() + breaks);
  // Nothing allocates from here on.
  for (qsizetype k = 0; k < segments.size(); ++k) {
    if (k > 0) {
      o.AppendBreak();
      o.ends.push_back(o.Units());
      o.times.push_back(editTime_);
    }
    PutSegment(o, segments[k]);
  }
}

// The log's append where the last block is full: head ends its last line,
// the block is sealed, and tail starts the next one in the buffers the
// sealed block no longer needs, so that a day of appends takes no fresh
// buffers and leaves no holes. All or nothing; false when it does not
// apply (another form of text is needed, or the buffers are too small).
bool LineStore::TurnOver(QStringView head, QStringView tail) {
  const std::size_t b = blocks_.size() - 1;
  Open& o = *blocks_[b].open;
  const bool tailFits = o.isWide || o.Fits(tail);
  const std::size_t room = o.isWide ? o.wide.capacity() : o.narrow.capacity();
  // A buffer grown for long lines is not kept for the next block's short ones.
  if (!tailFits || static_cast<std::size_t>(tail.size()) > room || room > kKeepUnits) {
    return false;
  }
  // The next block's place, taken first and given back if anything fails.
  // (A deque keeps o where it is.)
  blocks_.emplace_back();
  struct Place {
    std::deque<Block>& blocks;
    bool taken = false;
    ~Place() {
      if (!taken) blocks.pop_back();
    }
  } place{blocks_};
  if (!o.Fits(head)) o.Widen();
  o.Reserve(static_cast<std::size_t>(head.size()));
  const qsizetype units = o.Units();
  const qsizetype lastEnd = o.ends.back();
  const std::int64_t lastTime = o.times.back();
  PutSegment(o, head);

  std::shared_ptr<const Sealed> sealed = cache_->Compress(o);
  std::unique_ptr<Open> fresh;
  if (sealed) {
    fresh = std::move(blocks_[b].open);
    blocks_[b].sealed = std::move(sealed);
    fresh->narrow.clear();
    fresh->wide.clear();
    fresh->ends.assign(1, 0);
    fresh->times.assign(1, editTime_);
    --openCount_;
  } else {
    // No memory to compress: the full block stays open beside a new one.
    try {
      fresh = std::make_unique<Open>();
      fresh->Clear();
      fresh->times.back() = editTime_;
      fresh->isWide = o.isWide;
      fresh->Reserve(static_cast<std::size_t>(tail.size()));
    } catch (...) {
      o.Erase(units, o.Units());
      o.ends.back() = lastEnd;
      o.times.back() = lastTime;
      throw;
    }
  }
  // Nothing allocates from here on.
  const Block& prev = blocks_[b];
  Block& added = blocks_.back();
  added.first = prev.first + prev.Lines();
  added.offset = prev.offset + prev.Units() + 1;
  added.open = std::move(fresh);
  added.open->touched = ++clock_;
  place.taken = true;
  ++openCount_;
  PutSegment(*blocks_.back().open, tail);
  return true;
}

// Text with breaks: the block is built anew around it, in as many blocks as
// it takes, and swapped in once all of it is built.
Pos LineStore::InsertLines(Pos at, QStringView text) {
  const std::size_t b = BlockOf(at.line);
  const bool append = b + 1 == blocks_.size() && at == End();
  const Block& blk = blocks_[b];
  const Open& src = Data(blk);
  const qsizetype i = at.line - blk.first;
  const qsizetype cut = src.Start(i) + at.column;

  Builder build(*this, src.isWide);
  for (qsizetype j = 0; j <= i; ++j) {
    if (j > 0) build.Break();
    build.Chars(src, src.Start(j), j == i ? cut : src.ends[j]);
  }
  // Lines put in before a line keep its time with its characters.
  const bool before = cut == src.Start(i) && src.ends[i] > cut;
  if (before) build.SetTime(editTime_);
  Pos end = at;
  ForEachSegment(text, [&](QStringView chars, bool last) {
    build.Chars(chars);
    end.column += chars.size();
    if (last) return;
    build.Break();
    end = {end.line + 1, 0};
  });
  if (before) build.SetTime(src.times[static_cast<std::size_t>(i)]);
  build.Chars(src, cut, src.ends[i]);
  build.Lines(src, i + 1, src.Lines());
  Replace(b, b, build.Built());
  if (append) {
    // Full blocks an append left behind are not edited: seal them now.
    for (std::size_t k = b; k + 1 < blocks_.size(); ++k) {
      if (blocks_[k].open && Seal(blocks_[k])) --openCount_;
    }
  }
  SealSpare();
  return end;
}

void LineStore::Remove(Pos from, Pos to) {
  if (to <= from) return;
  Unsnap(BlockOf(from.line));
  if (watcher_) watcher_->Changing(*this, from, to);
  RemoveText(from, to);
  if (watcher_) watcher_->Changed(*this, from, to, from);
}

void LineStore::RemoveText(Pos from, Pos to) {
  editTime_ = Ticks(Clock::now());
  const std::size_t bf = BlockOf(from.line), bt = BlockOf(to.line);
  if (bf == bt) {
    Open& o = Opened(bf);
    const qsizetype i = from.line - blocks_[bf].first, j = to.line - blocks_[bf].first;
    const qsizetype a = o.Start(i) + from.column, z = o.Start(j) + to.column;
    // Line i becomes its head up to a and line j's tail from z.
    // Nothing allocates from here on.
    // A line removed from its start leaves the next one's characters, and time.
    if (a == o.Start(i)) o.times[i] = o.times[j];
    o.Erase(a, z);
    const qsizetype n = z - a;
    o.ends.erase(o.ends.begin() + i, o.ends.begin() + j);
    o.times.erase(o.times.begin() + i + 1, o.times.begin() + j + 1);
    for (auto k = static_cast<std::size_t>(i); k < o.ends.size(); ++k) o.ends[k] -= n;
    Renumber(bf + 1);
    SealSpare();
    return;
  }
  // Across blocks: the blocks wholly inside go unread; the first and the
  // last are built anew as one.
  const Open& of = Data(blocks_[bf]);
  const qsizetype i = from.line - blocks_[bf].first;
  Builder build(*this, of.isWide);
  for (qsizetype k = 0; k <= i; ++k) {
    if (k > 0) build.Break();
    build.Chars(of, of.Start(k), k == i ? of.Start(i) + from.column : of.ends[k]);
  }
  const Open& ot = Data(blocks_[bt]);
  const qsizetype j = to.line - blocks_[bt].first;
  if (from.column == 0) build.SetTime(ot.times[static_cast<std::size_t>(j)]);
  build.Chars(ot, ot.Start(j) + to.column, ot.ends[j]);
  build.Lines(ot, j + 1, ot.Lines());
  Replace(bf, bt, build.Built());
  SealSpare();
}

void LineStore::AppendRepeated(QStringView line, qsizetype count) {
  AppendRepeated(line, count, Clock::now());
}

void LineStore::AppendRepeated(QStringView line, qsizetype count, Clock::time_point time) {
  if (count <= 0) return;
  Unsnap(blocks_.size() - 1);
  const QString one = line.toString() + u'\n';
  bool broken = false;
  for (QChar c : line) broken = broken || IsBreak(c);
  // Up to the start of a block, line by line.
  do {
    Insert(End(), one, time);
    --count;
  } while (count > 0 && (broken || blocks_.back().Lines() != 1));
  const qsizetype per =
      std::clamp<qsizetype>(limits_.blockUnits / (line.size() + 1), 1, limits_.blockLines);
  const qsizetype shared = count / per;
  if (shared > 0) {
    Open o;
    o.Clear();
    for (qsizetype k = 0; k < per; ++k) {
      if (k > 0) o.AppendBreak();
      o.AppendChars(line);
    }
    o.FindEnds();
    o.times.assign(o.ends.size(), Ticks(time));
    std::shared_ptr<const Sealed> sealed = cache_->Compress(o);
    if (!sealed) throw std::bad_alloc();
    std::vector<Block> added(static_cast<std::size_t>(shared));
    for (Block& blk : added) blk.sealed = sealed;
    const std::size_t at = blocks_.size() - 1;
    const qsizetype first = blocks_[at].first;
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(at),
                   std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    Renumber(at);
    if (watcher_) watcher_->Copied(*this, first, shared * per);
    count -= shared * per;
  }
  for (; count > 0; --count) Insert(End(), one, time);
}

// ---- reading

void LineStore::Read(Pos from, Pos to, const std::function<bool(QStringView)>& sink) const {
  if (to <= from) return;
  constexpr qsizetype kChunk = 64 * 1024;
  const std::size_t first = BlockOf(from.line), last = BlockOf(to.line);
  QString chunk;
  for (std::size_t b = first; b <= last; ++b) {
    const Block& blk = blocks_[b];
    const Open& o = Data(blk);
    const qsizetype s = b == first ? o.Start(from.line - blk.first) + from.column : 0;
    const qsizetype e = b == last ? o.Start(to.line - blk.first) + to.column : o.Units();
    for (qsizetype k = s; k < e; k += kChunk) {
      const LineView v = o.Span(k, std::min(e, k + kChunk));
      if (v.isWide) {
        if (!sink(v.wide)) return;
      } else {
        chunk.resize(v.size());
        DecodeInto(v.narrow, reinterpret_cast<char16_t*>(chunk.data()));
        if (!sink(chunk)) return;
      }
    }
    if (b != last && !sink(u"\n")) return;
  }
}

QString LineStore::Text(Pos from, Pos to) const {
  QString out;
  if (to <= from) return out;
  out.reserve(OffsetOf(to) - OffsetOf(from));
  Read(from, to, [&](QStringView piece) {
    out += piece;
    return true;
  });
  return out;
}

LineStore::Usage LineStore::Memory() const {
  Usage u;
  u.blocks = static_cast<qsizetype>(blocks_.size());
  for (const Block& b : blocks_) {
    if (b.open) {
      ++u.open;
      u.openBytes += b.open->Bytes();
    } else {
      ++u.sealed;
      u.sealedBytes += b.sealed->bytes.size() + b.sealed->times.size();
    }
  }
  u.cacheBytes = cache_->Bytes();
  return u;
}

// A chunk is kept only when all its blocks are sealed. Sealed blocks change
// only in the public edits, which drop the chunks from the first block they
// touch on before they change anything (Unsnap); appends touch the last
// block alone, so the chunks before it stay. Sealing an open block changes
// no kept chunk: a block open at the last Snap left its chunk unkept, and
// one opened since was opened by an edit that dropped its chunk. (Keeping
// a copy of an open block would be correct too, its text is the same once
// sealed, but it would hold the block uncompressed until the next edit
// before it, and a search could not tell the block unchanged.)
void LineStore::Unsnap(std::size_t fromBlock) noexcept {
  const std::size_t keep = fromBlock / Snapshot::Blocks::kChunk;
  if (keep < snapChunks_.size()) {
    snapChunks_.erase(snapChunks_.begin() + static_cast<std::ptrdiff_t>(keep), snapChunks_.end());
  }
}

LineStore::Snapshot LineStore::Snap() const {
  constexpr std::size_t kChunk = Snapshot::Blocks::kChunk;
  const std::size_t n = blocks_.size();
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  Snapshot snap;
  snap.blocks.chunks_.reserve(chunks);
  snap.blocks.size_ = n;
  if (snapChunks_.size() < chunks) snapChunks_.resize(chunks);
  for (std::size_t k = 0; k < chunks; ++k) {
    if (snapChunks_[k]) {
      snap.blocks.chunks_.push_back(snapChunks_[k]);
      continue;
    }
    const std::size_t from = k * kChunk, to = std::min(n, from + kChunk);
    auto chunk = std::make_shared<Snapshot::Blocks::Chunk>();
    chunk->reserve(to - from);
    bool sealed = to - from == kChunk;
    for (std::size_t b = from; b < to; ++b) {
      const Block& blk = blocks_[b];
      Snapshot::Block& s = chunk->emplace_back();
      s.first = blk.first;
      s.offset = blk.offset;
      s.lines = blk.Lines();
      s.units = blk.Units();
      if (blk.sealed) {
        // Shares the sealed block: its bytes never change once sealed.
        s.bytes = std::shared_ptr<const std::string>(blk.sealed, &blk.sealed->bytes);
        s.times = std::shared_ptr<const std::string>(blk.sealed, &blk.sealed->times);
        s.sealed = true;
        s.isWide = blk.sealed->isWide;
      } else {
        const Open& o = *blk.open;
        s.isWide = o.isWide;
        s.bytes = o.isWide ? std::make_shared<const std::string>(
                                 reinterpret_cast<const char*>(o.wide.data()), o.wide.size() * 2)
                           : std::make_shared<const std::string>(o.narrow);
        auto times = std::make_shared<std::string>();
        std::int64_t prev = 0;
        for (std::int64_t t : o.times) {
          PutVarint(*times, t - prev);
          prev = t;
        }
        s.times = std::move(times);
        sealed = false;
      }
    }
    if (sealed) snapChunks_[k] = chunk;
    snap.blocks.chunks_.push_back(std::move(chunk));
  }
  snap.lines = count_;
  snap.size = Size();
  snap.timeTick = std::max<std::int64_t>(limits_.timeTick, 1);
  return snap;
}

}  // namespace logfield
