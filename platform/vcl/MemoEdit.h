// An editable multi-line text view over MemoLines: no wrapping, one line
// height from the widget's font, and only the visible lines laid out and
// drawn, so that a text of millions of lines costs its characters and little
// more.
#pragma once

#include "MemoLines.h"

#include <QAbstractScrollArea>
#include <QBasicTimer>

class QMenu;

#include <array>
#include <functional>

class MemoEdit : public QAbstractScrollArea {
 public:
  enum LineWrapMode { NoWrap };

  explicit MemoEdit(QWidget* parent = nullptr);

  QString toPlainText() const { return lines_.All(); }
  // Caret and view go to the start.
  void setPlainText(const QString& text);
  void clear() { setPlainText(QString()); }

  qsizetype lineCount() const { return lines_.Count(); }
  QString line(qsizetype index) const { return lines_.Line(index); }
  // True for an empty text and for one that ends with a line break.
  bool lastLineEmpty() const { return lines_.LastLineEmpty(); }
  MemoPos endPos() const { return lines_.End(); }

  MemoPos caret() const { return caret_; }
  MemoPos anchor() const { return anchor_; }
  bool hasSelection() const { return caret_ != anchor_; }
  QString selectedText() const;
  // Clamped to the text; keepAnchor extends the selection instead of
  // clearing it. The view does not follow: see ensureCursorVisible.
  void setCaret(MemoPos pos, bool keepAnchor = false);
  void selectAll();

  // As typing does: replaces the selection, the caret ends behind the text.
  void insertText(const QString& text);
  void removeSelectedText();
  void cut();
  void copy() const;
  void paste();
  // Cut, copy, paste, delete and select all, each enabled as it applies; the
  // caller owns the menu.
  QMenu* createStandardContextMenu();

  bool isReadOnly() const { return readOnly_; }
  void setReadOnly(bool readOnly);
  bool tabChangesFocus() const { return tabChangesFocus_; }
  void setTabChangesFocus(bool on) { tabChangesFocus_ = on; }
  LineWrapMode lineWrapMode() const { return NoWrap; }

  int lineHeight() const { return lineHeight_; }
  // The caret in viewport coordinates.
  QRect cursorRect() const;
  void ensureCursorVisible();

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
  void contextMenuEvent(QContextMenuEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void timerEvent(QTimerEvent* e) override;
  void inputMethodEvent(QInputMethodEvent* e) override;
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

 private:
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

  MemoPos Moved(MemoPos from, Motion motion) const;
  MemoPos Clamped(MemoPos pos) const;
  MemoPos PosAt(QPoint viewportPoint) const;
  // x of a column in its line, from the line's own layout.
  qreal XOf(MemoPos pos) const;
  qsizetype ColumnAt(qsizetype line, qreal x) const;
  void SelectWordAt(MemoPos pos);
  bool HandleEditKey(QKeyEvent* e);
  void Replace(MemoPos from, MemoPos to, const QString& text);
  void Changed();
  void MoveCaret(MemoPos pos, bool keepAnchor);

  void UpdateMetrics();
  qreal WidthOf(qsizetype line) const;
  void Measure(qsizetype fromLine, qsizetype toLine);
  void SyncScrollBars();
  int VisibleLines() const;
  void RestartBlink();

  MemoLines lines_;
  MemoPos caret_;
  MemoPos anchor_;
  qreal goalX_ = -1;  // the column's x that Up and Down keep to
  bool readOnly_ = false;
  bool tabChangesFocus_ = false;
  bool dragging_ = false;
  bool scrollBarsStale_ = false;

  int lineHeight_ = 1;
  std::array<float, 256> advance_{};  // per byte of a narrow line
  // The widest line so far. Only ever grows until the text is replaced or
  // the font changes: measuring again after every deletion would cost a
  // pass over the whole text.
  qreal maxWidth_ = 0;

  QBasicTimer blink_;
  QBasicTimer autoScroll_;
  bool caretShown_ = true;
};
