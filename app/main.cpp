#include "CommandLine.h"
#include "DesktopIdentity.h"
#include "MainUnit.h"
#include "ResultJournal.h"

#include <escape/Escape.h>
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
  // Every byte kept: a --journal name that is not UTF-8 names its file.
  for (int i = 0; i < argc; ++i) arguments << escape::FromBytes(argv[i]);
  const CommandLine commandLine =
      ParseCommandLine(arguments, QProcessEnvironment::systemEnvironment());
  if (!commandLine.run) return Report(commandLine);

  DisplayFailureExit displayFailure;
  TApplication application;
  displayFailure.End();
  pthread_sigmask(SIG_UNBLOCK, &endSignals, nullptr);
  UseDesktopIdentity();

  OpenJournal(commandLine.options.journal);
  if (!Application->CreateForm(MainForm)) return 1;
  const int code = Application->Run();
  delete MainForm;  // the window and its controls go before the modules
  CloseJournal();
  return code;
}
