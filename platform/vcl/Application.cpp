#include "Application.h"

#include "Form.h"
#include "Thread.h"

#include <QAbstractNativeEventFilter>
#include <QMessageBox>
#include <QSocketNotifier>

#include <xcb/xcb.h>

#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

TApplication* Application = nullptr;

namespace {
int argc = 1;
char programName[] = "pipeabort";
char* argv[] = {programName, nullptr};

// The end of the user's session arrives as a signal; the handler only wakes
// the event loop, which then closes the main window the normal way.
int signalPipe[2] = {-1, -1};

void OnEndSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

void WatchEndSignals(TApplication* app) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, app);
  QObject::connect(notifier, &QSocketNotifier::activated, app, [app] {
    char byte;
    [[maybe_unused]] const auto read = ::read(signalPipe[0], &byte, 1);
    app->CloseMainForm();
  });
  struct sigaction action {};
  action.sa_handler = &OnEndSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) sigaction(signal, &action, nullptr);
}
// Another client may destroy the main window (a tool that closes windows
// by force). Qt is not told and would keep the program running with nothing
// on the screen: the program ends as a close ends it.
class DestroyedWindowWatch final : public QAbstractNativeEventFilter {
 public:
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7F) != XCB_DESTROY_NOTIFY) return false;
    const auto* destroyed = static_cast<const xcb_destroy_notify_event_t*>(message);
    const TForm* form = Application ? Application->MainForm() : nullptr;
    if (form && form->internalWinId() == destroyed->window) {
      QMetaObject::invokeMethod(
          Application, [] { Application->CloseMainForm(); }, Qt::QueuedConnection);
    }
    return false;
  }
};
}  // namespace

TApplication::TApplication() : QApplication(argc, argv) {
  Application = this;
  WatchEndSignals(this);
  static DestroyedWindowWatch destroyedWindowWatch;
  installNativeEventFilter(&destroyedWindowWatch);
}

void TApplication::CloseMainForm() {
  if (mainForm_ && mainForm_->isVisible()) {
    mainForm_->close();
  } else {
    quit();
  }
}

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
