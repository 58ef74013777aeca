#include "Matcher.h"

#include <logfield/FileText.h>
#include <text/CodePage.h>

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace logfield {
namespace {

bool IsBreak(QChar c) {
  return c == u'\n' || c == u'\r' || c == QChar::ParagraphSeparator;
}

bool IsSurrogate(char16_t u) {
  return (u & 0xF800) == 0xD800;
}

// Every BMP character's simple fold, for finding all the characters that
// fold alike.
const std::vector<char16_t>& BmpFolds() {
  static const std::vector<char16_t> folds = [] {
    std::vector<char16_t> f(0x10000);
    for (char32_t c = 0; c < 0x10000; ++c) f[c] = static_cast<char16_t>(QChar::toCaseFolded(c));
    return f;
  }();
  return folds;
}

// RE2's memory for one expression: its compiled form and the states of its
// automata, which it drops and builds again when they outgrow this.
constexpr int64_t kRe2Memory = 32 << 20;
// Matches between two looks at whether the search was stopped.
constexpr int kStopCheckEvery = 256;

// A pattern RE2 can run on code page 1252 bytes as Latin-1: one that names
// ASCII characters only, literally or in classes, and no code points or
// Unicode classes. Whatever it can match then means the same in both, and
// the bytes 0x80 to 0x9F, which differ, are matched alike by both.
bool ByteSafe(const QString& pattern) {
  for (qsizetype i = 0; i < pattern.size(); ++i) {
    const char16_t c = pattern[i].unicode();
    if (c >= 0x80) return false;
    if (c == u'\\' && i + 1 < pattern.size()) {
      const char16_t d = pattern[++i].unicode();
      if (d == u'p' || d == u'P' || d == u'x' || d == u'C' || (d >= u'0' && d <= u'9')) {
        return false;
      }
    }
  }
  return true;
}

// RE2's constructs that mean another thing within a block than within one
// line: \A and \z, and inline flags, which could turn off multi-line mode.
bool LinesAlone(const QString& pattern) {
  for (qsizetype i = 0; i + 1 < pattern.size(); ++i) {
    const QChar c = pattern[i], d = pattern[i + 1];
    if (c == u'\\') {
      if (d == u'A' || d == u'z') return true;
      ++i;
      continue;
    }
    if (c == u'(' && d == u'?' && i + 2 < pattern.size()) {
      const QChar f = pattern[i + 2];
      if (f == u'-' || f == u'i' || f == u'm' || f == u's' || f == u'U') return true;
    }
  }
  return false;
}

// A pattern whose every match starts a line: ^ first, and no | outside
// parentheses that would give another way without it.
bool StartsALineAlone(const QString& pattern) {
  if (!pattern.startsWith(u'^')) return false;
  int depth = 0;
  bool inClass = false;
  for (qsizetype i = 1; i < pattern.size(); ++i) {
    const QChar c = pattern[i];
    if (c == u'\\') {
      // \Q...\E would hide a | from this count: not worth the trouble.
      if (i + 1 < pattern.size() && pattern[i + 1] == u'Q') return false;
      ++i;
    } else if (inClass) {
      inClass = c != u']';
    } else if (c == u'[') {
      inClass = true;
      if (i + 1 < pattern.size() && pattern[i + 1] == u'^') ++i;
      if (i + 1 < pattern.size() && pattern[i + 1] == u']') ++i;  // a ] of its own
    } else if (c == u'(') {
      ++depth;
    } else if (c == u')') {
      --depth;
    } else if (c == u'|' && depth == 0) {
      return false;
    }
  }
  return true;
}

// Where RE2's error is one of the constructs it lacks, Qt's backtracker
// takes the expression.
bool BacktrackerOnly(const re2::RE2& re) {
  const QString arg = QString::fromStdString(re.error_arg());
  switch (re.error_code()) {
    case re2::RE2::ErrorBadPerlOp:  // (?= (?! (?<= (?<! (?> ...
    case re2::RE2::ErrorRepeatOp:   // possessive a*+
      return true;
    case re2::RE2::ErrorBadEscape:  // \1 backreferences, \K, \G, \Z
      return arg.size() >= 2 && (arg[1].isDigit() || arg[1] == u'K' || arg[1] == u'G' ||
                                 arg[1] == u'Z' || arg[1] == u'g' || arg[1] == u'k');
    default:
      return false;
  }
}

// A byte offset into UTF-8 made from the block's units, as units: offsets
// asked for only ever grow, so the count goes on from the last one.
class Utf8Units {
 public:
  explicit Utf8Units(std::string_view text) : text_(text) {}
  qsizetype operator()(std::size_t to) {
    for (; at_ < to; ++at_) {
      const auto b = static_cast<unsigned char>(text_[at_]);
      if ((b & 0xC0) != 0x80) units_ += b >= 0xF0 ? 2 : 1;  // four bytes: a surrogate pair
    }
    return units_;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  qsizetype units_ = 0;
};

// Constructs that see past a line's ends when the whole block is scanned,
// so that the block could fail where the line alone matches: \A \z \Z \G,
// negative lookaround, and inline options (which could turn off (?m)).
bool BlockScanSafe(const QString& pattern) {
  for (qsizetype i = 0; i + 1 < pattern.size(); ++i) {
    const QChar c = pattern[i], d = pattern[i + 1];
    if (c == u'\\') {
      if (d == u'A' || d == u'z' || d == u'Z' || d == u'G') return false;
      ++i;
      continue;
    }
    if (c == u'(' && d == u'?') {
      const QStringView rest = QStringView(pattern).mid(i + 2);
      const bool group =
          rest.startsWith(u':') || rest.startsWith(u'=') || rest.startsWith(u"<=") ||
          rest.startsWith(u"P<") ||
          (rest.startsWith(u'<') && rest.size() > 1 && rest[1] != u'!' && rest[1] != u'=');
      if (!group) return false;
    }
  }
  return true;
}

// The candidates at one of the needle's places, 16 bytes or 8 units at a
// time: positions p where first[p] and last[p + m - 1] both pass.
#ifdef __SSE2__
template <class Unit>
__m128i Passes(__m128i v, std::uint16_t mask, const std::array<std::uint16_t, 4>& values, int n) {
  __m128i any = _mm_setzero_si128();
  if constexpr (sizeof(Unit) == 1) {
    for (int k = 0; k < n; ++k) {
      any = _mm_or_si128(any, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(values[k]))));
    }
  } else {
    const __m128i m = _mm_set1_epi16(static_cast<short>(mask));
    const __m128i masked = _mm_and_si128(v, m);
    for (int k = 0; k < n; ++k) {
      any =
          _mm_or_si128(any, _mm_cmpeq_epi16(masked, _mm_set1_epi16(static_cast<short>(values[k]))));
    }
  }
  return any;
}
#endif

template <class Unit, class Filter, class Verify>
void Scan(const Unit* text, std::size_t size, std::size_t m, const Filter& first,
          const Filter& last, Verify verify, BlockMatches& hits) {
  if (m == 0 || size < m) return;
  const std::size_t end = size - m + 1;  // candidate starts are below this
  std::size_t next = 0;                  // matches do not overlap
  auto passes = [](const Filter& f, Unit u) {
    if (f.n == 0) return true;
    const auto v = static_cast<std::uint16_t>(static_cast<std::uint16_t>(u) & f.mask);
    for (int k = 0; k < f.n; ++k) {
      if (v == f.values[k]) return true;
    }
    return false;
  };
  std::size_t i = 0;
#ifdef __SSE2__
  constexpr std::size_t kLanes = 16 / sizeof(Unit);
  if (first.n > 0 && last.n > 0) {
    for (; i + kLanes <= end; i += kLanes) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
      const __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + m - 1));
      const __m128i both = _mm_and_si128(Passes<Unit>(a, first.mask, first.values, first.n),
                                         Passes<Unit>(z, last.mask, last.values, last.n));
      auto bits = static_cast<unsigned>(_mm_movemask_epi8(both));
      while (bits) {
        const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(bits)) / sizeof(Unit);
        bits &= bits - 1;
        if constexpr (sizeof(Unit) == 2) bits &= bits - 1;  // a unit sets two bits
        if (at < next || !verify(at)) continue;
        hits.Add(static_cast<qsizetype>(at), static_cast<qsizetype>(m));
        next = at + m;
      }
    }
  }
#endif
  for (; i < end; ++i) {
    if (i < next || !passes(first, text[i]) || !passes(last, text[i + m - 1])) continue;
    if (!verify(i)) continue;
    hits.Add(static_cast<qsizetype>(i), static_cast<qsizetype>(m));
    next = i + m;
  }
}

// RE2's filter gives the fragments, lowercased, that a match must contain
// (as an AND-OR tree of them). Only for patterns of ASCII characters: a
// fragment is then ASCII, and the characters RE2 may match for one of its
// letters (both cases, and K and ſ for k and s without case) all fold to it
// in the summary.
std::unique_ptr<re2::FilteredRE2> Fragments(const std::string& pattern,
                                            const re2::RE2::Options& options,
                                            std::vector<std::vector<std::uint16_t>>& atomBits) {
  auto filter = std::make_unique<re2::FilteredRE2>(2);
  int id = 0;
  if (filter->Add(pattern, options, &id) != re2::RE2::NoError) return nullptr;
  std::vector<std::string> atoms;
  filter->Compile(&atoms);
  for (const std::string& atom : atoms) {
    std::vector<std::uint16_t>& bits = atomBits.emplace_back();
    for (std::size_t k = 0; k + 1 < atom.size(); ++k) {
      const auto a = static_cast<unsigned char>(atom[k]);
      const auto b = static_cast<unsigned char>(atom[k + 1]);
      if (a >= 0x80 || b >= 0x80) {
        bits.clear();  // not expected: taken as always there
        break;
      }
      bits.push_back(PairSummary::Bit(PairSummary::NarrowToken(a), PairSummary::NarrowToken(b)));
    }
  }
  return filter;
}

}  // namespace

Matcher::Matcher(const Query& query) : query_(query) {
  static std::atomic<std::uint64_t> ids{0};
  id_ = ++ids;
  if (query.text.isEmpty()) return;
  if (query.regex) {
    re2::RE2::Options options;
    options.set_log_errors(false);
    options.set_case_sensitive(query.matchCase);
    options.set_never_nl(true);  // a match never spans a line
    options.set_max_mem(kRe2Memory);
    perLine_ = LinesAlone(query.text);
    // ^ and $ at each line's ends, also where the block is matched whole.
    const std::string pattern = "(?m)" + query.text.toStdString();
    const std::string rest =
        !perLine_ && StartsALineAlone(query.text) ? "(?m)" + query.text.mid(1).toStdString() : "";
    const auto compile = [&](Program& program) {
      program.re = std::make_unique<re2::RE2>(pattern, options);
      if (!program.re->ok()) return false;
      if (!rest.empty()) {
        program.rest = std::make_unique<re2::RE2>(rest, options);
        if (!program.rest->ok()) program.rest.reset();
      }
      return true;
    };
    if (compile(utf8_)) {
      if (ByteSafe(query.text)) {
        filter_ = Fragments(pattern, options, atomBits_);
        options.set_encoding(re2::RE2::Options::EncodingLatin1);
        if (!compile(latin1_)) latin1_ = Program();
        latin1_.latin1 = true;
      }
      valid_ = true;
      return;
    }
    const bool tooLarge = utf8_.re->error_code() == re2::RE2::ErrorPatternTooLarge;
    error_ = tooLarge ? QStringLiteral("the expression is too complex")
                      : QString::fromStdString(utf8_.re->error());
    const bool backtrack = BacktrackerOnly(*utf8_.re);
    utf8_ = Program();
    if (!backtrack) return;
    options_ = query.matchCase ? QRegularExpression::NoPatternOption
                               : QRegularExpression::CaseInsensitiveOption;
    const QRegularExpression re(query.text, options_);
    if (!re.isValid()) {
      error_ = re.errorString();
      return;
    }
    error_.clear();
    backtrack_ = true;
    blockScan_ = BlockScanSafe(query.text);
    valid_ = true;
    return;
  }
  valid_ = true;
  for (QChar c : query.text) none_ = none_ || IsBreak(c);
  if (none_) return;

  // Code page 1252: each byte folds to the 1252 byte of its fold, if any.
  std::array<char32_t, 256> byteFolds{};
  for (int b = 0; b < 256; ++b) {
    byteFolds[b] = QChar::toCaseFolded(char32_t{cp1252::Decode(static_cast<unsigned char>(b))});
    unsigned char folded = static_cast<unsigned char>(b);
    unsigned char to = 0;
    if (!query.matchCase && cp1252::Encode(static_cast<char16_t>(byteFolds[b]), to)) {
      folded = to;
    }
    fold_[b] = folded;
  }
  narrowOk_ = true;
  // Without match case a character outside the code page still matches a
  // byte whose character folds alike: μ finds µ, the micro sign.
  auto foldsAlike = [&](char16_t c, unsigned char& byte) {
    const auto at = std::find(byteFolds.begin(), byteFolds.end(), QChar::toCaseFolded(char32_t{c}));
    byte = static_cast<unsigned char>(at - byteFolds.begin());
    return at != byteFolds.end();
  };
  for (QChar c : query.text) {
    unsigned char byte = 0;
    const bool fits =
        cp1252::Encode(c.unicode(), byte) || (!query.matchCase && foldsAlike(c.unicode(), byte));
    if (!fits) {
      narrowOk_ = false;  // no 1252 text holds it: narrow blocks are skipped
      break;
    }
    narrowNeedle_.push_back(static_cast<char>(fold_[byte]));
  }
  auto narrowFilter = [&](unsigned char folded) {
    Filter f;
    f.mask = 0xFF;
    for (int b = 0; b < 256 && f.n < 4; ++b) {
      if (fold_[b] == folded) f.values[f.n++] = static_cast<std::uint16_t>(b);
    }
    return f;
  };
  if (narrowOk_) {
    narrowFirst_ = narrowFilter(static_cast<unsigned char>(narrowNeedle_.front()));
    narrowLast_ = narrowFilter(static_cast<unsigned char>(narrowNeedle_.back()));
    // Folded already without match case: a text byte matches where its
    // fold, its token, is the needle's byte.
    for (std::size_t k = 0; k + 1 < narrowNeedle_.size(); ++k) {
      const auto a = static_cast<unsigned char>(narrowNeedle_[k]);
      const auto b = static_cast<unsigned char>(narrowNeedle_[k + 1]);
      narrowBits_.push_back(query.matchCase ? PairSummary::Bit(PairSummary::NarrowToken(a),
                                                               PairSummary::NarrowToken(b))
                                            : PairSummary::Bit(a, b));
    }
  }
  narrowNever_ = !narrowOk_;

  // UTF-16.
  wideNeedle_.assign(reinterpret_cast<const char16_t*>(query.text.utf16()),
                     static_cast<std::size_t>(query.text.size()));
  auto wideFilter = [&](char16_t u) {
    Filter f;
    if (IsSurrogate(u)) {
      // Either half of a pair: which one its fold has is not known here.
      f.mask = 0xFC00;
      f.values[f.n++] = static_cast<std::uint16_t>(u & 0xFC00);
    } else if (query.matchCase) {
      f.values[f.n++] = u;
    } else {
      const std::vector<char16_t>& folds = BmpFolds();
      const char16_t target = folds[u];
      for (std::size_t c = 0; c < folds.size(); ++c) {
        if (folds[c] != target || IsSurrogate(static_cast<char16_t>(c))) continue;
        if (f.n == 4) {
          f.mask = 0;  // too many: every unit passes
          f.n = 1;
          f.values[0] = 0;
          break;
        }
        f.values[f.n++] = static_cast<std::uint16_t>(c);
      }
    }
    return f;
  };
  // A text unit matches one of the needle's where both fold alike, and a
  // surrogate only a surrogate: the same token.
  for (std::size_t k = 0; k + 1 < wideNeedle_.size(); ++k) {
    wideBits_.push_back(PairSummary::Bit(PairSummary::WideToken(wideNeedle_[k]),
                                         PairSummary::WideToken(wideNeedle_[k + 1])));
  }
  wideFirst_ = wideFilter(wideNeedle_.front());
  wideLast_ = wideFilter(wideNeedle_.back());
  if (!query.matchCase) {
    const QList<uint> points = query.text.toUcs4();
    for (uint p : points) foldedNeedle_.push_back(QChar::toCaseFolded(char32_t{p}));
  }
}

Matcher::~Matcher() = default;

bool Matcher::MayMatch(const PairSummary& summary, bool wide, MatchScratch& scratch) const {
  if (!valid_) return true;
  if (!query_.regex) {
    if (none_) return false;
    if (wide) return summary.HasAll(wideBits_);
    return !narrowNever_ && summary.HasAll(narrowBits_);
  }
  if (!filter_) return true;
  // ASCII fragments have the same tokens in both forms.
  scratch.atoms.clear();
  std::uint64_t set = 0;
  for (std::size_t a = 0; a < atomBits_.size(); ++a) {
    if (!summary.HasAll(atomBits_[a])) continue;
    scratch.atoms.push_back(static_cast<int>(a));
    if (a < 64) set |= std::uint64_t{1} << a;
  }
  // Most blocks hold the same few fragments: the filter's answer for each
  // set is kept, so that it walks its tree a few times a search.
  const bool memo = atomBits_.size() <= 64;
  if (scratch.passesFor != id_) {
    scratch.passes.clear();
    scratch.passesFor = id_;
  }
  if (memo) {
    for (const auto& [known, pass] : scratch.passes) {
      if (known == set) return pass;
    }
  }
  filter_->AllPotentials(scratch.atoms, &scratch.potential);
  const bool pass = !scratch.potential.empty();
  if (memo && scratch.passes.size() < 64) scratch.passes.emplace_back(set, pass);
  return pass;
}

void Matcher::Find(const LineView& text, MatchScratch& scratch, BlockMatches& hits) const {
  if (text.isWide) {
    Wide({text.wide.utf16(), static_cast<std::size_t>(text.wide.size())}, scratch, hits);
  } else {
    Narrow(text.narrow, scratch, hits);
  }
}

void Matcher::Narrow(std::string_view text, MatchScratch& scratch, BlockMatches& hits) const {
  if (!valid_) return;
  if (query_.regex) {
    if (latin1_.re) {
      Re2Scan(
          latin1_, text, [](std::size_t at) { return static_cast<qsizetype>(at); }, hits);
    } else if (utf8_.re) {
      scratch.utf8.resize(text.size() * 3);
      scratch.utf8.resize(
          static_cast<std::size_t>(Cp1252ToUtf8(text, scratch.utf8.data()) - scratch.utf8.data()));
      Re2Scan(utf8_, scratch.utf8, Utf8Units(scratch.utf8), hits);
    } else {
      scratch.decoded.resize(static_cast<qsizetype>(text.size()));
      cp1252::DecodeInto(text, reinterpret_cast<char16_t*>(scratch.decoded.data()));
      Backtrack(scratch.decoded, scratch, hits);
    }
    return;
  }
  if (none_ || !narrowOk_) return;
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const auto* n = reinterpret_cast<const unsigned char*>(narrowNeedle_.data());
  const std::size_t m = narrowNeedle_.size();
  if (query_.matchCase) {
    Scan(
        t, text.size(), m, narrowFirst_, narrowLast_,
        [&](std::size_t at) { return std::memcmp(t + at, n, m) == 0; }, hits);
  } else {
    Scan(
        t, text.size(), m, narrowFirst_, narrowLast_,
        [&](std::size_t at) {
          for (std::size_t k = 0; k < m; ++k) {
            if (fold_[t[at + k]] != n[k]) return false;
          }
          return true;
        },
        hits);
  }
}

bool Matcher::WideAt(std::u16string_view text, std::size_t at) const {
  std::size_t i = at;
  for (char32_t want : foldedNeedle_) {
    if (i >= text.size()) return false;
    char32_t c = text[i++];
    if (QChar::isHighSurrogate(c) && i < text.size() && QChar::isLowSurrogate(text[i])) {
      c = QChar::surrogateToUcs4(static_cast<char16_t>(c), text[i++]);
    }
    if (QChar::toCaseFolded(c) != want) return false;
  }
  return i - at == wideNeedle_.size();
}

void Matcher::Wide(std::u16string_view text, MatchScratch& scratch, BlockMatches& hits) const {
  if (!valid_) return;
  if (query_.regex) {
    if (utf8_.re) {
      scratch.utf8.resize(text.size() * 3);
      scratch.utf8.resize(
          static_cast<std::size_t>(Utf16ToUtf8(text, scratch.utf8.data()) - scratch.utf8.data()));
      Re2Scan(utf8_, scratch.utf8, Utf8Units(scratch.utf8), hits);
    } else {
      Backtrack(QStringView(text.data(), static_cast<qsizetype>(text.size())), scratch, hits);
    }
    return;
  }
  if (none_) return;
  const char16_t* t = text.data();
  const std::size_t m = wideNeedle_.size();
  if (query_.matchCase) {
    Scan(
        t, text.size(), m, wideFirst_, wideLast_,
        [&](std::size_t at) { return std::memcmp(t + at, wideNeedle_.data(), m * 2) == 0; }, hits);
  } else {
    Scan(
        t, text.size(), m, wideFirst_, wideLast_, [&](std::size_t at) { return WideAt(text, at); },
        hits);
  }
}

template <class Units>
void Matcher::Re2Scan(const Program& program, std::string_view text, Units units,
                      BlockMatches& hits) const {
  // After an empty match the next try starts a character on.
  const auto nextChar = [&](std::size_t at) {
    ++at;
    if (!program.latin1) {
      while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return at;
  };
  const auto nextLine = [&](std::size_t at) {
    const std::size_t end = text.find('\n', at);
    return end == text.npos ? text.size() + 1 : end + 1;
  };
  int tries = 0;
  const auto stopped = [&] {
    if (++tries < kStopCheckEvery) return false;
    tries = 0;
    return hits.Stopped();
  };
  re2::StringPiece m;
  if (perLine_) {
    // Each line alone, as its own text: \A and \z at its ends.
    for (std::size_t from = 0; from <= text.size(); from = nextLine(from)) {
      const std::size_t to = std::min(text.size(), nextLine(from) - 1);
      const re2::StringPiece line(text.data() + from, to - from);
      for (std::size_t pos = 0; pos <= line.size();) {
        if (stopped()) return;
        if (!program.re->Match(line, pos, line.size(), re2::RE2::UNANCHORED, &m, 1)) break;
        const auto start = static_cast<std::size_t>(m.data() - text.data());
        if (m.empty()) {
          pos = nextChar(start) - from;
          continue;
        }
        const qsizetype at = units(start);
        hits.Add(at, units(start + m.size()) - at);
        pos = start + m.size() - from;
      }
    }
    return;
  }
  // The text before a try's start is what ^ and \b look back at.
  const re2::StringPiece all(text.data(), text.size());
  if (program.rest) {
    // What the rest matches first from a line's start is what the whole
    // matches there; a line whose first such match starts later has none.
    for (std::size_t pos = 0; pos <= text.size();) {
      if (stopped()) return;
      if (!program.rest->Match(all, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) break;
      const auto start = static_cast<std::size_t>(m.data() - text.data());
      if (!m.empty() && (start == 0 || text[start - 1] == '\n')) {
        const qsizetype at = units(start);
        hits.Add(at, units(start + m.size()) - at);
      }
      pos = nextLine(start);
    }
    return;
  }
  for (std::size_t pos = 0; pos <= text.size();) {
    if (stopped()) return;
    if (!program.re->Match(all, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) break;
    const auto start = static_cast<std::size_t>(m.data() - text.data());
    if (m.empty()) {
      pos = nextChar(start);
      continue;
    }
    const qsizetype at = units(start);
    hits.Add(at, units(start + m.size()) - at);
    pos = start + m.size();
  }
}

bool Matcher::BacktrackLine(QStringView text, qsizetype from, qsizetype to,
                            const QRegularExpression& re, BlockMatches& hits) const {
  // Match by match rather than globalMatch: an engine that gave up
  // mid-line would end the iteration as if nothing more were there.
  const QStringView line = text.mid(from, to - from);
  for (qsizetype pos = 0; pos <= line.size();) {
    const QRegularExpressionMatch m = re.match(line, pos);
    if (!m.isValid()) {
      hits.failedAt = from + pos;
      return false;
    }
    if (!m.hasMatch()) break;
    if (m.capturedLength() == 0) {
      pos = m.capturedStart() + 1;
      continue;
    }
    hits.Add(from + m.capturedStart(), m.capturedLength());
    pos = m.capturedEnd();
  }
  return true;
}

void Matcher::Backtrack(QStringView text, MatchScratch& scratch, BlockMatches& hits) const {
  // Each thread compiles its own: a compiled expression is not shared.
  if (scratch.compiledFor != id_) {
    scratch.line = QRegularExpression(query_.text, options_);
    scratch.line.optimize();
    scratch.block = QRegularExpression(query_.text, options_ | QRegularExpression::MultilineOption);
    scratch.block.optimize();
    scratch.compiledFor = id_;
  }
  auto lineEnd = [&](qsizetype from) {
    const qsizetype e = text.indexOf(u'\n', from);
    return e < 0 ? text.size() : e;
  };
  const auto lineByLine = [&](qsizetype from) {
    for (; from <= text.size();) {
      if (hits.Stopped()) return;
      const qsizetype to = lineEnd(from);
      if (!BacktrackLine(text, from, to, scratch.line, hits)) return;
      from = to + 1;
    }
  };
  if (!blockScan_) {
    lineByLine(0);
    return;
  }
  // The block's first match shows the first line that may match: lines
  // before it cannot. That line alone decides; the scan goes on after it.
  qsizetype from = 0;
  while (from <= text.size()) {
    if (hits.Stopped()) return;
    const QRegularExpressionMatch m = scratch.block.match(text, from);
    // Given up somewhere in the rest: line by line tells which line.
    if (!m.isValid()) return lineByLine(from);
    if (!m.hasMatch()) return;
    const qsizetype at = m.capturedStart();
    const qsizetype start = at == 0 ? 0 : text.lastIndexOf(u'\n', at - 1) + 1;
    const qsizetype begin = std::max(start, from);
    const qsizetype to = lineEnd(begin);
    if (!BacktrackLine(text, begin, to, scratch.line, hits)) return;
    from = to + 1;
  }
}

}  // namespace logfield
