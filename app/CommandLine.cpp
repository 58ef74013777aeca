#include "CommandLine.h"

#include <escape/Escape.h>

#include <QCommandLineParser>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

namespace {
const QString kName = QStringLiteral("pipeabort");

CommandLine Exit(int code, QString output, QString error) {
  CommandLine result;
  result.run = false;
  result.exitCode = code;
  result.output = std::move(output);
  result.error = std::move(error);
  return result;
}

CommandLine UsageError(const QString& message) {
  return Exit(
      kExitUsage, {},
      QStringLiteral("%1: %2\nTry '%1 --help' for more information.\n").arg(kName, message));
}

QtMessageHandler previousHandler = nullptr;

void ExitOnFatal(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) {
    if (previousHandler) previousHandler(type, context, message);
    return;
  }
  // Qt's reason may quote the environment (the platform's name).
  const QString line = kName + QStringLiteral(": cannot show the window: ") +
                       escape::Shown(message.section(QLatin1Char('\n'), 0, 0)) + QLatin1Char('\n');
  std::fputs(line.toLocal8Bit().constData(), stderr);
  std::_Exit(kExitNoDisplay);
}

bool HasDisplay(const QProcessEnvironment& environment) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    if (!environment.value(QLatin1String(name)).isEmpty()) return true;
  }
  return false;
}
}  // namespace

CommandLine ParseCommandLine(const QStringList& arguments, const QProcessEnvironment& environment) {
  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("Tests a pending USB bulk IN read and the abort-pipe request that ends it."));
  // Not the parser's own help option: that one offers Qt's options too,
  // which the program does not take.
  const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                QStringLiteral("Displays this help and exits."));
  const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                   QStringLiteral("Displays the version and exits."));
  parser.addOption(help);
  parser.addOption(version);
  const QCommandLineOption journal(
      QStringLiteral("journal"), QStringLiteral("Writes every line the program appends to <file>."),
      QStringLiteral("file"));
  parser.addOption(journal);
  const QCommandLineOption trials(
      QStringLiteral("trials"),
      QStringLiteral("Runs <n> trials of launch and abort, then ends with their verdict."),
      QStringLiteral("n"));
  const QCommandLineOption workers(QStringLiteral("workers"),
                                   QStringLiteral("Workers launched per trial (1 to 64; 1)."),
                                   QStringLiteral("k"));
  const QCommandLineOption settle(
      QStringLiteral("settle"),
      QStringLiteral("Milliseconds from the workers' first lines to the abort (0 to 600000; 0)."),
      QStringLiteral("ms"));
  const QCommandLineOption deadline(
      QStringLiteral("deadline"),
      QStringLiteral("Milliseconds from the abort until a worker counts as hung (1 to 600000; "
                     "1000)."),
      QStringLiteral("ms"));
  const QCommandLineOption keepGoing(QStringLiteral("keep-going"),
                                     QStringLiteral("Goes on after a trial that hung."));
  const QCommandLineOption resolveEach(QStringLiteral("resolve-each"),
                                       QStringLiteral("Resolves the device before each trial."));
  const QCommandLineOption report(
      QStringLiteral("report"),
      QStringLiteral("Writes the trials as JUnit XML to <file> and a JSON summary beside it."),
      QStringLiteral("file"));
  for (const QCommandLineOption* option :
       {&trials, &workers, &settle, &deadline, &keepGoing, &resolveEach, &report}) {
    parser.addOption(*option);
  }

  if (!parser.parse(arguments)) return UsageError(escape::Shown(parser.errorText()));
  if (parser.isSet(help)) {
    // Without an application object the parser cannot know the name.
    QString text = parser.helpText();
    text.replace(QStringLiteral("<executable_name>"), kName);
    return Exit(0, text, {});
  }
  if (parser.isSet(version)) return Exit(0, kName + QStringLiteral(" " PIPEABORT_VERSION "\n"), {});
  if (!parser.positionalArguments().isEmpty()) {
    return UsageError(QStringLiteral("unexpected argument '%1'.")
                          .arg(escape::Shown(parser.positionalArguments().first())));
  }
  if (parser.isSet(journal) && parser.value(journal).isEmpty()) {
    return UsageError(QStringLiteral("--journal needs a file name."));
  }
  TrialOptions run;
  if (parser.isSet(trials)) {
    // A whole number in [min, max], as the option's text gives it.
    auto number = [&](const QCommandLineOption& option, int min, int max, int& into) {
      if (!parser.isSet(option)) return true;
      bool ok = false;
      const int value = parser.value(option).toInt(&ok, 10);
      if (!ok || value < min || value > max) return false;
      into = value;
      return true;
    };
    const struct {
      const QCommandLineOption& option;
      int min, max;
      int& into;
    } numbers[] = {{trials, 1, 100000000, run.trials},
                   {workers, 1, 64, run.workers},
                   {settle, 0, 600000, run.settleMs},
                   {deadline, 1, 600000, run.deadlineMs}};
    for (const auto& n : numbers) {
      if (!number(n.option, n.min, n.max, n.into)) {
        return UsageError(QStringLiteral("--%1: '%2' is not a number from %3 to %4.")
                              .arg(n.option.names().first(), parser.value(n.option))
                              .arg(n.min)
                              .arg(n.max));
      }
    }
    run.keepGoing = parser.isSet(keepGoing);
    run.resolveEach = parser.isSet(resolveEach);
    if (parser.isSet(report) && parser.value(report).isEmpty()) {
      return UsageError(QStringLiteral("--report needs a file name."));
    }
    run.report = parser.value(report);
  } else {
    for (const QCommandLineOption* option :
         {&workers, &settle, &deadline, &keepGoing, &resolveEach, &report}) {
      if (parser.isSet(*option)) {
        return UsageError(QStringLiteral("--%1 goes with --trials.").arg(option->names().first()));
      }
    }
  }
  if (!HasDisplay(environment)) {
    return Exit(kExitNoDisplay, {},
                kName + QStringLiteral(": no display to show the window on: set DISPLAY (X11) or "
                                       "WAYLAND_DISPLAY (Wayland), or QT_QPA_PLATFORM.\n"));
  }
  CommandLine result;
  result.options.journal = parser.value(journal);
  result.options.trials = run;
  return result;
}

int Report(const CommandLine& commandLine) {
  if (!commandLine.output.isEmpty())
    std::fputs(commandLine.output.toLocal8Bit().constData(), stdout);
  if (!commandLine.error.isEmpty()) std::fputs(commandLine.error.toLocal8Bit().constData(), stderr);
  std::fflush(stdout);
  return commandLine.exitCode;
}

DisplayFailureExit::DisplayFailureExit() {
  previousHandler = qInstallMessageHandler(&ExitOnFatal);
}

void DisplayFailureExit::End() {
  if (!ended_) qInstallMessageHandler(previousHandler);
  ended_ = true;
}
