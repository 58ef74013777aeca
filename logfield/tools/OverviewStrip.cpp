/*
 * Paints the strip from counts kept elsewhere: it holds only references, and asks anew at each
 * paint which pixel rows to mark.
 */
#include "OverviewStrip.h"

#include <find/MatchCounts.h>
#include <logfield/Edit.h>

#include <QPainter>

namespace logfield {

OverviewStrip::OverviewStrip(const MatchCounts& counts, const Edit& edit)
    : QWidget(edit.viewport()), counts_(counts), edit_(edit) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAccessibleName(tr("Match overview"));
}

void OverviewStrip::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().color(QPalette::Window));
  const std::vector<bool> rows = counts_.Rows(height(), edit_.lineCount());
  const QColor mark = palette().color(QPalette::Highlight);
  for (int y = 0; y < height(); ++y) {
    // One pixel stays free at either side: at a width of 6, a mark covers columns 1 to 4.
    if (rows[static_cast<std::size_t>(y)]) painter.fillRect(1, y, width() - 2, 1, mark);
  }
}

}  // namespace logfield
