/*
 * Implements a plain-text edit field on a scroll area: lines_ holds the text, layout_ measures and
 * draws single lines, and history_ keeps the undo steps. User edits run through Edit and
 * ReplaceText, which change the storage, tell the layout and mark the scroll bars stale until a
 * paint or a scroll settles them. Appended text skips the history and the read-only check, and its
 * scrolling waits for a frame timer; handlers that depend on the view call CatchUp first to settle
 * it early. top_ and scrollX_ are the real scroll position, which the bars mirror.
 */
#include "MemoEdit.h"

#include "MemoAccessible.h"
#include "MemoBoundaries.h"
#include "MemoSelectionData.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCursor>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTextCharFormat>
#include <QWheelEvent>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

namespace {

constexpr int kMargin = 3;  // between the frame and the text, as a text field has

// A scroll bar's int holds up to this; longer ranges are mapped onto it.
constexpr qsizetype kBarSpan = qsizetype{1} << 30;
// Characters of the caret's line an input method sees on each side.
constexpr qsizetype kSurrounding = 1024;
// Pixel coordinates handed to Qt stay well inside int.
constexpr double kFarAway = 1 << 24;

struct KeyMotion {
  QKeySequence::StandardKey key;
  int motion;  // MemoEdit::Motion
  // True leaves the anchor where it is, so the selection stretches to the target.
  bool select;
};

int ToBar(qsizetype value, qsizetype max) {
  if (max <= kBarSpan) return static_cast<int>(value);
  return static_cast<int>(std::llround(static_cast<long double>(value) * kBarSpan / max));
}

qsizetype FromBar(int bar, qsizetype max) {
  if (max <= kBarSpan) return bar;
  return std::llround(static_cast<long double>(bar) * max / kBarSpan);
}

// Clamps before rounding: a caret megabytes into a line, or far from the visible lines, would
// otherwise give a value that does not fit an int.
int Pixel(double x) {
  return static_cast<int>(std::lround(std::clamp(x, -kFarAway, kFarAway)));
}

// Breaks as the storage keeps them: one "\n" for each.
QString Normalized(const QString& text) {
  if (!text.contains(QLatin1Char('\r')) && !text.contains(QChar::ParagraphSeparator)) return text;
  QString out = text;
  // The pair goes first: replacing the lone "\r" before it would turn "a\r\nb" into "a\n\nb", two
  // breaks for one.
  out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  out.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  out.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
  return out;
}

// A key's text is typed when it holds no control character: this keeps
// Tab, Enter, Backspace and Escape out and lets surrogate pairs, marks and
// joiners in.
bool Typeable(const QString& text) {
  // none_of is true for an empty range, so a key without text, such as Shift, has to be refused
  // here.
  if (text.isEmpty()) return false;
  // Surrogates are no control characters: a pair passes unit by unit.
  return std::none_of(text.begin(), text.end(),
                      [](QChar c) { return c.category() == QChar::Other_Control; });
}

// A scroll bar that paints again only when what it shows changes. A log
// that grows by thousands of lines a second moves the handle by less than a
// pixel in most frames, and painting an unchanged bar every frame took a
// measurable share of the main thread.
class ScrollBar final : public QScrollBar {
 public:
  explicit ScrollBar(Qt::Orientation orientation) : QScrollBar(orientation) {}

  // Range, steps and value set together are judged once, as they end up
  // when the outermost batch closes: a new range alone would look like a
  // moved handle.
  class Batch {
   public:
    // The cast is unchecked: bar must be a ScrollBar of this file, as the MemoEdit constructor
    // installs them. Batches nest, as when CatchUp holds one while SyncScrollBars opens another.
    explicit Batch(QScrollBar* bar) : bar_(static_cast<ScrollBar&>(*bar)) { ++bar_.held_; }
    ~Batch() {
      // The order of the tests matters: an inner batch stops at the count and leaves changed_ set
      // for the outermost one, which clears it and repaints only if the look differs from the last
      // painted one.
      if (--bar_.held_ == 0 && std::exchange(bar_.changed_, false) && bar_.Moved()) bar_.update();
    }
    // A copy would lower held_ a second time for one raise.
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    ScrollBar& bar_;
  };

 protected:
  // The base class repaints on a change, so holding back the call is what saves the paint. A
  // change of orientation passes at once, even inside a batch.
  void sliderChange(SliderChange change) override {
    if (change != SliderOrientationChange) {
      if (held_ > 0) {
        changed_ = true;
        return;
      }
      if (!Moved()) return;
    }
    QScrollBar::sliderChange(change);
  }
  void paintEvent(QPaintEvent* e) override {
    // Taken just before painting, so later changes are compared with what is on the screen and not
    // with the last value set.
    shown_ = Now();
    QScrollBar::paintEvent(e);
  }

 private:
  // The handle is compared as a pixel rectangle: a value that moves it by less than a pixel gives
  // an equal Look and no repaint.
  struct Look {
    QRect handle;
    bool atMinimum = false;  // a style may grey out an arrow there
    bool atMaximum = false;
    bool operator==(const Look&) const = default;
  };
  Look Now() const {
    QStyleOptionSlider option;
    initStyleOption(&option);
    return {
        style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this),
        value() == minimum(), value() == maximum()};
  }
  // Before the first paint there is nothing to compare with, and every change counts.
  bool Moved() const { return !shown_ || *shown_ != Now(); }

  std::optional<Look> shown_;  // as last painted
  int held_ = 0;               // batches open
  bool changed_ = false;
};

}  // namespace

MemoEdit::MemoEdit(QWidget* parent) : MemoEdit(MemoLines::Limits{}, parent) {}

MemoEdit::MemoEdit(const MemoLines::Limits& limits, QWidget* parent)
    : QAbstractScrollArea(parent), lines_(limits) {
  memo::InstallAccessibleFactory();
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_InputMethodEnabled);
  viewport()->setCursor(Qt::IBeamCursor);
  viewport()->setBackgroundRole(QPalette::Base);
  viewport()->setAutoFillBackground(true);
  // The own bars have to be in place before the first SyncScrollBars, because Batch casts whatever
  // bar the area holds to ScrollBar.
  setHorizontalScrollBar(new ScrollBar(Qt::Horizontal));
  setVerticalScrollBar(new ScrollBar(Qt::Vertical));
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // With both bars always on, a new range changes no layout; yet the area
  // lays its children out again on each, raising both bars, which paints
  // them whole: once a frame while the log grows.
  for (QScrollBar* bar : {verticalScrollBar(), horizontalScrollBar()}) {
    disconnect(bar, &QAbstractSlider::rangeChanged, this, nullptr);
  }
  // Edit stamps each recorded undo step with this clock's time, so it must run before the first
  // edit.
  clock_.start();
  // The storage measures its lines through the layout. This must precede UpdateMetrics, which asks
  // for the widest line when it sets the bars.
  lines_.SetMeasure([this](const MemoLineView& text) { return layout_.Measure(text); });
  UpdateMetrics();
}

MemoEdit::~MemoEdit() {
  // What another program may still paste from the primary selection is
  // gone with the text.
  if (primary_) primary_->Drop();
}

// ---- text and caret

QString MemoEdit::selectedText() const {
  return lines_.Text(std::min(caret_, anchor_), std::max(caret_, anchor_));
}

// Brings a position from a caller into the text: in a text of three lines, (9, -3) becomes (2, 0).
// It relies on the storage holding at least one line; with none the clamp's upper bound would be
// -1.
MemoPos MemoEdit::Clamped(MemoPos pos) const {
  pos.line = std::clamp<qsizetype>(pos.line, 0, lines_.Count() - 1);
  const qsizetype length = lines_.Length(pos.line);
  pos.column = std::clamp<qsizetype>(pos.column, 0, length);
  // Never between the halves of a character. A position inside a cluster
  // may stay: typing before a mark puts the caret there.
  if (pos.column > 0 && pos.column < length) {
    const MemoLineView text = View(pos.line);
    if (text.at(pos.column - 1).isHighSurrogate() && text.at(pos.column).isLowSurrogate()) {
      pos.column = BoundariesOf(pos.line).Snapped(pos.column);
    }
  }
  return pos;
}

// For a jump of the caret: forgetting goalX_ makes the next Up or Down start from the new column.
// Key motions use MoveCaret instead and set goalX_ themselves.
void MemoEdit::setCaret(MemoPos pos, bool keepAnchor) {
  MoveCaret(pos, keepAnchor);
  goalX_ = -1;
}

// Compares after clamping, so a move that ends where it began neither repaints nor notifies. It
// does not scroll; callers that want the caret in view call ensureCursorVisible afterwards.
void MemoEdit::MoveCaret(MemoPos pos, bool keepAnchor) {
  const MemoPos oldCaret = caret_, oldAnchor = anchor_;
  caret_ = Clamped(pos);
  if (!keepAnchor) anchor_ = caret_;
  if (caret_ != oldCaret || anchor_ != oldAnchor) {
    RestartBlink();
    viewport()->update();
    NotifyCaret();
  }
}

void MemoEdit::selectAll() {
  anchor_ = {};
  MoveCaret(lines_.End(), true);
  goalX_ = -1;
  SelectionChanged();
}

// Replaces everything, in a read-only field too. The undo steps hold positions in the old text and
// go with it, and so do the composition, the selection and the scroll position. The bars are set
// at once here, not at the next paint.
void MemoEdit::setPlainText(const QString& text) {
  if (primary_) primary_->Keep();
  lines_.Clear();
  lines_.Insert({}, text);
  layout_.Forget();
  history_.Clear();
  composing_ = false;
  caret_ = anchor_ = {};
  top_ = 0;
  scrollX_ = 0;
  ++userEdits_;
  if (accessibility_.On()) {
    QAccessibleEvent event(this, QAccessible::TextUpdated);
    QAccessible::updateAccessibility(&event);
  }
  Changed();
  SyncScrollBars();
}

// Expects from <= to and returns the end of the new text; the caret is left to the caller.
// Replacing columns 1 to 3 of "abcd" by "X" first gives "abcXd", then "aXd", and returns column 2.
MemoPos MemoEdit::ReplaceText(MemoPos from, MemoPos to, const QString& text) {
  // Insert before removing: if either step runs out of memory, the one
  // before it is taken back and the text is as it was.
  MemoPos end = to;
  if (!text.isEmpty()) end = lines_.Insert(to, text);
  if (from != to) {
    try {
      lines_.Remove(from, to);
    } catch (...) {
      // The inserted text sits right after to, so removing [to, end) restores the text. With
      // nothing inserted, end equals to and there is nothing to take back.
      if (end != to) lines_.Remove(to, end);
      throw;
    }
    // The removal pulled the inserted text back to from, so the end that Insert returned no longer
    // holds and is counted anew from there.
    end = MemoHistory::EndOf(from, text);
  }
  // Told once the storage is already changed: the old range, its new end, and the text as it now
  // stands.
  layout_.Edited(from, to, end, lines_);
  if (accessibility_.On()) {
    // from lies before the change, so its offset is the same as it was in the old text. The event
    // takes an int, hence the cap for very long texts.
    const qsizetype at = OffsetOf(from);
    QAccessibleTextUpdateEvent event(this, static_cast<int>(std::min<qsizetype>(at, INT_MAX)),
                                     QString(), text);
    QAccessible::updateAccessibility(&event);
  }
  return end;
}

// The common path of typing, deleting, pasting and input methods; from must not lie after to.
// Breaks are normalized first, so that the undo step holds the text as the storage keeps it and
// its end can be counted again later.
void MemoEdit::Edit(MemoPos from, MemoPos to, const QString& typed, MemoHistory::Kind kind) {
  if (readOnly_) return;
  const QString text = Normalized(typed);
  if (from == to && text.isEmpty()) return;
  // What the primary selection holds is read before the text changes.
  if (primary_) primary_->Keep();
  MemoHistory::Step step;
  const bool record = history_.Fits(OffsetOf(to) - OffsetOf(from), text.size());
  // The step is filled in before the change, since the removed text and the old caret are gone
  // afterwards. It is recorded only after ReplaceText returns: if that throws, the history still
  // matches the text.
  if (record) {
    step.at = from;
    step.removed = lines_.Text(from, to);
    step.inserted = text;
    step.caretBefore = caret_;
    step.anchorBefore = anchor_;
    step.kind = kind;
    step.ms = clock_.elapsed();
  }
  const MemoPos end = ReplaceText(from, to, text);
  caret_ = anchor_ = end;
  goalX_ = -1;
  if (record) {
    history_.Record(std::move(step));
  } else {
    // A change too large to record would shift the text under the older steps, and undoing one of
    // them would then hit the wrong place. So they are all dropped.
    history_.Clear();
  }
  UserEdited();
}

// The common end of Edit, undo and redo, called once caret_ and anchor_ are set. Appending does
// not come here, so userEdits_ does not count it. Scrolling to the caret is left to the callers.
void MemoEdit::UserEdited() {
  ++userEdits_;
  RestartBlink();
  NotifyCaret();
  Changed();
}

// The two positions may come in either order and out of range; Edit needs them clamped and sorted.
void MemoEdit::replace(MemoPos from, MemoPos to, const QString& text) {
  from = Clamped(from);
  to = Clamped(to);
  if (to < from) std::swap(from, to);
  Edit(from, to, text, MemoHistory::Kind::Other);
}

void MemoEdit::ReplaceSelection(const QString& text, MemoHistory::Kind kind) {
  Edit(std::min(caret_, anchor_), std::max(caret_, anchor_), text, kind);
}

void MemoEdit::insertText(const QString& text) {
  ReplaceSelection(text, MemoHistory::Kind::Other);
}

void MemoEdit::removeSelectedText() {
  if (hasSelection()) insertText(QString());
}

// Both appends end here, with the old and the new end of the text. The caret goes to the new end,
// which drops a selection. Neither the bars nor the viewport are touched: that waits for the frame
// timer, so a burst of lines costs one update a frame.
void MemoEdit::Appended(MemoPos end, MemoPos after) {
  layout_.Edited(end, end, after, lines_);
  caret_ = anchor_ = after;
  goalX_ = -1;
  scrollBarsStale_ = true;
  FollowAtNextFrame();
}

// Works in a read-only field and records no undo step. Older steps stay valid, because text added
// at the end shifts no earlier position. OnChange is called directly and not through Changed,
// which would ask for a repaint on each line.
void MemoEdit::appendAtEnd(const QString& text) {
  const MemoPos end = lines_.End();
  Appended(end, lines_.Insert(end, text));
  if (accessibility_.On()) {
    QAccessibleTextInsertEvent event(
        this, static_cast<int>(std::min<qsizetype>(OffsetOf(end), INT_MAX)), text);
    QAccessible::updateAccessibility(&event);
  }
  if (OnChange) OnChange();
}

void MemoEdit::appendRepeated(const QString& line, qsizetype count) {
  // Read before the append, since End() moves with it.
  const MemoPos end = lines_.End();
  lines_.AppendRepeated(line, count);
  Appended(end, lines_.End());
  if (OnChange) OnChange();
}

void MemoEdit::Changed() {
  // A scroll bar's new range posts an event and wakes the loop; once a paint
  // is enough, not once a line.
  scrollBarsStale_ = true;
  viewport()->update();
  if (OnChange) OnChange();
}

// Puts step.removed back in place of step.inserted, whose extent is counted from the step's start.
// For "X" typed over "bc" at column 1, the range [1, 2) becomes "bc" again.
void MemoEdit::undo() {
  if (readOnly_ || !history_.CanUndo()) return;
  CatchUp();
  const MemoHistory::Step& step = history_.ToUndo();
  const MemoPos end = MemoHistory::EndOf(step.at, step.inserted);
  if (lines_.End() < end) {  // never happens while only the end grows
    history_.Clear();
    return;
  }
  if (primary_) primary_->Keep();
  ReplaceText(step.at, end, step.removed);
  // Caret and anchor return to where they were before the edit, so a selection that was typed over
  // is selected again.
  caret_ = Clamped(step.caretBefore);
  anchor_ = Clamped(step.anchorBefore);
  goalX_ = -1;
  // step refers into the history, so the history moves on only after its last use. It also keeps
  // the step undoable if ReplaceText throws.
  history_.Undone();
  UserEdited();
  ensureCursorVisible();
}

// The mirror of undo: the range that now holds step.removed gets step.inserted back. The caret
// ends behind the inserted text, as after the first edit, with nothing selected.
void MemoEdit::redo() {
  if (readOnly_ || !history_.CanRedo()) return;
  CatchUp();
  const MemoHistory::Step& step = history_.ToRedo();
  const MemoPos end = MemoHistory::EndOf(step.at, step.removed);
  if (lines_.End() < end) {
    history_.Clear();
    return;
  }
  if (primary_) primary_->Keep();
  caret_ = anchor_ = ReplaceText(step.at, end, step.inserted);
  goalX_ = -1;
  history_.Redone();
  UserEdited();
  ensureCursorVisible();
}

// An empty or reversed range, or one above kCopyLimit, gives an empty string. The size comes from
// the offsets, so a range that is too large is refused before its text is built.
QString MemoEdit::TextForClipboard(MemoPos from, MemoPos to) const {
  from = Clamped(from);
  to = Clamped(to);
  if (to <= from || OffsetOf(to) - OffsetOf(from) > kCopyLimit) return QString();
  return lines_.Text(from, to);
}

void MemoEdit::cut() {
  if (readOnly_ || !hasSelection()) return;
  // copy returns false when the selection is above the limit; the text then stays, as cutting it
  // would lose what the clipboard never got.
  if (copy()) removeSelectedText();
}

// True means that nothing was refused: without a selection it returns true and leaves the
// clipboard as it was.
bool MemoEdit::copy() {
  if (!hasSelection()) return true;
  const MemoPos from = std::min(caret_, anchor_), to = std::max(caret_, anchor_);
  if (OffsetOf(to) - OffsetOf(from) > kCopyLimit) {
    QApplication::beep();
    return false;
  }
  QGuiApplication::clipboard()->setText(lines_.Text(from, to), QClipboard::Clipboard);
  return true;
}

void MemoEdit::paste() {
  if (readOnly_) return;
  const QString text = QGuiApplication::clipboard()->text(QClipboard::Clipboard);
  if (!text.isEmpty()) insertText(text);
}

void MemoEdit::SelectionChanged() {
  // The X11 habit: what is selected can be pasted with the middle button.
  // The text is read only when someone pastes it.
  QClipboard* clipboard = QGuiApplication::clipboard();
  // Clearing a selection leaves the primary selection alone, so text selected earlier can still be
  // pasted after a click elsewhere.
  if (!hasSelection() || !clipboard->supportsSelection()) return;
  // The clipboard takes ownership of the data object.
  clipboard->setMimeData(
      new memo::SelectionData(this, std::min(caret_, anchor_), std::max(caret_, anchor_)),
      QClipboard::Selection);
}

// Read-only stops what goes through Edit, undo and redo. setPlainText and the appends still work,
// so a program can fill a field that its user cannot change.
void MemoEdit::setReadOnly(bool readOnly) {
  readOnly_ = readOnly;
  setAttribute(Qt::WA_InputMethodEnabled, !readOnly);
}

// ---- the follow-up of appended text

void MemoEdit::FollowAtNextFrame() {
  followPending_ = true;
  // A running timer is not started again: lines arriving faster than frames would otherwise put
  // the follow-up off for as long as they keep coming.
  if (frame_.isActive()) return;
  const QScreen* s = screen();
  // A screen that reports no usable rate counts as 60 Hz, which gives a wait of 16 ms.
  const qreal hz = s && s->refreshRate() >= 1 ? s->refreshRate() : 60;
  frame_.start(std::max(1, static_cast<int>(1000 / hz)), Qt::PreciseTimer, this);
}

// Does now what the frame timer would do, and stops the timer so that it is not done twice. With
// nothing pending it returns at once, which lets event handlers call it freely.
void MemoEdit::CatchUp() {
  if (!followPending_) return;
  followPending_ = false;
  frame_.stop();
  // The bars move once a frame, to where the view ends up.
  const ScrollBar::Batch vBatch(verticalScrollBar()), hBatch(horizontalScrollBar());
  ensureCursorVisible();
  RestartBlink();
  viewport()->update();
  NotifyCaret();
}

// ---- geometry

void MemoEdit::UpdateMetrics() {
  // The font goes first: the widths dropped by the next call are measured again through the layout
  // as soon as the bars are set.
  layout_.SetFont(font());
  lines_.InvalidateWidths();
  SyncScrollBars();
  viewport()->update();
}

// The composed text belongs to the caret's line only, so other lines get null. Its place is copied
// from the caret on each call, which saves the code that moves the caret from keeping it up to
// date.
const memo::Preedit* MemoEdit::PreeditOn(qsizetype line) const {
  if (!composing_ || line != caret_.line) return nullptr;
  preedit_.line = caret_.line;
  preedit_.column = caret_.column;
  return &preedit_;
}

double MemoEdit::XOf(MemoPos pos) const {
  return layout_.XOf(pos.line, View(pos.line), pos.column, PreeditOn(pos.line));
}

double MemoEdit::CaretX() const {
  const memo::Preedit* preedit = PreeditOn(caret_.line);
  // While composing, the caret stands inside text that is not in the storage, so a column of the
  // line cannot say where it is.
  if (preedit) return layout_.PreeditCaretX(View(caret_.line), *preedit);
  return XOf(caret_);
}

qsizetype MemoEdit::ColumnAt(qsizetype line, double x) const {
  return layout_.ColumnAt(line, View(line), x, PreeditOn(line));
}

double MemoEdit::ContentWidth() const {
  // The widest line that exists, and the caret, which a pre-edit may carry
  // beyond it.
  return std::max(lines_.MaxWidth(), CaretX());
}

// Counts whole lines, and at least one so that a page step still moves in a tiny window: 203
// pixels of height with lines of 16 give 200 / 16 = 12.
int MemoEdit::VisibleLines() const {
  return std::max(1, (viewport()->height() - kMargin) / lineHeight());
}

// The last line can reach the bottom of the view but not scroll above it: 100 lines with 12
// visible give 88, and a text that fits gives 0.
qsizetype MemoEdit::LastTop() const {
  return std::max<qsizetype>(0, lines_.Count() - VisibleLines());
}

double MemoEdit::MaxScrollX() const {
  // Room for a margin on each side and the caret's one pixel: content of 1000 in a viewport of 400
  // gives 1000 + 6 + 1 - 400 = 607.
  return std::max(0.0, ContentWidth() + 2 * kMargin + 1 - viewport()->width());
}

void MemoEdit::SetTop(qsizetype top) {
  top = std::clamp<qsizetype>(top, 0, LastTop());
  if (top == top_) return;
  top_ = top;
  SyncScrollBars();
  viewport()->update();
}

void MemoEdit::SetScrollX(double x) {
  x = std::clamp(x, 0.0, MaxScrollX());
  if (x == scrollX_) return;
  scrollX_ = x;
  SyncScrollBars();
  viewport()->update();
}

void MemoEdit::scrollToLine(qsizetype line) {
  // Done first, because SetTop returns early when the line is already on top and would leave the
  // bars stale.
  if (scrollBarsStale_) SyncScrollBars();
  SetTop(line);
}

// Carries the text's size and the scroll position over to the bars, after pulling top_ and
// scrollX_ back into range, as a shorter text or a larger window may require.
void MemoEdit::SyncScrollBars() {
  scrollBarsStale_ = false;
  const int page = VisibleLines();
  const qsizetype lastTop = LastTop();
  top_ = std::clamp<qsizetype>(top_, 0, lastTop);
  const double maxX = MaxScrollX();
  scrollX_ = std::clamp(scrollX_, 0.0, maxX);
  // Setting a bar's value calls scrollContentsBy. Without this mark it would take the rounded bar
  // value for a move by the user and write it back to top_ or scrollX_.
  settingBars_ = true;
  QScrollBar* v = verticalScrollBar();
  QScrollBar* h = horizontalScrollBar();
  const ScrollBar::Batch vBatch(v), hBatch(h);
  const int vMax = static_cast<int>(std::min(lastTop, kBarSpan));
  // The range is set before the value, since a bar clamps its value to the range it has.
  if (v->maximum() != vMax) v->setRange(0, vMax);
  // On a mapped bar the page shrinks by the same factor as the lines: 40 visible lines with
  // lastTop at 2^31 become a page of 20.
  const int vPage =
      lastTop <= kBarSpan
          ? page
          : std::max(1, static_cast<int>(static_cast<long double>(page) * kBarSpan / lastTop));
  if (v->pageStep() != vPage) v->setPageStep(vPage);
  v->setValue(ToBar(top_, lastTop));
  const bool mapped = maxX > static_cast<double>(kBarSpan);
  // Rounded up so that the last part of a pixel can be reached: a maxX of 607.3 gives 608, and
  // scrollContentsBy cuts the value back to maxX.
  const int hMax = mapped ? static_cast<int>(kBarSpan) : static_cast<int>(std::ceil(maxX));
  if (h->maximum() != hMax) h->setRange(0, hMax);
  const int width = std::max(1, viewport()->width());
  const int hPage =
      mapped ? std::max(1, static_cast<int>(width / maxX * static_cast<double>(kBarSpan))) : width;
  if (h->pageStep() != hPage) h->setPageStep(hPage);
  h->setSingleStep(std::max(1, mapped ? 1 : lineHeight()));
  h->setValue(mapped
                  ? static_cast<int>(std::lround(scrollX_ / maxX * static_cast<double>(kBarSpan)))
                  : static_cast<int>(std::lround(scrollX_)));
  settingBars_ = false;
}

void MemoEdit::scrollContentsBy(int dx, int dy) {
  // dx and dy serve only to tell which bar moved; the new position is read from the bar itself.
  if (settingBars_) return;
  // The user moved a bar: its value is the truth now.
  if (dy != 0)
    top_ = std::clamp<qsizetype>(FromBar(verticalScrollBar()->value(), LastTop()), 0, LastTop());
  if (dx != 0) {
    const double maxX = MaxScrollX();
    const int value = horizontalScrollBar()->value();
    scrollX_ = maxX > static_cast<double>(kBarSpan) ? value * maxX / static_cast<double>(kBarSpan)
                                                    : std::min<double>(value, maxX);
  }
  viewport()->update();
  // The caret moved on the screen: a candidate window follows it.
  if (hasFocus()) QGuiApplication::inputMethod()->update(Qt::ImCursorRectangle);
}

// Maps a viewport point to the nearest text position; points outside the text land on its first or
// last line.
MemoPos MemoEdit::posAt(QPoint point) const {
  const qsizetype row =
      static_cast<qsizetype>(std::floor((point.y() - kMargin) / double(lineHeight())));
  const qsizetype line = std::clamp<qsizetype>(top_ + row, 0, lines_.Count() - 1);
  // The layout's cursor positions come from the same finder as the
  // boundaries, without their guard: a click lands between clusters.
  return {line, BoundariesOf(line).Snapped(ColumnAt(line, point.x() + scrollX_ - kMargin))};
}

// In viewport coordinates, and outside the viewport when the caret is scrolled away. The row is
// computed in double and then clamped by Pixel, as the caret may be millions of lines from top_.
QRect MemoEdit::cursorRect() const {
  const double y = kMargin + static_cast<double>(caret_.line - top_) * lineHeight();
  return QRect(Pixel(kMargin + CaretX() - scrollX_), Pixel(y), 1, lineHeight());
}

// The box of the character at pos, up to the next grapheme boundary, so a base letter and its
// marks share one box. At the end of a line it is one pixel wide.
QRect MemoEdit::rectOf(MemoPos pos) const {
  pos = Clamped(pos);
  const double y = kMargin + static_cast<double>(pos.line - top_) * lineHeight();
  const double x = kMargin + XOf(pos) - scrollX_;
  const qsizetype length = lines_.Length(pos.line);
  double right = x + 1;
  if (pos.column < length) {
    const memo::LineBoundaries boundaries = BoundariesOf(pos.line);
    right = kMargin + XOf({pos.line, boundaries.NextGrapheme(pos.column)}) - scrollX_;
  }
  // QRect counts its bottom right corner in, hence the -1: from x = 10 to 18 the corner is at 17
  // and the width 8.
  return QRect(QPoint(Pixel(x), Pixel(y)), QPoint(Pixel(right) - 1, Pixel(y + lineHeight()) - 1));
}

void MemoEdit::ensureVisible(MemoPos pos) {
  if (scrollBarsStale_) SyncScrollBars();
  pos = Clamped(pos);
  const int page = VisibleLines();
  qsizetype top = top_;
  if (pos.line < top) {
    top = pos.line;
  } else if (pos.line >= top + page) {
    top = pos.line - page + 1;
  }
  // At the caret a composition may push the drawn caret away from its column, so CaretX decides
  // there.
  const double x = pos == caret_ ? CaretX() : XOf(pos);
  const double room = viewport()->width() - 2 * kMargin - 1;
  double left = scrollX_;
  if (x < left) {
    left = x;
  } else if (x > left + room) {
    left = x - room;
  }
  if (top == top_ && left == scrollX_) return;
  top_ = std::clamp<qsizetype>(top, 0, LastTop());
  scrollX_ = std::clamp(left, 0.0, MaxScrollX());
  SyncScrollBars();
  viewport()->update();
}

void MemoEdit::ensureCursorVisible() {
  ensureVisible(caret_);
}

void MemoEdit::showEvent(QShowEvent* e) {
  QAbstractScrollArea::showEvent(e);
  CatchUp();
  // CatchUp may have had nothing to do, but the new size changes how many lines fit, so the bars
  // are set in any case.
  SyncScrollBars();
}

void MemoEdit::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  CatchUp();
  SyncScrollBars();
}

void MemoEdit::changeEvent(QEvent* e) {
  QAbstractScrollArea::changeEvent(e);
  if (e->type() == QEvent::FontChange) UpdateMetrics();
}

// ---- drawing

void MemoEdit::paintEvent(QPaintEvent* e) {
  // Settles what Changed or Appended left open, before top_ and scrollX_ are used below.
  if (scrollBarsStale_) SyncScrollBars();
  QPainter painter(viewport());
  const QRect area = e->rect();
  const double left = kMargin - scrollX_;
  const MemoPos from = std::min(caret_, anchor_), to = std::max(caret_, anchor_);
  // Starts at the first row the exposed area touches and stops below its last, so a blinking caret
  // redraws one line and not the whole view.
  const qsizetype firstRow = std::max(0, (area.top() - kMargin) / lineHeight());
  const memo::Layout::Painting painting(layout_);
  for (qsizetype line = top_ + firstRow; line < lines_.Count(); ++line) {
    const auto y = static_cast<int>(kMargin + (line - top_) * lineHeight());
    if (y > area.bottom()) break;
    const MemoLineView text = View(line);
    memo::Layout::Selection selection;
    if (from != to && line >= from.line && line <= to.line) {
      selection.from = line == from.line ? from.column : 0;
      selection.to = line == to.line ? to.column : text.size();
      selection.lineBreak = line < to.line;
    }
    layout_.Draw(painter, palette(), line, text, left, y, area.left(), area.right() + 1, selection,
                 PreeditOn(line));
  }
  // An input method may hide the caret while it composes; a read-only field shows none at all.
  const bool caretShown = !composing_ || preedit_.cursorVisible;
  if (hasFocus() && caretShown_ && caretShown && !readOnly_) {
    painter.fillRect(cursorRect(), palette().text());
  }
}

void MemoEdit::RestartBlink() {
  // Starts with the caret shown, so that it does not vanish while it moves or the user types.
  caretShown_ = true;
  if (!hasFocus()) {
    blink_.stop();
    return;
  }
  // The flash time covers one showing and one hiding, so the timer runs at half of it: 1000 ms
  // toggles every 500. Zero or less means a steady caret.
  const int flash = QApplication::cursorFlashTime();
  if (flash > 0) {
    blink_.start(flash / 2, this);
  } else {
    blink_.stop();
  }
}

void MemoEdit::NotifyCaret() {
  if (hasFocus()) QGuiApplication::inputMethod()->update(Qt::ImQueryInput);
  if (accessibility_.On()) {
    QAccessibleTextCursorEvent event(
        this, static_cast<int>(std::min<qsizetype>(OffsetOf(caret_), INT_MAX)));
    QAccessible::updateAccessibility(&event);
  }
}

void MemoEdit::timerEvent(QTimerEvent* e) {
  if (e->timerId() == frame_.timerId()) {
    CatchUp();
    return;
  }
  if (e->timerId() == autoScroll_.timerId()) {
    // The button's real state is asked too, as the release may have gone elsewhere and drag_ would
    // then keep the view scrolling.
    if (drag_ == Drag::None || !(QGuiApplication::mouseButtons() & Qt::LeftButton)) {
      autoScroll_.stop();
      return;
    }
    // A mouse at rest sends no move events, so its position is asked for. The farther it is above
    // or below the view, the more lines each tick scrolls.
    ExtendDrag(posAt(viewport()->mapFromGlobal(QCursor::pos())));
    ensureCursorVisible();
    return;
  }
  if (e->timerId() != blink_.timerId()) {
    QAbstractScrollArea::timerEvent(e);
    return;
  }
  caretShown_ = !caretShown_;
  viewport()->update(cursorRect());
}

void MemoEdit::focusInEvent(QFocusEvent* e) {
  QAbstractScrollArea::focusInEvent(e);
  RestartBlink();
  viewport()->update();
}

void MemoEdit::focusOutEvent(QFocusEvent* e) {
  QAbstractScrollArea::focusOutEvent(e);
  blink_.stop();
  viewport()->update();
}

// ---- keys

memo::LineBoundaries MemoEdit::BoundariesOf(qsizetype line) const {
  // Hands over a way to fetch pieces of the line, so a very long line need not be copied whole.
  // The length is taken now and the text read later: the result must not be used after the line
  // has changed.
  return memo::LineBoundaries(lines_.Length(line), [this, line](qsizetype a, qsizetype b) {
    return View(line).mid(a, b - a).toString();
  });
}

std::pair<MemoPos, MemoPos> MemoEdit::WordAround(MemoPos pos) const {
  const memo::LineBoundaries boundaries = BoundariesOf(pos.line);
  const auto [from, to] = boundaries.ItemAt(pos.column);
  return {{pos.line, from}, {pos.line, to}};
}

// The range includes the line's break, so deleting it removes the line. The last line has no break
// and ends at its length.
std::pair<MemoPos, MemoPos> MemoEdit::LineAround(qsizetype line) const {
  const MemoPos end =
      line + 1 < lines_.Count() ? MemoPos{line + 1, 0} : MemoPos{line, lines_.Length(line)};
  return {{line, 0}, end};
}

// Works out where a motion leads from p without moving anything; Delete and Backspace use it to
// find what to remove. At either end of the text, Left and Right return p itself.
MemoPos MemoEdit::Moved(MemoPos p, Motion motion) const {
  const qsizetype length = lines_.Length(p.line);
  const memo::LineBoundaries boundaries = BoundariesOf(p.line);
  switch (motion) {
    case Motion::Left:
      if (p.column > 0) return {p.line, boundaries.PreviousGrapheme(p.column)};
      return p.line > 0 ? MemoPos{p.line - 1, lines_.Length(p.line - 1)} : p;
    case Motion::Right:
      if (p.column < length) return {p.line, boundaries.NextGrapheme(p.column)};
      return p.line + 1 < lines_.Count() ? MemoPos{p.line + 1, 0} : p;
    case Motion::WordLeft:
      // At the start of a line a word motion crosses only the break, to the end of the line
      // before.
      if (p.column == 0) return Moved(p, Motion::Left);
      return {p.line, boundaries.PreviousWordStart(p.column)};
    case Motion::WordRight:
      if (p.column == length) return Moved(p, Motion::Right);
      return {p.line, boundaries.NextWordStart(p.column)};
    case Motion::Up:
    case Motion::Down:
    case Motion::PageUp:
    case Motion::PageDown: {
      const qsizetype step = motion == Motion::Up || motion == Motion::Down ? 1 : VisibleLines();
      const qsizetype sign = motion == Motion::Up || motion == Motion::PageUp ? -1 : 1;
      const qsizetype line = std::clamp<qsizetype>(p.line + sign * step, 0, lines_.Count() - 1);
      // With no line left in that direction, Up goes to the start of the line and Down to its end.
      if (line == p.line) return sign < 0 ? MemoPos{line, 0} : MemoPos{line, length};
      // The remembered x wins over the caret's own, which may have been cut short by a shorter
      // line on the way.
      const double x = goalX_ >= 0 ? goalX_ : XOf(p);
      // The layout's column, between clusters as a click's is.
      return {line, BoundariesOf(line).Snapped(ColumnAt(line, x))};
    }
    case Motion::LineStart:
      return {p.line, 0};
    case Motion::LineEnd:
      return {p.line, length};
    case Motion::TextStart:
      return {};
    case Motion::TextEnd:
      return lines_.End();
  }
  return p;
}

// Returns false for a key it has no use for, which the caller then leaves to the parent. Copy and
// Select All come before the read-only test, because they change nothing.
bool MemoEdit::HandleEditKey(QKeyEvent* e) {
  if (e->matches(QKeySequence::Copy)) {
    copy();
    return true;
  }
  if (e->matches(QKeySequence::SelectAll)) {
    selectAll();
    return true;
  }
  if (readOnly_) return false;
  const bool ctrl = e->modifiers().testFlag(Qt::ControlModifier);
  if (e->matches(QKeySequence::Undo)) {
    undo();
  } else if (e->matches(QKeySequence::Redo) ||
             (ctrl && e->key() == Qt::Key_Y && !e->modifiers().testFlag(Qt::ShiftModifier))) {
    redo();
  } else if (e->matches(QKeySequence::Cut)) {
    cut();
  } else if (e->matches(QKeySequence::Paste)) {
    paste();
  } else if (e->matches(QKeySequence::InsertParagraphSeparator) ||
             e->matches(QKeySequence::InsertLineSeparator)) {
    ReplaceSelection(QStringLiteral("\n"), MemoHistory::Kind::Typing);
  } else if (e->key() == Qt::Key_Backspace || e->key() == Qt::Key_Delete ||
             e->matches(QKeySequence::DeleteStartOfWord) ||
             e->matches(QKeySequence::DeleteEndOfWord)) {
    const bool back = e->key() == Qt::Key_Backspace;
    if (hasSelection()) {
      removeSelectedText();
    } else {
      const bool word =
          e->matches(QKeySequence::DeleteStartOfWord) || e->matches(QKeySequence::DeleteEndOfWord);
      const Motion motion = back ? (word ? Motion::WordLeft : Motion::Left)
                                 : (word ? Motion::WordRight : Motion::Right);
      const MemoPos other = Moved(caret_, motion);
      Edit(std::min(caret_, other), std::max(caret_, other), QString(),
           back ? MemoHistory::Kind::DeleteBack : MemoHistory::Kind::DeleteForward);
    }
  } else if (e->key() == Qt::Key_Tab && !tabChangesFocus_) {
    ReplaceSelection(QStringLiteral("\t"), MemoHistory::Kind::Typing);
  } else {
    const QString text = e->text();
    // Only Ctrl by itself turns text away. Ctrl together with Alt lets it through, since
    // characters typed with AltGr may arrive with both set.
    if (!Typeable(text) || (e->modifiers() & (Qt::ControlModifier | Qt::AltModifier |
                                              Qt::MetaModifier)) == Qt::ControlModifier) {
      return false;
    }
    ReplaceSelection(text, MemoHistory::Kind::Typing);
  }
  return true;
}

void MemoEdit::keyPressEvent(QKeyEvent* e) {
  // The first matching entry wins. Lines are not wrapped here, so the block keys do the same as
  // the line keys.
  static const KeyMotion kMotions[] = {
      {QKeySequence::MoveToNextChar, int(Motion::Right), false},
      {QKeySequence::MoveToPreviousChar, int(Motion::Left), false},
      {QKeySequence::MoveToNextWord, int(Motion::WordRight), false},
      {QKeySequence::MoveToPreviousWord, int(Motion::WordLeft), false},
      {QKeySequence::MoveToNextLine, int(Motion::Down), false},
      {QKeySequence::MoveToPreviousLine, int(Motion::Up), false},
      {QKeySequence::MoveToNextPage, int(Motion::PageDown), false},
      {QKeySequence::MoveToPreviousPage, int(Motion::PageUp), false},
      {QKeySequence::MoveToStartOfLine, int(Motion::LineStart), false},
      {QKeySequence::MoveToEndOfLine, int(Motion::LineEnd), false},
      {QKeySequence::MoveToStartOfBlock, int(Motion::LineStart), false},
      {QKeySequence::MoveToEndOfBlock, int(Motion::LineEnd), false},
      {QKeySequence::MoveToStartOfDocument, int(Motion::TextStart), false},
      {QKeySequence::MoveToEndOfDocument, int(Motion::TextEnd), false},
      {QKeySequence::SelectNextChar, int(Motion::Right), true},
      {QKeySequence::SelectPreviousChar, int(Motion::Left), true},
      {QKeySequence::SelectNextWord, int(Motion::WordRight), true},
      {QKeySequence::SelectPreviousWord, int(Motion::WordLeft), true},
      {QKeySequence::SelectNextLine, int(Motion::Down), true},
      {QKeySequence::SelectPreviousLine, int(Motion::Up), true},
      {QKeySequence::SelectNextPage, int(Motion::PageDown), true},
      {QKeySequence::SelectPreviousPage, int(Motion::PageUp), true},
      {QKeySequence::SelectStartOfLine, int(Motion::LineStart), true},
      {QKeySequence::SelectEndOfLine, int(Motion::LineEnd), true},
      {QKeySequence::SelectStartOfBlock, int(Motion::LineStart), true},
      {QKeySequence::SelectEndOfBlock, int(Motion::LineEnd), true},
      {QKeySequence::SelectStartOfDocument, int(Motion::TextStart), true},
      {QKeySequence::SelectEndOfDocument, int(Motion::TextEnd), true},
  };
  // Text may have been appended since the last frame; the motions below must start from a view
  // that has caught up.
  CatchUp();
  if (scrollBarsStale_) SyncScrollBars();
  for (const KeyMotion& m : kMotions) {
    if (!e->matches(m.key)) continue;
    const auto motion = static_cast<Motion>(m.motion);
    const bool vertical = motion == Motion::Up || motion == Motion::Down ||
                          motion == Motion::PageUp || motion == Motion::PageDown;
    MemoPos target = Moved(caret_, motion);
    // Left and Right end a selection at its near edge, as text fields do.
    if (!m.select && hasSelection() && (motion == Motion::Left || motion == Motion::Right)) {
      target = motion == Motion::Left ? std::min(caret_, anchor_) : std::max(caret_, anchor_);
    }
    // Up and Down keep the x they started from: from x = 300 through a short line, the next long
    // line is entered at 300 again. It is worked out before the caret moves and stored after it;
    // another motion resets it to -1.
    const double goal = vertical ? (goalX_ >= 0 ? goalX_ : XOf(caret_)) : -1;
    if (motion == Motion::PageUp || motion == Motion::PageDown) {
      // The view moves by as many lines as the caret, which keeps the caret on the same row of the
      // window where the ends of the text allow.
      SetTop(top_ + (target.line - caret_.line));
    }
    MoveCaret(target, m.select);
    goalX_ = goal;
    if (m.select) SelectionChanged();
    ensureCursorVisible();
    e->accept();
    return;
  }
  if (HandleEditKey(e)) {
    ensureCursorVisible();
    e->accept();
    return;
  }
  e->ignore();
}

bool MemoEdit::event(QEvent* e) {
  // Accepting this event makes Qt deliver the key as an ordinary key press instead of triggering a
  // shortcut of the window.
  if (e->type() == QEvent::ShortcutOverride) {
    // Keys the field uses itself are not the window's shortcuts.
    auto* key = static_cast<QKeyEvent*>(e);
    const bool plainText =
        Typeable(key->text()) && !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier));
    if (plainText || key->matches(QKeySequence::Copy) || key->matches(QKeySequence::Cut) ||
        key->matches(QKeySequence::Paste) || key->matches(QKeySequence::SelectAll) ||
        key->matches(QKeySequence::Undo) || key->matches(QKeySequence::Redo) ||
        (key->key() == Qt::Key_Y && key->modifiers() == Qt::ControlModifier) ||
        key->key() == Qt::Key_Home || key->key() == Qt::Key_End ||
        key->key() == Qt::Key_Backspace || key->key() == Qt::Key_Delete) {
      e->accept();
      return true;
    }
  } else if (e->type() == QEvent::KeyPress && !tabChangesFocus_) {
    auto* key = static_cast<QKeyEvent*>(e);
    // The base class would use Tab to move the focus before keyPressEvent saw it. Tab with Shift
    // still goes there and moves the focus back.
    if (key->key() == Qt::Key_Tab && !(key->modifiers() & ~Qt::KeypadModifier)) {
      keyPressEvent(key);
      return true;
    }
  }
  return QAbstractScrollArea::event(e);
}

// ---- mouse

void MemoEdit::ExtendDrag(MemoPos pos) {
  switch (drag_) {
    case Drag::None:
      return;
    case Drag::Chars:
      MoveCaret(pos, true);
      break;
    case Drag::Words:
    case Drag::Lines: {
      // Grows by whole words or lines and keeps the first one selected. If that was columns 4 to
      // 8, a word at 12 to 15 selects 4 to 15, while one at 0 to 3 swaps the anchor to 8 and puts
      // the caret at 0.
      const auto [from, to] = drag_ == Drag::Words ? WordAround(pos) : LineAround(pos.line);
      if (from < dragFrom_) {
        anchor_ = dragTo_;
        MoveCaret(from, true);
      } else {
        anchor_ = dragFrom_;
        MoveCaret(std::max(to, dragTo_), true);
      }
      break;
    }
  }
  goalX_ = -1;
}

void MemoEdit::mousePressEvent(QMouseEvent* e) {
  // Comes before posAt, since committing changes the text and may shift what lies under the mouse.
  CommitPreedit();
  const QPoint at = e->position().toPoint();
  const MemoPos pos = posAt(at);
  if (e->button() == Qt::LeftButton) {
    // Qt reports the third press of a triple click as a plain press, so it is told by its time and
    // distance from the double click. The mark is cleared right after, which makes a fourth press
    // a single click again.
    const bool triple = sinceDoubleClick_.isValid() &&
                        sinceDoubleClick_.elapsed() < QApplication::doubleClickInterval() &&
                        (at - doubleClickAt_).manhattanLength() < QApplication::startDragDistance();
    sinceDoubleClick_.invalidate();
    if (triple) {
      drag_ = Drag::Lines;
      std::tie(dragFrom_, dragTo_) = LineAround(pos.line);
      anchor_ = dragFrom_;
      MoveCaret(dragTo_, true);
    } else {
      drag_ = Drag::Chars;
      MoveCaret(pos, e->modifiers().testFlag(Qt::ShiftModifier));
    }
    goalX_ = -1;
    ensureCursorVisible();
  } else if (e->button() == Qt::MiddleButton && !readOnly_ &&
             QGuiApplication::clipboard()->supportsSelection()) {
    const QString text = QGuiApplication::clipboard()->text(QClipboard::Selection);
    // Collapses the selection at the click, so the pasted text goes in there and replaces nothing.
    setCaret(pos);
    if (!text.isEmpty()) insertText(text);
  }
  e->accept();
}

void MemoEdit::mouseMoveEvent(QMouseEvent* e) {
  if (drag_ == Drag::None || !(e->buttons() & Qt::LeftButton)) return;
  const QPoint at = e->position().toPoint();
  ExtendDrag(posAt(at));
  ensureCursorVisible();
  // A mouse held still beyond the edge goes on scrolling the selection.
  if (viewport()->rect().contains(at)) {
    autoScroll_.stop();
  } else if (!autoScroll_.isActive()) {
    autoScroll_.start(50, this);
  }
}

void MemoEdit::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  drag_ = Drag::None;
  autoScroll_.stop();
  // The primary selection is set once, when the drag ends, not at each step of the mouse.
  SelectionChanged();
}

// Takes the place of the second press. The word found here is what ExtendDrag keeps selected, and
// the time and place noted let the next press count as a triple click.
void MemoEdit::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  const QPoint at = e->position().toPoint();
  std::tie(dragFrom_, dragTo_) = WordAround(posAt(at));
  anchor_ = dragFrom_;
  MoveCaret(dragTo_, true);
  goalX_ = -1;
  drag_ = Drag::Words;
  sinceDoubleClick_.start();
  doubleClickAt_ = at;
  SelectionChanged();
}

void MemoEdit::wheelEvent(QWheelEvent* e) {
  CatchUp();
  const QPoint delta = e->angleDelta();
  if (delta.y() != 0 && !(e->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier))) {
    // A notch is 120 units; finer devices send less, and the rest is carried over: three steps of
    // 50 make 150, one notch with 30 left. The division rounds towards zero, so it works the same
    // both ways.
    wheelRest_ += delta.y();
    const int notches = wheelRest_ / 120;
    wheelRest_ -= notches * 120;
    if (scrollBarsStale_) SyncScrollBars();
    SetTop(top_ - qsizetype{notches} * QApplication::wheelScrollLines());
    e->accept();
    return;
  }
  if (delta.x() != 0 || delta.y() != 0) {
    const int steps = delta.x() != 0 ? delta.x() : delta.y();
    SetScrollX(scrollX_ - steps / 120.0 * 3 * lineHeight());
    e->accept();
    return;
  }
  e->ignore();
}

// The caller deletes the menu, although this widget is its parent; contextMenuEvent does so once
// exec returns. The enabled states are fixed at creation, so a menu must be made afresh for each
// showing.
QMenu* MemoEdit::createStandardContextMenu() {
  auto* menu = new QMenu(this);
  const bool editable = !readOnly_;
  QAction* undoAction = menu->addAction(tr("&Undo"), this, &MemoEdit::undo);
  undoAction->setShortcut(QKeySequence::Undo);
  undoAction->setEnabled(editable && canUndo());
  QAction* redoAction = menu->addAction(tr("&Redo"), this, &MemoEdit::redo);
  redoAction->setShortcut(QKeySequence::Redo);
  redoAction->setEnabled(editable && canRedo());
  menu->addSeparator();
  QAction* cutAction = menu->addAction(tr("Cu&t"), this, &MemoEdit::cut);
  cutAction->setShortcut(QKeySequence::Cut);
  cutAction->setEnabled(editable && hasSelection());
  QAction* copyAction = menu->addAction(tr("&Copy"), this, &MemoEdit::copy);
  copyAction->setShortcut(QKeySequence::Copy);
  copyAction->setEnabled(hasSelection());
  QAction* pasteAction = menu->addAction(tr("&Paste"), this, &MemoEdit::paste);
  pasteAction->setShortcut(QKeySequence::Paste);
  pasteAction->setEnabled(editable && !QGuiApplication::clipboard()->text().isEmpty());
  QAction* deleteAction = menu->addAction(tr("Delete"), this, &MemoEdit::removeSelectedText);
  deleteAction->setEnabled(editable && hasSelection());
  menu->addSeparator();
  QAction* allAction = menu->addAction(tr("Select All"), this, &MemoEdit::selectAll);
  allAction->setShortcut(QKeySequence::SelectAll);
  // An empty text is one line of length 0.
  allAction->setEnabled(lines_.Count() > 1 || lines_.Length(0) > 0);
  return menu;
}

void MemoEdit::contextMenuEvent(QContextMenuEvent* e) {
  CatchUp();
  std::unique_ptr<QMenu> menu(createStandardContextMenu());
  menu->exec(e->globalPos());
  if (hasFocus()) ensureCursorVisible();
}

// ---- input methods

void MemoEdit::CommitPreedit() {
  if (!composing_) return;
  // The input method commits what it composes, or the composition is dropped.
  QGuiApplication::inputMethod()->commit();
  // commit may have sent the input method event already, and inputMethodEvent then ended the
  // composition. Otherwise the composed text is dropped here.
  if (!composing_) return;
  composing_ = false;
  viewport()->update();
}

// Commits finished text first, then takes over the new pre-edit, which is drawn at the caret but
// stays out of the storage and the history until it is committed.
void MemoEdit::inputMethodEvent(QInputMethodEvent* e) {
  CatchUp();
  if (readOnly_) {
    e->ignore();
    return;
  }
  if (!e->commitString().isEmpty() || e->replacementLength() > 0) {
    // The range is relative to the caret, so a selection has to go before the caret's column and
    // line are read.
    if ((e->replacementStart() != 0 || e->replacementLength() != 0) && hasSelection()) {
      removeSelectedText();
    }
    // A replacement range counts from the caret, within its line.
    const qsizetype length = lines_.Length(caret_.line);
    // Made after the selection is gone, as it holds the line's length, and last used before Edit
    // changes the line.
    const memo::LineBoundaries boundaries = BoundariesOf(caret_.line);
    const qsizetype start =
        boundaries.Snapped(std::clamp<qsizetype>(caret_.column + e->replacementStart(), 0, length));
    // The end goes to the end of the character it falls in.
    qsizetype end = std::clamp<qsizetype>(start + e->replacementLength(), start, length);
    if (boundaries.Snapped(end) != end) end = boundaries.NextGrapheme(end);
    MemoPos from = std::min(caret_, anchor_), to = std::max(caret_, anchor_);
    // With the caret at column 10, a start of -3 and a length of 3 replace columns 7 to 10.
    // Without a range the selection is replaced, or the text goes in at the caret.
    if (e->replacementStart() != 0 || e->replacementLength() != 0) {
      from = {caret_.line, start};
      to = {caret_.line, end};
    }
    Edit(from, to, e->commitString(), MemoHistory::Kind::Typing);
  }
  preedit_.text = e->preeditString();
  preedit_.formats.clear();
  // Where the input method names no cursor, it stands at the end of the pre-edit and is shown.
  preedit_.cursor = static_cast<int>(preedit_.text.size());
  preedit_.cursorVisible = true;
  for (const QInputMethodEvent::Attribute& a : e->attributes()) {
    if (a.type == QInputMethodEvent::TextFormat) {
      const QTextCharFormat format = a.value.value<QTextFormat>().toCharFormat();
      if (format.isValid() && a.length > 0) preedit_.formats.append({a.start, a.length, format});
    } else if (a.type == QInputMethodEvent::Cursor) {
      preedit_.cursor = std::clamp(a.start, 0, static_cast<int>(preedit_.text.size()));
      // A cursor attribute of length 0 asks for a hidden cursor.
      preedit_.cursorVisible = a.length != 0;
    }
  }
  // Composed text without any format of its own is underlined, to set it apart from the text of
  // the line.
  if (preedit_.formats.isEmpty() && !preedit_.text.isEmpty()) {
    QTextCharFormat underline;
    underline.setUnderlineStyle(QTextCharFormat::SingleUnderline);
    preedit_.formats.append({0, static_cast<int>(preedit_.text.size()), underline});
  }
  ++preedit_.serial;
  composing_ = !preedit_.text.isEmpty();
  // A selection collapses to the caret when composing starts; its text stays.
  if (composing_ && hasSelection()) MoveCaret(caret_, false);
  scrollBarsStale_ = true;
  viewport()->update();
  ensureCursorVisible();
  NotifyCaret();
  e->accept();
}

QVariant MemoEdit::inputMethodQuery(Qt::InputMethodQuery query) const {
  // The surrounding text is a window of the caret's line: a line may be
  // megabytes long. Its edges cut no character in two; they are found only
  // for the queries that need them.
  const auto edges = [this] {
    const qsizetype length = lines_.Length(caret_.line);
    const memo::LineBoundaries boundaries = BoundariesOf(caret_.line);
    return std::pair{boundaries.Snapped(std::max<qsizetype>(0, caret_.column - kSurrounding)),
                     boundaries.Snapped(std::min(length, caret_.column + kSurrounding))};
  };
  const auto window = [&](qsizetype from, qsizetype to) {
    return View(caret_.line).mid(from, to - from).toString();
  };
  switch (query) {
    case Qt::ImEnabled:
      return !readOnly_;
    case Qt::ImReadOnly:
      return readOnly_;
    case Qt::ImCursorRectangle:
      // The caret's rectangle is in viewport coordinates, while the input method expects the
      // widget's own, which include the frame.
      return QRectF(cursorRect().translated(viewport()->pos()));
    case Qt::ImAnchorRectangle:
      return QRectF(rectOf(anchor_).translated(viewport()->pos()));
    case Qt::ImFont:
      return font();
    case Qt::ImCursorPosition:
      // Counted from the window's start, to match the surrounding text: at column 5000 the window
      // begins near 3976 and the position is about 1024.
      return static_cast<int>(caret_.column - edges().first);
    case Qt::ImAnchorPosition: {
      const auto [windowStart, windowEnd] = edges();
      // An anchor on another line cannot be expressed in this window; reporting the caret's column
      // instead means no selection.
      const qsizetype anchor = anchor_.line == caret_.line
                                   ? std::clamp(anchor_.column, windowStart, windowEnd)
                                   : caret_.column;
      return static_cast<int>(anchor - windowStart);
    }
    case Qt::ImSurroundingText: {
      const auto [windowStart, windowEnd] = edges();
      return window(windowStart, windowEnd);
    }
    case Qt::ImTextBeforeCursor:
      return window(edges().first, caret_.column);
    case Qt::ImTextAfterCursor:
      return window(caret_.column, edges().second);
    case Qt::ImCurrentSelection:
      // A selection over several lines or longer than kSurrounding is reported as empty, which
      // spares copying a large piece of text for each query.
      return anchor_.line == caret_.line && std::abs(anchor_.column - caret_.column) <= kSurrounding
                 ? window(std::min(anchor_.column, caret_.column),
                          std::max(anchor_.column, caret_.column))
                 : QString();
    case Qt::ImAbsolutePosition:
      return static_cast<qlonglong>(OffsetOf(caret_));
    case Qt::ImMaximumTextLength:
      // An invalid value stands for no limit.
      return QVariant();
    case Qt::ImHints:
      return static_cast<int>(Qt::ImhMultiLine);
    default:
      return QAbstractScrollArea::inputMethodQuery(query);
  }
}
