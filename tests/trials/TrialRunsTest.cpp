// Runs of trials on the simulated device, through the real program started
// with --trials under the offscreen platform: its lines on stdout, its exit
// status, its report. Each run is a process of its own, since the device
// library reads its settings once.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <random>
#include <string>
#include <vector>

namespace {

struct Outcome {
  int status = -1;
  QStringList lines;  // stdout
  QString err;
  double seconds = 0;
};

Outcome Start(const QStringList& arguments, const QStringList& settings) {
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  for (const QString& setting : settings) {
    environment.insert(setting.section('=', 0, 0), setting.section('=', 1));
  }
  process.setProcessEnvironment(environment);
  QElapsedTimer timer;
  timer.start();
  process.start(QStringLiteral(PIPEABORT), arguments);
  Outcome run;
  if (!process.waitForFinished(60000)) {
    process.kill();
    process.waitForFinished();
    ADD_FAILURE() << "pipeabort " << arguments.join(' ').toStdString() << " did not end";
    return run;
  }
  run.seconds = timer.elapsed() / 1000.0;
  run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  run.lines = QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
  run.err = QString::fromUtf8(process.readAllStandardError());
  return run;
}

// The aborts up to the last, counted from 1, that abort-ignored:1/N ignores
// with the seed: those whose draw of the seeded 64-bit Mersenne Twister is
// a multiple of N.
std::vector<int> Ignored(std::uint32_t seed, std::uint32_t n, int last) {
  std::mt19937_64 draws(seed);
  std::vector<int> ignored;
  for (int k = 1; k <= last; ++k) {
    if (draws() % n == 0) ignored.push_back(k);
  }
  return ignored;
}

const int kSeven = Ignored(7, 20, 1000).front();
const std::string kFirstHangSummary =
    QString(
        "^Trials: %1 of 200 run in [0-9.]+ s, stopped by a hang: %2 ended, 0 error, 1 hung, "
        "0 missed")
        .arg(kSeven)
        .arg(kSeven - 1)
        .toStdString();

// With --keep-going every ignored abort is a hung trial, and the run goes on.
QStringList HungLines(const std::vector<int>& trials, int of) {
  QStringList lines;
  for (int t : trials) lines << QString("^Trial %1 of %2: hung: ").arg(t).arg(of);
  return lines;
}
const std::vector<int> kSevenIn40 = Ignored(7, 20, 40);
const std::string kKeepGoingSummary =
    QString("^Trials: 40 of 40 run in [0-9.]+ s: %1 ended, 0 error, %2 hung, 0 missed")
        .arg(40 - static_cast<int>(kSevenIn40.size()))
        .arg(kSevenIn40.size())
        .toStdString();

// Reads wait between the last Reading… and the abort long enough that the
// abort finds them pending: 50 ms, far more than a loaded machine needs,
// keeps the tool's own race out of these runs.
const QStringList kSettled = {"--settle", "50"};

struct Case {
  const char* name;
  QStringList arguments;
  QStringList settings;
  int status;
  QStringList trialLines;  // patterns of the runner's lines between its first and last
  const char* summary;     // a pattern of the last line
};

class TrialRuns : public testing::TestWithParam<Case> {};

TEST_P(TrialRuns, GiveTheirVerdictInLinesAndExitStatus) {
  const Case& c = GetParam();
  const Outcome run = Start(c.arguments, c.settings);
  ASSERT_GE(run.lines.size(), 2) << run.err.toStdString();
  EXPECT_EQ(run.status, c.status) << run.lines.join('\n').toStdString() << run.err.toStdString();
  EXPECT_TRUE(run.lines.first().startsWith("Trials: ")) << run.lines.first().toStdString();
  const QStringList trialLines = run.lines.mid(1, run.lines.size() - 2);
  ASSERT_EQ(trialLines.size(), c.trialLines.size()) << run.lines.join('\n').toStdString();
  for (int i = 0; i < trialLines.size(); ++i) {
    EXPECT_TRUE(QRegularExpression(c.trialLines[i]).match(trialLines[i]).hasMatch())
        << trialLines[i].toStdString() << "\n  against " << c.trialLines[i].toStdString();
  }
  EXPECT_TRUE(QRegularExpression(c.summary).match(run.lines.last()).hasMatch())
      << run.lines.last().toStdString() << "\n  against " << c.summary;
  EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, TrialRuns,
    testing::Values(
        Case{"EveryTrialEnds",
             QStringList{"--trials", "30"} + kSettled,
             {},
             0,
             {},
             "^Trials: 30 of 30 run in [0-9.]+ s: 30 ended, 0 error, 0 hung, 0 missed; abort to "
             "end p50 [0-9]+ µs, p90 [0-9]+ µs, p99 [0-9]+ µs, max [0-9]+ µs \\(trial "
             "[0-9]+\\)\\.$"},
        Case{"FourWorkersEachTrial",
             QStringList{"--trials", "10", "--workers", "4", "--resolve-each"} + kSettled,
             {},
             0,
             {},
             "^Trials: 10 of 10 run in [0-9.]+ s: 10 ended, 0 error"},
        // The seed names the abort that is ignored: the run stops there.
        Case{"AnIgnoredAbortHangsAtTheTrialTheSeedNames",
             QStringList{"--trials", "200", "--deadline", "100"} + kSettled,
             {"AIOUSB_SIM_FAULT=abort-ignored:1/20,seed:7"},
             4,
             {QString(
                  "^Trial %1 of 200: hung: worker 1 of 1 still waiting [1-9][0-9]{2,}\\.[0-9]{3} "
                  "ms after the abort, in its read since [0-9.]+ ms before the abort "
                  "\\(\"Reading…\"\\)\\.$")
                  .arg(kSeven)},
             kFirstHangSummary.c_str()},
        // Going on: the hung worker's read ends with the next trial's abort.
        Case{"KeepGoingRunsEveryTrial",
             QStringList{"--trials", "40", "--deadline", "250", "--keep-going"} + kSettled,
             {"AIOUSB_SIM_FAULT=abort-ignored:1/20,seed:7"},
             4,
             HungLines(kSevenIn40, 40),
             kKeepGoingSummary.c_str()},
        Case{"AHandleErrorLeavesTheReadPendingAndStops",
             QStringList{"--trials", "10", "--deadline", "50"} + kSettled,
             {"AIOUSB_SIM_FAULT=handle-error:5"},
             5,
             {"^Trial 1 of 10: error: Error 5d from GetDeviceHandle\\.; worker 1 of 1 still "
              "waiting [0-9.]+ ms after the abort"},
             "^Trials: 1 of 10 run in [0-9.]+ s, stopped by a hang: 0 ended, 1 error, 0 hung"},
        Case{"AnAbortErrorCarriesItsCode",
             QStringList{"--trials", "10", "--deadline", "50"} + kSettled,
             {"AIOUSB_SIM_FAULT=abort-error:1167"},
             5,
             {"^Trial 1 of 10: error: Error 1167d from IOCTL_ADAPT_ABORT_PIPE\\.; worker 1 of 1 "
              "still waiting"},
             "^Trials: 1 of 10 run in [0-9.]+ s, stopped by a hang: 0 ended, 1 error"},
        // Reads that fail end their workers: errors, and nothing left waiting.
        Case{"ReadErrorsDoNotStopTheRun",
             QStringList{"--trials", "3"} + kSettled,
             {"AIOUSB_SIM_FAULT=read-error:5"},
             5,
             {"^Trial 1 of 3: error: Error 5d from AWU_GenericBulkIn\\.\\.$",
              "^Trial 2 of 3: error: ", "^Trial 3 of 3: error: "},
             "^Trials: 3 of 3 run in [0-9.]+ s: 0 ended, 3 error, 0 hung, 0 missed; no worker "
             "ended\\.$"},
        // The deadline counts from the abort's click, a slow abort included.
        Case{"ASlowAbortWithinTheDeadlineEnds",
             QStringList{"--trials", "2", "--deadline", "1000"} + kSettled,
             {"AIOUSB_SIM_FAULT=abort-delay:150"},
             0,
             {},
             "^Trials: 2 of 2 run in [0-9.]+ s: 2 ended, 0 error, 0 hung, 0 missed; abort to end "
             "p50 1[5-9][0-9]{4} µs"},
        Case{"ASlowAbortPastTheDeadlineHangs",
             QStringList{"--trials", "2", "--deadline", "50"} + kSettled,
             {"AIOUSB_SIM_FAULT=abort-delay:150"},
             4,
             {"^Trial 1 of 2: hung: worker 1 of 1 still waiting"},
             "^Trials: 1 of 2 run in [0-9.]+ s, stopped by a hang"},
        // Reads that never wait: no abort finds one pending, each worker reads on.
        Case{"AStreamWithoutARateIsMissed",
             QStringList{"--trials", "2", "--deadline", "50"} + kSettled,
             {"AIOUSB_SIM_STREAM=512"},
             6,
             {"^Trial 1 of 2: missed: worker 1 of 1 read on after the abort \\(\"(Read "
              "200B\\.|Reading…)\"\\)\\.$",
              "^Trial 2 of 2: missed: "},
             "^Trials: 2 of 2 run in [0-9.]+ s: 0 ended, 0 error, 0 hung, 2 missed; no worker "
             "ended\\.$"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
