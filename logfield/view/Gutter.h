// The strip left of the log's text that shows each visible line's time. It
// sits in the scroll area's margin, beside the viewport, so that it is no
// part of the text: clicks in it place no caret, and the text's x is the
// viewport's as before.
#pragma once

#include <QWidget>

namespace logfield {

class Edit;

class Gutter : public QWidget {
 public:
  // top: the pixels above the first line, as the viewport draws it.
  Gutter(Edit& edit, int top);

  // Wide enough for a date and a time in the current font.
  int preferredWidth() const;

 protected:
  void paintEvent(QPaintEvent* e) override;
  // Repaints with the viewport: scrolls and appends move the lines under it.
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  int NumberDigits() const;

  Edit& edit_;
  const int top_;
};

}  // namespace logfield
