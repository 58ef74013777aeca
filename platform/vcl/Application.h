// The application object: creates the main form, runs the event loop, and
// shows an exception that escapes an event handler in the standard error box
// instead of ending the program.
#pragma once

#include <QApplication>

#include <exception>
#include <new>
#include <utility>

class TForm;

class TApplication : public QApplication {
 public:
  // Takes no command line: the program reads none.
  TApplication();
  ~TApplication() override;

  bool notify(QObject* receiver, QEvent* event) override;

  // The standard error box for an exception that nobody else handled.
  void HandleException(std::exception_ptr error);
  void ShowException(const QString& message);

  // Allocates the form, stores it in reference, then constructs it. A form
  // whose construction fails is shown as an error and the reference emptied;
  // the result is then false. A failure in its on-create step is shown and
  // the form still created. The arguments go to its constructor.
  template <class T, class... Args>
  bool CreateForm(T*& reference, Args&&... args);

  TForm* MainForm() const { return mainForm_; }

  // Closes the main form as its close box would; SIGTERM, SIGHUP and SIGINT
  // come here too, so the end of a session ends the program with code 0.
  void CloseMainForm();

  // Shows the main form and serves events until it is closed. Afterwards no
  // call from a worker thread is served again.
  int Run();

 private:
  void FormCreated(TForm* form);

  TForm* mainForm_ = nullptr;
};

extern TApplication* Application;

template <class T, class... Args>
bool TApplication::CreateForm(T*& reference, Args&&... args) {
  void* memory = ::operator new(sizeof(T));
  reference = static_cast<T*>(memory);
  try {
    new (memory) T(std::forward<Args>(args)...);
  } catch (...) {
    reference = nullptr;
    ::operator delete(memory);
    HandleException(std::current_exception());
    return false;
  }
  FormCreated(reference);
  return true;
}
