#include "FollowNotice.h"

#include <QLocale>
#include <QPainter>
#include <QTimerEvent>

namespace logfield {

FollowNotice::FollowNotice(QWidget* parent) : QToolButton(parent) {
  setObjectName(QStringLiteral("followNotice"));
  setCursor(Qt::ArrowCursor);
  setFocusPolicy(Qt::NoFocus);  // the field keeps the keys; End follows too
  setAutoRaise(false);
  // Opaque: its count changes repaint it alone, never the text under it.
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::ToolTipBase);
  setForegroundRole(QPalette::ToolTipText);
  setToolTip(tr("Follow new lines again (Scroll Lock, or End on the last line)"));
  setAccessibleDescription(tr("Click to follow new lines again"));
}

QString FollowNotice::label() const {
  return count_ == 1 ? tr("1 new line below")
                     : tr("%1 new lines below").arg(QLocale().toString(count_));
}

void FollowNotice::setCount(qsizetype count) {
  if (count == count_) return;
  count_ = count;
  // No updateGeometry(): the field places the notice itself, and a layout
  // request to the viewport would lay the scroll area out again each frame.
  update();
  nameStale_ = true;
  if (!pace_.isActive()) TellName();
}

void FollowNotice::TellName() {
  nameStale_ = false;
  setAccessibleName(label());
  pace_.start(kNamePaceMs, this);
}

void FollowNotice::timerEvent(QTimerEvent* e) {
  if (e->timerId() != pace_.timerId()) {
    QToolButton::timerEvent(e);
    return;
  }
  pace_.stop();
  if (nameStale_) TellName();
}

QSize FollowNotice::sizeHint() const {
  const QFontMetrics metrics = fontMetrics();
  const int pad = metrics.height() / 2;
  return {metrics.horizontalAdvance(label()) + 2 * pad, metrics.height() + pad};
}

void FollowNotice::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().color(QPalette::ToolTipBase));
  painter.setPen(palette().color(isDown() ? QPalette::Highlight : QPalette::Mid));
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
  painter.setPen(palette().color(QPalette::ToolTipText));
  painter.drawText(rect(), Qt::AlignCenter, label());
}

}  // namespace logfield
