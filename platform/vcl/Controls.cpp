#include "Controls.h"

#include "Align.h"
#include "Application.h"

#include <QKeyEvent>

TPanel::TPanel(QWidget* parent, int borderWidth) : QWidget(parent) {
  setContentsMargins(borderWidth, borderWidth, borderWidth, borderWidth);
  setFocusPolicy(Qt::NoFocus);
}

void TPanel::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  AlignControls(this);
}

TButton::TButton(QWidget* parent, const QString& caption) : QPushButton(caption, parent) {
  setAutoDefault(false);
  setDefault(false);
  connect(this, &QPushButton::clicked, this, &TButton::UserClick);
}

void TButton::Click() {
  if (OnClick) OnClick(this);
}

void TButton::UserClick() {
  // The handler's exception is shown here so that it never unwinds through
  // the toolkit's own frames.
  try {
    Click();
  } catch (...) {
    if (Application) {
      Application->HandleException(std::current_exception());
    } else {
      throw;
    }
  }
}

void TButton::keyPressEvent(QKeyEvent* e) {
  // Enter clicks a focused button, as Space does.
  if (!e->isAutoRepeat() && (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter)) {
    e->accept();
    UserClick();
    return;
  }
  QPushButton::keyPressEvent(e);
}

TMemo::TMemo(QWidget* parent) : QPlainTextEdit(parent) {
  setLineWrapMode(QPlainTextEdit::NoWrap);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setTabChangesFocus(true);
  setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  setUndoRedoEnabled(false);  // an undo stack would grow with every line appended
}
