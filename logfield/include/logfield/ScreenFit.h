// Windows that fit the screen they open on. At a large scale factor a
// dialog's natural size can exceed the screen's free area, and its last rows
// then open below the screen's edge, out of reach.
#pragma once

#include <QObject>

class QWidget;

namespace logfield {

// Shrinks a top-level window to its screen's available area, as far as its
// minimum size lets it, and moves it inside, frame and all.
void FitToScreen(QWidget& window);

// Installed on the application: fits every dialog as it is shown, the
// program's own and Qt's (message boxes, progress).
class DialogsFitScreen final : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;
};

}  // namespace logfield
