// The panel, button and multi-line text controls of the form.
#pragma once

#include <logfield/Edit.h>
#include "Font.h"

#include <QPushButton>
#include <QWidget>

#include <functional>

// A control's own font at the screen's pixels per inch. With its parent's
// font (ParentFont), taken over whenever the parent's announces a change and
// passed on to the control's own children.
class TControlFont {
 public:
  TFont Font;

  // The parent's font has changed.
  void ParentFontChanged(const TFont& parentFont) { Font.Assign(parentFont); }

 protected:
  // self is the control; its parent is already set.
  explicit TControlFont(QWidget* self);
  ~TControlFont() = default;

 private:
  void Apply();

  QWidget* const self_;
};

// The font of a form or control, or none for any other widget.
const TFont* FontOf(const QWidget* widget);

// Tells the direct child controls of parent that its font is now font.
void NotifyFontChanged(QWidget* parent, const TFont& font);

// An invisible container in the window's own colour whose content is inset by
// its border width.
class TPanel : public QWidget, public TControlFont {
 public:
  explicit TPanel(QWidget* parent, int borderWidth);

 protected:
  void resizeEvent(QResizeEvent* e) override;
};

class TButton : public QPushButton, public TControlFont {
 public:
  TButton(QWidget* parent, const QString& caption);

  std::function<void(QObject* Sender)> OnClick;

  // The click routine, called by program: runs OnClick synchronously whatever
  // the button's state; an exception goes to the caller.
  void Click();

 protected:
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void UserClick();
};

// Editable multi-line text with both scroll bars and no wrapping; Tab moves
// the focus on, Enter types a line break.
class TMemo : public logfield::Edit, public TControlFont {
 public:
  explicit TMemo(QWidget* parent);
};
