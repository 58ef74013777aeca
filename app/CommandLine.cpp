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
  if (!HasDisplay(environment)) {
    return Exit(kExitNoDisplay, {},
                kName + QStringLiteral(": no display to show the window on: set DISPLAY (X11) or "
                                       "WAYLAND_DISPLAY (Wayland), or QT_QPA_PLATFORM.\n"));
  }
  CommandLine result;
  result.options.journal = parser.value(journal);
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
