// Holding the view: appends that leave the caret, the selection and what is
// shown alone, so that a log can be read back while it streams. Following
// is the field's way as it always was; these are the only places that
// differ from it.
#include <logfield/Edit.h>

#include "ShownLines.h"

#include "Accessible.h"
#include "FollowNotice.h"
#include "Selection.h"
#include "Viewport.h"

#include <text/LineStore.h>

#include <QAction>
#include <QKeyEvent>
#include <QMenu>

#include <algorithm>

namespace logfield {

namespace {

QKeySequence ScrollLock() {
  return QKeySequence(Qt::Key_ScrollLock);
}

// Between the notice and the text's bottom edge.
constexpr int kNoticeGap = 6;

}  // namespace

void Edit::AddFollowAction() {
  addContextMenuSection([this](QMenu& menu) {
    QAction* follow = menu.addAction(tr("Follow New Lines"));
    follow->setCheckable(true);
    follow->setChecked(following_);
    // Shown beside the entry; the key itself is taken in FollowKey.
    follow->setShortcut(ScrollLock());
    connect(follow, &QAction::toggled, this, &Edit::setFollowNewLines);
    QAction* read = menu.addAction(tr("Read New Lines Aloud"));
    read->setCheckable(true);
    read->setChecked(readsNewLines());
    read->setToolTip(tr("While the log has the focus, a screen reader reads each new line"));
    connect(read, &QAction::toggled, this, &Edit::setReadsNewLines);
  });
}

bool Edit::FollowKey(QKeyEvent& key) {
  if (key.key() != Qt::Key_ScrollLock || (key.modifiers() & ~Qt::KeypadModifier)) return false;
  setFollowNewLines(!following_);
  key.accept();
  return true;
}

qsizetype Edit::newLinesBelow() const {
  return following_ ? 0 : std::max<qsizetype>(0, lines_.Count() - heldAt_);
}

void Edit::setFollowNewLines(bool on) {
  if (on == following_) return;
  following_ = on;
  if (!on) {
    heldAt_ = lines_.Count();
    // A follow still due is for lines that came before: the place the user
    // scrolled to stays.
    accessibility_.Flush(this, lines_);
    view_.TakeFollow();
    HeldFrame();
    return;
  }
  if (notice_) notice_->hide();
  CatchUp();
  Select(Selection::At(lines_.End()));
  ensureCursorVisible();
}

void Edit::AppendedHeld(Pos end) {
  scrollBarsStale_ = true;
  // Lines that land in view are drawn; those below it cost no paint.
  if (end.line <= view_.Top() + VisibleLines()) viewport()->update();
  StartFrame();
}

void Edit::HeldFrame() {
  frame_.stop();
  if (scrollBarsStale_) SyncScrollBars();
  const qsizetype count = newLinesBelow();
  if (count == 0) {
    if (notice_) notice_->hide();
    return;
  }
  if (!notice_) {
    notice_ = new FollowNotice(viewport());
    connect(notice_, &QToolButton::clicked, this, [this] { setFollowNewLines(true); });
  }
  notice_->setCount(count);
  PlaceNotice();
  notice_->show();
}

void Edit::PlaceNotice() {
  if (!notice_) return;
  // It only widens while shown: a wider notice covers the narrower one, so
  // that a count that grows a digit exposes none of the text under it.
  QSize size = notice_->sizeHint();
  if (notice_->isVisible()) size.setWidth(std::max(size.width(), notice_->width()));
  size = size.boundedTo(viewport()->size());
  const QRect port = viewport()->rect();
  notice_->setGeometry(port.center().x() - size.width() / 2,
                       port.bottom() + 1 - size.height() - kNoticeGap, size.width(), size.height());
}

void Edit::FollowOnEndKey(const QKeyEvent& key) {
  if (following_ || key.type() != QEvent::KeyPress) return;
  // The last line with text, or the empty one behind it where the next
  // append goes.
  const qsizetype last = lines_.Count() - 1;
  const qsizetype lastText = last > 0 && lines_.LastLineEmpty() ? last - 1 : last;
  const bool atEnd = key.matches(QKeySequence::MoveToEndOfDocument) ||
                     ((key.matches(QKeySequence::MoveToEndOfLine) ||
                       key.matches(QKeySequence::MoveToEndOfBlock)) &&
                      selection_.caret.line >= lastText);
  if (atEnd) setFollowNewLines(true);
}

}  // namespace logfield
