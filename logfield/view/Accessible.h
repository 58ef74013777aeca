// What assistive tools see of the field: a multi-line editable text with Qt's
// text and editable-text interfaces. Every answer is read from the lines
// it concerns, never from the whole text, so that a screen reader asking
// about a range of a log of a hundred million lines costs what that range
// costs. Offsets count characters with each line break as one; Qt's
// interface takes int, so a text beyond 2^31 characters is seen up to there.
#pragma once

#include <logfield/Pos.h>

#include <QAccessibleWidget>

#include <optional>

namespace logfield {

class Edit;
class ShownLines;

class Accessible final : public QAccessibleWidget,
                         public QAccessibleTextInterface,
                         public QAccessibleEditableTextInterface {
 public:
  explicit Accessible(Edit* field);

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
  Edit* Field() const;
  // The item (character, word, line...) that holds offset, as offsets.
  std::pair<int, int> ItemAt(int offset, QAccessible::TextBoundaryType boundaryType) const;
};

// Says text through a screen reader at once: as a change of the description
// of the control that has the keyboard focus, the one change readers speak
// wherever it happens. Qt 6.4's bridge sends such a change with the object
// where the text belongs, which readers cannot speak, so this one goes on
// Qt's own connection to the accessibility bus. Nothing while no assistive
// tool listens or nothing has the focus.
void Announce(const QString& text);
// Where announcements go instead of the bus: the tests' listener, with the
// control that has the focus (null: none has). Null gives them back.
using AnnouncementListener = void (*)(QObject* focus, const QString& text);
void SetAnnouncementListener(AnnouncementListener listener);

// Makes Qt ask for Accessible for every Edit; once per process.
void InstallAccessibleFactory();

// An offset as Qt's interface takes it: an int, so the first 2^31
// characters are reached and every offset beyond stands at the last of them.
int AccessibleOffset(qsizetype offset);

// Whether an assistive tool listens, kept up to date by Qt, and what it is
// told of the field's changes, as Qt's own editor tells them. Asking Qt
// instead costs a chain of lookups, a measurable part of each log line; when
// nobody listens each of these costs a test of one flag.
//
// Appends are told once an interval (kTellEveryMs), as one insertion of all
// that came since the last: a log streaming thousands of lines a second
// would otherwise flood the bus until a screen reader's queue holds
// minutes of work and it answers no key. Every other event tells of those
// appends first, so that a listener applying the events in order always
// has the text the offsets count in.
class AccessibilityWatch final : public QAccessible::ActivationObserver {
 public:
  // A listener hears of a new line soon enough to follow the log, and a
  // screen reader's queue stays short at any rate.
  static constexpr int kTellEveryMs = 400;

  // Where the events go instead of Qt's platform bridge, which drops them
  // while no desktop listens (as on the offscreen platform): the tests'
  // listener. Null gives them back to Qt.
  static void SetListener(QAccessible::UpdateHandler listener);

  AccessibilityWatch();
  ~AccessibilityWatch() override;
  AccessibilityWatch(const AccessibilityWatch&) = delete;
  AccessibilityWatch& operator=(const AccessibilityWatch&) = delete;
  bool On() const { return on_; }
  void accessibilityActiveChanged(bool active) override { on_ = active; }

  // Before from..to is replaced: what a listener will be told went, read
  // while it is still there. Nothing when nobody listens or when it is
  // beyond what a copy holds: such a change is not told.
  std::optional<QString> Removing(QObject* field, const ShownLines& lines, Pos from, Pos to);
  // removed (from Removing) went at from and inserted came: an insertion,
  // a removal, or both as one update.
  void Replaced(QObject* field, const ShownLines& lines, Pos from,
                const std::optional<QString>& removed, const QString& inserted);
  // Text was appended at end, the end before it; told at the next Flush.
  void Appended(Pos end) {
    if (on_ && !pending_) pending_ = end;
  }
  // Where the appends not yet told begin.
  std::optional<Pos> Pending() const { return pending_; }
  // Tells of the text appended since the last flush as one insertion.
  void Flush(QObject* field, const ShownLines& lines);
  void CaretMoved(QObject* field, const ShownLines& lines, Pos caret);
  void SelectionChanged(QObject* field, const ShownLines& lines, Pos anchor, Pos caret);

 private:
  bool on_ = false;
  std::optional<Pos> pending_;  // where the appends not yet told begin
};

}  // namespace logfield
