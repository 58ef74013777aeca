// The strip left of the log's text that shows each visible line's time. It
// sits in the scroll area's margin, beside the viewport, so that it is no
// part of the text: clicks in it place no caret, and the text's x is the
// viewport's as before.
#pragma once

#include <QString>
#include <QWidget>

#include <chrono>
#include <cstdint>

namespace logfield {

class Edit;

// A span of time as the strip writes it: microseconds when the store keeps
// them, else milliseconds, then seconds, minutes and hours. Signed, with
// its sign: "+12 ms", "−1.250 s", "0 ms".
QString SpanText(std::chrono::microseconds span, bool micro);

class Gutter : public QWidget {
 public:
  // top: the pixels above the first line, as the viewport draws it.
  Gutter(Edit& edit, int top);

  // Wide enough for the widest text of the field's mode in the current font.
  int preferredWidth() const;

  // What a line's row shows: its text (empty for a line without a time, as
  // the empty last line where the next append goes), whether its date
  // differs from the line's before (a rule marks it, the tooltip says it),
  // and whether it is the origin the times count from.
  struct Row {
    qsizetype line = -1;  // in the whole log; -1 for a row of no line
    QString text;
    bool newDay = false;
    bool origin = false;
  };
  // row: as the field shows it, which is the log's line unless filtered.
  Row RowOf(qsizetype row) const;
  // The ink of the times: the palette's placeholder colour, darkened or
  // lightened towards the text's until it reads at 4.5:1 on the strip.
  QColor ink() const;

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  // Repaints with the viewport: scrolls and appends move the lines under it.
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  qsizetype RowAt(int y) const;
  int NumberDigits() const;

  Edit& edit_;
  const int top_;
};

}  // namespace logfield
