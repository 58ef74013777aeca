#include "MainUnit.h"
#include "ResultJournal.h"

#include <vcl/Application.h>

#include <csignal>

int main() {
  // The end of a session may come while the application object is still
  // being built, before its handler is in place: hold the end signals until
  // then, so that one arriving early closes the window like any other.
  sigset_t endSignals;
  sigemptyset(&endSignals);
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&endSignals, signal);
  pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
  TApplication application;
  pthread_sigmask(SIG_UNBLOCK, &endSignals, nullptr);

  OpenJournal();
  if (!Application->CreateForm(MainForm)) return 1;
  const int code = Application->Run();
  delete MainForm;  // the window and its controls go before the modules
  CloseJournal();
  return code;
}
