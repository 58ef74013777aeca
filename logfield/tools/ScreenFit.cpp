#include <logfield/ScreenFit.h>

#include <QDialog>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace logfield {
namespace {

// The frame a window manager gives the window. Before the window is mapped
// it has none yet: the frame of the window it belongs to stands in.
QMargins FrameOf(const QWidget& window) {
  const auto margins = [](const QWidget& w) {
    const QRect frame = w.frameGeometry(), inner = w.geometry();
    return QMargins(inner.left() - frame.left(), inner.top() - frame.top(),
                    frame.right() - inner.right(), frame.bottom() - inner.bottom());
  };
  QMargins own = margins(window);
  if (own.isNull() && window.parentWidget()) own = margins(*window.parentWidget()->window());
  return own;
}

// Along one axis: the start that keeps [start, start + length) inside
// [lo, lo + room), or lo when it is longer.
int Inside(int start, int length, int lo, int room) {
  return length >= room ? lo : std::clamp(start, lo, lo + room - length);
}

}  // namespace

void FitToScreen(QWidget& window) {
  QScreen* screen = window.screen();
  if (window.parentWidget() && window.parentWidget()->window()->isVisible()) {
    screen = window.parentWidget()->window()->screen();
  }
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect free = screen->availableGeometry();
  const QMargins frame = FrameOf(window);
  const QSize room = free.size().shrunkBy(frame);
  const QSize size = window.size();
  if (size.width() > room.width() || size.height() > room.height()) {
    window.resize(size.boundedTo(room).expandedTo(window.minimumSize()));
  }
  // move() places a window by its frame.
  const QSize outer = window.size().grownBy(frame);
  const QPoint at = window.pos();
  const QPoint inside(Inside(at.x(), outer.width(), free.left(), free.width()),
                      Inside(at.y(), outer.height(), free.top(), free.height()));
  if (inside != at) window.move(inside);
}

bool DialogsFitScreen::eventFilter(QObject* watched, QEvent* e) {
  // Show comes after the dialog took its size and place and before it maps.
  // Events other threads post pass here too: only a widget's are read, so
  // that no event a worker made is touched before its receiver takes it.
  if (watched->isWidgetType() && e->type() == QEvent::Show) {
    auto* dialog = qobject_cast<QDialog*>(watched);
    if (dialog && dialog->isWindow()) FitToScreen(*dialog);
  }
  return QObject::eventFilter(watched, e);
}

}  // namespace logfield
