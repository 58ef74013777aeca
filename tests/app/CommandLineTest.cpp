// The command line is read before any window exists: what it runs with, and
// what it prints and ends with instead. No application object here, as in
// the program at that point.
#include <CommandLine.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Starts from an empty environment, not from that of the test process, so a DISPLAY set on the
// machine running the tests cannot change a result. A name given twice keeps its last value, as
// insert replaces.
QProcessEnvironment Environment(std::initializer_list<std::pair<const char*, const char*>> values) {
  QProcessEnvironment environment;
  for (const auto& [name, value] : values)
    environment.insert(QLatin1String(name), QLatin1String(value));
  return environment;
}

const QProcessEnvironment kX11 = Environment({{"DISPLAY", ":0"}});
// Not empty, yet without a display variable: HOME must not count as one. The help, version and
// usage cases that use it show that they are decided before the display check.
const QProcessEnvironment kNone = Environment({{"HOME", "/root"}});

// Puts the program's path at index 0, as in argv, so a case lists only what the user types. The
// list comes by value, and the prepend leaves the case's own list as it was. The full path also
// shows that messages begin with the bare 'pipeabort', not with what stands at index 0.
CommandLine Parse(QStringList arguments, const QProcessEnvironment& environment = kX11) {
  arguments.prepend(QStringLiteral("/usr/bin/pipeabort"));
  return ParseCommandLine(arguments, environment);
}

struct Ending {
  // Becomes the last part of the test's name, so it must be unique in its table and hold only
  // letters, digits and underscores, as GoogleTest demands.
  const char* name;
  QStringList arguments;
  QProcessEnvironment environment;
  int exitCode;
  const char* output;  // a part of stdout; nullptr: empty
  // Must not be nullptr in a kExitUsage row, where it is added to a std::string; with another
  // status nullptr demands an empty stderr.
  const char* error;   // a part of stderr; for a refusal (kExitUsage) what
                       // comes between the name and the pointer to --help
};

class CommandLineEnds : public testing::TestWithParam<Ending> {};

TEST_P(CommandLineEnds, PrintsAndEndsWithItsStatus) {
  const Ending& c = GetParam();
  const CommandLine result = Parse(c.arguments, c.environment);
  // Checked apart from the status: 0 comes with help and version as well as with a real run, so
  // only this flag tells the two apart.
  EXPECT_FALSE(result.run);
  EXPECT_EQ(result.exitCode, c.exitCode);
  if (c.output) {
    EXPECT_TRUE(result.output.contains(QLatin1String(c.output))) << result.output.toStdString();
  } else {
    EXPECT_TRUE(result.output.isEmpty()) << result.output.toStdString();
  }
  // Traced for '-x': the row holds "unknown option '-x'", and the whole expected line is
  // "pipeabort: unknown option '-x'; see 'pipeabort --help'." with one line break behind it.
  if (c.exitCode == kExitUsage) {
    // Every refusal in one form: what, why, and where to look, one line.
    EXPECT_EQ(result.error.toStdString(),
              std::string("pipeabort: ") + c.error + "; see 'pipeabort --help'.\n");
  } else if (c.error) {
    // Here the row may give just a piece: "no display" matches inside the full message that the
    // no_display row spells out.
    EXPECT_TRUE(result.error.contains(QLatin1String(c.error))) << result.error.toStdString();
    // One message, ending its line.
    EXPECT_TRUE(result.error.endsWith(QLatin1Char('\n')));
  } else {
    EXPECT_TRUE(result.error.isEmpty()) << result.error.toStdString();
  }
}

// Some rows fix how an argument is read. After '--settle' the '-1' is its value and fails on the
// range, not as an unknown option; after '--journal' the '-x.log' is taken as a file name, so the
// complaint is about '--bogus'. A value of '%3' must come back unchanged, which chained
// QString::arg calls could break by filling it as a placeholder. The range rows sit just outside a
// limit, such as 65 for 1 to 64, and quote it, so changing a limit means changing them.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineEnds,
    testing::Values(
        // Help and version answer on stdout, also without any display.
        Ending{"help", {"--help"}, kNone, 0, "Usage: pipeabort [options]", nullptr},
        Ending{"help_short", {"-h"}, kX11, 0, "--journal <file>", nullptr},
        Ending{"help_wins_over_journal",
               {"--journal", "x.log", "--help"},
               kNone,
               0,
               "--version",
               nullptr},
        Ending{"version", {"--version"}, kNone, 0, "pipeabort " PIPEABORT_VERSION "\n", nullptr},
        Ending{"version_short", {"-v"}, kX11, 0, "pipeabort " PIPEABORT_VERSION "\n", nullptr},
        // Usage errors: a message on stderr and status 2, before any display check.
        Ending{"unknown_long",
               {"--frobnicate"},
               kNone,
               kExitUsage,
               nullptr,
               "unknown option '--frobnicate'"},
        Ending{"unknown_short", {"-x"}, kX11, kExitUsage, nullptr, "unknown option '-x'"},
        Ending{"qt_style_option",
               {"-platform", "xcb"},
               kX11,
               kExitUsage,
               nullptr,
               "unknown option '-platform'"},
        Ending{"qt_style_option_equals",
               {"-style=fusion"},
               kX11,
               kExitUsage,
               nullptr,
               "unknown option '-style'"},
        Ending{"unknown_after_a_value",
               {"--journal", "-x.log", "--bogus=1"},
               kX11,
               kExitUsage,
               nullptr,
               "unknown option '--bogus'"},
        Ending{"flag_with_value",
               {"--help=yes"},
               kX11,
               kExitUsage,
               nullptr,
               "option '--help' takes no value"},
        Ending{"value_holding_a_placeholder",
               {"--trials", "%3"},
               kX11,
               kExitUsage,
               nullptr,
               "option '--trials': '%3' is not a number from 1 to 100000000"},
        Ending{"journal_without_file",
               {"--journal"},
               kX11,
               kExitUsage,
               nullptr,
               "option '--journal' needs a value"},
        Ending{"journal_empty",
               {"--journal="},
               kX11,
               kExitUsage,
               nullptr,
               "option '--journal' needs a file name"},
        Ending{"positional",
               {"extra"},
               kX11,
               kExitUsage,
               nullptr,
               "unexpected argument 'extra': the program takes options only"},
        // Trials: numbers within their ranges, companions only with --trials.
        Ending{"trials_zero",
               {"--trials", "0"},
               kX11,
               kExitUsage,
               nullptr,
               "option '--trials': '0' is not a number from 1 to 100000000"},
        Ending{"trials_not_a_number",
               {"--trials", "many"},
               kX11,
               kExitUsage,
               nullptr,
               "option '--trials': 'many' is not a number from 1 to 100000000"},
        Ending{"trials_negative_settle",
               {"--trials", "5", "--settle", "-1"},
               kX11,
               kExitUsage,
               nullptr,
               "option '--settle': '-1' is not a number from 0 to 600000"},
        Ending{"trials_too_many_workers",
               {"--trials", "5", "--workers", "65"},
               kX11,
               kExitUsage,
               nullptr,
               "option '--workers': '65' is not a number from 1 to 64"},
        Ending{"trials_zero_deadline",
               {"--trials", "5", "--deadline", "0"},
               kX11,
               kExitUsage,
               nullptr,
               "option '--deadline': '0' is not a number from 1 to 600000"},
        Ending{"trials_hex",
               {"--trials", "0x10"},
               kX11,
               kExitUsage,
               nullptr,
               "option '--trials': '0x10' is not a number from 1 to 100000000"},
        Ending{"workers_alone",
               {"--workers", "4"},
               kX11,
               kExitUsage,
               nullptr,
               "option '--workers' goes with '--trials' only"},
        Ending{"report_alone",
               {"--report", "r.xml"},
               kX11,
               kExitUsage,
               nullptr,
               "option '--report' goes with '--trials' only"},
        Ending{"report_empty",
               {"--trials", "3", "--report="},
               kX11,
               kExitUsage,
               nullptr,
               "option '--report' needs a file name"},
        Ending{"help_names_trials", {"--help"}, kNone, 0, "--trials <n>", nullptr},
        // An argument reaches stderr escaped: it sends no control sequence
        // and adds no line.
        Ending{"positional_escaped",
               {"\x1b]0;pwned\a\nline"},
               kX11,
               kExitUsage,
               nullptr,
               R"(unexpected argument '\x1B]0;pwned\x07\nline': the program takes options only)"},
        Ending{"unknown_escaped",
               {"--\x1b[2J"},
               kX11,
               kExitUsage,
               nullptr,
               R"(unknown option '--\x1B[2J')"},
        // No display of any kind: one line saying what is needed.
        Ending{"no_display",
               {},
               kNone,
               kExitNoDisplay,
               nullptr,
               "pipeabort: no display to show the window on: set DISPLAY (X11) or WAYLAND_DISPLAY "
               "(Wayland), or QT_QPA_PLATFORM.\n"},
        Ending{"empty_display",
               {},
               Environment({{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}),
               kExitNoDisplay,
               nullptr,
               "no display"},
        Ending{"no_display_with_journal",
               {"--journal", "x.log"},
               kNone,
               kExitNoDisplay,
               nullptr,
               "no display"}),
    [](const testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

struct Running {
  const char* name;
  QStringList arguments;
  QProcessEnvironment environment;
  // The journal expected in the options; "" stands for none given and matches a null QString as
  // well, since QString compares null and empty as equal.
  const char* journal;
};

class CommandLineRuns : public testing::TestWithParam<Running> {};

TEST_P(CommandLineRuns, RunsWithItsOptions) {
  const Running& c = GetParam();
  const CommandLine result = Parse(c.arguments, c.environment);
  EXPECT_TRUE(result.run) << result.error.toStdString();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(result.output.isEmpty());
  EXPECT_TRUE(result.error.isEmpty());
  EXPECT_EQ(result.options.journal, QLatin1String(c.journal));
  // '--trials' takes numbers from 1, so 0 cannot come from the user and marks a command line
  // without trials.
  EXPECT_EQ(result.options.trials.trials, 0);
}

// Parses one command line with all the options checked below and one with '--trials' alone, so
// both the reading of values and the defaults are pinned.
TEST(CommandLineTrials, TakesEveryOptionOfARun) {
  // The four numbers differ from each other, and those for workers, settle and deadline also from
  // their defaults 1, 0 and 1000, so an option ignored or stored in the wrong field shows up.
  const CommandLine all =
      Parse({"--trials", "1000", "--workers", "4", "--settle", "5", "--deadline", "250",
             "--keep-going", "--resolve-each", "--report", "out/trials.xml"},
            Environment({{"QT_QPA_PLATFORM", "offscreen"}}));
  ASSERT_TRUE(all.run) << all.error.toStdString();
  const TrialOptions& t = all.options.trials;
  EXPECT_EQ(t.trials, 1000);
  EXPECT_EQ(t.workers, 4);
  EXPECT_EQ(t.settleMs, 5);
  EXPECT_EQ(t.deadlineMs, 250);
  EXPECT_TRUE(t.keepGoing);
  EXPECT_TRUE(t.resolveEach);
  EXPECT_EQ(t.report, "out/trials.xml");

  // The '=' form is read like the two-word one. The other fields checked here keep their defaults:
  // one worker, no settle time, a deadline of 1000 ms, no report.
  const CommandLine plain = Parse({"--trials=7"});
  ASSERT_TRUE(plain.run);
  EXPECT_EQ(plain.options.trials.trials, 7);
  EXPECT_EQ(plain.options.trials.workers, 1);
  EXPECT_EQ(plain.options.trials.settleMs, 0);
  EXPECT_EQ(plain.options.trials.deadlineMs, 1000);
  EXPECT_FALSE(plain.options.trials.keepGoing);
  EXPECT_TRUE(plain.options.trials.report.isEmpty());
}

// The first three rows each set a single variable, so none passes with the help of another. In the
// last, '--journal=a' sets a and '--journal' with b replaces it: a repeated option is no error.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineRuns,
    testing::Values(
        // Any one of the three is a display.
        Running{"x11", {}, kX11, ""},
        Running{"wayland_only", {}, Environment({{"WAYLAND_DISPLAY", "wayland-1"}}), ""},
        Running{"platform_only", {}, Environment({{"QT_QPA_PLATFORM", "offscreen"}}), ""},
        Running{"journal", {"--journal", "/tmp/run.log"}, kX11, "/tmp/run.log"},
        Running{"journal_equals", {"--journal=run.log"}, kX11, "run.log"},
        Running{"journal_last_wins", {"--journal=a", "--journal", "b"}, kX11, "b"}),
    [](const testing::TestParamInfo<Running>& info) { return std::string(info.param.name); });

}  // namespace
