/*
 * Presents the field's shown lines to assistive tools as one text with int offsets, and tells them
 * of changes to it. A tool's offset goes through PosAt to a line and column, and answers come back
 * through AccessibleOffset. The other way, the watch turns edits, caret moves and selections into
 * events; an insertion held in pending_ goes out before them, so that events leave in the order of
 * the changes. Removing has to run before an edit and Replaced after it, since the old text can be
 * read only while it is there.
 */
#include "Accessible.h"

#include <logfield/Edit.h>
#include <text/Boundaries.h>
#include "ShownLines.h"

#include <QAccessible>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariantMap>
#include <QWidget>

#include <algorithm>
#include <climits>
#include <utility>

namespace logfield {
namespace {

// Columns taken on either side of the caret for the field's value, so that a very long line is not
// handed over whole: with the caret at column 5000 of 9000, columns 3976 to 6024.
constexpr qsizetype kValueReach = 1024;

// The length is taken now but the text is read through the callback, which refers to lines: the
// result must be used before the text changes, and not kept.
LineBoundaries BoundariesOf(const ShownLines& lines, qsizetype line) {
  return LineBoundaries(lines.Length(line), [&lines, line](qsizetype a, qsizetype b) {
    return lines.Text({line, a}, {line, b});
  });
}

// A tool's offset as a position, never inside a character.
Pos PosAt(const ShownLines& lines, qsizetype offset) {
  Pos pos = lines.PosAt(offset);
  pos.column = BoundariesOf(lines, pos.line).Snapped(pos.column);
  return pos;
}

QAccessibleInterface* Factory(const QString&, QObject* object) {
  // Edit carries no meta-object of its own, so its class name cannot
  // pick it.
  auto* field = dynamic_cast<Edit*>(object);
  // Null lets Qt go on to its other factories, so objects that are no field keep their usual
  // interfaces.
  return field ? new Accessible(field) : nullptr;
}

QAccessible::UpdateHandler listener = nullptr;
AnnouncementListener announcementListener = nullptr;

// The callers' events live on their stacks, so a listener must not keep the pointer after it
// returns.
void Tell(QAccessibleEvent* event) {
  if (listener) {
    listener(event);
  } else {
    QAccessible::updateAccessibility(event);
  }
}

}  // namespace

void AccessibilityWatch::SetListener(QAccessible::UpdateHandler handler) {
  listener = handler;
}

void SetAnnouncementListener(AnnouncementListener handler) {
  announcementListener = handler;
}

// Sends the text as a changed description of the focused widget, whose real description is left
// alone. The listener comes before the checks of focus and bridge, so it may get a null widget.
void Announce(const QString& text) {
  QWidget* focus = QApplication::focusWidget();
  if (text.isEmpty()) return;
  if (announcementListener) {
    announcementListener(focus, text);
    return;
  }
  if (focus == nullptr) return;
  if (!QAccessible::isActive()) return;
  QAccessibleInterface* target = QAccessible::queryAccessibleInterface(focus);
  if (target == nullptr) return;
  // The connection Qt's bridge made, by the name it gave it: the signal must
  // come from the sender that owns the object's path.
  const QDBusConnection bus(QStringLiteral("a11y"));
  if (!bus.isConnected()) return;
  QDBusMessage change = QDBusMessage::createSignal(
      QStringLiteral("/org/a11y/atspi/accessible/") +
          QString::number(QAccessible::uniqueId(target)),
      QStringLiteral("org.a11y.atspi.Event.Object"), QStringLiteral("PropertyChange"));
  // The body AT-SPI expects of an event: the property's name, two numbers not used here, the new
  // value as a variant, and a map of extras.
  change << QStringLiteral("accessible-description") << 0 << 0
         << QVariant::fromValue(QDBusVariant(text)) << QVariant::fromValue(QVariantMap());
  bus.send(change);
}

void InstallAccessibleFactory() {
  // A static's initializer runs once, so repeated calls still install a single factory.
  static const bool installed = (QAccessible::installFactory(Factory), true);
  (void)installed;
}

// Offsets past what an int holds all become INT_MAX: 3000000000 gives 2147483647.
int AccessibleOffset(qsizetype offset) {
  return static_cast<int>(std::clamp<qsizetype>(offset, 0, INT_MAX));
}

// Nothing is returned when no tool listens, or when the range is over the copy limit and would
// cost a huge copy; Replaced then stays silent.
std::optional<QString> AccessibilityWatch::Removing(QObject* field, const ShownLines& lines,
                                                    Pos from, Pos to) {
  // A held insertion is read from its start to the end of the text, so it must be told before this
  // edit changes what lies there.
  Flush(field, lines);
  if (!on_) return std::nullopt;
  if (lines.OffsetOf(to) - lines.OffsetOf(from) > Edit::kCopyLimit) return std::nullopt;
  return lines.Text(from, to);
}

// An empty removed string means a pure insertion, while a missing one means that the old text was
// not kept and no event can be built. The offset of from is the same before and after the edit, as
// only text behind it changes.
void AccessibilityWatch::Replaced(QObject* field, const ShownLines& lines, Pos from,
                                  const std::optional<QString>& removed, const QString& inserted) {
  if (!on_ || !removed) return;
  const qsizetype offset = lines.OffsetOf(from);
  // Beyond what the interface reaches there is nothing to tell.
  if (offset + std::max(removed->size(), inserted.size()) > INT_MAX) return;
  const int at = static_cast<int>(offset);
  if (removed->isEmpty() && inserted.isEmpty()) return;
  if (removed->isEmpty()) {
    QAccessibleTextInsertEvent event(field, at, inserted);
    Tell(&event);
  } else if (inserted.isEmpty()) {
    QAccessibleTextRemoveEvent event(field, at, *removed);
    Tell(&event);
  } else {
    QAccessibleTextUpdateEvent event(field, at, *removed, inserted);
    Tell(&event);
  }
}

void AccessibilityWatch::Flush(QObject* field, const ShownLines& lines) {
  if (!pending_) return;
  // Cleared even when no tool listens, so that a start from then is not used on a later text.
  const Pos from = *std::exchange(pending_, std::nullopt);
  if (!on_) return;
  const qsizetype offset = lines.OffsetOf(from);
  if (offset >= INT_MAX) return;
  // Up to the interface's reach, never beyond its character count.
  const Pos to = lines.Size() > INT_MAX ? PosAt(lines, INT_MAX) : lines.End();
  // Nothing is left to tell when the text ends at the start, or the capped end does not lie beyond
  // it.
  if (!(from < to)) return;
  QAccessibleTextInsertEvent event(field, static_cast<int>(offset), lines.Text(from, to));
  Tell(&event);
}

// The flush comes first so that a tool already knows of the text the caret's offset counts.
void AccessibilityWatch::CaretMoved(QObject* field, const ShownLines& lines, Pos caret) {
  Flush(field, lines);
  if (!on_) return;
  QAccessibleTextCursorEvent event(field, AccessibleOffset(lines.OffsetOf(caret)));
  Tell(&event);
}

void AccessibilityWatch::SelectionChanged(QObject* field, const ShownLines& lines, Pos anchor,
                                          Pos caret) {
  Flush(field, lines);
  if (!on_) return;
  QAccessibleTextSelectionEvent event(field, AccessibleOffset(lines.OffsetOf(anchor)),
                                      AccessibleOffset(lines.OffsetOf(caret)));
  Tell(&event);
}

// The observer hears only of later changes, so the present state is read here.
AccessibilityWatch::AccessibilityWatch() : on_(QAccessible::isActive()) {
  QAccessible::installActivationObserver(this);
}

// Qt keeps the bare pointer, which must not outlive the watch.
AccessibilityWatch::~AccessibilityWatch() {
  QAccessible::removeActivationObserver(this);
}

Accessible::Accessible(Edit* field) : QAccessibleWidget(field, QAccessible::EditableText) {}

Edit* Accessible::Field() const {
  return static_cast<Edit*>(widget());
}

// Qt casts the returned void* straight back to the interface asked for, so it must point at that
// very base: a plain this could be another address.
void* Accessible::interface_cast(QAccessible::InterfaceType type) {
  if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
  if (type == QAccessible::EditableTextInterface) {
    return static_cast<QAccessibleEditableTextInterface*>(this);
  }
  return QAccessibleWidget::interface_cast(type);
}

QAccessible::State Accessible::state() const {
  QAccessible::State s = QAccessibleWidget::state();
  s.multiLine = true;
  s.selectableText = true;
  s.editable = !Field()->isReadOnly();
  s.readOnly = Field()->isReadOnly();
  return s;
}

QString Accessible::text(QAccessible::Text t) const {
  if (t != QAccessible::Value) return QAccessibleWidget::text(t);
  // The caret's line, or the part of it around the caret.
  const Edit* field = Field();
  const Pos caret = field->caret();
  const qsizetype from = std::max<qsizetype>(0, caret.column - kValueReach);
  const qsizetype to = std::min(field->shown().Length(caret.line), caret.column + kValueReach);
  return field->shown().Text({caret.line, from}, {caret.line, to});
}

void Accessible::selection(int selectionIndex, int* startOffset, int* endOffset) const {
  *startOffset = *endOffset = 0;
  const Edit* field = Field();
  // The offsets stay 0 and 0 for an index other than 0 or without a selection.
  if (selectionIndex != 0 || !field->hasSelection()) return;
  *startOffset =
      AccessibleOffset(field->shown().OffsetOf(std::min(field->caret(), field->anchor())));
  *endOffset = AccessibleOffset(field->shown().OffsetOf(std::max(field->caret(), field->anchor())));
}

int Accessible::selectionCount() const {
  return Field()->hasSelection() ? 1 : 0;
}

// The field has one selection, so adding one replaces it.
void Accessible::addSelection(int startOffset, int endOffset) {
  setSelection(0, startOffset, endOffset);
}

// Setting the caret where it already is, without extending, drops the selection and moves nothing.
void Accessible::removeSelection(int selectionIndex) {
  if (selectionIndex == 0) Field()->setCaret(Field()->caret());
}

void Accessible::setSelection(int selectionIndex, int startOffset, int endOffset) {
  if (selectionIndex != 0) return;
  Edit* field = Field();
  // The first call puts the anchor at the start, the second extends from it: an end before the
  // start selects backwards.
  field->setCaret(PosAt(field->shown(), startOffset));
  field->setCaret(PosAt(field->shown(), endOffset), true);
}

int Accessible::cursorPosition() const {
  return AccessibleOffset(Field()->shown().OffsetOf(Field()->caret()));
}

void Accessible::setCursorPosition(int position) {
  Field()->setCaret(PosAt(Field()->shown(), position));
}

QString Accessible::text(int startOffset, int endOffset) const {
  const ShownLines& lines = Field()->shown();
  // A range over the limit gives an empty string, not a shortened one.
  if (endOffset <= startOffset || endOffset - startOffset > Edit::kCopyLimit) return QString();
  return lines.Text(PosAt(lines, startOffset), PosAt(lines, endOffset));
}

// The item around an offset, as a start and an end past it. In "ab\ncd", offset 4 is column 1 of a
// line that starts at 3, so its line is 3 to 5; for offset 1 the line is 0 to 3, with its break.
std::pair<int, int> Accessible::ItemAt(int offset,
                                       QAccessible::TextBoundaryType boundaryType) const {
  const ShownLines& lines = Field()->shown();
  const int count = characterCount();
  offset = std::clamp(offset, 0, count);
  const Pos pos = lines.PosAt(offset);
  const qsizetype length = lines.Length(pos.line);
  const qsizetype lineStart = offset - pos.column;
  const LineBoundaries boundaries = BoundariesOf(lines, pos.line);
  switch (boundaryType) {
    case QAccessible::CharBoundary: {
      // A break counts as one character; at the end of the text, where none follows, the range is
      // empty.
      if (pos.column == length) return {offset, std::min(offset + 1, count)};  // the break
      // The whole character, also for an offset inside it.
      const qsizetype from = boundaries.Snapped(pos.column);
      return {AccessibleOffset(lineStart + from),
              AccessibleOffset(lineStart + boundaries.NextGrapheme(from))};
    }
    case QAccessible::WordBoundary: {
      const auto [from, to] = boundaries.ItemAt(pos.column);
      return {AccessibleOffset(lineStart + from), AccessibleOffset(lineStart + to)};
    }
    // Sentences and paragraphs are not told apart from lines.
    case QAccessible::SentenceBoundary:
    case QAccessible::ParagraphBoundary:
    case QAccessible::LineBoundary:
      return {AccessibleOffset(lineStart),
              std::min(AccessibleOffset(lineStart + length + 1), count)};
    case QAccessible::NoBoundary:
      return {0, count};
  }
  return {offset, offset};
}

// An item over the copy limit still gets its offsets, but with an empty string.
QString Accessible::textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                 int* startOffset, int* endOffset) const {
  std::tie(*startOffset, *endOffset) = ItemAt(offset, boundaryType);
  return text(*startOffset, *endOffset);
}

QString Accessible::textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                     int* startOffset, int* endOffset) const {
  const int start = ItemAt(offset, boundaryType).first;
  if (start <= 0) {
    *startOffset = *endOffset = 0;
    return QString();
  }
  // The offset just before this item lies in the previous one: by lines in "ab\ncd", offset 4
  // starts at 3, and offset 2 gives 0 to 3.
  return textAtOffset(start - 1, boundaryType, startOffset, endOffset);
}

QString Accessible::textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                    int* startOffset, int* endOffset) const {
  const int end = ItemAt(offset, boundaryType).second;
  if (end >= characterCount()) {
    *startOffset = *endOffset = characterCount();
    return QString();
  }
  // An item's end is the next one's first offset.
  return textAtOffset(end, boundaryType, startOffset, endOffset);
}

int Accessible::characterCount() const {
  return AccessibleOffset(Field()->shown().Size());
}

// The field answers in viewport coordinates, while tools want the screen's.
QRect Accessible::characterRect(int offset) const {
  const Edit* field = Field();
  const QRect r = field->rectOf(PosAt(field->shown(), offset));
  return QRect(field->viewport()->mapToGlobal(r.topLeft()), r.size());
}

int Accessible::offsetAtPoint(const QPoint& point) const {
  const Edit* field = Field();
  const QPoint local = field->viewport()->mapFromGlobal(point);
  // Points over the frame or the scroll bars belong to no character.
  if (!field->viewport()->rect().contains(local)) return -1;
  return AccessibleOffset(field->shown().OffsetOf(field->posAt(local)));
}

void Accessible::scrollToSubstring(int startIndex, int endIndex) {
  Edit* field = Field();
  // The end goes first: when both do not fit in the view, the later call keeps the start visible.
  field->ensureVisible(PosAt(field->shown(), endIndex));
  field->ensureVisible(PosAt(field->shown(), startIndex));
}

QString Accessible::attributes(int, int* startOffset, int* endOffset) const {
  // One plain run: the whole text has the same attributes.
  *startOffset = 0;
  *endOffset = characterCount();
  return QString();
}

void Accessible::deleteText(int startOffset, int endOffset) {
  replaceText(startOffset, endOffset, QString());
}

void Accessible::insertText(int offset, const QString& text) {
  replaceText(offset, offset, text);
}

void Accessible::replaceText(int startOffset, int endOffset, const QString& text) {
  Edit* field = Field();
  // As Qt's editor: the caret stays where it was, moved with the text.
  field->ReplaceKeepingSelection(PosAt(field->shown(), startOffset),
                                 PosAt(field->shown(), endOffset), text);
}

}  // namespace logfield
