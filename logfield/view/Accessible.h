// What assistive tools see of a memo: a multi-line editable text with Qt's
// text and editable-text interfaces. Every answer is read from the lines
// it concerns, never from the whole text, so that a screen reader asking
// about a range of a log of a hundred million lines costs what that range
// costs. Offsets count characters with each line break as one; Qt's
// interface takes int, so a text beyond 2^31 characters is seen up to there.
#pragma once

#include <logfield/Pos.h>

#include <QAccessibleWidget>

namespace logfield {

class Edit;
class LineStore;

class Accessible final : public QAccessibleWidget,
                         public QAccessibleTextInterface,
                         public QAccessibleEditableTextInterface {
 public:
  explicit Accessible(Edit* memo);

  void* interface_cast(QAccessible::InterfaceType type) override;
  QAccessible::State state() const override;
  QString text(QAccessible::Text t) const override;

  // QAccessibleTextInterface
  void selection(int selectionIndex, int* startOffset, int* endOffset) const override;
  int selectionCount() const override;
  void addSelection(int startOffset, int endOffset) override;
  void removeSelection(int selectionIndex) override;
  void setSelection(int selectionIndex, int startOffset, int endOffset) override;
  int cursorPosition() const override;
  void setCursorPosition(int position) override;
  QString text(int startOffset, int endOffset) const override;
  QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                           int* endOffset) const override;
  QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                          int* endOffset) const override;
  QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                       int* endOffset) const override;
  int characterCount() const override;
  QRect characterRect(int offset) const override;
  int offsetAtPoint(const QPoint& point) const override;
  void scrollToSubstring(int startIndex, int endIndex) override;
  QString attributes(int offset, int* startOffset, int* endOffset) const override;

  // QAccessibleEditableTextInterface
  void deleteText(int startOffset, int endOffset) override;
  void insertText(int offset, const QString& text) override;
  void replaceText(int startOffset, int endOffset, const QString& text) override;

 private:
  Edit* Memo() const;
  // The item (character, word, line...) that holds offset, as offsets.
  std::pair<int, int> ItemAt(int offset, QAccessible::TextBoundaryType boundaryType) const;
};

// Makes Qt ask for Accessible for every Edit; once per process.
void InstallAccessibleFactory();

// An offset as Qt's interface takes it: an int, so the first 2^31
// characters are reached and every offset beyond stands at the last of them.
int AccessibleOffset(qsizetype offset);

// Whether an assistive tool listens, kept up to date by Qt, and what it is
// told of the field's changes. Asking Qt instead costs a chain of lookups, a
// measurable part of each log line; when nobody listens each of these costs
// a test of one flag.
class AccessibilityWatch final : public QAccessible::ActivationObserver {
 public:
  AccessibilityWatch();
  ~AccessibilityWatch() override;
  AccessibilityWatch(const AccessibilityWatch&) = delete;
  AccessibilityWatch& operator=(const AccessibilityWatch&) = delete;
  bool On() const { return on_; }
  void accessibilityActiveChanged(bool active) override { on_ = active; }

  // The whole text was replaced.
  void TextReset(QObject* field) const;
  // text went in at, in place of what was there before.
  void Replaced(QObject* field, const LineStore& lines, Pos at, const QString& text) const;
  // text went in at, nothing replaced.
  void Inserted(QObject* field, const LineStore& lines, Pos at, const QString& text) const;
  void CaretMoved(QObject* field, const LineStore& lines, Pos caret) const;

 private:
  bool on_ = false;
};

}  // namespace logfield
