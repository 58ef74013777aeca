// A top-level window with a border inset, an on-create step, and a first
// placement centred on the screen at its design outer size.
#pragma once

#include "Font.h"

#include <QWidget>

#include <functional>

class TForm : public QWidget {
 public:
  // Outer size (frame and title bar included) the form is designed for.
  TForm(int designWidth, int designHeight);

  std::function<void(QObject* Sender)> OnCreate;

  // The window's font; its controls follow it.
  TFont Font;

  // Runs the on-create step; the application calls it once after construction.
  void DoCreate();

  // Shows the form the first time: centred on its screen, at the design
  // outer size where the window frame allows.
  void ShowFirst();

  int DesignWidth() const { return designWidth_; }
  int DesignHeight() const { return designHeight_; }

  // Where the outer rectangle goes on a screen: centred, never off its top-left.
  static QPoint CentredOrigin(const QRect& screen, const QSize& outer);

 protected:
  bool event(QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void Place();
  void FontChanged();

  const int designWidth_;
  const int designHeight_;
  bool placed_ = false;
  QMargins frame_;
};
