/*
 * Turns the program's arguments and environment into a CommandLine that either carries options to
 * run with or holds text and an exit status. ParseCommandLine lets Qt's parser split the
 * arguments, then applies its own checks in a fixed order and returns at the first refusal, which
 * UsageError words. Report prints such a result and hands back its status. DisplayFailureExit
 * covers the later stage, when a display is named but Qt cannot use it: it installs ExitOnFatal as
 * Qt's message handler and keeps the replaced handler in previousHandler until End() puts it back.
 */
#include "CommandLine.h"

#include <escape/Escape.h>

#include <QCommandLineParser>
#include <QRegularExpression>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

namespace {
const QString kName = QStringLiteral("pipeabort");

// The options of the result keep their defaults; with run false the caller is meant to print and
// end.
CommandLine Exit(int code, QString output, QString error) {
  CommandLine result;
  result.run = false;
  result.exitCode = code;
  result.output = std::move(output);
  result.error = std::move(error);
  return result;
}

// Every refusal reads the same way: what was refused, why, and where to
// look, on one line.
CommandLine UsageError(const QString& message) {
  // Both texts go into one arg() call, so a "%1" inside the message is not taken for a
  // placeholder.
  return Exit(kExitUsage, {}, QStringLiteral("%1: %2; see '%1 --help'.\n").arg(kName, message));
}

QString Quoted(const QString& argument) {
  return QLatin1Char('\'') + escape::Shown(argument) + QLatin1Char('\'');
}

// An option the parser did not know, as it was typed (up to an '='): the
// parser keeps only its name.
QString AsTyped(const QStringList& arguments, const QString& name,
                const QStringList& takingValues) {
  // Starts at 1 to pass over the program's name.
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    // What follows a bare "--" is positional, so no option can be found beyond it.
    if (argument == QLatin1String("--")) break;
    if (!argument.startsWith(QLatin1Char('-'))) continue;
    const QString typed = argument.section(QLatin1Char('='), 0, 0);
    const QString bare = typed.mid(typed.startsWith(QLatin1String("--")) ? 2 : 1);
    if (bare == name) return typed;
    // Without this skip, "--journal -foo --foo" would report "-foo", which is the journal's file
    // name, and not the unknown "--foo". A value joined with '=' sits in the same argument, so
    // nothing is skipped then.
    if (takingValues.contains(bare) && !argument.contains(QLatin1Char('='))) ++i;  // its value
  }
  return QStringLiteral("--") + name;
}

// The parser's refusal in the program's words.
QString Refusal(const QCommandLineParser& parser, const QStringList& arguments,
                const QStringList& takingValues) {
  // Unknown options come before the parser's other errors, and just the first of them is named.
  if (!parser.unknownOptionNames().isEmpty()) {
    return QStringLiteral("unknown option %1")
        .arg(Quoted(AsTyped(arguments, parser.unknownOptionNames().first(), takingValues)));
  }
  // These patterns depend on the wording of Qt's own untranslated messages. Should that wording
  // differ, the match fails and the general case at the end passes Qt's text on.
  static const QRegularExpression missing(QStringLiteral("^Missing value after '(.*)'\\.$"));
  static const QRegularExpression unexpected(QStringLiteral("^Unexpected value after '(.*)'\\.$"));
  const QString error = parser.errorText();
  if (const auto m = missing.match(error); m.hasMatch()) {
    return QStringLiteral("option %1 needs a value").arg(Quoted(m.captured(1)));
  }
  if (const auto m = unexpected.match(error); m.hasMatch()) {
    return QStringLiteral("option %1 takes no value").arg(Quoted(m.captured(1)));
  }
  // Fits Qt's sentence into the middle of UsageError's line: "Some reason." becomes "some reason",
  // ready for the "; see" that follows.
  QString text = escape::Shown(error);
  if (text.endsWith(QLatin1Char('.'))) text.chop(1);
  if (!text.isEmpty()) text[0] = text[0].toLower();
  return text;
}

// Kept at file scope because Qt's message handler is a plain function and cannot carry state of
// its own.
QtMessageHandler previousHandler = nullptr;

// Messages below fatal go on to the handler that was there before. A fatal one must not return
// from here, since Qt would then abort the process.
void ExitOnFatal(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) {
    if (previousHandler) previousHandler(type, context, message);
    return;
  }
  // Qt's reason may quote the environment (the platform's name).
  const QString line = kName + QStringLiteral(": cannot show the window: ") +
                       escape::Shown(message.section(QLatin1Char('\n'), 0, 0)) + QLatin1Char('\n');
  // stderr is unbuffered, so the line is out before _Exit, which runs neither destructors nor
  // atexit handlers.
  std::fputs(line.toLocal8Bit().constData(), stderr);
  std::_Exit(kExitNoDisplay);
}

// Tests only that one of the variables is set and not empty; it does not try to connect. A display
// that is named but does not answer is left to ExitOnFatal.
bool HasDisplay(const QProcessEnvironment& environment) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    if (!environment.value(QLatin1String(name)).isEmpty()) return true;
  }
  return false;
}
}  // namespace

// The order of the checks decides the answer: "--help --bogus" is a usage error because parsing
// fails first, while "--help extra" prints the help because positional arguments are looked at
// later.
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

  // "-platform xcb", as other Qt programs take it, is refused as one option,
  // not as the eight letters of compacted short options.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  // Must list the options declared above with a value name. AsTyped relies on it to tell a value
  // from an option, so a new option that takes a value belongs here too.
  const QStringList takingValues = {QStringLiteral("journal"),  QStringLiteral("trials"),
                                    QStringLiteral("workers"),  QStringLiteral("settle"),
                                    QStringLiteral("deadline"), QStringLiteral("report")};
  if (!parser.parse(arguments)) return UsageError(Refusal(parser, arguments, takingValues));
  if (parser.isSet(help)) {
    // Without an application object the parser cannot know the name.
    QString text = parser.helpText();
    text.replace(QStringLiteral("<executable_name>"), kName);
    return Exit(0, text, {});
  }
  if (parser.isSet(version)) return Exit(0, kName + QStringLiteral(" " PIPEABORT_VERSION "\n"), {});
  if (!parser.positionalArguments().isEmpty()) {
    return UsageError(QStringLiteral("unexpected argument %1: the program takes options only")
                          .arg(Quoted(parser.positionalArguments().first())));
  }
  // "--journal=" counts as set but has an empty value, which further on would mean no journal at
  // all; it is refused here instead of being dropped silently.
  if (parser.isSet(journal) && parser.value(journal).isEmpty()) {
    return UsageError(QStringLiteral("option '--journal' needs a file name"));
  }
  TrialOptions run;
  if (parser.isSet(trials)) {
    // A whole number in [min, max], as the option's text gives it.
    auto number = [&](const QCommandLineOption& option, int min, int max, int& into) {
      // An option that was not given leaves the default from TrialOptions in place.
      if (!parser.isSet(option)) return true;
      bool ok = false;
      const int value = parser.value(option).toInt(&ok, 10);
      // The ok flag is needed besides the range: toInt yields 0 for "abc" or an overflowing
      // number, and 0 is a valid settle time.
      if (!ok || value < min || value > max) return false;
      into = value;
      return true;
    };
    // The into members refer to fields of run, so the loop below fills run directly. With
    // "--workers 65" the second row fails and the message reads: option '--workers': '65' is not a
    // number from 1 to 64.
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
        // One arg() call: a value holding "%3" stays as it was typed.
        return UsageError(QStringLiteral("option '--%1': %2 is not a number from %3 to %4")
                              .arg(n.option.names().first(), Quoted(parser.value(n.option)),
                                   QString::number(n.min), QString::number(n.max)));
      }
    }
    run.keepGoing = parser.isSet(keepGoing);
    run.resolveEach = parser.isSet(resolveEach);
    if (parser.isSet(report) && parser.value(report).isEmpty()) {
      return UsageError(QStringLiteral("option '--report' needs a file name"));
    }
    run.report = parser.value(report);
  } else {
    // Without --trials these options would have no effect, so they are refused. The journal is
    // absent from the list because it works with or without trials.
    for (const QCommandLineOption* option :
         {&workers, &settle, &deadline, &keepGoing, &resolveEach, &report}) {
      if (parser.isSet(*option)) {
        return UsageError(
            QStringLiteral("option '--%1' goes with '--trials' only").arg(option->names().first()));
      }
    }
  }
  // Comes last, so a usage error is reported even where there is no display. A run of trials needs
  // a display as well.
  if (!HasDisplay(environment)) {
    return Exit(kExitNoDisplay, {},
                kName + QStringLiteral(": no display to show the window on: set DISPLAY (X11) or "
                                       "WAYLAND_DISPLAY (Wayland), or QT_QPA_PLATFORM.\n"));
  }
  // run stays true and exitCode 0 by default; this is the one path that lets the program go on. A
  // journal that was not given yields an empty name.
  CommandLine result;
  result.options.journal = parser.value(journal);
  result.options.trials = run;
  return result;
}

// For a result that is to run, both texts are empty, so nothing is printed and 0 comes back.
int Report(const CommandLine& commandLine) {
  if (!commandLine.output.isEmpty())
    std::fputs(commandLine.output.toLocal8Bit().constData(), stdout);
  if (!commandLine.error.isEmpty()) std::fputs(commandLine.error.toLocal8Bit().constData(), stderr);
  std::fflush(stdout);
  return commandLine.exitCode;
}

// Only one object may be active at a time, as the replaced handler is held in a single variable.
DisplayFailureExit::DisplayFailureExit() {
  previousHandler = qInstallMessageHandler(&ExitOnFatal);
}

// The destructor calls this again after an explicit End(); ended_ keeps that second call from
// displacing a handler installed in the meantime.
void DisplayFailureExit::End() {
  if (!ended_) qInstallMessageHandler(previousHandler);
  ended_ = true;
}
