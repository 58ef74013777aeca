#include "CommandLine.h"
#include "DesktopIdentity.h"
#include "MainUnit.h"
#include "ResultJournal.h"
#include "ResultLog.h"

#include <vcl/Application.h>

#include <csignal>

int main(int argc, char** argv) {
  // The end of a session may come while the application object is still
  // being built, before its handler is in place: hold the end signals until
  // then, so that one arriving early closes the window like any other.
  sigset_t endSignals;
  sigemptyset(&endSignals);
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&endSignals, signal);
  pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);

  // Read before any window exists: --help, --version and a missing display
  // answer without one.
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  const CommandLine commandLine =
      ParseCommandLine(arguments, QProcessEnvironment::systemEnvironment());
  if (!commandLine.run) return Report(commandLine);

  // The one result log: the window, the workers' relay and the journal's
  // notices all write through it. It outlives the application object, so
  // that nothing left in the event queue can reach a log that is gone.
  ResultLog log;
  DisplayFailureExit displayFailure;
  TApplication application;
  displayFailure.End();
  pthread_sigmask(SIG_UNBLOCK, &endSignals, nullptr);
  UseDesktopIdentity();

  OpenJournal(log, commandLine.options.journal);
  if (!Application->CreateForm(MainForm, log)) return 1;
  const int code = Application->Run();
  delete MainForm;  // the window and its controls go before the modules
  CloseJournal();
  return code;
}
