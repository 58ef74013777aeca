#include "FindControl.h"

#include "FindBar.h"

#include <logfield/Edit.h>
#include <text/LineStore.h>

#include <QApplication>
#include <QEvent>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QStyle>

#include <algorithm>
#include <limits>

namespace logfield {
namespace {

// A selection longer than this, or over more than one line, is not put in
// the find field: it is rarely what one looks for.
constexpr qsizetype kShortSelection = 256;
// The visible lines' matches are found on the main thread; lines longer
// than this are not tinted, and no line gets more tints than that.
constexpr qsizetype kTintedLineLength = 1 << 16;
constexpr int kTintsPerLine = 256;
constexpr int kStripWidth = 6;

}  // namespace

// Where the matches lie in the whole log, one mark for each row of pixels
// that stands for lines of a block with matches. It lies over the text's
// right edge, next to the vertical scroll bar, and lets the mouse through.
class OverviewStrip : public QWidget {
 public:
  OverviewStrip(const Tally& tally, const Edit& edit, QWidget* parent)
      : QWidget(parent), tally_(tally), edit_(edit) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(tr("Match overview"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Window));
    const std::vector<bool> rows = tally_.Rows(height(), edit_.lineCount());
    const QColor mark = palette().color(QPalette::Highlight);
    for (int y = 0; y < height(); ++y) {
      if (rows[static_cast<std::size_t>(y)]) painter.fillRect(1, y, width() - 2, 1, mark);
    }
  }

 private:
  const Tally& tally_;
  const Edit& edit_;
};

FindControl::FindControl(Edit& edit)
    : QObject(&edit),
      edit_(edit),
      bar_(new FindBar(&edit)),
      strip_(new OverviewStrip(tally_, edit, &edit)) {
  bar_->hide();
  strip_->hide();
  // Clicks on the bar's free space are not the text's.
  bar_->setAttribute(Qt::WA_NoMousePropagation);
  bar_->setAutoFillBackground(true);
  QPointer<FindControl> self(this);
  finder_ = std::make_unique<Finder>([self](Update update) {
    QMetaObject::invokeMethod(
        self.data(),
        [self, update = std::move(update)] {
          if (self) self->Received(update);
        },
        Qt::QueuedConnection);
  });
  connect(bar_, &FindBar::queryChanged, this, &FindControl::Started);
  connect(bar_, &FindBar::next, this, [this] { Step(Direction::Forward); });
  connect(bar_, &FindBar::previous, this, [this] { Step(Direction::Backward); });
  connect(bar_, &FindBar::closed, this, &FindControl::Close);
}

FindControl::~FindControl() = default;

bool FindControl::Key(QKeyEvent* e) {
  const auto mods = e->modifiers() & ~Qt::KeypadModifier;
  if (e->key() == Qt::Key_F && mods == Qt::ControlModifier) {
    Open();
  } else if (e->key() == Qt::Key_G && mods == Qt::ControlModifier) {
    GoToLine();
  } else if (e->key() == Qt::Key_F3 && (mods == Qt::NoModifier || mods == Qt::ShiftModifier)) {
    Step(mods == Qt::ShiftModifier ? Direction::Backward : Direction::Forward);
  } else {
    return false;
  }
  return true;
}

void FindControl::Open() {
  QString text;
  if (edit_.hasSelection() && edit_.caret().line == edit_.anchor().line &&
      std::abs(edit_.caret().column - edit_.anchor().column) <= kShortSelection) {
    text = edit_.selectedText();
  }
  const bool wasOpen = bar_->isVisible();
  bar_->open(text);
  if (!wasOpen) {
    Place();
    // An unchanged query searches again: the log has grown since.
    if (text.isEmpty() || text == query_.text) Started();
  }
}

void FindControl::Close() {
  bar_->hide();
  strip_->hide();
  Place();
  edit_.setFocus(Qt::OtherFocusReason);
  edit_.viewport()->update();
}

void FindControl::Place() {
  const bool open = bar_->isVisible();
  const int room = open ? bar_->sizeHint().height() : 0;
  QMargins margins = edit_.viewportMargins();
  if (margins.bottom() != room) {
    margins.setBottom(room);
    edit_.setViewportMargins(margins);  // lays the area out again
  }
  if (open) {
    // The area leaves the room between the text and the horizontal scroll
    // bar: the bar moves up to the text, the find bar goes below it, and the
    // vertical scroll bar ends with the text.
    const QRect controls = edit_.contentsRect();
    QWidget* horizontal = edit_.horizontalScrollBar()->parentWidget();
    QWidget* vertical = edit_.verticalScrollBar()->parentWidget();
    const int textBottom = edit_.viewport()->geometry().bottom();
    if (horizontal->isVisible()) {
      horizontal->move(horizontal->x(), textBottom + 1);
    }
    if (vertical->isVisible() && vertical->geometry().bottom() != textBottom) {
      vertical->resize(vertical->width(), textBottom + 1 - vertical->y());
    }
    bar_->setGeometry(controls.left(), controls.bottom() + 1 - room, controls.width(), room);
  }
  const QRect text = edit_.viewport()->geometry();
  strip_->setGeometry(text.right() + 1 - kStripWidth, text.top(), kStripWidth, text.height());
  strip_->setVisible(open && tally_.Total() > 0);
  strip_->raise();
}

std::shared_ptr<const LineStore::Snapshot> FindControl::Snap() const {
  return std::make_shared<const LineStore::Snapshot>(edit_.lines().TakeSnapshot());
}

void FindControl::Started() {
  query_ = bar_->query();
  tally_.Clear();
  current_.reset();
  shown_ = false;
  counted_ = false;
  matcher_ = std::make_unique<Matcher>(query_);
  strip_->hide();
  edit_.viewport()->update();
  if (query_.text.isEmpty()) {
    finder_->Cancel();
    counting_ = stepping_ = 0;
    bar_->searchStarted();
    return;
  }
  bar_->searchStarted();
  // From the start of the selection: typing on extends the match in place.
  const Pos from = std::min(edit_.caret(), edit_.anchor());
  counting_ = finder_->Start(query_, Snap(), edit_.lines().OffsetOf(from), Direction::Forward);
  stepping_ = 0;
}

qsizetype FindControl::From(Direction direction) const {
  const bool onMatch =
      current_ && edit_.hasSelection() &&
      std::min(edit_.caret(), edit_.anchor()) == Pos{current_->line, current_->column};
  // The caret at the end is where the appends keep putting it: go on from
  // the last match instead.
  const bool appended = current_ && !edit_.hasSelection() && edit_.caret() == edit_.endPos();
  if (onMatch || appended) {
    return direction == Direction::Forward ? current_->offset + 1 : current_->offset;
  }
  const Pos caret =
      direction == Direction::Forward ? edit_.caret() : std::min(edit_.caret(), edit_.anchor());
  return edit_.lines().OffsetOf(caret);
}

void FindControl::Step(Direction direction) {
  if (bar_->query().text.isEmpty()) {
    Open();
    return;
  }
  if (!(bar_->query() == query_) || counting_ == 0) Started();
  shown_ = false;
  stepping_ = finder_->Next(query_, Snap(), From(direction), direction);
}

void FindControl::Received(const Update& update) {
  const bool counting = update.search == counting_;
  if (!counting && update.search != stepping_) return;  // an old search's
  if (update.state == Update::State::Invalid) {
    bar_->setInvalid(update.error);
    return;
  }
  if (update.state == Update::State::Cancelled) return;
  tally_.Add(update);
  if (counting) {
    bar_->setProgress(update.Progress());
    counted_ = update.state == Update::State::Done;
  }
  // The first match of the search the user is waiting for: a Next once
  // asked, else the count's own.
  const bool waitedFor = stepping_ != 0 ? !counting : counting;
  if (waitedFor && !shown_ && update.first.found()) {
    shown_ = true;
    Show(update.first);
  }
  if (update.state == Update::State::Done && waitedFor && !update.first.found() &&
      tally_.Total() == 0) {
    bar_->setNotFound();
  } else {
    Status();
  }
  Place();
  if (!update.counts.empty()) strip_->update();
}

void FindControl::Status() {
  if (!counted_ && tally_.Total() == 0 && !current_) return;
  bar_->setResult(current_ ? tally_.IndexOf(*current_) : 0, tally_.Total(), counted_);
}

void FindControl::Show(const Match& match) {
  current_ = match;
  const Pos from{match.line, match.column};
  const Pos to{match.line, match.column + match.length};
  edit_.setCaret(from);
  edit_.setCaret(to, true);
  // As any selection: the match can be pasted with the middle button.
  edit_.SelectionChanged();
  edit_.ensureVisible(from);
  edit_.ensureCursorVisible();
  edit_.viewport()->update();
}

void FindControl::GoToLine() {
  bool ok = false;
  const qsizetype lines = edit_.lineCount();
  // A number past the end goes to the last line, as the log may have grown
  // while it was typed; the field would otherwise drop the digit that
  // takes it past the end.
  const int line =
      QInputDialog::getInt(&edit_, tr("Go to Line"), tr("Line (1 to %1):").arg(lines),
                           static_cast<int>(std::min<qsizetype>(edit_.caret().line + 1,
                                                                std::numeric_limits<int>::max())),
                           1, std::numeric_limits<int>::max(), 1, &ok);
  if (!ok) return;
  edit_.setCaret(Pos{std::min<qsizetype>(line, edit_.lineCount()) - 1, 0});
  edit_.ensureCursorVisible();
  edit_.setFocus(Qt::OtherFocusReason);
}

void FindControl::Paint(QPainter& painter, qsizetype first, qsizetype last) const {
  if (!matcher_ || !matcher_->Valid() || !bar_->isVisible()) return;
  QColor tint = edit_.palette().color(QPalette::Highlight);
  tint.setAlpha(96);
  const Pos selFrom = std::min(edit_.caret(), edit_.anchor());
  const Pos selTo = std::max(edit_.caret(), edit_.anchor());
  const int height = edit_.lineHeight();
  for (qsizetype line = first; line < std::min(last, edit_.lineCount()); ++line) {
    const QString text = edit_.line(line);
    if (text.isEmpty() || text.size() > kTintedLineLength) continue;
    const std::u16string_view units(reinterpret_cast<const char16_t*>(text.utf16()),
                                    static_cast<std::size_t>(text.size()));
    qsizetype from = 0;
    for (int n = 0; n < kTintsPerLine && from <= text.size(); ++n) {
      Hits hits(from);
      matcher_->Wide(units, scratch_, hits);
      if (!hits.firstFrom.found()) break;
      const Pos a{line, hits.firstFrom.start};
      const Pos b{line, hits.firstFrom.start + hits.firstFrom.length};
      if (!(a == selFrom && b == selTo)) {
        const QRect start = edit_.rectOf(a), end = edit_.rectOf(b);
        painter.fillRect(
            QRect(start.left(), start.top(), std::max(end.left() - start.left(), 1), height), tint);
      }
      from = hits.firstFrom.start + std::max<qsizetype>(hits.firstFrom.length, 1);
    }
  }
}

}  // namespace logfield
