// Where the matches lie in the whole log, one mark for each row of pixels
// that stands for lines of a block with matches. It lies over the text's
// right edge, next to the vertical scroll bar, and lets the mouse through.
#pragma once

#include <QWidget>

namespace logfield {

class Edit;
class MatchCounts;

class OverviewStrip : public QWidget {
 public:
  static constexpr int kWidth = 6;

  // A child of the field's viewport, that it follows.
  OverviewStrip(const MatchCounts& counts, const Edit& edit);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const MatchCounts& counts_;
  const Edit& edit_;
};

}  // namespace logfield
