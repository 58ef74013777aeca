// The program's command line, read before the application object exists:
// what to run with, or what to print and the status to end with instead.
#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// Exit statuses of the program besides 0 and the window's failure (1).
inline constexpr int kExitUsage = 2;      // an unknown option or a bad value
inline constexpr int kExitNoDisplay = 3;  // nothing to show the window on
// 4 to 7 give the verdict of a run of trials (trials/TrialRunner.h).
inline constexpr int kExitNoReport = 8;  // the trials were clean, their report was not written

// A run of trials from the command line (--trials N and its companions).
struct TrialOptions {
  int trials = 0;  // 0: no run
  int workers = 1;
  int settleMs = 0;
  int deadlineMs = 1000;
  bool keepGoing = false;
  bool resolveEach = false;
  QString report;  // empty: no report files
};

struct Options {
  QString journal;  // empty: no journal
  TrialOptions trials;
};

struct CommandLine {
  bool run = true;  // false: print, then end with exitCode
  int exitCode = 0;
  QString output;  // for stdout
  QString error;   // for stderr, one message
  Options options;
};

// arguments as main() has them, the program's name first. The display is
// checked only when the program would run, so that --help and --version
// answer anywhere.
CommandLine ParseCommandLine(const QStringList& arguments, const QProcessEnvironment& environment);

// Writes what the command line asked to print; returns its exit status.
int Report(const CommandLine& commandLine);

// From its making until End(), a display Qt cannot open (an X server that
// does not answer, Wayland without Qt's plug-in) ends the program with
// kExitNoDisplay and one line of Qt's reason, not with Qt's abort. Made
// before the application object, ended once it exists.
class DisplayFailureExit {
 public:
  DisplayFailureExit();
  ~DisplayFailureExit() { End(); }
  void End();
  DisplayFailureExit(const DisplayFailureExit&) = delete;
  DisplayFailureExit& operator=(const DisplayFailureExit&) = delete;

 private:
  bool ended_ = false;
};
