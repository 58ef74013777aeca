#include "CommandLine.h"
#include "DesktopIdentity.h"
#include "MainUnit.h"
#include "ResultJournal.h"
#include "ResultLog.h"

#include <escape/Escape.h>
#include <trials/TrialReport.h>
#include <trials/TrialRunner.h>
#include <trials/WindowTrials.h>
#include <vcl/Application.h>

#include <QTimer>

#include <cstdio>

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
  trials::TrialRunner runner(trials::TargetOf(*MainForm), log);
  trials::AttachTrialsDialog(*MainForm, runner);
  const TrialOptions& run = commandLine.options.trials;
  if (run.trials) {
    // Unattended: the runner's own lines go to stdout too, and the end of
    // the run ends the program.
    runner.OnLine = [](const QString& line) {
      std::fputs((line + QLatin1Char('\n')).toLocal8Bit().constData(), stdout);
      std::fflush(stdout);
    };
    runner.OnFinished = [] { Application->CloseMainForm(); };
    trials::TrialSettings settings;
    settings.trials = run.trials;
    settings.workers = run.workers;
    settings.settleMs = run.settleMs;
    settings.deadlineMs = run.deadlineMs;
    settings.keepGoing = run.keepGoing;
    settings.resolveEach = run.resolveEach;
    QTimer::singleShot(0, &runner, [&runner, settings] { runner.Start(settings); });
  }
  int code = Application->Run();
  if (run.trials) {
    runner.CutShort();  // a window closed mid-run: the trials so far
    code = runner.Summary().ExitStatus();
    QString error;
    if (!run.report.isEmpty() && !trials::WriteReport(run.report, runner.Summary(), &error)) {
      std::fputs(("pipeabort: " + error + QLatin1Char('\n')).toLocal8Bit().constData(), stderr);
      if (code == 0) code = kExitNoReport;
    }
  }
  delete MainForm;  // the window and its controls go before the modules
  CloseJournal();
  return code;
}
