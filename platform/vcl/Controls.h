// The panel, button and multi-line text controls of the form.
#pragma once

#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

#include <functional>

// An invisible container in the window's own colour whose content is inset by
// its border width.
class TPanel : public QWidget {
 public:
  explicit TPanel(QWidget* parent, int borderWidth);

 protected:
  void resizeEvent(QResizeEvent* e) override;
};

class TButton : public QPushButton {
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
class TMemo : public QPlainTextEdit {
 public:
  explicit TMemo(QWidget* parent);
};
