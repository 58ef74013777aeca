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
#include <vector>

class QAction;
class QMenu;

namespace logfield {

class AccessibilityWatch;
class Gutter;
class History;
class Layout;
class LineBoundaries;
class LineStore;
class SelectionData;
struct LineView;
struct Preedit;
struct Selection;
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
  const LineStore& lines() const { return lines_; }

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

  // Undo, redo, cut, copy, paste, delete and select all, each enabled as it
  // applies; the caller owns the menu.
  QMenu* createStandardContextMenu();
  // Puts the action at the end of the field's context menu, after its own;
  // the caller keeps it (a deleted action leaves the menu).
  void addContextMenuAction(QAction* action);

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

  // After every change of the text.
  std::function<void()> OnChange;
  // A line the user typed at the end of the text was ended, by a line break
  // typed or pasted or by the next append: its time and its text.
  std::function<void(std::chrono::system_clock::time_point, const QString&)> OnLineEnded;

  // The strip left of the text with each line's time; off at first. Ctrl+T
  // and the context menu toggle it.
  bool showTimes() const;
  void setShowTimes(bool on);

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
  void inputMethodEvent(QInputMethodEvent* e) override;
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

 private:
  friend class Accessible;
  friend class SelectionData;
  friend class FindControl;  // lays its bar out under the text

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
  // After text appended from end to after: the caret goes behind it and the
  // view follows at the next frame.
  void Appended(Pos after);
  void Changed();
  // Makes next the selection, its caret clamped to the text.
  void Select(Selection next);
  void SelectionChanged();
  void CommitPreedit();
  QString TextForClipboard(Pos from, Pos to) const;
  // data is what the primary selection holds now: it is read before the
  // next edit, and the data it replaces is never read again.
  void HoldPrimary(SelectionData* data);

  void FollowAtNextFrame();
  // Brings a pending follow-up of appended text in now.
  void CatchUp();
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

  // The parts off this header, each of them reached through a reference.
  struct Parts;
  const std::unique_ptr<Parts> parts_;
  Layout& layout_;
  LineStore& lines_;
  History& history_;
  QElapsedTimer clock_;
  bool readOnly_ = false;
  bool tabChangesFocus_ = false;

  bool scrollBarsStale_ = false;
  bool settingBars_ = false;
  int wheelRest_ = 0;  // a wheel's eighths of a degree not yet scrolled

  QBasicTimer frame_;  // a follow of appended text waits for it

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
  Gutter* gutter_ = nullptr;  // while times are shown
  QPointer<SelectionData> primary_;
  std::vector<QPointer<QAction>> menuActions_;  // added by addContextMenuAction
  AccessibilityWatch& accessibility_;
  Selection& selection_;
  Viewport& view_;
};

}  // namespace logfield
