#include "Application.h"

#include "Form.h"
#include "Thread.h"

#include <QMessageBox>

TApplication* Application = nullptr;

namespace {
int argc = 1;
char programName[] = "pipeabort";
char* argv[] = {programName, nullptr};
}  // namespace

TApplication::TApplication() : QApplication(argc, argv) { Application = this; }

TApplication::~TApplication() {
  vcl::MainThreadCalls::Close();
  if (Application == this) Application = nullptr;
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    HandleException(std::current_exception());
    return false;
  }
}

void TApplication::HandleException(std::exception_ptr error) {
  QString message;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    message = QString::fromLocal8Bit(e.what());
  } catch (...) {
    message = QStringLiteral("Unknown exception.");
  }
  ShowException(message);
}

void TApplication::ShowException(const QString& message) {
  QMessageBox box(QMessageBox::Critical, applicationName(), message, QMessageBox::Ok,
                  mainForm_ && mainForm_->isVisible() ? mainForm_ : nullptr);
  box.exec();
}

void TApplication::FormCreated(TForm* form) {
  try {
    form->DoCreate();
  } catch (...) {
    HandleException(std::current_exception());
  }
  if (!mainForm_) mainForm_ = form;
}

int TApplication::Run() {
  if (mainForm_) mainForm_->ShowFirst();
  const int code = exec();
  vcl::MainThreadCalls::Close();
  return code;
}
