/*
 * Keeps the text in blocks and finds a line by searching the blocks' first line numbers. An edit
 * changes a block's characters and then shifts the end offsets from the edited line on; offsets
 * are relative to the block, so other blocks are untouched. When the number of lines changes
 * inside the text, the blocks after it are renumbered before the next lookup. Insert alternates
 * between adding characters and breaking lines, while Remove cuts across blocks and rejoins what
 * is left. Positions are not checked here: they must lie within the text.
 */
#include "MemoLines.h"

#include <algorithm>
#include <iterator>

namespace {

// Small enough that an edit inside a block moves little, large enough that
// the block's own bookkeeping is a fraction of a byte per line.
constexpr qsizetype kBlockLines = 512;

// Code page 1252 from 0x80 to 0x9F; its five unassigned bytes stand for the
// control characters of the same number, so that those fit as well.
constexpr char16_t kHigh[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool IsBreak(QChar c) {
  return c == u'\n' || c == u'\r' || c == QChar::ParagraphSeparator;
}

}  // namespace

char16_t MemoLines::Decode(unsigned char byte) {
  return byte >= 0x80 && byte < 0xA0 ? kHigh[byte - 0x80] : char16_t{byte};
}

// The reverse of Decode: 0x20AC is entry 0 of the table and gives 0x80. A character without a
// byte, 0x0080 among them, returns false and leaves byte as it was.
bool MemoLines::Encode(char16_t ch, unsigned char& byte) {
  if (ch < 0x80 || (ch >= 0xA0 && ch <= 0xFF)) {
    byte = static_cast<unsigned char>(ch);
    return true;
  }
  const auto* hit = std::find(std::begin(kHigh), std::end(kHigh), ch);
  if (hit == std::end(kHigh)) return false;
  byte = static_cast<unsigned char>(0x80 + (hit - std::begin(kHigh)));
  return true;
}

QString MemoLines::Block::Slice(std::uint32_t from, std::uint32_t to) const {
  if (isWide) return wide.mid(from, to - from);
  QString out(static_cast<qsizetype>(to - from), Qt::Uninitialized);
  char16_t* dst = reinterpret_cast<char16_t*>(out.data());
  for (std::uint32_t i = from; i < to; ++i) *dst++ = Decode(static_cast<unsigned char>(narrow[i]));
  return out;
}

// One byte becomes one UTF-16 unit, so the end offsets stay valid. Swapping with an empty string
// gives the old buffer back, which clear() need not do.
void MemoLines::Block::Widen() {
  if (isWide) return;
  wide = Slice(0, static_cast<std::uint32_t>(narrow.size()));
  std::string().swap(narrow);
  isWide = true;
}

// Encodes into a buffer of its own first, so a character that does not fit is found before narrow
// has changed; the block is then widened and takes all of chars in the second branch. The caller
// must shift the ends.
void MemoLines::Block::InsertChars(std::uint32_t offset, QStringView chars) {
  if (!isWide) {
    std::string bytes(static_cast<std::size_t>(chars.size()), '\0');
    for (qsizetype i = 0; i < chars.size(); ++i) {
      unsigned char byte = 0;
      if (!Encode(chars[i].unicode(), byte)) {
        Widen();
        break;
      }
      bytes[static_cast<std::size_t>(i)] = static_cast<char>(byte);
    }
    if (!isWide) narrow.insert(offset, bytes);
  }
  if (isWide) wide.insert(offset, chars);
}

void MemoLines::Block::EraseChars(std::uint32_t from, std::uint32_t to) {
  if (isWide) {
    wide.remove(from, to - from);
  } else {
    narrow.erase(from, to - from);
  }
}

void MemoLines::Block::Shrink() {
  ends.shrink_to_fit();
  narrow.shrink_to_fit();
  wide.squeeze();
}

MemoLines::MemoLines() {
  Clear();
}

// One block with one empty line remains, because BlockOf and blocks_.back() rely on there being a
// block.
void MemoLines::Clear() {
  blocks_.clear();
  blocks_.emplace_back();
  blocks_.back().ends.push_back(0);
  count_ = 1;
}

qsizetype MemoLines::BlockOf(qsizetype line, qsizetype& inBlock) const {
  // Appends and the view's last lines ask for the last block most.
  qsizetype b = static_cast<qsizetype>(blocks_.size()) - 1;
  if (line < blocks_[b].first) {
    auto it = std::upper_bound(blocks_.begin(), blocks_.end(), line,
                               [](qsizetype l, const Block& blk) { return l < blk.first; });
    b = std::distance(blocks_.begin(), it) - 1;
  }
  inBlock = line - blocks_[b].first;
  return b;
}

// Blocks before fromBlock must be numbered correctly already. fromBlock may be one past the last
// block, and then only the count is brought up to date.
void MemoLines::Renumber(qsizetype fromBlock) {
  qsizetype first =
      fromBlock == 0 ? 0 : blocks_[fromBlock - 1].first + blocks_[fromBlock - 1].Lines();
  for (auto b = static_cast<std::size_t>(fromBlock); b < blocks_.size(); ++b) {
    blocks_[b].first = first;
    first += blocks_[b].Lines();
  }
  count_ = first;
}

qsizetype MemoLines::Length(qsizetype line) const {
  qsizetype i = 0;
  const Block& blk = blocks_[BlockOf(line, i)];
  return blk.ends[i] - blk.Start(i);
}

QString MemoLines::Line(qsizetype line) const {
  qsizetype i = 0;
  const Block& blk = blocks_[BlockOf(line, i)];
  return blk.Slice(blk.Start(i), blk.ends[i]);
}

std::string_view MemoLines::NarrowLine(qsizetype line, bool& narrow) const {
  qsizetype i = 0;
  const Block& blk = blocks_[BlockOf(line, i)];
  narrow = !blk.isWide;
  if (blk.isWide) return {};
  return std::string_view(blk.narrow).substr(blk.Start(i), blk.ends[i] - blk.Start(i));
}

bool MemoLines::LastLineEmpty() const {
  const Block& last = blocks_.back();
  return last.ends.back() == last.Start(last.Lines() - 1);
}

void MemoLines::InsertChars(qsizetype line, qsizetype column, QStringView chars) {
  if (chars.isEmpty()) return;
  qsizetype i = 0;
  Block& blk = blocks_[BlockOf(line, i)];
  blk.InsertChars(blk.Start(i) + static_cast<std::uint32_t>(column), chars);
  const auto n = static_cast<std::uint32_t>(chars.size());
  for (auto j = static_cast<std::size_t>(i); j < blk.ends.size(); ++j) blk.ends[j] += n;
}

void MemoLines::Break(qsizetype line, qsizetype column) {
  qsizetype i = 0;
  const qsizetype b = BlockOf(line, i);
  Block& blk = blocks_[b];
  const bool atEnd = b + 1 == static_cast<qsizetype>(blocks_.size()) && i + 1 == blk.Lines() &&
                     column == blk.ends[i] - blk.Start(i);
  // Nothing follows the caret here, so a fresh block with one empty line does the job, and the
  // full one stays whole instead of being halved.
  if (atEnd && blk.Lines() >= kBlockLines) {
    // A log grows here: close the full block and start the next.
    blk.Shrink();
    Block next;
    next.first = blk.first + blk.Lines();
    next.ends.reserve(kBlockLines);
    next.ends.push_back(0);
    blocks_.push_back(std::move(next));
    ++count_;
    return;
  }
  // No characters move; one more end offset makes the line two. With ends 5 and 9, breaking the
  // first line at column 2 gives 2, 5 and 9.
  blk.ends.insert(blk.ends.begin() + i, blk.Start(i) + static_cast<std::uint32_t>(column));
  ++count_;
  if (blk.Lines() > kBlockLines) Split(b);
  // A break at the very end has no later block to renumber, and count_ is already right.
  if (!atEnd) Renumber(b + 1);
}

void MemoLines::Split(qsizetype b) {
  Block& blk = blocks_[b];
  // Of 513 lines the block keeps 256 and the tail takes 257, its offsets reduced by cut so that
  // they start from zero again.
  const qsizetype half = blk.Lines() / 2;
  const std::uint32_t cut = blk.Start(half);
  Block tail;
  tail.isWide = blk.isWide;
  if (blk.isWide) {
    tail.wide = blk.wide.mid(cut);
    blk.wide.truncate(cut);
  } else {
    tail.narrow = blk.narrow.substr(cut);
    blk.narrow.resize(cut);
  }
  for (auto j = static_cast<std::size_t>(half); j < blk.ends.size(); ++j) {
    tail.ends.push_back(blk.ends[j] - cut);
  }
  blk.ends.resize(static_cast<std::size_t>(half));
  blk.Shrink();
  tail.first = blk.first + half;
  blocks_.insert(blocks_.begin() + b + 1, std::move(tail));
}

MemoPos MemoLines::Insert(MemoPos at, QStringView text) {
  qsizetype from = 0;
  // Runs one step past the last character so that the piece after the last break goes in too. For
  // "a\r\nb", "a" is inserted, the line is broken once, and "b" starts the next line, in front of
  // whatever followed the insertion point.
  for (qsizetype k = 0; k <= text.size(); ++k) {
    if (k < text.size() && !IsBreak(text[k])) continue;
    InsertChars(at.line, at.column, text.mid(from, k - from));
    at.column += k - from;
    if (k == text.size()) break;
    if (text[k] == u'\r' && k + 1 < text.size() && text[k + 1] == u'\n') ++k;
    Break(at.line, at.column);
    at = {at.line + 1, 0};
    from = k + 1;
  }
  return at;
}

void MemoLines::Remove(MemoPos from, MemoPos to) {
  if (to <= from) return;
  if (from.line == to.line) {
    qsizetype i = 0;
    Block& blk = blocks_[BlockOf(from.line, i)];
    const std::uint32_t start = blk.Start(i);
    blk.EraseChars(start + static_cast<std::uint32_t>(from.column),
                   start + static_cast<std::uint32_t>(to.column));
    const auto n = static_cast<std::uint32_t>(to.column - from.column);
    for (auto j = static_cast<std::size_t>(i); j < blk.ends.size(); ++j) blk.ends[j] -= n;
    return;
  }
  const QString tail = Line(to.line).mid(to.column);
  // Cuts the first line at from.column, drops the whole lines after it up to
  // to.line (emptied blocks go), then puts the tail back.
  qsizetype i = 0;
  const qsizetype firstBlock = BlockOf(from.line, i);
  {
    Block& blk = blocks_[firstBlock];
    const std::uint32_t cut = blk.Start(i) + static_cast<std::uint32_t>(from.column);
    const std::uint32_t n = blk.ends[i] - cut;
    blk.EraseChars(cut, blk.ends[i]);
    for (auto j = static_cast<std::size_t>(i); j < blk.ends.size(); ++j) blk.ends[j] -= n;
  }
  qsizetype remaining = to.line - from.line;
  qsizetype b = firstBlock;
  // May equal the block's line count when from.line is its last; nothing is taken then and the
  // loop moves on to the next block.
  qsizetype lo = i + 1;
  while (remaining > 0) {
    Block& blk = blocks_[b];
    const qsizetype take = std::min(remaining, blk.Lines() - lo);
    if (take > 0) {
      const std::uint32_t cutFrom = blk.Start(lo);
      const std::uint32_t cutTo = blk.ends[lo + take - 1];
      blk.EraseChars(cutFrom, cutTo);
      blk.ends.erase(blk.ends.begin() + lo, blk.ends.begin() + lo + take);
      for (auto j = static_cast<std::size_t>(lo); j < blk.ends.size(); ++j) {
        blk.ends[j] -= cutTo - cutFrom;
      }
      remaining -= take;
    }
    if (blk.ends.empty()) {
      // The next block slides into index b, so b stays. The first block still holds from.line and
      // cannot become empty.
      blocks_.erase(blocks_.begin() + b);
    } else {
      ++b;
    }
    lo = 0;
  }
  // Has to come before the tail goes back in, as InsertChars looks the line up by the blocks'
  // first numbers.
  Renumber(firstBlock);
  InsertChars(from.line, from.column, tail);
}

QString MemoLines::Text(MemoPos from, MemoPos to) const {
  QString out;
  if (to <= from) return out;
  if (from.line == to.line) return Line(from.line).mid(from.column, to.column - from.column);
  qsizetype i = 0;
  qsizetype b = BlockOf(from.line, i);
  for (qsizetype line = from.line; line <= to.line; ++line, ++i) {
    // One step is enough, because no block is ever left without lines.
    if (i == blocks_[b].Lines()) {
      ++b;
      i = 0;
    }
    const Block& blk = blocks_[b];
    std::uint32_t start = blk.Start(i);
    std::uint32_t end = blk.ends[i];
    if (line == from.line) start += static_cast<std::uint32_t>(from.column);
    if (line == to.line) end = blk.Start(i) + static_cast<std::uint32_t>(to.column);
    if (blk.isWide) {
      out += QStringView(blk.wide).mid(start, end - start);
    } else {
      const qsizetype at = out.size();
      out.resize(at + (end - start));
      // Taken after the resize, which may move the buffer.
      char16_t* dst = reinterpret_cast<char16_t*>(out.data()) + at;
      for (std::uint32_t k = start; k < end; ++k) {
        *dst++ = Decode(static_cast<unsigned char>(blk.narrow[k]));
      }
    }
    // Breaks go between lines only, so a range that ends at column 0 of a line ends with "\n".
    if (line != to.line) out += QLatin1Char('\n');
  }
  return out;
}
