#include "Form.h"

#include "Align.h"
#include "Controls.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QScreen>
#include <QWindow>

namespace {
// A form has no meta-object of its own, so Qt sees a plain widget and calls
// it a filler; screen readers announce and list top levels by the frame role.
QAccessibleInterface* FormAccessible(const QString&, QObject* object) {
  auto* form = dynamic_cast<TForm*>(object);
  return form ? new QAccessibleWidget(form, QAccessible::Window) : nullptr;
}
}  // namespace

TForm::TForm(int designWidth, int designHeight)
    : designWidth_(designWidth), designHeight_(designHeight) {
  static const bool factory = (QAccessible::installFactory(FormAccessible), true);
  (void)factory;
  // Until a frame is known, the client area takes the whole outer size.
  resize(designWidth_, designHeight_);
  Font.OnChange = [this] { FontChanged(); };
  setFont(Font.ToQFont());
}

void TForm::FontChanged() {
  setFont(Font.ToQFont());
  NotifyFontChanged(this, Font);
}

void TForm::DoCreate() {
  if (OnCreate) OnCreate(this);
}

QPoint TForm::CentredOrigin(const QRect& screen, const QSize& outer) {
  return {screen.x() + std::max(0, (screen.width() - outer.width()) / 2),
          screen.y() + std::max(0, (screen.height() - outer.height()) / 2)};
}

void TForm::Place() {
  const QScreen* screen = this->screen();
  const QRect area = screen ? screen->geometry() : QRect(0, 0, designWidth_, designHeight_);
  const QSize outer(designWidth_, designHeight_);
  const QSize client(designWidth_ - frame_.left() - frame_.right(),
                     designHeight_ - frame_.top() - frame_.bottom());
  if (client.isValid()) resize(client);
  move(CentredOrigin(area, outer));  // a top level's move() places its frame
}

void TForm::ShowFirst() {
  Place();
  show();
}

void TForm::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  AlignControls(this);
}

bool TForm::event(QEvent* e) {
  // The frame is known only once a window manager has framed the window;
  // then the outer size and the centring are made good once.
  const QEvent::Type type = e->type();
  if (!placed_ && isVisible() &&
      (type == QEvent::Show || type == QEvent::Move || type == QEvent::Resize ||
       type == QEvent::Paint || type == QEvent::WindowActivate)) {
    const QWindow* window = windowHandle();
    const QMargins frame = window ? window->frameMargins() : QMargins();
    if (!frame.isNull()) {
      placed_ = true;
      frame_ = frame;
      Place();
    }
  }
  return QWidget::event(e);
}
