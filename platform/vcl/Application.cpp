#include "Application.h"

#include "Form.h"
#include "Thread.h"

#include <logfield/ScreenFit.h>

#include <QAbstractNativeEventFilter>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QWindow>

#include <xcb/xcb.h>

#include <sys/socket.h>
#include <unistd.h>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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

// The window manager's close request (the close box, or a tool such as
// wmctrl) for a main window that a dialog of its own holds: Qt drops it, as
// a window blocked by a modal one takes no input. A close is never refused,
// so it closes the window as SIGTERM does, the dialog with it.
class BlockedCloseWatch final : public QAbstractNativeEventFilter {
 public:
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7F) != XCB_CLIENT_MESSAGE) return false;
    const auto* client = static_cast<const xcb_client_message_event_t*>(message);
    const TForm* form = Application ? Application->MainForm() : nullptr;
    const QWindow* modal = QGuiApplication::modalWindow();
    if (!form || client->format != 32 || form->internalWinId() != client->window || !modal ||
        modal == form->windowHandle())
      return false;
    if (!Interned() || client->type != protocols_ || client->data.data32[0] != deleteWindow_)
      return false;
    QMetaObject::invokeMethod(
        Application, [] { Application->CloseMainForm(); }, Qt::QueuedConnection);
    return false;
  }

 private:
  // The two atoms, asked of the server the first time a client message
  // comes while a dialog holds the window.
  bool Interned() {
    if (protocols_ != XCB_ATOM_NONE) return true;
    const auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection) return false;
    protocols_ = Intern(connection, "WM_PROTOCOLS");
    deleteWindow_ = Intern(connection, "WM_DELETE_WINDOW");
    return protocols_ != XCB_ATOM_NONE;
  }

  static xcb_atom_t Intern(xcb_connection_t* connection, const char* name) {
    const auto cookie =
        xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
  }

  xcb_atom_t protocols_ = XCB_ATOM_NONE;
  xcb_atom_t deleteWindow_ = XCB_ATOM_NONE;
};
}  // namespace

TApplication::TApplication() : QApplication(argc, argv) {
  Application = this;
  WatchEndSignals(this);
  static DestroyedWindowWatch destroyedWindowWatch;
  installNativeEventFilter(&destroyedWindowWatch);
  static BlockedCloseWatch blockedCloseWatch;
  installNativeEventFilter(&blockedCloseWatch);
  // Every dialog, ours and Qt's, opens within the screen's free area.
  installEventFilter(new logfield::DialogsFitScreen(this));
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
