/*
 * Draws a strip that gives the log's rows their times, and their line numbers while a filter is
 * on. A paint of the text's viewport makes the strip repaint through eventFilter, so it follows
 * what the text shows. Painting and tooltips both go through RowOf, which turns a shown row into a
 * line of the whole log and the text for the current time mode. The row texts are not kept here:
 * they are worked out again from Edit's line store and shown lines each time. The free functions
 * ahead of the class format times and spans, and mix and measure colours for the ink.
 */
#include "Gutter.h"

#include <logfield/Edit.h>

#include "ShownLines.h"

#include <QDateTime>
#include <QEvent>
#include <QHelpEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace logfield {

namespace {

using Clock = std::chrono::system_clock;
using std::chrono::microseconds;

constexpr int kPad = 4;         // between the strip's edges and its times
// Must stay below kPad, or the bar would run into the widest times.
constexpr int kOriginMark = 3;  // the bar beside the origin's time
// WCAG's least contrast for text of a normal size.
constexpr double kReadable = 4.5;

std::int64_t UsOf(Clock::time_point t) {
  return std::chrono::duration_cast<microseconds>(t.time_since_epoch()).count();
}

// Rounds down to the millisecond before 1970 too, where plain division would round towards zero:
// -1 µs becomes -1 ms, not 0. ClockText relies on this for the digits it appends.
QDateTime LocalOf(Clock::time_point t) {
  const std::int64_t us = UsOf(t);
  const std::int64_t ms = us >= 0 ? us / 1000 : -((-us + 999) / 1000);
  return QDateTime::fromMSecsSinceEpoch(ms);
}

QString ClockText(Clock::time_point t, bool micro) {
  QString text = LocalOf(t).toString(QStringLiteral("HH:mm:ss.zzz"));
  if (micro) {
    const std::int64_t us = UsOf(t);
    // The remainder is brought into 0 to 999, since % keeps the sign: for -1 µs it gives 999,
    // which follows the .999 from LocalOf, so the two parts name the same instant.
    text += QStringLiteral("%1").arg(((us % 1000) + 1000) % 1000, 3, 10, QLatin1Char('0'));
  }
  return text;
}

// The relative luminance WCAG defines, 0 for black to 1 for white; alpha is ignored, so colours
// have to be made opaque first.
double Luminance(QColor c) {
  const auto channel = [](int v) {
    const double s = v / 255.0;
    return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

// WCAG's contrast ratio, from 1 for equal colours to 21 for black on white; the order of the
// arguments does not matter.
double Contrast(QColor a, QColor b) {
  const double la = Luminance(a), lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// c drawn over an opaque ground: Qt's placeholder colour is the text's at
// half its alpha.
QColor Over(QColor c, QColor ground) {
  const double a = c.alphaF();
  const auto mix = [a](int top, int bottom) {
    return static_cast<int>(std::lround(top * a + bottom * (1 - a)));
  };
  return QColor(mix(c.red(), ground.red()), mix(c.green(), ground.green()),
                mix(c.blue(), ground.blue()));
}

QColor Between(QColor from, QColor to, double f) {
  const auto mix = [f](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * f)); };
  return QColor(mix(from.red(), to.red()), mix(from.green(), to.green()),
                mix(from.blue(), to.blue()));
}

}  // namespace

// Picks the unit by size and cuts off what is below its last digit rather than rounding: 1,234,567
// µs gives "+1.234 s", and 59,999,999 µs stays "59.999 s". A new unit or a longer form here needs
// its widest text in preferredWidth too.
QString SpanText(microseconds span, bool micro) {
  std::int64_t us = span.count();
  // Cut before the sign is chosen, so -400 µs reads "0 ms" without a minus.
  if (!micro) us = us / 1000 * 1000;
  const std::int64_t a = std::llabs(us);
  const QString sign = us > 0 ? QStringLiteral("+") : us < 0 ? QStringLiteral("\u2212") : QString();
  const auto three = [](std::int64_t v) {
    return QStringLiteral("%1").arg(v, 3, 10, QLatin1Char('0'));
  };
  QString text;
  if (micro && a < 1000) {
    text = QStringLiteral("%1 \u00b5s").arg(a);
  } else if (a < 1'000'000) {
    text = micro ? QStringLiteral("%1.%2 ms").arg(a / 1000).arg(three(a % 1000))
                 : QStringLiteral("%1 ms").arg(a / 1000);
  } else if (a < 60'000'000) {
    text = QStringLiteral("%1.%2 s").arg(a / 1'000'000).arg(three(a / 1000 % 1000));
  } else if (a < 3'600'000'000LL) {
    text = QStringLiteral("%1 min %2 s").arg(a / 60'000'000).arg(a / 1'000'000 % 60);
  } else if (a < 100 * 3'600'000'000LL) {
    text = QStringLiteral("%1 h %2 min").arg(a / 3'600'000'000LL).arg(a / 60'000'000 % 60);
  } else {
    text = QStringLiteral("%1 h").arg(a / 3'600'000'000LL);
  }
  return sign + text;
}

Gutter::Gutter(Edit& edit, int top) : QWidget(&edit), edit_(edit), top_(top) {
  setObjectName(QStringLiteral("timesStrip"));
  setBackgroundRole(QPalette::AlternateBase);
  setAutoFillBackground(true);
  setFocusProxy(&edit);
  // The viewport's paint events pass through eventFilter from here on.
  edit.viewport()->installEventFilter(this);
}

// Measures sample texts rather than the rows in view, so scrolling does not change the width; the
// number of digits in the line count, the filter, the time mode and the tick do.
int Gutter::preferredWidth() const {
  const QFontMetrics metrics = fontMetrics();
  const bool micro = edit_.lines().TimeTick() < 1000;
  // A filter's rows show their line numbers, times or not.
  const int number =
      edit_.isFiltered()
          ? metrics.horizontalAdvance(QString(NumberDigits(), u'0') +
                                      (edit_.showTimes() ? QStringLiteral("  ") : QString()))
          : 0;
  if (!edit_.showTimes()) return number + 2 * kPad;
  int widest = 0;
  if (edit_.timeMode() == Edit::TimeMode::Clock) {
    widest = metrics.horizontalAdvance(micro ? QStringLiteral("00:00:00.000000")
                                             : QStringLiteral("00:00:00.000"));
  } else {
    // The widest of each unit's forms, digits at their widest.
    for (const QString& form :
         {micro ? QStringLiteral("\u2212000.000 ms") : QStringLiteral("\u2212000 ms"),
          QStringLiteral("\u221200.000 s"), QStringLiteral("\u221200 min 00 s"),
          QStringLiteral("\u221200 h 00 min"), QStringLiteral("\u22120000 h")}) {
      widest = std::max(widest, metrics.horizontalAdvance(form));
    }
  }
  // The origin's mark stands in the left pad.
  return number + widest + 2 * kPad;
}

int Gutter::NumberDigits() const {
  return static_cast<int>(QString::number(edit_.lines().Count()).size());
}

// Goes from the placeholder colour to the text colour in steps of a twentieth and takes the first
// that reads well enough, so the times stay as faint as the palette allows.
QColor Gutter::ink() const {
  const QColor ground = palette().color(backgroundRole());
  const QColor soft = Over(palette().color(QPalette::PlaceholderText), ground);
  const QColor strong = Over(palette().color(QPalette::Text), ground);
  constexpr int kSteps = 20;
  for (int i = 0; i <= kSteps; ++i) {
    const QColor c = Between(soft, strong, double(i) / kSteps);
    if (Contrast(c, ground) >= kReadable) return c;
  }
  // A palette whose text itself is faint: black or white, whichever reads.
  return Contrast(Qt::black, ground) >= Contrast(Qt::white, ground) ? QColor(Qt::black)
                                                                    : QColor(Qt::white);
}

// Early returns leave the remaining fields at their defaults; callers test line and text before
// using them.
Gutter::Row Gutter::RowOf(qsizetype shownRow) const {
  const ShownLines& shown = edit_.shown();
  const LineStore& lines = edit_.lines();
  Row row;
  if (shownRow < 0 || shownRow >= shown.Count()) return row;
  // The row's line in the whole log; a filter's rows count from the row
  // before, as the eye reads them.
  const qsizetype line = shown.Full(shownRow);
  if (line < 0) return row;  // the empty row that ends a filter's rows
  const qsizetype before = shownRow > 0 ? shown.Full(shownRow - 1) : -1;
  row.line = line;
  if (!edit_.showTimes()) return row;
  // The empty last line is where the next append goes: it has no time yet.
  if (line == lines.Count() - 1 && lines.LastLineEmpty()) return row;
  const bool micro = lines.TimeTick() < 1000;
  const Clock::time_point at = lines.Time(line);
  // Compares local dates, so the rule falls at local midnight, and it is set in every time mode.
  row.newDay = before >= 0 && LocalOf(lines.Time(before)).date() != LocalOf(at).date();
  switch (edit_.timeMode()) {
    case Edit::TimeMode::Clock:
      row.text = ClockText(at, micro);
      break;
    case Edit::TimeMode::SincePrevious:
      // The first line has none before it.
      if (before >= 0) {
        row.text =
            SpanText(std::chrono::duration_cast<microseconds>(at - lines.Time(before)), micro);
      }
      break;
    case Edit::TimeMode::SinceOrigin:
      row.origin = line == edit_.timeOrigin();
      row.text =
          SpanText(std::chrono::duration_cast<microseconds>(at - edit_.timeOriginTime()), micro);
      break;
  }
  return row;
}

bool Gutter::eventFilter(QObject* watched, QEvent* e) {
  // Only schedules a repaint; the event goes on to the viewport, which still paints itself.
  if (e->type() == QEvent::Paint && isVisible()) update();
  return QWidget::eventFilter(watched, e);
}

qsizetype Gutter::RowAt(int y) const {
  // Needed because division rounds towards zero: a point just above the first row would otherwise
  // count as on it.
  if (y < top_) return -1;
  const qsizetype row = edit_.firstVisibleLine() + (y - top_) / edit_.lineHeight();
  return row < edit_.shown().Count() ? row : -1;
}

bool Gutter::event(QEvent* e) {
  if (e->type() != QEvent::ToolTip) return QWidget::event(e);
  // The date, which the rows leave out, and the clock time in every mode.
  auto* help = static_cast<QHelpEvent*>(e);
  const Row row = RowOf(RowAt(help->pos().y()));
  // A filter's row without times has a number but no text, so it gets no tooltip either.
  if (row.line < 0 || row.text.isEmpty()) {
    QToolTip::hideText();
    e->ignore();
    return true;
  }
  const Clock::time_point at = edit_.lines().Time(row.line);
  QString tip = LocalOf(at).toString(QStringLiteral("yyyy-MM-dd ")) +
                ClockText(at, edit_.lines().TimeTick() < 1000);
  // In clock mode the row's text is already part of the tip.
  if (edit_.timeMode() != Edit::TimeMode::Clock) tip += QStringLiteral("  (%1)").arg(row.text);
  QToolTip::showText(help->globalPos(), tip, this);
  return true;
}

void Gutter::paintEvent(QPaintEvent* e) {
  QPainter painter(this);
  const QColor ink = this->ink();
  painter.setPen(ink);
  const int height = edit_.lineHeight();
  const qsizetype count = edit_.shown().Count();
  const bool numbered = edit_.isFiltered();
  const qsizetype first = edit_.firstVisibleLine();
  for (qsizetype line = first; line < count; ++line) {
    const int y = top_ + static_cast<int>(line - first) * height;
    // Rows run downwards, so the rest lie below the area to paint; stopping here also keeps the
    // row offset small enough for the int above, however long the log is.
    if (y > e->rect().bottom()) break;
    if (y + height < e->rect().top()) continue;
    const Row row = RowOf(line);
    // Where the date changes a rule across the strip; the tooltip says the date.
    if (row.newDay) painter.drawLine(0, y, width() - 1, y);
    if (row.origin) painter.fillRect(0, y + 1, kOriginMark, height - 2, ink);
    QString text = row.text;
    if (numbered && row.line >= 0) {
      // Lines are counted from 0 inside and from 1 on screen.
      const QString number = QString::number(row.line + 1);
      text = text.isEmpty() ? number : number + QStringLiteral("  ") + text;
    }
    if (text.isEmpty()) continue;
    // Right-aligned, so the times end at the same edge whatever their length, and numbers in front
    // of them take up the room to the left.
    painter.drawText(QRect(0, y, width() - kPad, height), Qt::AlignRight | Qt::AlignVCenter, text);
  }
}

}  // namespace logfield
