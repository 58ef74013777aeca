#include <logfield/Edit.h>

#include "Accessible.h"
#include "Gutter.h"
#include "Layout.h"
#include "Selection.h"
#include "SelectionData.h"
#include "ShownLines.h"
#include "Viewport.h"

#include <text/Boundaries.h>
#include <text/History.h>
#include <text/LineStore.h>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCursor>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLoggingCategory>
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
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

namespace logfield {

namespace {

constexpr int kMargin = 3;  // between the frame and the text, as a text field has
QKeySequence ShowTimesKey() {
  return QKeySequence(Qt::CTRL | Qt::Key_T);
}

// Characters of the caret's line an input method sees on each side.
constexpr qsizetype kSurrounding = 1024;
// Pixel coordinates handed to Qt stay well inside int.
constexpr double kFarAway = 1 << 24;

struct KeyMotion {
  QKeySequence::StandardKey key;
  int motion;  // Edit::Motion
  bool select;
};

int Pixel(double x) {
  return static_cast<int>(std::lround(std::clamp(x, -kFarAway, kFarAway)));
}

// Breaks as the storage keeps them: one "\n" for each.
QString Normalized(const QString& text) {
  if (!text.contains(QLatin1Char('\r')) && !text.contains(QChar::ParagraphSeparator)) return text;
  QString out = text;
  out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  out.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  out.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
  return out;
}

// A key's text is typed when it holds no control character: this keeps
// Tab, Enter, Backspace and Escape out and lets surrogate pairs, marks and
// joiners in.
bool Typeable(const QString& text) {
  if (text.isEmpty()) return false;
  // Surrogates are no control characters: a pair passes unit by unit.
  return std::none_of(text.begin(), text.end(),
                      [](QChar c) { return c.category() == QChar::Other_Control; });
}

// Qt's accessibility bridge warns of every value change it drops for want
// of a value, as it drops those of a held bar (ScrollBarAccessible below):
// its log is quiet while a bar is held.
class QuietBridge {
 public:
  static void Hold() {
    if (held++ > 0 || category == nullptr) return;
    wasOn = category->isWarningEnabled();
    category->setEnabled(QtWarningMsg, false);
  }
  static void Release() {
    if (--held > 0 || category == nullptr) return;
    category->setEnabled(QtWarningMsg, wasOn);
  }
  static void Install() {
    static const bool installed = (next = QLoggingCategory::installFilter(Find), true);
    (void)installed;
  }

 private:
  static void Find(QLoggingCategory* found) {
    if (next) next(found);
    if (qstrcmp(found->categoryName(), "qt.accessibility.atspi") != 0) return;
    // Made at its first message, which may come from a held bar.
    category = found;
    if (held > 0) {
      wasOn = category->isWarningEnabled();
      category->setEnabled(QtWarningMsg, false);
    }
  }
  static inline QLoggingCategory::CategoryFilter next = nullptr;
  static inline QLoggingCategory* category = nullptr;
  static inline int held = 0;
  static inline bool wasOn = true;
};

// A scroll bar that paints again only when what it shows changes. A log
// that grows by thousands of lines a second moves the handle by less than a
// pixel in most frames, and painting an unchanged bar every frame took a
// measurable share of the main thread.
class ScrollBar final : public QScrollBar {
 public:
  explicit ScrollBar(Qt::Orientation orientation) : QScrollBar(orientation) {
    static const bool factory = (QAccessible::installFactory(AccessibleOf), true);
    (void)factory;
    QuietBridge::Install();
  }

  // Whether a follow of appended text moves the bar now: its moves are told
  // to assistive tools with the appends (TellValue), not once a frame.
  bool Held() const { return held_ > 0; }
  // Tells assistive tools of a value they were not told of.
  void TellValue() {
    if (value() == told_) return;
    told_ = value();
    QAccessibleValueChangeEvent event(this, told_);
    QAccessible::updateAccessibility(&event);
  }

  // Range, steps and value set together are judged once, as they end up
  // when the outermost batch closes: a new range alone would look like a
  // moved handle.
  class Batch {
   public:
    explicit Batch(QScrollBar* bar) : bar_(static_cast<ScrollBar&>(*bar)) {
      ++bar_.held_;
      QuietBridge::Hold();
    }
    ~Batch() {
      QuietBridge::Release();
      if (--bar_.held_ == 0 && std::exchange(bar_.changed_, false) && bar_.Moved()) bar_.update();
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    ScrollBar& bar_;
  };

 protected:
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
    shown_ = Now();
    QScrollBar::paintEvent(e);
  }

 private:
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
  bool Moved() const { return !shown_ || *shown_ != Now(); }

  static QAccessibleInterface* AccessibleOf(const QString&, QObject* object);

  std::optional<Look> shown_;  // as last painted
  int held_ = 0;               // batches open
  bool changed_ = false;
  int told_ = 0;  // the value assistive tools last heard of
};

// A scroll bar with its value for assistive tools. While a follow of
// appends holds the bar it has none: Qt's bridge then drops the change the
// slider announces, which a log streaming at full speed made 50 times a
// second, enough to keep a screen reader's queue growing.
class ScrollBarAccessible final : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit ScrollBarAccessible(ScrollBar* bar) : QAccessibleWidget(bar, QAccessible::ScrollBar) {}
  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ValueInterface) {
      return Bar()->Held() ? nullptr : static_cast<QAccessibleValueInterface*>(this);
    }
    return QAccessibleWidget::interface_cast(type);
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return QString::number(Bar()->value());
    return QAccessibleWidget::text(t);
  }
  QVariant currentValue() const override { return Bar()->value(); }
  void setCurrentValue(const QVariant& value) override { Bar()->setValue(value.toInt()); }
  QVariant maximumValue() const override { return Bar()->maximum(); }
  QVariant minimumValue() const override { return Bar()->minimum(); }
  QVariant minimumStepSize() const override { return Bar()->singleStep(); }

 private:
  ScrollBar* Bar() const { return static_cast<ScrollBar*>(widget()); }
};

QAccessibleInterface* ScrollBar::AccessibleOf(const QString&, QObject* object) {
  auto* bar = dynamic_cast<ScrollBar*>(object);
  return bar ? new ScrollBarAccessible(bar) : nullptr;
}

// A screen reader hears of a selection that starts, changes or ends, as
// Qt's editor tells it; a caret moving with nothing selected is no
// selection change.
void TellSelection(AccessibilityWatch& watch, QObject* field, const ShownLines& lines,
                   const Selection& before, const Selection& after) {
  if (before.Empty() && after.Empty()) return;
  if (before.caret == after.caret && before.anchor == after.anchor) return;
  watch.SelectionChanged(field, lines, after.anchor, after.caret);
}

}  // namespace

struct Edit::Internals {
  explicit Internals(const StoreLimits& limits) : lines(limits) {}
  Layout layout;  // before lines: the storage measures with it
  LineStore lines;
  ShownLines shown{lines};
  History history;
  Preedit preedit;
  AccessibilityWatch accessibility;
  Selection selection;
  Viewport view;
};

Edit::Edit(QWidget* parent) : Edit(StoreLimits{}, parent) {}

Edit::Edit(const StoreLimits& limits, QWidget* parent)
    : QAbstractScrollArea(parent),
      internals_(std::make_unique<Internals>(limits)),
      layout_(internals_->layout),
      store_(internals_->lines),
      lines_(internals_->shown),
      history_(internals_->history),
      preedit_(internals_->preedit),
      accessibility_(internals_->accessibility),
      selection_(internals_->selection),
      view_(internals_->view) {
  InstallAccessibleFactory();
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_InputMethodEnabled);
  viewport()->setCursor(Qt::IBeamCursor);
  viewport()->setBackgroundRole(QPalette::Base);
  viewport()->setAutoFillBackground(true);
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
  clock_.start();
  layout_.Follow(store_);
  auto* timesKey = new QAction(this);
  timesKey->setShortcut(ShowTimesKey());
  timesKey->setShortcutContext(Qt::WidgetShortcut);
  connect(timesKey, &QAction::triggered, this, [this] { setShowTimes(!showTimes()); });
  addAction(timesKey);
  AddFollowAction();
  UpdateMetrics();
}

Edit::~Edit() {
  delete panel_;  // it, and what it runs, before the text
  // What another program may still paste from the primary selection is
  // gone with the text.
  if (primary_) primary_->drop();
}

// ---- text and caret

QString Edit::toPlainText() const {
  return lines_.All();
}

qsizetype Edit::lineCount() const {
  return lines_.Count();
}

QString Edit::line(qsizetype index) const {
  return lines_.Line(index);
}

bool Edit::lastLineEmpty() const {
  return lines_.LastLineEmpty();
}

Pos Edit::endPos() const {
  return lines_.End();
}

Pos Edit::caret() const {
  return selection_.caret;
}

Pos Edit::anchor() const {
  return selection_.anchor;
}

bool Edit::hasSelection() const {
  return !selection_.Empty();
}

QString Edit::selectedText() const {
  return lines_.Text(selection_.From(), selection_.To());
}

Pos Edit::Clamped(Pos pos) const {
  pos.line = std::clamp<qsizetype>(pos.line, 0, lines_.Count() - 1);
  const qsizetype length = lines_.Length(pos.line);
  pos.column = std::clamp<qsizetype>(pos.column, 0, length);
  // Never between the halves of a character. A position inside a cluster
  // may stay: typing before a mark puts the caret there.
  if (pos.column > 0 && pos.column < length) {
    const LineView text = lines_.View(pos.line);
    if (text.at(pos.column - 1).isHighSurrogate() && text.at(pos.column).isLowSurrogate()) {
      pos.column = BoundariesOf(pos.line).Snapped(pos.column);
    }
  }
  return pos;
}

void Edit::setCaret(Pos pos, bool keepAnchor) {
  Select(selection_.Moved(pos, keepAnchor));
}

void Edit::Select(Selection next) {
  next.caret = Clamped(next.caret);
  const bool moved = next.caret != selection_.caret || next.anchor != selection_.anchor;
  const Selection before = std::exchange(selection_, next);
  if (moved) {
    RestartBlink();
    viewport()->update();
    NotifyCaret();
    TellSelection(accessibility_, this, lines_, before, selection_);
  }
}

void Edit::setSelection(Pos anchor, Pos caret) {
  Select(Selection::Range(Clamped(anchor), caret));
  OfferPrimarySelection();
}

void Edit::selectAll() {
  Select(Selection::Range({}, lines_.End()));
  OfferPrimarySelection();
}

void Edit::setPlainText(const QString& text) {
  // A filter's lines are numbers in the text that goes.
  if (lines_.Filtered()) LeaveFilterAt(0);
  if (primary_) primary_->keep();
  const std::optional<QString> removed = accessibility_.Removing(this, lines_, {}, lines_.End());
  store_.Clear();
  store_.Insert({}, text);
  history_.Clear();
  composing_ = false;
  typedLast_ = false;
  selection_ = {};
  view_.Home();
  ++userEdits_;
  accessibility_.Replaced(this, lines_, {}, removed,
                          lines_.Size() <= kCopyLimit ? lines_.All() : QString());
  Changed();
  SyncScrollBars();
  // Held, the lines below are counted from the new text: none came yet.
  if (!following_) {
    heldAt_ = lines_.Count();
    HeldFrame();
  }
}

Pos Edit::ReplaceText(Pos from, Pos to, const QString& text) {
  // Insert before removing: if either step runs out of memory, the one
  // before it is taken back and the text is as it was.
  const std::optional<QString> removed = accessibility_.Removing(this, lines_, from, to);
  Pos end = to;
  if (!text.isEmpty()) end = store_.Insert(to, text);
  if (from != to) {
    try {
      store_.Remove(from, to);
    } catch (...) {
      if (end != to) store_.Remove(to, end);
      throw;
    }
    end = History::EndOf(from, text);
  }
  accessibility_.Replaced(this, lines_, from, removed, text);
  return end;
}

void Edit::UserEdit(Pos from, Pos to, const QString& typed, EditKind kind, bool keepSelection) {
  if (readOnly_) return;
  const QString text = Normalized(typed);
  if (from == to && text.isEmpty()) return;
  // What the primary selection holds is read before the text changes.
  if (primary_) primary_->keep();
  History::Step step;
  const bool record = history_.Fits(lines_.OffsetOf(to) - lines_.OffsetOf(from), text.size());
  if (record) {
    step.at = from;
    step.removed = lines_.Text(from, to);
    step.inserted = text;
    step.caretBefore = selection_.caret;
    step.anchorBefore = selection_.anchor;
    step.kind = kind;
    step.ms = clock_.elapsed();
  }
  // Kept, caret and anchor stay on the characters they were at, as a
  // cursor of Qt's text document does: one in the replaced range or at its
  // start ends behind the new text.
  const qsizetype start = keepSelection ? lines_.OffsetOf(from) : 0;
  const qsizetype removed = keepSelection ? lines_.OffsetOf(to) - start : 0;
  const qsizetype caret = keepSelection ? lines_.OffsetOf(selection_.caret) : 0;
  const qsizetype anchor = keepSelection ? lines_.OffsetOf(selection_.anchor) : 0;
  const qsizetype lastBefore = lines_.Count() - 1;
  const bool typedBefore = typedLast_ && lines_.Length(lastBefore) > 0;
  const Pos end = ReplaceText(from, to, text);
  if (to.line == lastBefore) {
    // Lines the edit ended at the end of the text: the first only when it
    // is the user's, the others are what the user put in.
    const qsizetype last = lines_.Count() - 1;
    const bool firstTyped = (from.line == lastBefore && typedBefore) || from.column == 0;
    for (qsizetype line = firstTyped ? from.line : from.line + 1; line < last; ++line) {
      if (OnLineEnded && lines_.Length(line) > 0) OnLineEnded(lines_.Time(line), lines_.Line(line));
    }
    const bool typed =
        last > from.line ? end.column > 0 || typedBefore : typedBefore || !text.isEmpty();
    typedLast_ = typed && lines_.Length(last) > 0;
  }
  Selection next = Selection::At(end);
  if (keepSelection) {
    const auto kept = [&](qsizetype at) {
      if (at < start) return lines_.PosAt(at);
      return at < start + removed ? end : lines_.PosAt(at - removed + text.size());
    };
    next = Selection::Range(kept(anchor), kept(caret));
  }
  const Selection before = std::exchange(selection_, next);
  TellSelection(accessibility_, this, lines_, before, selection_);
  if (record) {
    history_.Record(std::move(step));
  } else {
    history_.Clear();
  }
  UserEdited();
}

void Edit::UserEdited() {
  ++userEdits_;
  RestartBlink();
  NotifyCaret();
  Changed();
}

void Edit::replace(Pos from, Pos to, const QString& text) {
  from = Clamped(from);
  to = Clamped(to);
  if (to < from) std::swap(from, to);
  UserEdit(from, to, text, EditKind::Other);
}

void Edit::ReplaceKeepingSelection(Pos from, Pos to, const QString& text) {
  from = Clamped(from);
  to = Clamped(to);
  if (to < from) std::swap(from, to);
  UserEdit(from, to, text, EditKind::Other, true);
}

void Edit::ReplaceSelection(const QString& text, EditKind kind) {
  UserEdit(selection_.From(), selection_.To(), text, kind);
}

void Edit::insertText(const QString& text) {
  ReplaceSelection(text, EditKind::Other);
}

void Edit::removeSelectedText() {
  if (hasSelection()) insertText(QString());
}

void Edit::Appended(Pos end, Pos after) {
  if (!following_) {
    AppendedHeld(end);
    return;
  }
  const Selection before = std::exchange(selection_, Selection::At(after));
  TellSelection(accessibility_, this, lines_, before, selection_);
  scrollBarsStale_ = true;
  FollowAtNextFrame();
}

void Edit::appendAtEnd(const QString& text) {
  appendAtEnd(text, std::chrono::system_clock::now());
}

void Edit::appendAtEnd(const QString& text, std::chrono::system_clock::time_point time) {
  // An append ends the line the user was typing at the end.
  // The text's own end, also while a filter shows other rows.
  if (typedLast_ && !store_.LastLineEmpty() && OnLineEnded) {
    const qsizetype last = store_.Count() - 1;
    OnLineEnded(store_.Time(last), store_.Line(last));
  }
  typedLast_ = false;
  const Pos end = store_.End();
  const Pos after = store_.Insert(end, text, time);
  // While filtered the rows change only when the filter's set grows.
  if (!lines_.Filtered()) {
    accessibility_.Appended(end);
    if (accessibility_.Pending() && !tell_.isActive()) {
      tell_.start(AccessibilityWatch::kTellEveryMs, this);
    }
    Appended(end, after);
  }
  if (OnChange) OnChange();
}

void Edit::appendRepeated(const QString& line, qsizetype count) {
  // Copies by the billion are no screen reader's news: the appends before
  // them are told, these are not.
  accessibility_.Flush(this, lines_);
  const Pos end = store_.End();
  store_.AppendRepeated(line, count);
  if (!lines_.Filtered()) Appended(end, lines_.End());
  if (OnChange) OnChange();
}

void Edit::Changed() {
  // A scroll bar's new range posts an event and wakes the loop; once a paint
  // is enough, not once a line.
  scrollBarsStale_ = true;
  viewport()->update();
  if (OnChange) OnChange();
}

bool Edit::canUndo() const {
  return history_.CanUndo();
}

bool Edit::canRedo() const {
  return history_.CanRedo();
}

void Edit::undo() {
  if (readOnly_ || !history_.CanUndo()) return;
  CatchUp();
  const History::Step& step = history_.ToUndo();
  const Pos end = History::EndOf(step.at, step.inserted);
  if (lines_.End() < end) {  // never happens while only the end grows
    history_.Clear();
    return;
  }
  if (primary_) primary_->keep();
  ReplaceText(step.at, end, step.removed);
  const Selection before = std::exchange(
      selection_, Selection::Range(Clamped(step.anchorBefore), Clamped(step.caretBefore)));
  TellSelection(accessibility_, this, lines_, before, selection_);
  history_.Undone();
  UserEdited();
  ensureCursorVisible();
}

void Edit::redo() {
  if (readOnly_ || !history_.CanRedo()) return;
  CatchUp();
  const History::Step& step = history_.ToRedo();
  const Pos end = History::EndOf(step.at, step.removed);
  if (lines_.End() < end) {
    history_.Clear();
    return;
  }
  if (primary_) primary_->keep();
  const Selection before =
      std::exchange(selection_, Selection::At(ReplaceText(step.at, end, step.inserted)));
  TellSelection(accessibility_, this, lines_, before, selection_);
  history_.Redone();
  UserEdited();
  ensureCursorVisible();
}

std::size_t Edit::undoLimit() const {
  return history_.MaxBytes();
}

void Edit::setUndoLimit(std::size_t bytes) {
  history_.SetMaxBytes(bytes);
}

QString Edit::TextForClipboard(Pos from, Pos to) const {
  from = Clamped(from);
  to = Clamped(to);
  if (to <= from || lines_.OffsetOf(to) - lines_.OffsetOf(from) > kCopyLimit) return QString();
  return lines_.Text(from, to);
}

void Edit::HoldPrimary(SelectionData* data) {
  if (primary_) primary_->drop();
  primary_ = data;
}

void Edit::cut() {
  if (readOnly_ || !hasSelection()) return;
  if (copy()) removeSelectedText();
}

bool Edit::copy() {
  if (!hasSelection()) return true;
  const Pos from = selection_.From(), to = selection_.To();
  if (lines_.OffsetOf(to) - lines_.OffsetOf(from) > kCopyLimit) {
    QApplication::beep();
    return false;
  }
  QGuiApplication::clipboard()->setText(lines_.Text(from, to), QClipboard::Clipboard);
  return true;
}

void Edit::paste() {
  if (readOnly_) return;
  const QString text = QGuiApplication::clipboard()->text(QClipboard::Clipboard);
  if (!text.isEmpty()) insertText(text);
}

void Edit::OfferPrimarySelection() {
  // The X11 habit: what is selected can be pasted with the middle button.
  // The text is read only when someone pastes it.
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!hasSelection() || !clipboard->supportsSelection()) return;
  clipboard->setMimeData(new SelectionData(this, selection_.From(), selection_.To()),
                         QClipboard::Selection);
}

void Edit::setReadOnly(bool readOnly) {
  readOnly_ = readOnly;
  setAttribute(Qt::WA_InputMethodEnabled, !readOnly);
}

// ---- the follow-up of appended text

void Edit::FollowAtNextFrame() {
  view_.FollowLater();
  StartFrame();
}

void Edit::StartFrame() {
  if (frame_.isActive()) return;
  const QScreen* s = screen();
  const qreal hz = s && s->refreshRate() >= 1 ? s->refreshRate() : 60;
  frame_.start(std::max(1, static_cast<int>(1000 / hz)), Qt::PreciseTimer, this);
}

void Edit::CatchUp() {
  Follow();
  TellAppends(false);
}

void Edit::Follow() {
  if (!view_.TakeFollow()) {
    if (!following_) HeldFrame();
    return;
  }
  frame_.stop();
  // The bars move once a frame, to where the view ends up.
  const ScrollBar::Batch vBatch(verticalScrollBar()), hBatch(horizontalScrollBar());
  ensureCursorVisible();
  RestartBlink();
  viewport()->update();
  if (hasFocus()) QGuiApplication::inputMethod()->update(Qt::ImQueryInput);
  if (accessibility_.On()) {
    caretUntold_ = true;
    if (!tell_.isActive()) tell_.start(AccessibilityWatch::kTellEveryMs, this);
  }
}

void Edit::TellAppends(bool paced) {
  tell_.stop();
  const std::optional<Pos> from = accessibility_.Pending();
  accessibility_.Flush(this, lines_);
  if (paced && from) {
    // Still streaming: the text is told, the caret and the bars that follow
    // it once the appends pause. Each event costs a screen reader queries of
    // a busy program; told every interval they kept its queue growing.
    if (!unread_) unread_ = from;
    // Speech cannot keep up with a stream anyway: at most one reading a
    // second, of all that came since the last.
    if (!sinceRead_.isValid() || sinceRead_.elapsed() >= kReadEveryMs) ReadNewLines();
    tell_.start(AccessibilityWatch::kTellEveryMs, this);
    return;
  }
  if (paced) ReadNewLines();
  for (QScrollBar* bar : {verticalScrollBar(), horizontalScrollBar()}) {
    static_cast<ScrollBar*>(bar)->TellValue();
  }
  if (std::exchange(caretUntold_, false) && !hasFocus()) {
    // In the field a screen reader reads the caret's line when it moves,
    // and a caret that follows appends stands on the empty last line:
    // "blank" at every line. There the new lines are read out instead, and
    // the caret is where a query finds it.
    accessibility_.CaretMoved(this, lines_, selection_.caret);
  }
}

void Edit::ReadNewLines() {
  const std::optional<Pos> from = std::exchange(unread_, std::nullopt);
  if (!from || !readsNewLines_ || !hasFocus()) return;
  Announce(NewLinesSince(*from));
  sinceRead_.start();
}

QString Edit::NewLinesSince(Pos from) const {
  // The lines completed since from; a line still open is read when it ends.
  const Pos end = lines_.End();
  const qsizetype last = end.column == 0 ? end.line - 1 : end.line;
  if (last < from.line) return QString();
  const qsizetype count = last - from.line + 1;
  constexpr qsizetype kReach = 500;  // a reader's line, not a page
  const QString lastLine = lines_.Text({last, 0}, {last, std::min(lines_.Length(last), kReach)});
  if (count == 1) return lastLine;
  // A stream outruns speech: how many came, and the newest.
  return tr("%n new lines, the last: %1", nullptr, static_cast<int>(count)).arg(lastLine);
}

// ---- geometry

void Edit::UpdateMetrics() {
  layout_.SetFont(font());
  SyncScrollBars();
  viewport()->update();
}

const Preedit* Edit::PreeditOn(qsizetype line) const {
  if (!composing_ || line != selection_.caret.line) return nullptr;
  preedit_.line = selection_.caret.line;
  preedit_.column = selection_.caret.column;
  return &preedit_;
}

double Edit::XOf(Pos pos) const {
  return layout_.XOf(lines_.Full(pos.line), lines_.View(pos.line), pos.column, PreeditOn(pos.line));
}

double Edit::CaretX() const {
  const Preedit* preedit = PreeditOn(selection_.caret.line);
  if (preedit) return layout_.PreeditCaretX(lines_.View(selection_.caret.line), *preedit);
  return XOf(selection_.caret);
}

qsizetype Edit::ColumnAt(qsizetype line, double x) const {
  return layout_.ColumnAt(lines_.Full(line), lines_.View(line), x, PreeditOn(line));
}

double Edit::ContentWidth() const {
  // The widest line that exists, and the caret, which a pre-edit may carry
  // beyond it.
  return std::max(layout_.MaxWidth(store_), CaretX());
}

int Edit::lineHeight() const {
  return layout_.LineHeight();
}

int Edit::VisibleLines() const {
  return std::max(1, (viewport()->height() - kMargin) / lineHeight());
}

qsizetype Edit::LastTop() const {
  return std::max<qsizetype>(0, lines_.Count() - VisibleLines());
}

double Edit::MaxScrollX() const {
  return std::max(0.0, ContentWidth() + 2 * kMargin + 1 - viewport()->width());
}

void Edit::SetTop(qsizetype top) {
  if (!view_.SetTop(top, LastTop())) return;
  SyncScrollBars();
  viewport()->update();
}

void Edit::SetScrollX(double x) {
  if (!view_.SetLeft(x, MaxScrollX())) return;
  SyncScrollBars();
  viewport()->update();
}

qsizetype Edit::firstVisibleLine() const {
  return view_.Top();
}

double Edit::horizontalOffset() const {
  return view_.Left();
}

void Edit::scrollToLine(qsizetype line) {
  if (scrollBarsStale_) SyncScrollBars();
  SetTop(line);
}

void Edit::SyncScrollBars() {
  scrollBarsStale_ = false;
  const int page = VisibleLines();
  const qsizetype lastTop = LastTop();
  view_.SetTop(view_.Top(), lastTop);
  const double maxX = MaxScrollX();
  view_.SetLeft(view_.Left(), maxX);
  settingBars_ = true;
  QScrollBar* v = verticalScrollBar();
  QScrollBar* h = horizontalScrollBar();
  const ScrollBar::Batch vBatch(v), hBatch(h);
  const BarScale vScale(static_cast<double>(lastTop)), hScale(maxX);
  if (v->maximum() != vScale.Max()) v->setRange(0, vScale.Max());
  if (v->pageStep() != vScale.Page(page)) v->setPageStep(vScale.Page(page));
  v->setValue(vScale.ToBar(static_cast<double>(view_.Top())));
  if (h->maximum() != hScale.Max()) h->setRange(0, hScale.Max());
  const int width = std::max(1, viewport()->width());
  if (h->pageStep() != hScale.Page(width)) h->setPageStep(hScale.Page(width));
  h->setSingleStep(std::max(1, hScale.Scaled() ? 1 : lineHeight()));
  h->setValue(hScale.ToBar(view_.Left()));
  settingBars_ = false;
}

void Edit::scrollContentsBy(int dx, int dy) {
  if (settingBars_) return;
  // The user moved a bar: its value is the truth now.
  if (dy != 0) {
    const qsizetype lastTop = LastTop();
    const double top = BarScale(static_cast<double>(lastTop)).FromBar(verticalScrollBar()->value());
    view_.SetTop(std::llround(top), lastTop);
  }
  if (dx != 0) {
    const double maxX = MaxScrollX();
    view_.SetLeft(BarScale(maxX).FromBar(horizontalScrollBar()->value()), maxX);
  }
  viewport()->update();
  // The caret moved on the screen: a candidate window follows it.
  if (hasFocus()) QGuiApplication::inputMethod()->update(Qt::ImCursorRectangle);
}

Pos Edit::posAt(QPoint point) const {
  const qsizetype row =
      static_cast<qsizetype>(std::floor((point.y() - kMargin) / double(lineHeight())));
  const qsizetype line = std::clamp<qsizetype>(view_.Top() + row, 0, lines_.Count() - 1);
  // The layout's cursor positions come from the same finder as the
  // boundaries, without their guard: a click lands between clusters.
  return {line, BoundariesOf(line).Snapped(ColumnAt(line, point.x() + view_.Left() - kMargin))};
}

QRect Edit::cursorRect() const {
  const double y =
      kMargin + static_cast<double>(selection_.caret.line - view_.Top()) * lineHeight();
  return QRect(Pixel(kMargin + CaretX() - view_.Left()), Pixel(y), 1, lineHeight());
}

QRect Edit::rectOf(Pos pos) const {
  pos = Clamped(pos);
  const double y = kMargin + static_cast<double>(pos.line - view_.Top()) * lineHeight();
  const double x = kMargin + XOf(pos) - view_.Left();
  const qsizetype length = lines_.Length(pos.line);
  double right = x + 1;
  if (pos.column < length) {
    const LineBoundaries boundaries = BoundariesOf(pos.line);
    right = kMargin + XOf({pos.line, boundaries.NextGrapheme(pos.column)}) - view_.Left();
  }
  return QRect(QPoint(Pixel(x), Pixel(y)), QPoint(Pixel(right) - 1, Pixel(y + lineHeight()) - 1));
}

void Edit::ensureVisible(Pos pos) {
  if (scrollBarsStale_) SyncScrollBars();
  pos = Clamped(pos);
  const double x = pos == selection_.caret ? CaretX() : XOf(pos);
  const double room = viewport()->width() - 2 * kMargin - 1;
  if (!view_.Reveal(pos.line, x, VisibleLines(), room)) return;
  SyncScrollBars();  // clamps the window to the text
  viewport()->update();
}

void Edit::ensureCursorVisible() {
  ensureVisible(selection_.caret);
}

void Edit::showEvent(QShowEvent* e) {
  QAbstractScrollArea::showEvent(e);
  CatchUp();
  SyncScrollBars();
}

void Edit::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  // The panel first: the room it takes shortens the gutter too.
  if (panel_) PlacePanel();
  if (gutter_) {
    const QRect port = viewport()->geometry();
    gutter_->setGeometry(port.left() - gutter_->width(), port.top(), gutter_->width(),
                         port.height());
  }
  PlaceNotice();
  CatchUp();
  SyncScrollBars();
}

void Edit::changeEvent(QEvent* e) {
  QAbstractScrollArea::changeEvent(e);
  if (e->type() == QEvent::FontChange) {
    UpdateMetrics();
    PlaceGutter();
  }
}

bool Edit::showTimes() const {
  return timesShown_;
}

void Edit::setShowTimes(bool on) {
  if (on == showTimes()) return;
  timesShown_ = on;
  UpdateGutter();
}

void Edit::UpdateGutter() {
  // The strip shows times, and while filtered each row's line number.
  const bool wanted = timesShown_ || lines_.Filtered();
  if (wanted && !gutter_) {
    gutter_ = new Gutter(*this, kMargin);
  } else if (!wanted && gutter_) {
    // Off first: the strip's focus is the field's, and a widget that goes
    // with the focus would take the field's along.
    gutter_->setFocusProxy(nullptr);
    delete gutter_;
    gutter_ = nullptr;
  }
  PlaceGutter();
  if (gutter_) {
    gutter_->show();
    gutter_->update();
  }
}

void Edit::setBottomPanel(QWidget* panel) {
  if (panel == panel_) return;
  if (panel_) {
    panel_->removeEventFilter(this);
    delete panel_;
  }
  panel_ = panel;
  if (panel) {
    panel->setParent(this);
    // Clicks on the panel's free space are not the text's.
    panel->setAttribute(Qt::WA_NoMousePropagation);
    panel->setAutoFillBackground(true);
    panel->installEventFilter(this);
  }
  PlacePanel();
}

QWidget* Edit::bottomPanel() const {
  return panel_;
}

bool Edit::eventFilter(QObject* watched, QEvent* e) {
  if (watched == panel_ && (e->type() == QEvent::Show || e->type() == QEvent::Hide ||
                            e->type() == QEvent::LayoutRequest)) {
    PlacePanel();
  }
  return QAbstractScrollArea::eventFilter(watched, e);
}

void Edit::PlacePanel() {
  const bool shown = panel_ && !panel_->isHidden();
  const int room = shown ? panel_->sizeHint().height() : 0;
  QMargins margins = viewportMargins();
  if (margins.bottom() != room) {
    margins.setBottom(room);
    setViewportMargins(margins);  // lays the area out again
  }
  if (!shown) return;
  // The area leaves the room between the text and the horizontal scroll
  // bar: the bar moves up to the text, the panel goes below it, and the
  // vertical scroll bar ends with the text.
  const QRect controls = contentsRect();
  QWidget* horizontal = horizontalScrollBar()->parentWidget();
  QWidget* vertical = verticalScrollBar()->parentWidget();
  const int textBottom = viewport()->geometry().bottom();
  if (horizontal->isVisible()) horizontal->move(horizontal->x(), textBottom + 1);
  if (vertical->isVisible() && vertical->geometry().bottom() != textBottom) {
    vertical->resize(vertical->width(), textBottom + 1 - vertical->y());
  }
  panel_->setGeometry(controls.left(), controls.bottom() + 1 - room, controls.width(), room);
}

void Edit::PlaceGutter() {
  // The strip takes the margin left of the viewport: the text's coordinates
  // in the viewport stay as they are, and it is no part of the text.
  // The panel keeps the bottom margin it takes.
  const int width = gutter_ ? gutter_->preferredWidth() : 0;
  QMargins margins = viewportMargins();
  margins.setLeft(width);
  setViewportMargins(margins);
  if (!gutter_) return;
  const QRect port = viewport()->geometry();
  gutter_->setGeometry(port.left() - width, port.top(), width, port.height());
}

// ---- drawing

void Edit::paintEvent(QPaintEvent* e) {
  if (scrollBarsStale_) SyncScrollBars();
  QPainter painter(viewport());
  const QRect area = e->rect();
  const double left = kMargin - view_.Left();
  const Pos from = selection_.From(), to = selection_.To();
  const qsizetype firstRow = std::max(0, (area.top() - kMargin) / lineHeight());
  const Layout::Painting painting(layout_);
  for (qsizetype line = view_.Top() + firstRow; line < lines_.Count(); ++line) {
    const auto y = static_cast<int>(kMargin + (line - view_.Top()) * lineHeight());
    if (y > area.bottom()) break;
    const LineView text = lines_.View(line);
    Layout::Selection selection;
    if (from != to && line >= from.line && line <= to.line) {
      selection.from = line == from.line ? from.column : 0;
      selection.to = line == to.line ? to.column : text.size();
      selection.lineBreak = line < to.line;
    }
    layout_.Draw(painter, palette(), lines_.Full(line), text, left, y, area.left(),
                 area.right() + 1, selection, PreeditOn(line));
  }
  if (OnPaintLines) OnPaintLines(painter, view_.Top() + firstRow, view_.Top() + VisibleLines() + 1);
  const bool caretShown = !composing_ || preedit_.cursorVisible;
  if (hasFocus() && caretShown_ && caretShown && !readOnly_) {
    painter.fillRect(cursorRect(), palette().text());
  }
}

void Edit::RestartBlink() {
  caretShown_ = true;
  if (!hasFocus()) {
    blink_.stop();
    return;
  }
  const int flash = QApplication::cursorFlashTime();
  if (flash > 0) {
    blink_.start(flash / 2, this);
  } else {
    blink_.stop();
  }
}

void Edit::NotifyCaret() {
  if (hasFocus()) QGuiApplication::inputMethod()->update(Qt::ImQueryInput);
  caretUntold_ = false;
  accessibility_.CaretMoved(this, lines_, selection_.caret);
}

void Edit::timerEvent(QTimerEvent* e) {
  if (e->timerId() == frame_.timerId()) {
    Follow();
    return;
  }
  if (e->timerId() == tell_.timerId()) {
    TellAppends(true);
    return;
  }
  if (e->timerId() == autoScroll_.timerId()) {
    if (drag_ == Drag::None || !(QGuiApplication::mouseButtons() & Qt::LeftButton)) {
      autoScroll_.stop();
      return;
    }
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

void Edit::focusInEvent(QFocusEvent* e) {
  QAbstractScrollArea::focusInEvent(e);
  RestartBlink();
  viewport()->update();
}

void Edit::focusOutEvent(QFocusEvent* e) {
  QAbstractScrollArea::focusOutEvent(e);
  blink_.stop();
  viewport()->update();
}

// ---- keys

LineBoundaries Edit::BoundariesOf(qsizetype line) const {
  return LineBoundaries(lines_.Length(line), [this, line](qsizetype a, qsizetype b) {
    return lines_.View(line).mid(a, b - a).toString();
  });
}

std::pair<Pos, Pos> Edit::WordAround(Pos pos) const {
  const LineBoundaries boundaries = BoundariesOf(pos.line);
  const auto [from, to] = boundaries.ItemAt(pos.column);
  return {{pos.line, from}, {pos.line, to}};
}

std::pair<Pos, Pos> Edit::LineAround(qsizetype line) const {
  const Pos end = line + 1 < lines_.Count() ? Pos{line + 1, 0} : Pos{line, lines_.Length(line)};
  return {{line, 0}, end};
}

Pos Edit::Moved(Pos p, Motion motion) const {
  const qsizetype length = lines_.Length(p.line);
  const LineBoundaries boundaries = BoundariesOf(p.line);
  switch (motion) {
    case Motion::Left:
      if (p.column > 0) return {p.line, boundaries.PreviousGrapheme(p.column)};
      return p.line > 0 ? Pos{p.line - 1, lines_.Length(p.line - 1)} : p;
    case Motion::Right:
      if (p.column < length) return {p.line, boundaries.NextGrapheme(p.column)};
      return p.line + 1 < lines_.Count() ? Pos{p.line + 1, 0} : p;
    case Motion::WordLeft:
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
      if (line == p.line) return sign < 0 ? Pos{line, 0} : Pos{line, length};
      const double x = selection_.goalX ? *selection_.goalX : XOf(p);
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

bool Edit::HandleEditKey(QKeyEvent* e) {
  if (e->matches(QKeySequence::Copy)) {
    copy();
    return true;
  }
  if (e->matches(QKeySequence::SelectAll)) {
    selectAll();
    return true;
  }
  if (lines_.Filtered() && (e->matches(QKeySequence::InsertParagraphSeparator) ||
                            e->matches(QKeySequence::InsertLineSeparator))) {
    LeaveFilterAt(selection_.caret.line);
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
    ReplaceSelection(QStringLiteral("\n"), EditKind::Typing);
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
      const Pos other = Moved(selection_.caret, motion);
      UserEdit(std::min(selection_.caret, other), std::max(selection_.caret, other), QString(),
               back ? EditKind::DeleteBack : EditKind::DeleteForward);
    }
  } else if (e->key() == Qt::Key_Tab && !tabChangesFocus_) {
    ReplaceSelection(QStringLiteral("\t"), EditKind::Typing);
  } else {
    const QString text = e->text();
    if (!Typeable(text) || (e->modifiers() & (Qt::ControlModifier | Qt::AltModifier |
                                              Qt::MetaModifier)) == Qt::ControlModifier) {
      return false;
    }
    ReplaceSelection(text, EditKind::Typing);
  }
  return true;
}

void Edit::keyPressEvent(QKeyEvent* e) {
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
  CatchUp();
  if (scrollBarsStale_) SyncScrollBars();
  for (const KeyMotion& m : kMotions) {
    if (!e->matches(m.key)) continue;
    const auto motion = static_cast<Motion>(m.motion);
    const bool vertical = motion == Motion::Up || motion == Motion::Down ||
                          motion == Motion::PageUp || motion == Motion::PageDown;
    Pos target = Moved(selection_.caret, motion);
    // Left and Right end a selection at its near edge, as text fields do.
    if (!m.select && hasSelection() && (motion == Motion::Left || motion == Motion::Right)) {
      target = motion == Motion::Left ? selection_.From() : selection_.To();
    }
    std::optional<double> goal;
    if (vertical) goal = selection_.goalX ? *selection_.goalX : XOf(selection_.caret);
    if (motion == Motion::PageUp || motion == Motion::PageDown) {
      SetTop(view_.Top() + (target.line - selection_.caret.line));
    }
    Selection next = selection_.Moved(target, m.select);
    next.goalX = goal;
    Select(next);
    if (m.select) OfferPrimarySelection();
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

bool Edit::event(QEvent* e) {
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
    if (key->key() == Qt::Key_Tab && !(key->modifiers() & ~Qt::KeypadModifier)) {
      keyPressEvent(key);
      return true;
    }
  }
  if (e->type() == QEvent::KeyPress && FollowKey(*static_cast<QKeyEvent*>(e))) return true;
  const bool done = QAbstractScrollArea::event(e);
  if (e->type() == QEvent::KeyPress) FollowOnEndKey(*static_cast<QKeyEvent*>(e));
  // The area lays its scroll bars out again on these: the panel's room.
  if (panel_ && (e->type() == QEvent::LayoutRequest || e->type() == QEvent::StyleChange)) {
    PlacePanel();
  }
  return done;
}

// ---- mouse

void Edit::ExtendDrag(Pos pos) {
  switch (drag_) {
    case Drag::None:
      return;
    case Drag::Chars:
      Select(selection_.Moved(pos, true));
      break;
    case Drag::Words:
    case Drag::Lines: {
      const auto [from, to] = drag_ == Drag::Words ? WordAround(pos) : LineAround(pos.line);
      if (from < dragFrom_) {
        Select(Selection::Range(dragTo_, from));
      } else {
        Select(Selection::Range(dragFrom_, std::max(to, dragTo_)));
      }
      break;
    }
  }
}

void Edit::mousePressEvent(QMouseEvent* e) {
  CommitPreedit();
  const QPoint at = e->position().toPoint();
  const Pos pos = posAt(at);
  if (e->button() == Qt::LeftButton) {
    const bool triple = sinceDoubleClick_.isValid() &&
                        sinceDoubleClick_.elapsed() < QApplication::doubleClickInterval() &&
                        (at - doubleClickAt_).manhattanLength() < QApplication::startDragDistance();
    sinceDoubleClick_.invalidate();
    if (triple) {
      drag_ = Drag::Lines;
      std::tie(dragFrom_, dragTo_) = LineAround(pos.line);
      Select(Selection::Range(dragFrom_, dragTo_));
    } else {
      drag_ = Drag::Chars;
      Select(selection_.Moved(pos, e->modifiers().testFlag(Qt::ShiftModifier)));
    }
    ensureCursorVisible();
  } else if (e->button() == Qt::MiddleButton && !readOnly_ &&
             QGuiApplication::clipboard()->supportsSelection()) {
    const QString text = QGuiApplication::clipboard()->text(QClipboard::Selection);
    setCaret(pos);
    if (!text.isEmpty()) insertText(text);
  }
  e->accept();
}

void Edit::mouseMoveEvent(QMouseEvent* e) {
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

void Edit::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  drag_ = Drag::None;
  autoScroll_.stop();
  OfferPrimarySelection();
}

void Edit::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  const QPoint at = e->position().toPoint();
  if (lines_.Filtered()) {
    LeaveFilterAt(posAt(at).line);
    return;
  }
  std::tie(dragFrom_, dragTo_) = WordAround(posAt(at));
  Select(Selection::Range(dragFrom_, dragTo_));
  drag_ = Drag::Words;
  sinceDoubleClick_.start();
  doubleClickAt_ = at;
  OfferPrimarySelection();
}

void Edit::wheelEvent(QWheelEvent* e) {
  CatchUp();
  const QPoint delta = e->angleDelta();
  if (delta.y() != 0 && !(e->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier))) {
    wheelRest_ += delta.y();
    const int notches = wheelRest_ / 120;
    wheelRest_ -= notches * 120;
    if (scrollBarsStale_) SyncScrollBars();
    SetTop(view_.Top() - qsizetype{notches} * QApplication::wheelScrollLines());
    e->accept();
    return;
  }
  if (delta.x() != 0 || delta.y() != 0) {
    const int steps = delta.x() != 0 ? delta.x() : delta.y();
    SetScrollX(view_.Left() - steps / 120.0 * 3 * lineHeight());
    e->accept();
    return;
  }
  e->ignore();
}

QMenu* Edit::createStandardContextMenu() {
  auto* menu = new QMenu(this);
  const bool editable = !readOnly_;
  QAction* undoAction = menu->addAction(tr("&Undo"), this, &Edit::undo);
  undoAction->setShortcut(QKeySequence::Undo);
  undoAction->setEnabled(editable && canUndo());
  QAction* redoAction = menu->addAction(tr("&Redo"), this, &Edit::redo);
  redoAction->setShortcut(QKeySequence::Redo);
  redoAction->setEnabled(editable && canRedo());
  menu->addSeparator();
  QAction* cutAction = menu->addAction(tr("Cu&t"), this, &Edit::cut);
  cutAction->setShortcut(QKeySequence::Cut);
  cutAction->setEnabled(editable && hasSelection());
  QAction* copyAction = menu->addAction(tr("&Copy"), this, &Edit::copy);
  copyAction->setShortcut(QKeySequence::Copy);
  copyAction->setEnabled(hasSelection());
  QAction* pasteAction = menu->addAction(tr("&Paste"), this, &Edit::paste);
  pasteAction->setShortcut(QKeySequence::Paste);
  pasteAction->setEnabled(editable && !QGuiApplication::clipboard()->text().isEmpty());
  QAction* deleteAction = menu->addAction(tr("Delete"), this, &Edit::removeSelectedText);
  deleteAction->setEnabled(editable && hasSelection());
  menu->addSeparator();
  QAction* allAction = menu->addAction(tr("Select All"), this, &Edit::selectAll);
  allAction->setShortcut(QKeySequence::SelectAll);
  allAction->setEnabled(lines_.Count() > 1 || lines_.Length(0) > 0);
  menu->addSeparator();
  QAction* timesAction = menu->addAction(tr("Show Times"));
  timesAction->setCheckable(true);
  timesAction->setChecked(showTimes());
  timesAction->setShortcut(ShowTimesKey());
  connect(timesAction, &QAction::toggled, this, &Edit::setShowTimes);
  AddTimesActions(*menu);
  for (const auto& fill : menuSections_) {
    menu->addSeparator();
    fill(*menu);
  }
  return menu;
}

void Edit::addContextMenuSection(std::function<void(QMenu&)> fill) {
  if (fill) menuSections_.push_back(std::move(fill));
}

void Edit::contextMenuEvent(QContextMenuEvent* e) {
  CatchUp();
  const QPoint at = viewport()->mapFrom(this, e->pos());
  menuLine_ = e->reason() == QContextMenuEvent::Mouse && viewport()->rect().contains(at)
                  ? posAt(at).line
                  : selection_.caret.line;
  const std::uint64_t edits = userEdits_;
  std::unique_ptr<QMenu> menu(createStandardContextMenu());
  menu->exec(e->globalPos());
  menuLine_ = -1;
  // A held view stays where the user read, unless the menu edited the text.
  if (hasFocus() && (following_ || edits != userEdits_)) ensureCursorVisible();
}

// ---- input methods

void Edit::CommitPreedit() {
  if (!composing_) return;
  // The input method commits what it composes, or the composition is dropped.
  QGuiApplication::inputMethod()->commit();
  if (!composing_) return;
  composing_ = false;
  viewport()->update();
}

void Edit::inputMethodEvent(QInputMethodEvent* e) {
  CatchUp();
  if (readOnly_) {
    e->ignore();
    return;
  }
  if (!e->commitString().isEmpty() || e->replacementLength() > 0) {
    if ((e->replacementStart() != 0 || e->replacementLength() != 0) && hasSelection()) {
      removeSelectedText();
    }
    // A replacement range counts from the caret, within its line.
    const qsizetype length = lines_.Length(selection_.caret.line);
    const LineBoundaries boundaries = BoundariesOf(selection_.caret.line);
    const qsizetype start = boundaries.Snapped(
        std::clamp<qsizetype>(selection_.caret.column + e->replacementStart(), 0, length));
    // The end goes to the end of the character it falls in.
    qsizetype end = std::clamp<qsizetype>(start + e->replacementLength(), start, length);
    if (boundaries.Snapped(end) != end) end = boundaries.NextGrapheme(end);
    Pos from = selection_.From(), to = selection_.To();
    if (e->replacementStart() != 0 || e->replacementLength() != 0) {
      from = {selection_.caret.line, start};
      to = {selection_.caret.line, end};
    }
    UserEdit(from, to, e->commitString(), EditKind::Typing);
  }
  preedit_.text = e->preeditString();
  preedit_.formats.clear();
  preedit_.cursor = static_cast<int>(preedit_.text.size());
  preedit_.cursorVisible = true;
  for (const QInputMethodEvent::Attribute& a : e->attributes()) {
    if (a.type == QInputMethodEvent::TextFormat) {
      const QTextCharFormat format = a.value.value<QTextFormat>().toCharFormat();
      if (format.isValid() && a.length > 0) preedit_.formats.append({a.start, a.length, format});
    } else if (a.type == QInputMethodEvent::Cursor) {
      preedit_.cursor = std::clamp(a.start, 0, static_cast<int>(preedit_.text.size()));
      preedit_.cursorVisible = a.length != 0;
    }
  }
  if (preedit_.formats.isEmpty() && !preedit_.text.isEmpty()) {
    QTextCharFormat underline;
    underline.setUnderlineStyle(QTextCharFormat::SingleUnderline);
    preedit_.formats.append({0, static_cast<int>(preedit_.text.size()), underline});
  }
  ++preedit_.serial;
  composing_ = !preedit_.text.isEmpty();
  if (composing_ && hasSelection()) Select({selection_.caret, selection_.caret, selection_.goalX});
  scrollBarsStale_ = true;
  viewport()->update();
  ensureCursorVisible();
  NotifyCaret();
  e->accept();
}

QVariant Edit::inputMethodQuery(Qt::InputMethodQuery query) const {
  // The surrounding text is a window of the caret's line: a line may be
  // megabytes long. Its edges cut no character in two; they are found only
  // for the queries that need them.
  const auto edges = [this] {
    const qsizetype length = lines_.Length(selection_.caret.line);
    const LineBoundaries boundaries = BoundariesOf(selection_.caret.line);
    return std::pair{
        boundaries.Snapped(std::max<qsizetype>(0, selection_.caret.column - kSurrounding)),
        boundaries.Snapped(std::min(length, selection_.caret.column + kSurrounding))};
  };
  const auto window = [&](qsizetype from, qsizetype to) {
    return lines_.View(selection_.caret.line).mid(from, to - from).toString();
  };
  switch (query) {
    case Qt::ImEnabled:
      return !readOnly_;
    case Qt::ImReadOnly:
      return readOnly_;
    case Qt::ImCursorRectangle:
      return QRectF(cursorRect().translated(viewport()->pos()));
    case Qt::ImAnchorRectangle:
      return QRectF(rectOf(selection_.anchor).translated(viewport()->pos()));
    case Qt::ImFont:
      return font();
    case Qt::ImCursorPosition:
      return static_cast<int>(selection_.caret.column - edges().first);
    case Qt::ImAnchorPosition: {
      const auto [windowStart, windowEnd] = edges();
      const qsizetype anchor = selection_.anchor.line == selection_.caret.line
                                   ? std::clamp(selection_.anchor.column, windowStart, windowEnd)
                                   : selection_.caret.column;
      return static_cast<int>(anchor - windowStart);
    }
    case Qt::ImSurroundingText: {
      const auto [windowStart, windowEnd] = edges();
      return window(windowStart, windowEnd);
    }
    case Qt::ImTextBeforeCursor:
      return window(edges().first, selection_.caret.column);
    case Qt::ImTextAfterCursor:
      return window(selection_.caret.column, edges().second);
    case Qt::ImCurrentSelection:
      return selection_.anchor.line == selection_.caret.line &&
                     std::abs(selection_.anchor.column - selection_.caret.column) <= kSurrounding
                 ? window(std::min(selection_.anchor.column, selection_.caret.column),
                          std::max(selection_.anchor.column, selection_.caret.column))
                 : QString();
    case Qt::ImAbsolutePosition:
      return static_cast<qlonglong>(lines_.OffsetOf(selection_.caret));
    case Qt::ImMaximumTextLength:
      return QVariant();
    case Qt::ImHints:
      return static_cast<int>(Qt::ImhMultiLine);
    default:
      return QAbstractScrollArea::inputMethodQuery(query);
  }
}

// ---- a filter's view

bool Edit::isFiltered() const {
  return lines_.Filtered();
}

qsizetype Edit::fullLine(qsizetype row) const {
  return lines_.Full(row);
}

void Edit::setShownLines(const LineSet* shown) {
  if (shown == nullptr && !lines_.Filtered()) return;
  CatchUp();
  CommitPreedit();
  // What the primary selection holds is read in the rows it was made in.
  if (primary_) primary_->keep();
  const auto lineOf = [this](qsizetype row) {
    const qsizetype full = lines_.Full(row);
    return full < 0 ? store_.Count() - 1 : full;
  };
  const qsizetype caretLine = lineOf(selection_.caret.line);
  const qsizetype topLine = lineOf(view_.Top());
  const bool tell = QAccessible::isActive();
  const std::optional<QString> removed =
      tell ? accessibility_.Removing(this, lines_, {}, lines_.End()) : std::nullopt;
  if (!lines_.Filtered()) readOnlyBefore_ = readOnly_;
  lines_.SetFilter(shown);
  rowsShown_ = lines_.Count();
  setReadOnly(shown ? true : readOnlyBefore_);
  const qsizetype row = std::min(lines_.RowOf(caretLine), lines_.Count() - 1);
  const Selection before = std::exchange(selection_, Selection::At(Clamped({row, 0})));
  view_.SetTop(lines_.RowOf(topLine), LastTop());
  // As for a new text: what came is told when a copy of it would be.
  if (tell) {
    // (A filter's size is counted row by row: only for so many rows.)
    const bool small = lines_.Count() <= (qsizetype{1} << 17) && lines_.Size() <= kCopyLimit;
    accessibility_.Replaced(this, lines_, {}, removed, small ? lines_.All() : QString());
  }
  TellSelection(accessibility_, this, lines_, before, selection_);
  UpdateGutter();
  Changed();
  SyncScrollBars();
  NotifyCaret();
}

void Edit::shownLinesAppended() {
  if (!lines_.Filtered()) return;
  // As an append: a caret on the empty last row stays there, and the view
  // follows it once a frame.
  const bool atEnd = selection_.Empty() && selection_.caret.line + 1 >= rowsShown_;
  const Pos oldEnd{std::max<qsizetype>(rowsShown_ - 1, 0), 0};
  if (rowsShown_ > 0) accessibility_.Appended(oldEnd);
  if (accessibility_.Pending() && !tell_.isActive()) {
    tell_.start(AccessibilityWatch::kTellEveryMs, this);
  }
  rowsShown_ = lines_.Count();
  scrollBarsStale_ = true;
  if (atEnd) {
    const Pos end = lines_.End();
    if (selection_.caret != end) Appended(oldEnd, end);
  }
  viewport()->update();
}

void Edit::LeaveFilterAt(qsizetype row) {
  if (!lines_.Filtered()) return;
  const qsizetype full = lines_.Full(std::clamp<qsizetype>(row, 0, lines_.Count() - 1));
  const qsizetype line = full < 0 ? store_.Count() - 1 : full;
  setShownLines(nullptr);
  setCaret({line, 0});
  ensureCursorVisible();
  if (OnFilterLeft) OnFilterLeft();
}

}  // namespace logfield
