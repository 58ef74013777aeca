// Random sequences of the field's actions, applied to the field and to a
// plain string side by side and compared after every step. The short run
// under ctest has a fixed seed; a long one is started by hand:
//   MEMO_MODEL_SEED=7 MEMO_MODEL_SECONDS=600 logfield_model_test
// and prints the shortest failing sequence it can find.
#include <logfield/Edit.h>
#include <text/LineStore.h>

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>
#include <QTextBoundaryFinder>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

using logfield::Edit;
using logfield::LineStore;
using logfield::Pos;
using logfield::StoreLimits;

namespace {

// ---- what Unicode keeps together, from the characters generated here

bool Regional(char32_t c) {
  // The regional indicators, two of which make a flag.
  return c >= 0x1F1E6 && c <= 0x1F1FF;
}
// Leaves out the skin tones at 1F3FB to 1F3FF: they extend the emoji before them, so Mark has
// them.
bool Emoji(char32_t c) {
  return (c >= 0x1F300 && c <= 0x1F3FA) || (c >= 0x1F400 && c <= 0x1FAFF) ||
         (c >= 0x2600 && c <= 0x27BF);
}
// What stays with the character before it: combining marks by their category, the zero width
// joiner and the skin tones. The variation selector in the heart piece is a nonspacing mark and
// needs no case of its own.
bool Mark(char32_t c) {
  const auto category = QChar::category(c);
  return category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining ||
         category == QChar::Mark_Enclosing || c == 0x200D || (c >= 0x1F3FB && c <= 0x1F3FF);
}
char32_t CodePointAt(const QString& s, qsizetype i) {
  // A surrogate without its partner is returned as it is, so that the callers can walk over broken
  // text as well.
  if (s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
    return QChar::surrogateToUcs4(s[i], s[i + 1]);
  }
  return s[i].unicode();
}
// Where the character that ends at i starts, one or two units back. i must be at least 1.
qsizetype StartBefore(const QString& s, qsizetype i) {
  return i >= 2 && s[i - 1].isLowSurrogate() && s[i - 2].isHighSurrogate() ? i - 2 : i - 1;
}

bool SplitsAPair(const QString& s, qsizetype i) {
  return i > 0 && i < s.size() && s[i - 1].isHighSurrogate() && s[i].isLowSurrogate();
}

// Whether a boundary at i would split a cluster.
bool Inside(const QString& s, qsizetype i) {
  // The two ends of the text are boundaries whatever stands there.
  if (i <= 0 || i >= s.size()) return false;
  if (SplitsAPair(s, i)) return true;
  const char32_t next = CodePointAt(s, i);
  qsizetype b = StartBefore(s, i);
  const char32_t previous = CodePointAt(s, b);
  // A tab takes nothing with it: a mark behind it starts a cluster of its own.
  if (previous == '\t') return false;
  if (Mark(next)) return true;
  if (previous == 0x200D && Emoji(next)) {
    // A joiner binds the next emoji only if an emoji stands before it, so marks and skin tones are
    // skipped backwards up to the first other character. Man, joiner, woman holds together; "a",
    // joiner, emoji does not.
    while (b > 0) {
      b = StartBefore(s, b);
      const char32_t c = CodePointAt(s, b);
      if (Emoji(c)) return true;
      if (!Mark(c)) return false;
    }
    return false;
  }
  if (!Regional(previous) || !Regional(next)) return false;
  // Counts the indicators that end at i. An odd number means that the next one completes a pair.
  // With three from 0, i = 2 counts one and is inside a flag, i = 4 counts two and is a boundary.
  int run = 0;
  for (qsizetype j = i; j > 0 && Regional(CodePointAt(s, StartBefore(s, j)));
       j = StartBefore(s, j)) {
    ++run;
  }
  return run % 2 == 1;
}

// A line's boundaries of one kind, over the whole line at once.
std::vector<qsizetype> Stops(const QString& line, QTextBoundaryFinder::BoundaryType type,
                             bool startsOnly) {
  std::vector<qsizetype> stops;
  QTextBoundaryFinder finder(type, line);
  // toNextBoundary returns -1 behind the last boundary, which ends the loop. 0 is looked at first,
  // before the finder moves.
  for (qsizetype p = 0; p >= 0; p = finder.toNextBoundary()) {
    // For word motions, which stop where a word starts and not where it ends. The line's end may
    // then be missing from the list, which is why After is given an end.
    if (startsOnly && !(finder.boundaryReasons() & QTextBoundaryFinder::StartOfItem)) continue;
    // Drops the boundaries the finder reports in the middle of a cluster, as it does after some
    // Indic letters.
    if (!Inside(line, p)) stops.push_back(p);
  }
  // Qt's finder pairs regional indicators from the wrong one after a
  // pictograph; Unicode counts the pairs from the run's start.
  if (type == QTextBoundaryFinder::Grapheme) {
    // Adds the boundaries the finder left out, between two indicators where a pair is complete.
    // For an emoji and three indicators that is 6: two indicators lie before it, so Inside is
    // false.
    for (qsizetype p = 2; p + 1 < line.size(); ++p) {
      if (Regional(CodePointAt(line, p)) && line[p - 1].isLowSurrogate() &&
          Regional(CodePointAt(line, p - 2)) && !Inside(line, p)) {
        stops.push_back(p);
      }
    }
    // The added stops come behind the finder's and may repeat them. After and Before need the list
    // in rising order.
    std::sort(stops.begin(), stops.end());
    stops.erase(std::unique(stops.begin(), stops.end()), stops.end());
  }
  return stops;
}

// The first stop beyond p, or end if there is none.
qsizetype After(const std::vector<qsizetype>& stops, qsizetype p, qsizetype end) {
  for (qsizetype s : stops) {
    if (s > p) return s;
  }
  return end;
}
// The last stop before p, or 0 if there is none.
qsizetype Before(const std::vector<qsizetype>& stops, qsizetype p) {
  qsizetype found = 0;
  for (qsizetype s : stops) {
    if (s < p) found = s;
  }
  return found;
}

// ---- the model: a string, a caret and an anchor as offsets

struct Model {
  // Predicts what the field should do with whole-text searches and no blocks, windows or caches.
  // Offsets are in UTF-16 units; caret and anchor are equal when nothing is selected.
  QString text;
  qsizetype caret = 0;
  qsizetype anchor = 0;
  QString clipboard;
  std::vector<QString> states;  // every text the user's steps went through

  qsizetype LineStart(qsizetype at) const {
    // Searches from the unit before at, so that a break at at itself still belongs to this line.
    // In "ab\ncd" both 0 and 2 give 0, and 3 gives 3. 0 is handled apart because lastIndexOf takes
    // -1 as the last unit of the text.
    return at == 0 ? 0 : text.lastIndexOf('\n', at - 1) + 1;
  }
  qsizetype LineEnd(qsizetype at) const {
    // A break at at counts, so an offset at a line's end is its own end; the last line ends with
    // the text.
    const qsizetype end = text.indexOf('\n', at);
    return end < 0 ? text.size() : end;
  }
  QString LineOf(qsizetype at) const {
    return text.mid(LineStart(at), LineEnd(at) - LineStart(at));
  }
  qsizetype Left(qsizetype at) const {
    const qsizetype start = LineStart(at);
    // From a line's start one step back crosses the break, a single unit here since the model's
    // text has no carriage returns. At 0 it stays.
    if (at == start) return at > 0 ? at - 1 : 0;
    return start + Before(Stops(LineOf(at), QTextBoundaryFinder::Grapheme, false), at - start);
  }
  qsizetype Right(qsizetype at) const {
    const qsizetype start = LineStart(at), end = LineEnd(at);
    if (at == end) return at < text.size() ? at + 1 : at;
    return start +
           After(Stops(LineOf(at), QTextBoundaryFinder::Grapheme, false), at - start, end - start);
  }
  // Words of a line Qt's finder parts the same in any window of it. In
  // complex scripts it looks at the whole run (a Thai word at a line's end
  // makes the emoji before it part of that word), and the field's window is
  // not the whole line: there the field's words are only checked to be
  // whole clusters on the right side.
  bool WordsExact(qsizetype at) const {
    const QString line = LineOf(at);
    return std::all_of(line.begin(), line.end(), [](QChar c) { return c.unicode() < 0x300; });
  }
  qsizetype WordLeft(qsizetype at) const {
    const qsizetype start = LineStart(at);
    if (at == start) return Left(at);
    return start + Before(Stops(LineOf(at), QTextBoundaryFinder::Word, true), at - start);
  }
  qsizetype WordRight(qsizetype at) const {
    const qsizetype start = LineStart(at), end = LineEnd(at);
    if (at == end) return Right(at);
    return start +
           After(Stops(LineOf(at), QTextBoundaryFinder::Word, true), at - start, end - start);
  }
  std::pair<qsizetype, qsizetype> WordAround(qsizetype at) const {
    const qsizetype start = LineStart(at);
    const QString line = LineOf(at);
    if (line.isEmpty()) return {at, at};
    // A hit behind the line's last unit takes the word that ends there. In "a word" a click at 6
    // is looked up as 5 and gives 2 to 6.
    const qsizetype c = std::min(at - start, line.size() - 1);
    const std::vector<qsizetype> stops = Stops(line, QTextBoundaryFinder::Word, false);
    // c + 1 lets a stop at c itself count as the word's start.
    return {start + Before(stops, c + 1), start + After(stops, c, line.size())};
  }
  // The cluster boundary at or before a column of a line.
  qsizetype Snapped(qsizetype at) const {
    const qsizetype start = LineStart(at);
    const QString line = LineOf(at);
    const std::vector<qsizetype> stops = Stops(line, QTextBoundaryFinder::Grapheme, false);
    qsizetype found = 0;
    for (qsizetype s : stops) {
      if (s <= at - start) found = s;
    }
    // The end of a line is a boundary and is returned as it is; elsewhere the last stop not beyond
    // the offset is taken.
    return at - start >= line.size() ? at : start + found;
  }
  bool Stop(qsizetype at) const { return Snapped(at) == at; }
  // Ends as an edit of the field does: nothing selected, the caret behind the new text.
  void Replace(qsizetype from, qsizetype to, const QString& with) {
    text.replace(from, to - from, with);
    caret = anchor = from + with.size();
  }
};

QString Normalized(QString s) {
  // The pair must go first; otherwise "\r\n" would become two breaks.
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  s.replace('\r', '\n');
  return s;
}

// ---- actions

std::string Units(const QString& s) {
  std::string out;
  for (QChar c : s) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%s%X", out.empty() ? "" : " ", c.unicode());
    out += buffer;
  }
  return out;
}

// Name looks its texts up by these values, so both lists must keep the same order and length.
enum class Op {
  Append,
  Type,
  Tab,
  Enter,
  Backspace,
  Delete,
  WordBackspace,
  Move,  // a key with its modifiers: arrows, Home, End, PgUp, PgDn
  SelectAll,
  Cut,
  Copy,
  Paste,
  Undo,
  Redo,
  Click,
  DoubleClick,
  TripleClick,
  Preedit,
  Commit,
  Replace,
};

// Plain data, so that a sequence can be stored, cut down and replayed. a and b mean different
// things for different actions, and positions are asked for rather than promised: Step brings them
// into the field.
struct Action {
  Op op;
  QString text;
  int a = 0;  // key, line or replacement start
  int b = 0;  // modifiers, column or replacement length
};

const char* Name(Op op) {
  static const char* const kNames[] = {"append", "type",           "tab",     "enter",  "backspace",
                                       "delete", "word-backspace", "key",     "all",    "cut",
                                       "copy",   "paste",          "undo",    "redo",   "click",
                                       "click2", "click3",         "preedit", "commit", "replace"};
  return kNames[static_cast<int>(op)];
}

std::string Describe(const Action& a) {
  std::string out = Name(a.op);
  // Commit and replace show an empty text too, since there it is a case of its own: nothing to
  // insert, or only a removal.
  if (!a.text.isEmpty() || a.op == Op::Commit || a.op == Op::Replace) {
    out += " \"";
    for (QChar c : a.text) {
      if (c.unicode() >= 0x20 && c.unicode() < 0x7F) {
        out += static_cast<char>(c.unicode());
      } else {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "\\u%04X", c.unicode());
        out += buffer;
      }
    }
    out += '"';
  }
  if (a.op == Op::Move) {
    // Key and modifiers share no bits and together make a key sequence, which prints as
    // "Ctrl+Left" or the like.
    out += " key " + QKeySequence(a.a | a.b).toString().toStdString();
  } else if (a.a != 0 || a.b != 0) {
    out += " " + std::to_string(a.a) + " " + std::to_string(a.b);
  }
  return out;
}

// Pieces of text as users paste them from a device's documentation.
const QString kPieces[] = {
    QStringLiteral("a"),
    QStringLiteral("Zq"),
    QStringLiteral(" "),
    QStringLiteral("word"),
    QStringLiteral("."),
    QStringLiteral("e\u0301"),
    QStringLiteral("\u0301"),
    QStringLiteral("\u0915\u094D\u0937"),  // a conjunct
    QStringLiteral("\u0937"),
    QStringLiteral("\u0928\u092E\u0938\u094D\u0924\u0947"),
    QStringLiteral("\u0E01"),
    QString::fromUtf8("\xF0\x9F\x98\x80"),                  // an emoji
    QString::fromUtf8("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"),  // a flag
    QString::fromUtf8("\xF0\x9F\x87\xAE"),                  // half of one
    QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"),
    QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"),  // with a skin tone
    QString::fromUtf8("\xE2\x9D\xA4\xEF\xB8\x8F"),          // a heart as emoji
    QStringLiteral("\u200D"),
    QStringLiteral("\t"),
    QStringLiteral("\n"),
    QStringLiteral("\r\n"),
    QStringLiteral("\r"),
    QStringLiteral("\u4E2D"),
};

// The same seed gives the same actions again with the same standard library; how a distribution
// draws its numbers is not fixed by the C++ standard.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : random_(seed) {}
  // From 0 to n - 1; n must be at least 1.
  int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  QString Text(bool breaks, int most) {
    QString out;
    const int count = 1 + Below(most);
    for (int i = 0; i < count; ++i) {
      const QString& piece = kPieces[Below(std::size(kPieces))];
      // A piece that does not fit is skipped, not drawn again, so the result can be empty. Step
      // has to cope with an empty text.
      if (!breaks && (piece.contains('\n') || piece.contains('\r') || piece == "\t")) continue;
      out += piece;
    }
    return out;
  }
  Action Next() {
    // How often an action is listed is its weight: of the 30 entries 5 are Move, 3 Type and 1 Cut.
    static const Op kOps[] = {
        Op::Append, Op::Append,      Op::Type,        Op::Type,    Op::Type,   Op::Tab,
        Op::Enter,  Op::Backspace,   Op::Backspace,   Op::Delete,  Op::Delete, Op::WordBackspace,
        Op::Move,   Op::Move,        Op::Move,        Op::Move,    Op::Move,   Op::SelectAll,
        Op::Cut,    Op::Copy,        Op::Paste,       Op::Undo,    Op::Undo,   Op::Redo,
        Op::Click,  Op::DoubleClick, Op::TripleClick, Op::Preedit, Op::Commit, Op::Replace};
    static const Qt::Key kKeys[] = {Qt::Key_Left, Qt::Key_Right, Qt::Key_Up,     Qt::Key_Down,
                                    Qt::Key_Home, Qt::Key_End,   Qt::Key_PageUp, Qt::Key_PageDown};
    Action a{kOps[Below(std::size(kOps))], {}, 0, 0};
    switch (a.op) {
      case Op::Append:
        a.text = Text(true, 6);
        // Half of the appends surely end their line; the others may leave it open for the next
        // one.
        if (Below(2) == 0) a.text += '\n';
        break;
      case Op::Type:
        a.text = Text(false, 2);
        break;
      case Op::Move: {
        a.a = kKeys[Below(std::size(kKeys))];
        static const int kModifiers[] = {0, Qt::ShiftModifier, Qt::ControlModifier,
                                         Qt::ShiftModifier | Qt::ControlModifier};
        a.b = kModifiers[Below(4)];
        break;
      }
      case Op::Click:
      case Op::DoubleClick:
      case Op::TripleClick:
        // Mostly more lines and columns than the text has; PointOf brings the position into the
        // field.
        a.a = Below(12);
        a.b = Below(24);
        break;
      case Op::Preedit:
        a.text = Text(false, 2);
        break;
      case Op::Commit:
        a.text = Below(4) == 0 ? QString() : Text(true, 2);
        break;
      case Op::Replace:
        a.text = Below(3) == 0 ? QString() : Text(false, 2);
        // Starts up to four units before the caret and takes up to five, so the range can cut
        // clusters, pass the caret or run over the line's end.
        a.a = -Below(5);
        a.b = Below(6);
        break;
      default:
        break;
    }
    return a;
  }

 private:
  std::mt19937_64 random_;
};

// ---- one run of a sequence; empty when it held, else what went wrong

class Run {
 public:
  // Each run starts from the same state, or a replay could end differently. The clipboard is
  // shared by the whole process and has to be emptied, as the model starts with an empty one.
  Run() : memo_(SmallBlocks()) {
    memo_.resize(240, 110);
    memo_.show();
    QGuiApplication::clipboard()->clear();
    face_ = QAccessible::queryAccessibleInterface(&memo_);
    // The empty text is a state too: undo may lead back to it.
    Snapshot();
  }

  // Limits this small are reached by a few lines of text, so that short random sequences already
  // work across several of the store's blocks.
  static LineStore::Limits SmallBlocks() {
    LineStore::Limits limits;
    limits.blockLines = 3;
    limits.blockUnits = 24;
    limits.spareOpen = 1;
    limits.cacheBlocks = 1;
    return limits;
  }

  // Takes one step in the field and the model and returns what does not agree, empty if all is
  // well.
  std::string Apply(const Action& a) {
    Step(a);
    return Check();
  }
  // The model's text as units, with its caret and anchor.
  std::string State() const {
    // Appended rather than summed: GCC 12 warns falsely (-Wrestrict) on
    // "[" + a string in an optimised build.
    std::string state = "[";
    state += Units(m_.text);
    state += "] caret " + std::to_string(m_.caret) + " anchor " + std::to_string(m_.anchor);
    return state;
  }

 private:
  qsizetype Offset(Pos p) const { return memo_.lines().OffsetOf(p); }
  logfield::Pos PosAt(qsizetype offset) const { return memo_.lines().PosAt(offset); }
  // Sends the press alone, with any text: Type puts several characters into one key event this
  // way.
  void Key(int key, int modifiers = 0, const QString& text = QString()) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers), text);
    QApplication::sendEvent(&memo_, &press);
  }
  QPoint PointOf(int line, int column) const {
    const qsizetype l = std::min<qsizetype>(line, memo_.lineCount() - 1);
    const QRect r = memo_.rectOf({l, column});
    // One pixel inside the column's left edge, then held within the viewport. A line or column out
    // of view thus gives a point over some other place, so Step asks posAt what is really there.
    return QPoint(std::clamp(r.left() + 1, 0, memo_.viewport()->width() - 1),
                  std::clamp(r.center().y(), 0, memo_.viewport()->height() - 1));
  }
  // held is the state after the event: the left button for a press, none for its release.
  void Mouse(QEvent::Type type, QPoint at, Qt::MouseButtons held) {
    QMouseEvent e(type, at, memo_.viewport()->mapToGlobal(at), Qt::LeftButton, held,
                  Qt::NoModifier);
    QApplication::sendEvent(memo_.viewport(), &e);
  }
  void Snapshot() { m_.states.push_back(m_.text); }
  // For moves the model cannot predict. Check then compares the field with itself, so a caller has
  // to test by other means that the new place is a sensible one.
  void AdoptCaret() {
    m_.caret = Offset(memo_.caret());
    m_.anchor = Offset(memo_.anchor());
  }
  // What Backspace and Delete do: a selection goes instead of the given range, and an empty range
  // at an end of the text changes nothing.
  void RemoveOr(qsizetype from, qsizetype to) {
    if (m_.caret != m_.anchor) {
      m_.Replace(std::min(m_.caret, m_.anchor), std::max(m_.caret, m_.anchor), QString());
    } else if (from != to) {
      m_.Replace(from, to, QString());
    }
  }

  void Step(const Action& a) {
    // Taken before the field acts. The cases below work out the result from the model's state of
    // before.
    const qsizetype from = std::min(m_.caret, m_.anchor), to = std::max(m_.caret, m_.anchor);
    const bool selection = from != to;
    switch (a.op) {
      case Op::Append:
        memo_.appendAtEnd(a.text);
        m_.text += Normalized(a.text);
        // An append is no step of the user's, and undo leaves it in place. The earlier texts must
        // grow with it, or an undo after an append would give a text not in the list.
        for (QString& s : m_.states) s += Normalized(a.text);
        m_.caret = m_.anchor = m_.text.size();
        break;
      case Op::Type:
        Key(0, 0, a.text);
        // A key event without text types nothing, so the selection stays as well.
        if (!a.text.isEmpty()) m_.Replace(from, to, a.text);
        Snapshot();
        break;
      case Op::Tab:
        Key(Qt::Key_Tab);
        m_.Replace(from, to, "\t");
        Snapshot();
        break;
      case Op::Enter:
        Key(Qt::Key_Return);
        m_.Replace(from, to, "\n");
        Snapshot();
        break;
      case Op::Backspace:
        Key(Qt::Key_Backspace);
        // Left is worked out on the model's text, which still has the cluster that the field has
        // just removed.
        RemoveOr(m_.Left(m_.caret), m_.caret);
        Snapshot();
        break;
      case Op::Delete:
        Key(Qt::Key_Delete);
        RemoveOr(m_.caret, m_.Right(m_.caret));
        Snapshot();
        break;
      case Op::WordBackspace: {
        Key(Qt::Key_Backspace, Qt::ControlModifier);
        // Predictable cases: a selection goes whole, at a line's start only the break goes, and
        // simple scripts have the same words in any window.
        if (selection || m_.caret == m_.LineStart(m_.caret) || m_.WordsExact(m_.caret)) {
          RemoveOr(m_.WordLeft(m_.caret), m_.caret);
        } else {
          const qsizetype x = Offset(memo_.caret());
          // Else the field says how far it went, and this tests that it went back, stayed on the
          // line and stopped at a cluster's boundary. Stop must be asked before RemoveOr, while
          // the model has the old text.
          if (x >= m_.caret || x < m_.LineStart(m_.caret) || !m_.Stop(x)) {
            problem_ = "Ctrl+Backspace took no whole clusters before the caret";
          }
          RemoveOr(x, m_.caret);
        }
        Snapshot();
        break;
      }
      case Op::Move: {
        const bool shift = a.b & Qt::ShiftModifier, ctrl = a.b & Qt::ControlModifier;
        Key(a.a, a.b);
        std::optional<qsizetype> target;
        const bool wordKey = ctrl && (a.a == Qt::Key_Left || a.a == Qt::Key_Right);
        // A word motion at the edge of its line just crosses the break, so that is predictable in
        // any script.
        const bool exact =
            !wordKey || m_.WordsExact(m_.caret) ||
            m_.caret == (a.a == Qt::Key_Left ? m_.LineStart(m_.caret) : m_.LineEnd(m_.caret));
        switch (exact ? a.a : 0) {
          case Qt::Key_Left:
            // Without Shift a selection collapses to its near end instead of moving a cluster on;
            // with Ctrl the word motion starts from the caret all the same.
            target = ctrl ? m_.WordLeft(m_.caret) : !shift && selection ? from : m_.Left(m_.caret);
            break;
          case Qt::Key_Right:
            target = ctrl ? m_.WordRight(m_.caret) : !shift && selection ? to : m_.Right(m_.caret);
            break;
          case Qt::Key_Home:
            target = ctrl ? 0 : m_.LineStart(m_.caret);
            break;
          case Qt::Key_End:
            target = ctrl ? m_.text.size() : m_.LineEnd(m_.caret);
            break;
          default:  // lines and pages: where they land depends on the font
            break;
        }
        if (target) {
          m_.caret = *target;
          // With Shift the anchor stays and the selection grows or shrinks; without it the anchor
          // follows.
          if (!shift) m_.anchor = *target;
        } else {
          const qsizetype anchorBefore = m_.anchor, caretBefore = m_.caret;
          AdoptCaret();
          if (shift && m_.anchor != anchorBefore) problem_ = "the anchor moved with Shift";
          // A key that moves nothing leaves the caret where typing put it.
          if (m_.caret != caretBefore && !m_.Stop(m_.caret)) {
            problem_ = "a motion ended inside a cluster";
          }
          const bool wrongWay =
              a.a == Qt::Key_Left ? m_.caret >= caretBefore || m_.caret < m_.LineStart(caretBefore)
                                  : m_.caret <= caretBefore || m_.caret > m_.LineEnd(caretBefore);
          if (!exact && wrongWay) problem_ = "a word motion left its line or went the wrong way";
        }
        break;
      }
      case Op::SelectAll:
        Key(Qt::Key_A, Qt::ControlModifier);
        m_.anchor = 0;
        m_.caret = m_.text.size();
        break;
      case Op::Cut:
        Key(Qt::Key_X, Qt::ControlModifier);
        // With nothing selected neither the text nor the clipboard changes.
        if (selection) {
          m_.clipboard = m_.text.mid(from, to - from);
          m_.Replace(from, to, QString());
          Snapshot();
        }
        break;
      case Op::Copy:
        Key(Qt::Key_C, Qt::ControlModifier);
        if (selection) m_.clipboard = m_.text.mid(from, to - from);
        break;
      case Op::Paste:
        Key(Qt::Key_V, Qt::ControlModifier);
        if (!m_.clipboard.isEmpty()) {
          m_.Replace(from, to, m_.clipboard);
          Snapshot();
        }
        break;
      case Op::Undo:
      case Op::Redo: {
        Key(Qt::Key_Z,
            a.op == Op::Undo ? Qt::ControlModifier : Qt::ControlModifier | Qt::ShiftModifier);
        const QString now = memo_.toPlainText();
        // How the field groups edits into steps is not modelled. Undo and redo may lead to any
        // text the user has had, or change nothing, and the model goes on from there.
        if (std::find(m_.states.begin(), m_.states.end(), now) == m_.states.end() &&
            now != m_.text) {
          problem_ = "undo or redo gave a text the user never had";
        }
        m_.text = now;
        AdoptCaret();
        break;
      }
      case Op::Click:
      case Op::DoubleClick:
      case Op::TripleClick: {
        // A press ends a composition first: where it lands is measured
        // without the pre-edit then.
        const bool composed = std::exchange(composing_, false);
        const QPoint at = PointOf(a.a, a.b);
        // A press soon after a double-click in the same place is a triple
        // click: what it selects is taken as it comes.
        const bool afterDouble = lastDouble_ && (at - *lastDouble_).manhattanLength() <
                                                    QApplication::startDragDistance() + 2;
        lastDouble_.reset();
        // Asked before the press, so that the expected place does not depend on what the press
        // does.
        qsizetype hit = Offset(memo_.posAt(at));
        Mouse(QEvent::MouseButtonPress, at, Qt::LeftButton);
        Mouse(QEvent::MouseButtonRelease, at, Qt::NoButton);
        if (a.op == Op::Click) {
          // Here the place asked for no longer has to be the one hit, so the field's caret is
          // taken and only tested for being at a boundary.
          if (afterDouble || composed) {
            AdoptCaret();
          } else {
            m_.caret = m_.anchor = hit;
          }
          if (!m_.Stop(m_.caret)) problem_ = "a click landed inside a cluster";
          break;
        }
        // Asked again, since the press above may have ended a composition and so moved the text
        // under the point.
        hit = Offset(memo_.posAt(at));
        Mouse(QEvent::MouseButtonDblClick, at, Qt::LeftButton);
        Mouse(QEvent::MouseButtonRelease, at, Qt::NoButton);
        if (m_.WordsExact(hit)) {
          std::tie(m_.anchor, m_.caret) = m_.WordAround(hit);
        } else {
          AdoptCaret();
          // The words of complex scripts are not predicted. The selection must still hold the
          // place hit, keep to its line and end at boundaries on both sides.
          if (!m_.Stop(m_.anchor) || !m_.Stop(m_.caret) || m_.anchor > hit || m_.caret < hit ||
              m_.anchor < m_.LineStart(hit) || m_.caret > m_.LineEnd(hit)) {
            problem_ = "a double-click at " + std::to_string(hit) + " selected " +
                       std::to_string(m_.anchor) + " to " + std::to_string(m_.caret);
          }
        }
        if (a.op == Op::TripleClick) {
          hit = Offset(memo_.posAt(at));
          Mouse(QEvent::MouseButtonPress, at, Qt::LeftButton);
          Mouse(QEvent::MouseButtonRelease, at, Qt::NoButton);
          m_.anchor = m_.LineStart(hit);
          // A triple click takes the line with its break; the last line has none. In "ab\ncd" the
          // first line gives 0 to 3, the second 3 to 5.
          m_.caret = m_.LineEnd(hit) < m_.text.size() ? m_.LineEnd(hit) + 1 : m_.LineEnd(hit);
        } else {
          // Only a double-click is remembered, and any later click forgets it; what comes in
          // between leaves it set.
          lastDouble_ = at;
        }
        break;
      }
      case Op::Preedit: {
        QInputMethodEvent e(a.text, {});
        QApplication::sendEvent(&memo_, &e);
        // The text being composed is not part of the model's text, and Check expects toPlainText
        // to leave it out as well.
        composing_ = !a.text.isEmpty();
        // A composition drops the selection; the caret stays.
        if (composing_) m_.anchor = m_.caret;
        break;
      }
      case Op::Commit: {
        QInputMethodEvent e;
        e.setCommitString(a.text);
        QApplication::sendEvent(&memo_, &e);
        composing_ = false;
        // An empty commit ends the composition and changes nothing else; a selection stays.
        if (!Normalized(a.text).isEmpty()) {
          m_.Replace(from, to, Normalized(a.text));
          Snapshot();
        }
        break;
      }
      case Op::Replace: {
        QInputMethodEvent e;
        e.setCommitString(a.text, a.a, a.b);
        QApplication::sendEvent(&memo_, &e);
        composing_ = false;
        // Nothing to insert and nothing to remove: no step, and no state to record.
        if (a.text.isEmpty() && a.b <= 0) break;
        // Without a range this is an ordinary commit and replaces the selection.
        if (a.a == 0 && a.b == 0) {
          if (!a.text.isEmpty()) m_.Replace(from, to, a.text);
        } else {
          if (selection) {
            // With a range the selection goes first, and the range counts from the caret that is
            // left. The text in between is recorded, as undo may stop there.
            m_.Replace(from, to, QString());
            Snapshot();
          }
          const qsizetype lineStart = m_.LineStart(m_.caret), lineEnd = m_.LineEnd(m_.caret);
          // The start is held within the line and goes back to a boundary, the end counts from
          // there and goes on to one. For a conjunct and an emoji with the caret at 5, a start of
          // -1 and length 1 give 4, back to 3, then end 4, on to 5: the whole emoji.
          const qsizetype start = m_.Snapped(std::clamp(m_.caret + a.a, lineStart, lineEnd));
          qsizetype end = std::clamp(start + a.b, start, lineEnd);
          if (!m_.Stop(end)) end = m_.Right(end);
          if (start != end || !a.text.isEmpty()) m_.Replace(start, end, a.text);
        }
        Snapshot();
        break;
      }
    }
  }

  std::string Check() {
    // A problem found in Step is more precise than a difference that may follow from it, so it is
    // reported first.
    if (!problem_.empty()) return problem_;
    const QString text = memo_.toPlainText();
    if (text != m_.text) {
      return "the text differs from the model's: " + Units(text) + " against " + Units(m_.text);
    }
    for (qsizetype i = 0; i < text.size(); ++i) {
      const QChar c = text[i];
      // A high surrogate needs a low one behind it, a low one a high one before it. The pieces
      // hold only whole pairs, so a single one means that an edit cut a character.
      if ((c.isHighSurrogate() && (i + 1 == text.size() || !text[i + 1].isLowSurrogate())) ||
          (c.isLowSurrogate() && (i == 0 || !text[i - 1].isHighSurrogate()))) {
        return "a lone surrogate at " + std::to_string(i);
      }
    }
    const qsizetype caret = Offset(memo_.caret()), anchor = Offset(memo_.anchor());
    for (qsizetype p : {caret, anchor}) {
      if (p < 0 || p > text.size()) return "caret or anchor outside the text";
      // Typing before a mark leaves the caret inside a cluster, never
      // inside a character.
      if (SplitsAPair(text, p)) return "caret or anchor inside a surrogate pair";
    }
    if (caret != m_.caret)
      return "caret " + std::to_string(caret) + ", model's " + std::to_string(m_.caret);
    if (anchor != m_.anchor)
      return "anchor " + std::to_string(anchor) + ", model's " + std::to_string(m_.anchor);
    QAccessibleTextInterface* face = face_ ? face_->textInterface() : nullptr;
    if (!face) return "no accessible text interface";
    // What assistive tools are given must agree after each step as well; its offsets are the
    // model's, in units.
    if (face->characterCount() != text.size()) return "the accessible character count differs";
    if (face->cursorPosition() != caret) return "the accessible caret differs";
    if (face->text(0, face->characterCount()) != text) return "the accessible text differs";
    if (memo_.canUndo() && !composing_) {
      // Tries the undo history after each step and not only where the sequence has an undo: one
      // step back and forth must give the same text.
      memo_.undo();
      memo_.redo();
      if (memo_.toPlainText() != text) return "undo and redo changed the text";
      // Back where they were.
      memo_.setCaret(PosAt(m_.anchor));
      // The anchor was set first; true keeps it while the caret moves. Without this the probe
      // itself would shift the carets for the next step.
      memo_.setCaret(PosAt(m_.caret), true);
      if (Offset(memo_.caret()) != m_.caret || Offset(memo_.anchor()) != m_.anchor) {
        return "the caret did not go back where it was";
      }
    }
    return {};
  }

  Edit memo_;
  // Belongs to Qt, which keeps one interface for an object; not deleted here.
  QAccessibleInterface* face_ = nullptr;
  Model m_;
  // Whether a pre-edit text is open. A press ends it, so the click cases take it back.
  bool composing_ = false;
  // Where the last double-click was, for as long as a press there may count as a third click.
  std::optional<QPoint> lastDouble_;
  // What Step itself found wrong; Check returns it.
  std::string problem_;
};

// Where a sequence fails (the step's index and why), if it does.
struct Failure {
  // Counts from 0, so a failing sequence is step + 1 actions long.
  std::size_t step;
  std::string why;
};

std::optional<Failure> Replay(const std::vector<Action>& actions) {
  // A new field for each replay, so that nothing is left over from the try before.
  Run run;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    std::string why = run.Apply(actions[i]);
    if (!why.empty()) return Failure{i, why};
  }
  return std::nullopt;
}

// Drops what it can from a failing sequence while it still fails.
std::vector<Action> Shrink(std::vector<Action> actions, const QElapsedTimer& clock,
                           qint64 budgetMs) {
  // Tries to leave out halves, then quarters, down to single actions. With eight actions the
  // pieces are 4, 2 and 1 long.
  for (std::size_t chunk = actions.size() / 2; chunk >= 1; chunk /= 2) {
    for (std::size_t at = 0; at + chunk <= actions.size();) {
      // Each try replays a whole sequence; when time is up, the shortest one so far is good
      // enough.
      if (clock.elapsed() > budgetMs) return actions;
      std::vector<Action> fewer(actions.begin(), actions.begin() + at);
      fewer.insert(fewer.end(), actions.begin() + at + chunk, actions.end());
      if (const auto failure = Replay(fewer)) {
        // What comes behind the failing step is not needed. The shorter sequence may fail for
        // another reason than the first; it is kept all the same.
        fewer.resize(failure->step + 1);
        actions = std::move(fewer);
      } else {
        // Moves on only if the piece was needed. After a cut the next piece has slid to the same
        // index and is tried there.
        at += chunk;
      }
    }
  }
  return actions;
}

// Steps include those of a sequence that failed; sequences are only those that held to their end.
struct Coverage {
  long sequences = 0;
  long steps = 0;
};

// Random sequences until the budget is spent; the shortest failing one
// found, if any.
std::optional<std::vector<Action>> Explore(std::uint64_t seed, qint64 budgetMs, int length,
                                           Coverage& coverage) {
  QElapsedTimer clock;
  clock.start();
  // One generator for all sequences, so that each goes on where the last one stopped and differs
  // from it.
  Generator generator(seed);
  // Looked at between sequences only, so the last one may run over the budget.
  while (clock.elapsed() < budgetMs) {
    std::vector<Action> actions;
    Run run;
    for (int i = 0; i < length; ++i) {
      actions.push_back(generator.Next());
      ++coverage.steps;
      const std::string why = run.Apply(actions.back());
      // The clock has run since the start, so shrinking gets two minutes beyond the budget.
      if (!why.empty()) return Shrink(actions, clock, budgetMs + 120'000);
    }
    ++coverage.sequences;
  }
  return std::nullopt;
}

// Runs the sequence once more and prints the model's state before each action, down to the one
// that fails. "holds" at the end means that the failure did not come back.
std::string Listing(const std::vector<Action>& actions) {
  std::string out;
  Run run;
  for (const Action& a : actions) {
    out += "  " + run.State() + "\n  " + Describe(a) + "\n";
    if (const std::string why = run.Apply(a); !why.empty()) return out + "fails: " + why + "\n";
  }
  return out + "holds\n";
}

TEST(EditModelTest, RandomEditsAgreeWithAPlainString) {
  const char* seedText = std::getenv("MEMO_MODEL_SEED");
  const char* secondsText = std::getenv("MEMO_MODEL_SECONDS");
  const std::uint64_t seed = seedText ? std::strtoull(seedText, nullptr, 10) : 20261216;
  // The short run: a few seconds, also under the sanitizers.
  const qint64 budgetMs = secondsText ? std::atoll(secondsText) * 1000 : 3000;
  Coverage coverage;
  const auto failing = Explore(seed, budgetMs, 60, coverage);
  // Printed for runs that hold too: the seed is what is needed to start the same sequences again.
  std::printf("seed %llu: %ld sequences, %ld steps\n", static_cast<unsigned long long>(seed),
              coverage.sequences, coverage.steps);
  // gtest builds the message only when the check fails, so failing is not read while it is empty.
  ASSERT_FALSE(failing) << "shortest failing sequence (" << failing->size() << " steps):\n"
                        << Listing(*failing);
}

}  // namespace
