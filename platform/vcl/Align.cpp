/*
 * Keeps a control's alignment in a dynamic property and places a parent's children by hand:
 * left-aligned ones cut strips off a remaining rectangle, and the client one gets what is left.
 */
#include "Align.h"

#include <QVariant>
#include <QWidget>

#include <algorithm>

namespace {
constexpr const char* kAlign = "vclAlign";
}

void SetAlign(QWidget* control, TAlign align) {
  control->setProperty(kAlign, static_cast<int>(align));
  if (control->parentWidget()) AlignControls(control->parentWidget());
}

void AlignControls(QWidget* parent) {
  QRect rest = parent->contentsRect();
  QWidget* client = nullptr;
  for (QObject* child : parent->children()) {
    auto* control = qobject_cast<QWidget*>(child);
    if (!control || control->isWindow()) continue;
    const auto align = static_cast<TAlign>(control->property(kAlign).toInt());
    if (align == TAlign::alLeft) {
      control->setGeometry(rest.left(), rest.top(), control->width(), std::max(0, rest.height()));
      // Only the left edge moves, so the rest narrows: 100 wide less a 30 wide control leaves 70.
      rest.setLeft(rest.left() + control->width());
    } else if (align == TAlign::alClient) {
      client = control;
    }
  }
  // Placed last, because left-aligned siblings may follow it in the list.
  if (client) {
    client->setGeometry(rest.left(), rest.top(), std::max(0, rest.width()),
                        std::max(0, rest.height()));
  }
}
