// The log field: an editable multi-line text view, no wrapping, one line
// height from the widget's font, and only the visible part of the text laid
// out and drawn, so that a text of billions of lines or a line of megabytes
// costs what is on screen and little more.
//
// Positions are 64-bit throughout; the scroll bars, which take int, map the
// range when it is larger than they can hold.
#pragma once

#include <logfield/Pos.h>

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QElapsedTimer>
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QAction;
class QKeyEvent;
class QMenu;
class QPainter;

namespace logfield {

enum class EditKind;
class AccessibilityWatch;
class FollowNotice;
class Gutter;
class History;
class Layout;
class LineBoundaries;
class LineSet;
class LineStore;
class SelectionData;
struct LineView;
struct Preedit;
struct Selection;
class ShownLines;
struct StoreLimits;
class Viewport;

class Edit : public QAbstractScrollArea {
 public:
  enum LineWrapMode { NoWrap };

  // A copy of more characters than this is refused with a beep: the
  // clipboard keeps what it had rather than the process running out of
  // memory on a selection of the whole log.
  static constexpr qsizetype kCopyLimit = qsizetype{16} << 20;

  explicit Edit(QWidget* parent = nullptr);
  // With the storage's blocks sized as given: tests make them small so that
  // blocks seal and open again within a few edits.
  explicit Edit(const StoreLimits& limits, QWidget* parent = nullptr);
  ~Edit() override;

  QString toPlainText() const;
  // Caret and view go to the start; the undo history is emptied.
  void setPlainText(const QString& text);
  void clear() { setPlainText(QString()); }
  // The text itself, for the field's own parts.
  const LineStore& lines() const { return store_; }
  // What the field shows: every line, or a filter's (see setShownLines).
  const ShownLines& shown() const { return lines_; }

  qsizetype lineCount() const;
  QString line(qsizetype index) const;
  // True for an empty text and for one that ends with a line break.
  bool lastLineEmpty() const;
  Pos endPos() const;

  // The log's way in: the text goes at the very end, the caret behind it
  // with no selection, and the view brings it into view once a frame, not
  // at every call. Never recorded for undo. If it throws (out of memory)
  // the text, caret and view are as they were.
  void appendAtEnd(const QString& text);
  // The same, the lines it starts or fills taking the time given (the other
  // takes now()).
  void appendAtEnd(const QString& text, std::chrono::system_clock::time_point time);
  // The same for count copies of line, each ended by a break, at the cost
  // of a few blocks: how the tests make a log of billions of lines.
  void appendRepeated(const QString& line, qsizetype count);

  Pos caret() const;
  Pos anchor() const;
  bool hasSelection() const;
  QString selectedText() const;
  // Clamped to the text; keepAnchor extends the selection instead of
  // clearing it. The view does not follow: see ensureCursorVisible.
  void setCaret(Pos pos, bool keepAnchor = false);
  // Selects from anchor to caret as the user's mouse would: screen readers
  // and the X11 primary selection hear of it. The view does not follow.
  void setSelection(Pos anchor, Pos caret);
  void selectAll();

  // As typing does: replaces the selection, the caret ends behind the text;
  // undoable.
  void insertText(const QString& text);
  // Replaces a range as the user would; undoable.
  void replace(Pos from, Pos to, const QString& text);
  void removeSelectedText();
  void cut();
  // False (and a beep) when the selection is over kCopyLimit.
  bool copy();
  void paste();

  bool canUndo() const;
  bool canRedo() const;
  void undo();
  void redo();
  // The bytes the undo history may hold; its oldest steps go beyond that.
  std::size_t undoLimit() const;
  void setUndoLimit(std::size_t bytes);

  // Undo, redo, cut, copy, paste, delete, select all and show times, each
  // enabled as it applies, then the sections others added; the caller owns
  // the menu.
  QMenu* createStandardContextMenu();

  // ---- the seam for tools built on the field (find, save): they hang off
  // it from outside, and the field knows nothing of them. Their keys are
  // QActions added with addAction() in Qt::WidgetShortcut context, as the
  // field's own Ctrl+T is; the field leaves those keys to them.

  // A section of the context menu, below the field's own entries and
  // after a separator: fill puts its entries in each time a menu is made,
  // enabled as they apply then.
  void addContextMenuSection(std::function<void(QMenu&)> fill);
  // A widget under the text, inside the frame, in room the text gives up
  // while the panel is shown: the horizontal scroll bar stays with the
  // text. The field takes it over and deletes it before its text, so that
  // what the panel runs ends while the text is still there. One at a time.
  void setBottomPanel(QWidget* panel);
  QWidget* bottomPanel() const;
  // Draws over the visible lines [first, last) after their text and before
  // the caret, in the viewport's coordinates (see rectOf).
  std::function<void(QPainter&, qsizetype first, qsizetype last)> OnPaintLines;

  bool isReadOnly() const { return readOnly_; }
  void setReadOnly(bool readOnly);
  bool tabChangesFocus() const { return tabChangesFocus_; }
  void setTabChangesFocus(bool on) { tabChangesFocus_ = on; }
  LineWrapMode lineWrapMode() const { return NoWrap; }

  int lineHeight() const;
  qsizetype firstVisibleLine() const;
  double horizontalOffset() const;
  // The caret in viewport coordinates.
  QRect cursorRect() const;
  // The character at pos in viewport coordinates (a caret-wide rectangle at
  // a line's end).
  QRect rectOf(Pos pos) const;
  Pos posAt(QPoint viewportPoint) const;
  void ensureCursorVisible();
  void ensureVisible(Pos pos);
  // The first visible line, clamped; the view does not follow the caret.
  void scrollToLine(qsizetype line);

  // ---- a view of some lines only: a filter's. Row i shows line
  // shown->At(i) of the text and an empty row ends them; the caret,
  // selection, copy and view count in rows, the strip beside them shows
  // each row's line number. Read-only meanwhile: edits belong to the whole
  // text, which appends still reach. The set is the caller's; it only
  // grows at its end (tell with shownLinesAppended) and outlives the view.
  // nullptr shows every line again, the caret on its row's line.
  void setShownLines(const LineSet* shown);
  void shownLinesAppended();
  bool isFiltered() const;
  // A row's line in the whole text; -1 for a filter's empty last row.
  qsizetype fullLine(qsizetype row) const;
  // Enter or a double-click on a row left the filter, the caret on that
  // row's line; so did a new text.
  std::function<void()> OnFilterLeft;

  // After every change of the text.
  std::function<void()> OnChange;
  // A line the user typed at the end of the text was ended, by a line break
  // typed or pasted or by the next append: its time and its text.
  std::function<void(std::chrono::system_clock::time_point, const QString&)> OnLineEnded;

  // The strip left of the text with each line's time; off at first. Ctrl+T
  // and the context menu toggle it.
  bool showTimes() const;
  void setShowTimes(bool on);

  // While the field has the focus, the lines appended are read out by a
  // screen reader, a few at a time; off, they come silently. On at first;
  // the context menu toggles it.
  bool readsNewLines() const { return readsNewLines_; }
  void setReadsNewLines(bool on) { readsNewLines_ = on; }

  // What the strip shows of each line: its local time, the time since the
  // line before it, or the time since a line the user marked.
  enum class TimeMode { Clock, SincePrevious, SinceOrigin };
  TimeMode timeMode() const { return timeMode_; }
  // Shows the strip too. SinceOrigin without an origin marks the caret's line.
  void setTimeMode(TimeMode mode);
  // Marks line as where times count from, and shows them so.
  void setTimeOrigin(qsizetype line);
  // The marked line, -1 for none; its time stays the origin when lines
  // before it go.
  qsizetype timeOrigin() const { return originLine_; }
  std::chrono::system_clock::time_point timeOriginTime() const { return originTime_; }

  // Whether appends bring the end into view; on at first. Scroll Lock and
  // the context menu toggle it. Held, an append leaves the caret, the
  // selection and the view as they are, and a notice under the text counts
  // what came. Following again goes to the end, as an append does.
  bool followsNewLines() const { return following_; }
  void setFollowNewLines(bool on);
  // The lines that came while held; 0 while following.
  qsizetype newLinesBelow() const;

 protected:
  bool event(QEvent* e) override;
  void changeEvent(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void scrollContentsBy(int dx, int dy) override;
  void keyPressEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void timerEvent(QTimerEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void inputMethodEvent(QInputMethodEvent* e) override;
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

 private:
  friend class Accessible;
  friend class SelectionData;

  enum class Motion {
    Left,
    Right,
    WordLeft,
    WordRight,
    Up,
    Down,
    PageUp,
    PageDown,
    LineStart,
    LineEnd,
    TextStart,
    TextEnd
  };
  // What a drag of the mouse extends by: the press's characters, a
  // double-click's words or a triple-click's lines.
  enum class Drag { None, Chars, Words, Lines };

  Pos Moved(Pos from, Motion motion) const;
  Pos Clamped(Pos pos) const;
  // Grapheme and word boundaries of a line, reading only what they look at.
  LineBoundaries BoundariesOf(qsizetype line) const;
  std::pair<Pos, Pos> WordAround(Pos pos) const;
  std::pair<Pos, Pos> LineAround(qsizetype line) const;
  void ExtendDrag(Pos pos);
  double XOf(Pos pos) const;
  double CaretX() const;
  const Preedit* PreeditOn(qsizetype line) const;
  qsizetype ColumnAt(qsizetype line, double x) const;

  bool HandleEditKey(QKeyEvent* e);
  // A user's edit: recorded for undo, merged with the last step by kind.
  // keepSelection leaves caret and anchor on the characters they were at,
  // instead of behind the new text.
  void UserEdit(Pos from, Pos to, const QString& text, EditKind kind, bool keepSelection = false);
  // The way of an assistive tool's edits: as Qt's editor takes them.
  void ReplaceKeepingSelection(Pos from, Pos to, const QString& text);
  void ReplaceSelection(const QString& text, EditKind kind);
  // The text change itself; on an exception the text is as it was.
  Pos ReplaceText(Pos from, Pos to, const QString& text);
  // After an edit, undo or redo of the user's.
  void UserEdited();
  // After text appended from end (the end before) to after: the caret goes
  // behind it and the view follows at the next frame; held, neither moves.
  void Appended(Pos end, Pos after);
  void Changed();
  // Makes next the selection, its caret clamped to the text.
  void Select(Selection next);
  // A selection the user made is what the middle button pastes.
  void OfferPrimarySelection();
  void CommitPreedit();
  QString TextForClipboard(Pos from, Pos to) const;
  // data is what the primary selection holds now: it is read before the
  // next edit, and the data it replaces is never read again.
  void HoldPrimary(SelectionData* data);

  void FollowAtNextFrame();
  // The frame's timer, if it is not running yet.
  void StartFrame();
  // ---- held: appends that leave the view alone (Hold.cpp)
  void AddFollowAction();
  void AppendedHeld(Pos end);
  // Once a frame while held: the bars' ranges and the notice's count.
  void HeldFrame();
  // Scroll Lock: Qt takes no lock key for a shortcut, so the field's own
  // key handling toggles following. True when it did.
  bool FollowKey(QKeyEvent& key);
  // End or Ctrl+End that lands on the last line follows again.
  void FollowOnEndKey(const QKeyEvent& key);
  void PlaceNotice();
  // The strip's modes and "Times from Here" for the menu's line.
  void AddTimesActions(QMenu& menu);
  // Brings a pending follow-up of appended text in now, and tells assistive
  // tools of it: before anything the user does.
  void CatchUp();
  // Moves the view and the caret to the appended text.
  void Follow();
  // Tells assistive tools of the appends, and of the caret and the bars
  // that followed them; at the interval's tick (paced) a screen reader in
  // the field also reads the new lines, and the caret and the bars wait
  // until the appends pause.
  void TellAppends(bool paced);
  QString NewLinesSince(Pos from) const;
  // Reads out the lines appended since unread_ to a screen reader in the
  // field.
  void ReadNewLines();
  void UpdateMetrics();
  double ContentWidth() const;
  qsizetype LastTop() const;
  double MaxScrollX() const;
  void SetTop(qsizetype top);
  void SetScrollX(double x);
  void SyncScrollBars();
  int VisibleLines() const;
  void RestartBlink();
  void NotifyCaret();
  // Puts the time strip beside the viewport, sized for the font.
  void PlaceGutter();
  // Makes or drops the strip as times or a filter want it.
  void UpdateGutter();
  void LeaveFilterAt(qsizetype row);
  // Takes room for the bottom panel while it is shown and lays it out.
  void PlacePanel();

  // The field's own parts that this header only names, each of them
  // reached through a reference below.
  struct Internals;
  const std::unique_ptr<Internals> internals_;
  Layout& layout_;
  LineStore& store_;   // the text
  ShownLines& lines_;  // what is shown of it: rows
  History& history_;
  QElapsedTimer clock_;
  bool readOnly_ = false;
  bool tabChangesFocus_ = false;

  bool scrollBarsStale_ = false;
  bool settingBars_ = false;
  int wheelRest_ = 0;  // a wheel's eighths of a degree not yet scrolled

  QBasicTimer frame_;         // a follow of appended text waits for it
  QBasicTimer tell_;          // assistive tools hear of appends at its tick
  bool caretUntold_ = false;  // moved with appends, not yet told
  bool readsNewLines_ = true;
  static constexpr qint64 kReadEveryMs = 1000;
  std::optional<Pos> unread_;  // appended, not yet read out
  QElapsedTimer sinceRead_;

  Drag drag_ = Drag::None;
  Pos dragFrom_;  // the word or line the drag began on
  Pos dragTo_;
  QElapsedTimer sinceDoubleClick_;
  QPoint doubleClickAt_;
  QBasicTimer autoScroll_;

  QBasicTimer blink_;
  bool caretShown_ = true;

  bool composing_ = false;
  Preedit& preedit_;  // written by const members that lay out the caret's line

  std::uint64_t userEdits_ = 0;
  // The last line holds what the user typed and was not yet reported ended.
  bool typedLast_ = false;
  Gutter* gutter_ = nullptr;  // while times or a filter are shown
  bool timesShown_ = false;
  bool readOnlyBefore_ = false;  // as it was before a filter
  qsizetype rowsShown_ = 0;      // a filter's rows as last told
  TimeMode timeMode_ = TimeMode::Clock;
  qsizetype originLine_ = -1;
  std::chrono::system_clock::time_point originTime_{};
  qsizetype menuLine_ = -1;  // where the open context menu was asked for
  bool following_ = true;
  qsizetype heldAt_ = 0;  // the line count when the view was held
  FollowNotice* notice_ = nullptr;
  QPointer<QWidget> panel_;
  std::vector<std::function<void(QMenu&)>> menuSections_;
  QPointer<SelectionData> primary_;
  AccessibilityWatch& accessibility_;
  Selection& selection_;
  Viewport& view_;
};

}  // namespace logfield
