// What a query matches in one block's text (its lines joined by "\n"), in
// either of the forms a block is stored in: code page 1252 bytes or UTF-16.
// Matches never span a line: a literal with a line break matches nothing,
// and a regular expression is matched as if line by line (^ and $ at each
// line's ends). Matches are found left to right without overlapping; empty
// ones are skipped, so that Next always moves.
//
// Regular expressions run on RE2, in time linear in the text: no expression
// can make it give up. It lacks backreferences and lookaround; an
// expression with those runs on Qt's backtracking engine instead, line by
// line, and where that one gives up on a line the block says where
// (BlockMatches::failedAt) rather than finding nothing there.
//
// Case folding is Unicode's simple folding (QChar::toCaseFolded), which
// keeps a character one character: folds that change the length (ß and
// "ss", ﬁ and "fi") do not match. In code page 1252 text a character folds
// to the 1252 character its fold is, when there is one (É to é, Ÿ to ÿ,
// Š to š); µ stays µ there, as its fold, Greek μ, is not in the code page.
#pragma once

#include <text/LineStore.h>
#include <text/Summary.h>

#include <QRegularExpression>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
class FilteredRE2;
}  // namespace re2

namespace logfield {

struct Query {
  QString text;
  bool matchCase = false;
  bool regex = false;
  friend bool operator==(const Query&, const Query&) = default;
};

// The matches of one block, as the search needs them: how many, and the
// first and last (before and from a place) with how many precede each.
struct BlockMatches {
  struct Hit {
    qsizetype start = -1;
    qsizetype length = 0;
    qsizetype rank = 0;  // matches in the block before it
    bool found() const { return start >= 0; }
  };
  explicit BlockMatches(qsizetype from = 0, const std::atomic<bool>* stop = nullptr)
      : from(from), stop(stop) {}

  void Add(qsizetype start, qsizetype length) {
    const Hit h{start, length, count};
    if (count == 0) first = h;
    last = h;
    if (starts) starts->push_back(start);
    if (start >= from) {
      if (!firstFrom.found()) firstFrom = h;
    } else {
      lastBefore = h;
    }
    ++count;
  }

  // Read now and then while a block is matched: a search that is stopped
  // leaves the rest of the block.
  bool Stopped() const { return stop && stop->load(std::memory_order_relaxed); }

  qsizetype from;
  const std::atomic<bool>* stop;
  // Where every match starts, for those who need more than the first and
  // last (a filter's lines); not kept unless set.
  std::vector<qsizetype>* starts = nullptr;
  qsizetype count = 0;
  Hit first, last, firstFrom, lastBefore;
  // Where the backtracking engine gave up, in the block's units; -1 if not.
  qsizetype failedAt = -1;
};

// One thread's working memory for matching: reused block after block.
struct MatchScratch {
  std::string utf8;  // a block in UTF-8, for RE2
  QString decoded;   // a narrow block in UTF-16, for the backtracker
  QRegularExpression line, block;
  std::uint64_t compiledFor = 0;  // the Matcher's id
  // Ruling blocks out by their summaries: the fragments a block may hold,
  // and what the expression's filter said of each set of them.
  std::vector<int> atoms, potential;
  std::vector<std::pair<std::uint64_t, bool>> passes;
  std::uint64_t passesFor = 0;  // the Matcher's id
};

class Matcher {
 public:
  explicit Matcher(const Query& query);
  ~Matcher();

  // False for an empty text or a regular expression that does not compile;
  // Error says why.
  bool Valid() const { return valid_; }
  QString Error() const { return error_; }

  // A block's text in whichever form it is kept.
  void Find(const LineView& text, MatchScratch& scratch, BlockMatches& hits) const;
  void Narrow(std::string_view text, MatchScratch& scratch, BlockMatches& hits) const;
  void Wide(std::u16string_view text, MatchScratch& scratch, BlockMatches& hits) const;

  // False only when a sealed block whose text has this summary cannot
  // hold a match: every pair of a literal, and of the fragments every match
  // of an expression contains where RE2 can tell them, must be there.
  bool MayMatch(const PairSummary& summary, bool wide, MatchScratch& scratch) const;

 private:
  // Text units that may stand at one of the needle's places: those whose
  // value masked equals one of values. Mask 0 lets every unit through.
  struct Filter {
    std::uint16_t mask = 0xFFFF;
    std::array<std::uint16_t, 4> values{};
    int n = 0;
  };

  // An expression on RE2, in one encoding.
  struct Program {
    std::unique_ptr<re2::RE2> re;
    // Without the pattern's leading ^: where the rest starts a line it is
    // a match, and RE2 finds the rest's first literal at memchr's speed,
    // where ^ makes it look at every byte.
    std::unique_ptr<re2::RE2> rest;
    bool latin1 = false;
  };
  // RE2 over text in UTF-8 (or Latin-1); units maps a byte offset to the
  // block's units.
  template <class Units>
  void Re2Scan(const Program& program, std::string_view text, Units units,
               BlockMatches& hits) const;
  void Backtrack(QStringView text, MatchScratch& scratch, BlockMatches& hits) const;
  // False when the engine gave up on the line.
  bool BacktrackLine(QStringView text, qsizetype from, qsizetype to, const QRegularExpression& re,
                     BlockMatches& hits) const;
  bool WideAt(std::u16string_view text, std::size_t at) const;

  Query query_;
  std::uint64_t id_;  // tells a thread's compiled expressions apart
  bool valid_ = false;
  bool none_ = false;  // a literal with a line break: matches nothing
  QString error_;

  // Literal, code page 1252: the needle folded, the fold for the text.
  bool narrowOk_ = false;
  std::string narrowNeedle_;
  std::array<unsigned char, 256> fold_{};
  Filter narrowFirst_, narrowLast_;

  // Literal, UTF-16: the needle (folded by code point unless matchCase).
  std::u16string wideNeedle_;
  std::vector<char32_t> foldedNeedle_;
  Filter wideFirst_, wideLast_;

  // Regular expressions on RE2: in UTF-8, and for code page 1252 blocks in
  // Latin-1 when the pattern means the same there. Each line alone when
  // the pattern could match a line alone and not within the block.
  Program utf8_;
  Program latin1_;
  bool perLine_ = false;
  // The backtracker's: the whole block is scanned for candidate lines
  // unless the pattern could match a line alone and not within the block.
  bool backtrack_ = false;
  QRegularExpression::PatternOptions options_;
  bool blockScan_ = false;

  // The summary's bits of the needle's pairs, in each form; a needle with
  // no place in code page 1252 rules every narrow block out.
  std::vector<std::uint16_t> narrowBits_, wideBits_;
  bool narrowNever_ = false;
  // An expression's fragments: RE2's filter and each fragment's bits.
  std::unique_ptr<re2::FilteredRE2> filter_;
  std::vector<std::vector<std::uint16_t>> atomBits_;
};

}  // namespace logfield
