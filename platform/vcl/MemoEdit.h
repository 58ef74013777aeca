// An editable multi-line text view over MemoLines: no wrapping, one line
// height from the widget's font, and only the visible part of the text laid
// out and drawn, so that a text of billions of lines or a line of megabytes
// costs what is on screen and little more.
//
// Positions are 64-bit throughout; the scroll bars, which take int, map the
// range when it is larger than they can hold.
#pragma once

#include "MemoAccessible.h"
#include "MemoBoundaries.h"
#include "MemoHistory.h"
#include "MemoLayout.h"
#include "MemoLines.h"

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QElapsedTimer>
#include <QPointer>

#include <cstdint>
#include <functional>

class QMenu;

namespace memo {
class SelectionData;
}

class MemoEdit : public QAbstractScrollArea {
 public:
  enum LineWrapMode { NoWrap };

  // A copy of more characters than this is refused with a beep: the
  // clipboard keeps what it had rather than the process running out of
  // memory on a selection of the whole log.
  static constexpr qsizetype kCopyLimit = qsizetype{16} << 20;

  explicit MemoEdit(QWidget* parent = nullptr);
  // With the storage's blocks sized as given: tests make them small so that
  // blocks seal and open again within a few edits.
  explicit MemoEdit(const MemoLines::Limits& limits, QWidget* parent = nullptr);
  ~MemoEdit() override;

  QString toPlainText() const { return lines_.All(); }
  // Caret and view go to the start; the undo history is emptied.
  void setPlainText(const QString& text);
  void clear() { setPlainText(QString()); }
  const MemoLines& lines() const { return lines_; }

  qsizetype lineCount() const { return lines_.Count(); }
  QString line(qsizetype index) const { return lines_.Line(index); }
  // True for an empty text and for one that ends with a line break.
  bool lastLineEmpty() const { return lines_.LastLineEmpty(); }
  MemoPos endPos() const { return lines_.End(); }

  // The log's way in: the text goes at the very end, the caret behind it
  // with no selection, and the view brings it into view once a frame, not
  // at every call. Never recorded for undo. If it throws (out of memory)
  // the text, caret and view are as they were.
  void appendAtEnd(const QString& text);
  // The same for count copies of line, each ended by a break, at the cost
  // of a few blocks: for tests and benches of huge logs.
  void appendRepeated(const QString& line, qsizetype count);

  MemoPos caret() const { return caret_; }
  MemoPos anchor() const { return anchor_; }
  bool hasSelection() const { return caret_ != anchor_; }
  QString selectedText() const;
  // Clamped to the text; keepAnchor extends the selection instead of
  // clearing it. The view does not follow: see ensureCursorVisible.
  void setCaret(MemoPos pos, bool keepAnchor = false);
  void selectAll();

  // As typing does: replaces the selection, the caret ends behind the text;
  // undoable.
  void insertText(const QString& text);
  // Replaces a range as the user would; undoable.
  void replace(MemoPos from, MemoPos to, const QString& text);
  void removeSelectedText();
  void cut();
  // False (and a beep) when the selection is over kCopyLimit.
  bool copy();
  void paste();

  bool canUndo() const { return history_.CanUndo(); }
  bool canRedo() const { return history_.CanRedo(); }
  void undo();
  void redo();
  // The bytes the undo history may hold; its oldest steps go beyond that.
  std::size_t undoLimit() const { return history_.MaxBytes(); }
  void setUndoLimit(std::size_t bytes) { history_.SetMaxBytes(bytes); }

  // Undo, redo, cut, copy, paste, delete and select all, each enabled as it
  // applies; the caller owns the menu.
  QMenu* createStandardContextMenu();

  bool isReadOnly() const { return readOnly_; }
  void setReadOnly(bool readOnly);
  bool tabChangesFocus() const { return tabChangesFocus_; }
  void setTabChangesFocus(bool on) { tabChangesFocus_ = on; }
  LineWrapMode lineWrapMode() const { return NoWrap; }

  int lineHeight() const { return layout_.LineHeight(); }
  qsizetype firstVisibleLine() const { return top_; }
  double horizontalOffset() const { return scrollX_; }
  // The caret in viewport coordinates.
  QRect cursorRect() const;
  // The character at pos in viewport coordinates (a caret-wide rectangle at
  // a line's end).
  QRect rectOf(MemoPos pos) const;
  MemoPos posAt(QPoint viewportPoint) const;
  void ensureCursorVisible();
  void ensureVisible(MemoPos pos);
  // The first visible line, clamped; the view does not follow the caret.
  void scrollToLine(qsizetype line);

  // After every change of the text.
  std::function<void()> OnChange;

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
  friend class memo::SelectionData;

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

  MemoLineView View(qsizetype line) const { return lines_.View(line); }
  qsizetype OffsetOf(MemoPos pos) const { return lines_.OffsetOf(pos); }
  MemoPos Moved(MemoPos from, Motion motion) const;
  MemoPos Clamped(MemoPos pos) const;
  // Grapheme and word boundaries of a line, reading only what they look at.
  memo::LineBoundaries BoundariesOf(qsizetype line) const;
  std::pair<MemoPos, MemoPos> WordAround(MemoPos pos) const;
  std::pair<MemoPos, MemoPos> LineAround(qsizetype line) const;
  void ExtendDrag(MemoPos pos);
  double XOf(MemoPos pos) const;
  double CaretX() const;
  const memo::Preedit* PreeditOn(qsizetype line) const;
  qsizetype ColumnAt(qsizetype line, double x) const;

  bool HandleEditKey(QKeyEvent* e);
  // A user's edit: recorded for undo, merged with the last step by kind.
  void Edit(MemoPos from, MemoPos to, const QString& text, MemoHistory::Kind kind);
  void ReplaceSelection(const QString& text, MemoHistory::Kind kind);
  // The text change itself; on an exception the text is as it was.
  MemoPos ReplaceText(MemoPos from, MemoPos to, const QString& text);
  // After an edit, undo or redo of the user's.
  void UserEdited();
  // After text appended from end to after: the caret goes behind it and the
  // view follows at the next frame.
  void Appended(MemoPos end, MemoPos after);
  void Changed();
  void MoveCaret(MemoPos pos, bool keepAnchor);
  void SelectionChanged();
  void CommitPreedit();
  QString TextForClipboard(MemoPos from, MemoPos to) const;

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

  memo::Layout layout_;  // before lines_: the storage measures with it
  MemoLines lines_;
  MemoHistory history_;
  QElapsedTimer clock_;
  MemoPos caret_;
  MemoPos anchor_;
  double goalX_ = -1;  // the x that Up and Down keep to
  bool readOnly_ = false;
  bool tabChangesFocus_ = false;

  qsizetype top_ = 0;   // the first line shown
  double scrollX_ = 0;  // pixels of the lines left of the view
  bool scrollBarsStale_ = false;
  bool settingBars_ = false;
  int wheelRest_ = 0;  // a wheel's eighths of a degree not yet scrolled

  bool followPending_ = false;
  QBasicTimer frame_;

  Drag drag_ = Drag::None;
  MemoPos dragFrom_;  // the word or line the drag began on
  MemoPos dragTo_;
  QElapsedTimer sinceDoubleClick_;
  QPoint doubleClickAt_;
  QBasicTimer autoScroll_;

  QBasicTimer blink_;
  bool caretShown_ = true;

  bool composing_ = false;
  mutable memo::Preedit preedit_;

  std::uint64_t userEdits_ = 0;
  QPointer<memo::SelectionData> primary_;
  memo::AccessibilityWatch accessibility_;
};
