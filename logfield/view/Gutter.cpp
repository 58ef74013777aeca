#include "Gutter.h"

#include <logfield/Edit.h>

#include "ShownLines.h"

#include <QDateTime>
#include <QEvent>
#include <QPaintEvent>
#include <QPainter>

#include <chrono>

namespace logfield {

namespace {

constexpr int kPad = 4;  // between the strip's edges and its times

qint64 MsOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

Gutter::Gutter(Edit& edit, int top) : QWidget(&edit), edit_(edit), top_(top) {
  setBackgroundRole(QPalette::AlternateBase);
  setAutoFillBackground(true);
  setFocusProxy(&edit);
  edit.viewport()->installEventFilter(this);
}

int Gutter::preferredWidth() const {
  // A filter's rows show their line numbers, times or not.
  const QString number = edit_.isFiltered() ? QString(NumberDigits(), u'0') : QString();
  const QString time = edit_.showTimes() ? QStringLiteral("0000-00-00 00:00:00.000") : QString();
  return fontMetrics().horizontalAdvance(number + (number.isEmpty() || time.isEmpty() ? "" : "  ") +
                                         time) +
         2 * kPad;
}

int Gutter::NumberDigits() const {
  return static_cast<int>(QString::number(edit_.lines().Count()).size());
}

bool Gutter::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::Paint && isVisible()) update();
  return QWidget::eventFilter(watched, e);
}

void Gutter::paintEvent(QPaintEvent* e) {
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::PlaceholderText));
  const int height = edit_.lineHeight();
  const ShownLines& lines = edit_.shown();
  const bool numbered = edit_.isFiltered();
  const bool timed = edit_.showTimes();
  const qsizetype first = edit_.firstVisibleLine();
  QDate previous;
  for (qsizetype line = first; line < lines.Count(); ++line) {
    const int y = top_ + static_cast<int>(line - first) * height;
    if (y > e->rect().bottom()) break;
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(MsOf(lines.Time(line)));
    // The date where it changes, and on the first line shown.
    const bool dated = at.date() != previous;
    previous = at.date();
    QString text = timed ? at.toString(dated ? QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")
                                             : QStringLiteral("HH:mm:ss.zzz"))
                         : QString();
    if (numbered) {
      // The empty row that ends a filter's rows is no line of the log.
      const qsizetype full = lines.Full(line);
      if (full < 0) continue;
      const QString number = QString::number(full + 1);
      text = text.isEmpty() ? number : number + QStringLiteral("  ") + text;
    }
    if (y + height < e->rect().top()) continue;
    painter.drawText(QRect(0, y, width() - kPad, height), Qt::AlignRight | Qt::AlignVCenter, text);
  }
}

}  // namespace logfield
