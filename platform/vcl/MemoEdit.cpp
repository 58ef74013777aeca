#include "MemoEdit.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCursor>
#include <QFontMetricsF>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextLayout>

#include <cmath>
#include <memory>

namespace {

constexpr int kMargin = 3;  // between the frame and the text, as a text field has

struct KeyMotion {
  QKeySequence::StandardKey key;
  int motion;  // MemoEdit::Motion
  bool select;
};

bool IsWordChar(QChar c) {
  return c.isLetterOrNumber() || c == u'_';
}

// One unwrapped line laid out with the widget's font.
class LineLayout {
 public:
  LineLayout(const QString& text, const QFont& font) : layout_(text, font) {
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout_.setTextOption(option);
    layout_.beginLayout();
    line_ = layout_.createLine();
    line_.setPosition(QPointF(0, 0));
    layout_.endLayout();
  }
  QTextLayout& layout() { return layout_; }
  const QTextLine& line() const { return line_; }

 private:
  QTextLayout layout_;
  QTextLine line_;
};

// What assistive tools are told: an editable multi-line text whose value is
// the caret's line, since the whole text may run to millions of lines.
class MemoAccessible final : public QAccessibleWidget {
 public:
  explicit MemoAccessible(MemoEdit* memo)
      : QAccessibleWidget(memo, QAccessible::EditableText), memo_(memo) {}

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.multiLine = true;
    s.selectableText = true;
    s.editable = !memo_->isReadOnly();
    s.readOnly = memo_->isReadOnly();
    return s;
  }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return memo_->line(memo_->caret().line);
    return QAccessibleWidget::text(t);
  }

 private:
  MemoEdit* memo_;
};

QAccessibleInterface* MemoAccessibleFactory(const QString&, QObject* object) {
  // The class carries no meta-object of its own, so its name cannot pick it.
  auto* memo = dynamic_cast<MemoEdit*>(object);
  return memo ? new MemoAccessible(memo) : nullptr;
}

}  // namespace

MemoEdit::MemoEdit(QWidget* parent) : QAbstractScrollArea(parent) {
  static const bool accessible = (QAccessible::installFactory(MemoAccessibleFactory), true);
  (void)accessible;
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_InputMethodEnabled);
  viewport()->setCursor(Qt::IBeamCursor);
  viewport()->setBackgroundRole(QPalette::Base);
  viewport()->setAutoFillBackground(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  UpdateMetrics();
}

// ---- text and caret

QString MemoEdit::selectedText() const {
  return lines_.Text(std::min(caret_, anchor_), std::max(caret_, anchor_));
}

MemoPos MemoEdit::Clamped(MemoPos pos) const {
  pos.line = std::clamp<qsizetype>(pos.line, 0, lines_.Count() - 1);
  pos.column = std::clamp<qsizetype>(pos.column, 0, lines_.Length(pos.line));
  return pos;
}

void MemoEdit::setCaret(MemoPos pos, bool keepAnchor) {
  MoveCaret(pos, keepAnchor);
  goalX_ = -1;
}

void MemoEdit::MoveCaret(MemoPos pos, bool keepAnchor) {
  const MemoPos oldCaret = caret_, oldAnchor = anchor_;
  caret_ = Clamped(pos);
  if (!keepAnchor) anchor_ = caret_;
  if (caret_ != oldCaret || anchor_ != oldAnchor) {
    RestartBlink();
    viewport()->update();
  }
}

void MemoEdit::selectAll() {
  anchor_ = {};
  MoveCaret(lines_.End(), true);
  goalX_ = -1;
}

void MemoEdit::setPlainText(const QString& text) {
  lines_.Clear();
  lines_.Insert({}, text);
  caret_ = anchor_ = {};
  maxWidth_ = 0;
  Measure(0, lines_.Count() - 1);
  Changed();
  SyncScrollBars();
  verticalScrollBar()->setValue(0);
  horizontalScrollBar()->setValue(0);
}

void MemoEdit::Replace(MemoPos from, MemoPos to, const QString& text) {
  lines_.Remove(from, to);
  const MemoPos end = lines_.Insert(from, text);
  if (!text.isEmpty()) Measure(from.line, end.line);
  caret_ = anchor_ = end;
  goalX_ = -1;
  RestartBlink();
  Changed();
}

void MemoEdit::insertText(const QString& text) {
  Replace(std::min(caret_, anchor_), std::max(caret_, anchor_), text);
}

void MemoEdit::removeSelectedText() {
  if (hasSelection()) insertText(QString());
}

void MemoEdit::Changed() {
  // A scroll bar's new range posts an event and wakes the loop; once a paint
  // is enough, not once a line.
  scrollBarsStale_ = true;
  viewport()->update();
  if (OnChange) OnChange();
}

void MemoEdit::cut() {
  if (readOnly_ || !hasSelection()) return;
  copy();
  removeSelectedText();
}

void MemoEdit::copy() const {
  if (hasSelection()) QGuiApplication::clipboard()->setText(selectedText(), QClipboard::Clipboard);
}

void MemoEdit::paste() {
  if (readOnly_) return;
  const QString text = QGuiApplication::clipboard()->text(QClipboard::Clipboard);
  if (!text.isEmpty()) insertText(text);
}

void MemoEdit::setReadOnly(bool readOnly) {
  readOnly_ = readOnly;
  setAttribute(Qt::WA_InputMethodEnabled, !readOnly);
}

// ---- geometry

void MemoEdit::UpdateMetrics() {
  const QFontMetricsF metrics(font());
  lineHeight_ = std::max(1, QFontMetrics(font()).lineSpacing());
  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<unsigned char>(b);
    advance_[byte] = static_cast<float>(metrics.horizontalAdvance(QChar(MemoLines::Decode(byte))));
  }
  maxWidth_ = 0;
  Measure(0, lines_.Count() - 1);
  SyncScrollBars();
  viewport()->update();
}

qreal MemoEdit::WidthOf(qsizetype line) const {
  // A sum of the bytes' advances leaves out kerning, a few pixels at most;
  // a caret that goes there widens the range (ensureCursorVisible).
  const MemoLineView view = lines_.View(line);
  if (view.isWide) return QFontMetricsF(font()).horizontalAdvance(view.wide.toString());
  float width = 0;
  for (char c : view.narrow) width += advance_[static_cast<unsigned char>(c)];
  return width;
}

void MemoEdit::Measure(qsizetype fromLine, qsizetype toLine) {
  for (qsizetype line = fromLine; line <= toLine; ++line) {
    maxWidth_ = std::max(maxWidth_, WidthOf(line));
  }
}

int MemoEdit::VisibleLines() const {
  return std::max(1, (viewport()->height() - kMargin) / lineHeight_);
}

void MemoEdit::SyncScrollBars() {
  scrollBarsStale_ = false;
  const int page = VisibleLines();
  const auto lastTop = std::max<qsizetype>(0, lines_.Count() - page);
  QScrollBar* v = verticalScrollBar();
  if (v->maximum() != lastTop)
    v->setRange(0, static_cast<int>(std::min<qsizetype>(lastTop, INT_MAX)));
  if (v->pageStep() != page) v->setPageStep(page);
  const int width = static_cast<int>(std::ceil(maxWidth_)) + 2 * kMargin + 1;
  QScrollBar* h = horizontalScrollBar();
  const int hMax = std::max(0, width - viewport()->width());
  if (h->maximum() != hMax) h->setRange(0, hMax);
  h->setPageStep(std::max(1, viewport()->width()));
  h->setSingleStep(std::max(1, lineHeight_));
}

qreal MemoEdit::XOf(MemoPos pos) const {
  LineLayout layout(lines_.Line(pos.line), font());
  return layout.line().cursorToX(static_cast<int>(pos.column));
}

qsizetype MemoEdit::ColumnAt(qsizetype line, qreal x) const {
  LineLayout layout(lines_.Line(line), font());
  return layout.line().xToCursor(x);
}

MemoPos MemoEdit::PosAt(QPoint point) const {
  const qsizetype top = verticalScrollBar()->value();
  const int row = static_cast<int>(std::floor((point.y() - kMargin) / double(lineHeight_)));
  const qsizetype line = std::clamp<qsizetype>(top + row, 0, lines_.Count() - 1);
  const qreal x = point.x() + horizontalScrollBar()->value() - kMargin;
  return {line, ColumnAt(line, x)};
}

QRect MemoEdit::cursorRect() const {
  const qsizetype top = verticalScrollBar()->value();
  const int x =
      kMargin - horizontalScrollBar()->value() + static_cast<int>(std::round(XOf(caret_)));
  const auto y = static_cast<int>(kMargin + (caret_.line - top) * lineHeight_);
  return QRect(x, y, 1, lineHeight_);
}

void MemoEdit::ensureCursorVisible() {
  SyncScrollBars();
  QScrollBar* v = verticalScrollBar();
  const int page = VisibleLines();
  if (caret_.line < v->value()) {
    v->setValue(static_cast<int>(caret_.line));
  } else if (caret_.line >= v->value() + page) {
    v->setValue(static_cast<int>(caret_.line - page + 1));
  }
  LineLayout layout(lines_.Line(caret_.line), font());
  if (layout.line().naturalTextWidth() > maxWidth_) {
    maxWidth_ = layout.line().naturalTextWidth();
    SyncScrollBars();
  }
  QScrollBar* h = horizontalScrollBar();
  const int x =
      static_cast<int>(std::round(layout.line().cursorToX(static_cast<int>(caret_.column))));
  const int room = viewport()->width() - 2 * kMargin - 1;
  if (x < h->value()) {
    h->setValue(x);
  } else if (x > h->value() + room) {
    h->setValue(x - room);
  }
}

void MemoEdit::showEvent(QShowEvent* e) {
  QAbstractScrollArea::showEvent(e);
  SyncScrollBars();
}

void MemoEdit::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  SyncScrollBars();
}

void MemoEdit::scrollContentsBy(int, int) {
  viewport()->update();
}

void MemoEdit::changeEvent(QEvent* e) {
  QAbstractScrollArea::changeEvent(e);
  if (e->type() == QEvent::FontChange) UpdateMetrics();
}

// ---- drawing

void MemoEdit::paintEvent(QPaintEvent* e) {
  if (scrollBarsStale_) SyncScrollBars();
  QPainter painter(viewport());
  const QRect area = e->rect();
  const qsizetype top = verticalScrollBar()->value();
  const int left = kMargin - horizontalScrollBar()->value();
  const MemoPos from = std::min(caret_, anchor_), to = std::max(caret_, anchor_);
  QTextCharFormat selected;
  selected.setBackground(palette().brush(QPalette::Highlight));
  selected.setForeground(palette().brush(QPalette::HighlightedText));
  painter.setPen(palette().color(QPalette::Text));
  const qsizetype firstRow = std::max(0, (area.top() - kMargin) / lineHeight_);
  for (qsizetype line = top + firstRow; line < lines_.Count(); ++line) {
    const auto y = static_cast<int>(kMargin + (line - top) * lineHeight_);
    if (y > area.bottom()) break;
    LineLayout layout(lines_.Line(line), font());
    QList<QTextLayout::FormatRange> ranges;
    if (from != to && line >= from.line && line <= to.line) {
      const qsizetype start = line == from.line ? from.column : 0;
      const qsizetype end = line == to.line ? to.column : lines_.Length(line);
      if (end > start) {
        ranges.append({static_cast<int>(start), static_cast<int>(end - start), selected});
      }
      if (line < to.line) {  // the line break is selected too
        const qreal x = left + layout.line().naturalTextWidth();
        painter.fillRect(QRectF(x, y, lineHeight_ / 3.0, lineHeight_), selected.background());
      }
    }
    layout.layout().draw(&painter, QPointF(left, y), ranges);
  }
  if (hasFocus() && caretShown_ && !readOnly_) painter.fillRect(cursorRect(), palette().text());
}

void MemoEdit::RestartBlink() {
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

void MemoEdit::timerEvent(QTimerEvent* e) {
  if (e->timerId() == autoScroll_.timerId()) {
    if (!dragging_ || !(QGuiApplication::mouseButtons() & Qt::LeftButton)) {
      autoScroll_.stop();
      return;
    }
    MoveCaret(PosAt(viewport()->mapFromGlobal(QCursor::pos())), true);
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

MemoPos MemoEdit::Moved(MemoPos p, Motion motion) const {
  const QString text = lines_.Line(p.line);
  switch (motion) {
    case Motion::Left:
      if (p.column > 1 && text[p.column - 1].isLowSurrogate() &&
          text[p.column - 2].isHighSurrogate()) {
        return {p.line, p.column - 2};
      }
      if (p.column > 0) return {p.line, p.column - 1};
      return p.line > 0 ? MemoPos{p.line - 1, lines_.Length(p.line - 1)} : p;
    case Motion::Right:
      if (p.column + 1 < text.size() && text[p.column].isHighSurrogate() &&
          text[p.column + 1].isLowSurrogate()) {
        return {p.line, p.column + 2};
      }
      if (p.column < text.size()) return {p.line, p.column + 1};
      return p.line + 1 < lines_.Count() ? MemoPos{p.line + 1, 0} : p;
    case Motion::WordLeft: {
      if (p.column == 0) return Moved(p, Motion::Left);
      qsizetype c = p.column;
      while (c > 0 && !IsWordChar(text[c - 1])) --c;
      while (c > 0 && IsWordChar(text[c - 1])) --c;
      return {p.line, c};
    }
    case Motion::WordRight: {
      if (p.column == text.size()) return Moved(p, Motion::Right);
      qsizetype c = p.column;
      while (c < text.size() && IsWordChar(text[c])) ++c;
      while (c < text.size() && !IsWordChar(text[c])) ++c;
      return {p.line, c};
    }
    case Motion::Up:
    case Motion::Down:
    case Motion::PageUp:
    case Motion::PageDown: {
      const qsizetype step = motion == Motion::Up || motion == Motion::Down ? 1 : VisibleLines();
      const qsizetype sign = motion == Motion::Up || motion == Motion::PageUp ? -1 : 1;
      const qsizetype line = std::clamp<qsizetype>(p.line + sign * step, 0, lines_.Count() - 1);
      if (line == p.line) return sign < 0 ? MemoPos{line, 0} : MemoPos{line, text.size()};
      const qreal x = goalX_ >= 0 ? goalX_ : XOf(p);
      return {line, ColumnAt(line, x)};
    }
    case Motion::LineStart:
      return {p.line, 0};
    case Motion::LineEnd:
      return {p.line, text.size()};
    case Motion::TextStart:
      return {};
    case Motion::TextEnd:
      return lines_.End();
  }
  return p;
}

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
  if (e->matches(QKeySequence::Cut)) {
    cut();
  } else if (e->matches(QKeySequence::Paste)) {
    paste();
  } else if (e->matches(QKeySequence::InsertParagraphSeparator) ||
             e->matches(QKeySequence::InsertLineSeparator)) {
    insertText(QStringLiteral("\n"));
  } else if (e->key() == Qt::Key_Backspace || e->key() == Qt::Key_Delete ||
             e->matches(QKeySequence::DeleteStartOfWord) ||
             e->matches(QKeySequence::DeleteEndOfWord)) {
    if (!hasSelection()) {
      const bool back = e->key() == Qt::Key_Backspace;
      const bool word =
          e->matches(QKeySequence::DeleteStartOfWord) || e->matches(QKeySequence::DeleteEndOfWord);
      const Motion motion = back ? (word ? Motion::WordLeft : Motion::Left)
                                 : (word ? Motion::WordRight : Motion::Right);
      anchor_ = Moved(caret_, motion);
    }
    removeSelectedText();
  } else if (e->key() == Qt::Key_Tab && !tabChangesFocus_) {
    insertText(QStringLiteral("\t"));
  } else {
    const QString text = e->text();
    if (text.isEmpty() || !text.at(0).isPrint() ||
        (e->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) ==
            Qt::ControlModifier) {
      return false;
    }
    insertText(text);
  }
  return true;
}

void MemoEdit::keyPressEvent(QKeyEvent* e) {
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
    const qreal goal = vertical ? (goalX_ >= 0 ? goalX_ : XOf(caret_)) : -1;
    if (motion == Motion::PageUp || motion == Motion::PageDown) {
      QScrollBar* v = verticalScrollBar();
      v->setValue(v->value() + static_cast<int>(target.line - caret_.line));
    }
    MoveCaret(target, m.select);
    goalX_ = goal;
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
  if (e->type() == QEvent::ShortcutOverride) {
    // Keys the field uses itself are not the window's shortcuts.
    auto* key = static_cast<QKeyEvent*>(e);
    const bool plainText = !key->text().isEmpty() && key->text().at(0).isPrint() &&
                           !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier));
    if (plainText || key->matches(QKeySequence::Copy) || key->matches(QKeySequence::Cut) ||
        key->matches(QKeySequence::Paste) || key->matches(QKeySequence::SelectAll) ||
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
  return QAbstractScrollArea::event(e);
}

// ---- mouse

void MemoEdit::mousePressEvent(QMouseEvent* e) {
  const MemoPos pos = PosAt(e->position().toPoint());
  if (e->button() == Qt::LeftButton) {
    dragging_ = true;
    MoveCaret(pos, e->modifiers().testFlag(Qt::ShiftModifier));
    goalX_ = -1;
    ensureCursorVisible();
  } else if (e->button() == Qt::MiddleButton && !readOnly_ &&
             QGuiApplication::clipboard()->supportsSelection()) {
    const QString text = QGuiApplication::clipboard()->text(QClipboard::Selection);
    setCaret(pos);
    if (!text.isEmpty()) insertText(text);
  }
  e->accept();
}

void MemoEdit::mouseMoveEvent(QMouseEvent* e) {
  if (!dragging_ || !(e->buttons() & Qt::LeftButton)) return;
  const QPoint at = e->position().toPoint();
  MoveCaret(PosAt(at), true);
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
  dragging_ = false;
  autoScroll_.stop();
  // The X11 habit: what the mouse selected can be pasted with the middle button.
  if (hasSelection() && QGuiApplication::clipboard()->supportsSelection()) {
    QGuiApplication::clipboard()->setText(selectedText(), QClipboard::Selection);
  }
}

void MemoEdit::SelectWordAt(MemoPos pos) {
  const QString text = lines_.Line(pos.line);
  qsizetype from = pos.column, to = pos.column;
  if (pos.column < text.size() && IsWordChar(text[pos.column])) {
    while (from > 0 && IsWordChar(text[from - 1])) --from;
    while (to < text.size() && IsWordChar(text[to])) ++to;
  } else if (pos.column < text.size()) {
    to = pos.column + 1;
  }
  anchor_ = {pos.line, from};
  MoveCaret({pos.line, to}, true);
  goalX_ = -1;
}

void MemoEdit::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  SelectWordAt(PosAt(e->position().toPoint()));
  dragging_ = false;
  if (QGuiApplication::clipboard()->supportsSelection()) {
    QGuiApplication::clipboard()->setText(selectedText(), QClipboard::Selection);
  }
}

QMenu* MemoEdit::createStandardContextMenu() {
  auto* menu = new QMenu(this);
  const bool editable = !readOnly_;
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
  allAction->setEnabled(lines_.Count() > 1 || lines_.Length(0) > 0);
  return menu;
}

void MemoEdit::contextMenuEvent(QContextMenuEvent* e) {
  std::unique_ptr<QMenu> menu(createStandardContextMenu());
  menu->exec(e->globalPos());
  if (hasFocus()) ensureCursorVisible();
}

// ---- input methods

void MemoEdit::inputMethodEvent(QInputMethodEvent* e) {
  if (!readOnly_ && !e->commitString().isEmpty()) {
    insertText(e->commitString());
    ensureCursorVisible();
  }
  e->accept();
}

QVariant MemoEdit::inputMethodQuery(Qt::InputMethodQuery query) const {
  switch (query) {
    case Qt::ImEnabled:
      return !readOnly_;
    case Qt::ImCursorRectangle:
      return cursorRect().translated(viewport()->pos());
    case Qt::ImFont:
      return font();
    case Qt::ImCursorPosition:
      return static_cast<int>(caret_.column);
    case Qt::ImAnchorPosition:
      return static_cast<int>(anchor_.line == caret_.line ? anchor_.column : caret_.column);
    case Qt::ImSurroundingText:
      return lines_.Line(caret_.line);
    case Qt::ImCurrentSelection:
      return selectedText();
    case Qt::ImHints:
      return static_cast<int>(Qt::ImhMultiLine);
    default:
      return QAbstractScrollArea::inputMethodQuery(query);
  }
}
