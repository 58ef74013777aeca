#include "Controls.h"

#include "Align.h"
#include "Application.h"
#include "Form.h"

#include <logfield/Tools.h>

#include <QKeyEvent>

TControlFont::TControlFont(QWidget* self) : self_(self) {
  Font.OnChange = [this] {
    Apply();
    NotifyFontChanged(self_, Font);
  };
  if (const TFont* parentFont = FontOf(self_->parentWidget())) Font.Assign(*parentFont);
  Apply();  // also when the parent's font is the default one
}

void TControlFont::Apply() {
  self_->setFont(Font.ToQFont());
}

const TFont* FontOf(const QWidget* widget) {
  if (const auto* form = dynamic_cast<const TForm*>(widget)) return &form->Font;
  if (const auto* control = dynamic_cast<const TControlFont*>(widget)) return &control->Font;
  return nullptr;
}

void NotifyFontChanged(QWidget* parent, const TFont& font) {
  for (QObject* child : parent->children()) {
    if (auto* control = dynamic_cast<TControlFont*>(child)) control->ParentFontChanged(font);
  }
}

TPanel::TPanel(QWidget* parent, int borderWidth) : QWidget(parent), TControlFont(this) {
  setContentsMargins(borderWidth, borderWidth, borderWidth, borderWidth);
  setFocusPolicy(Qt::NoFocus);
}

void TPanel::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  AlignControls(this);
}

TButton::TButton(QWidget* parent, const QString& caption)
    : QPushButton(caption, parent), TControlFont(this) {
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

TMemo::TMemo(QWidget* parent) : logfield::Edit(parent), TControlFont(this) {
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setTabChangesFocus(true);
  setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  // The log's own find and save, beyond what a memo offers.
  logfield::AddTools(*this);
}
