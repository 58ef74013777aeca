// Saving a day-long log: 10^8 streamed lines written as UTF-8 against `cat`
// copying a file of the same size on the same disk, with times, and
// compressed. The save syncs its file, so cat's copy is given a sync as well.
// Then a save in the window while 4 workers stream, against the main
// thread's turns.
#include "Sections.h"

#include "Probe.h"
#include "Streams.h"

#include <app/MainUnit.h>
#include <device/LogText.h>
#include <logfield/Edit.h>
#include <text/SaveText.h>
#include <tools/SaveLog.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <random>
#include <vector>

namespace bench {
namespace {

using logfield::LineStore;
using logfield::SaveOptions;
using logfield::SaveResult;
using logfield::SaveText;

// Times one save from the call to its result, on the calling thread. A failure is noted, gives 0
// and leaves bytes as it was. The cancel flag is there because SaveText takes one; nothing here
// sets it.
double Save(const LineStore::Snapshot& snap, const QString& path, const SaveOptions& options,
            qint64& bytes) {
  std::atomic<bool> cancel{false};
  const auto t0 = Clock::now();
  const SaveResult r = SaveText(snap, path, cancel, {}, options);
  const double s = Seconds(Clock::now() - t0);
  if (r.state != SaveResult::State::Saved) {
    Note("save failed: " + r.error.toStdString());
    return 0;
  }
  bytes = r.bytes;
  return s;
}

// The time includes starting the shell. A command that fails is noted, and its time is returned
// all the same.
double Shell(const std::string& command) {
  const auto t0 = Clock::now();
  if (std::system(command.c_str()) != 0) Note("failed: " + command);
  return Seconds(Clock::now() - t0);
}

// Divides by 1,048,576, so 5,242,880 bytes print as "5.0 MiB".
std::string Mib(qint64 bytes) {
  return Fixed(static_cast<double>(bytes) / (1 << 20), 1) + " MiB";
}

}  // namespace

// Builds one log, lets its background work finish, and then runs every variant from a single
// snapshot, so that the times differ by the options and not by the content. Plain text comes first
// because cat needs that file, and its median is the yardstick for the later ratios.
void SaveSection(const Options& options) {
  const qsizetype count = options.saveLines;
  LineStore log;
  const auto t0 = Clock::now();
  StreamWorkers(log, count);
  Note("streamed " + std::to_string(count) + " lines in " + Fixed(Seconds(Clock::now() - t0), 1) +
       " s");
  // A repack still running would take CPU from the saves and spoil their times.
  CatchUpRepack(log, "save's log");
  std::vector<double> snaps;
  for (int i = 0; i < 5; ++i) {
    const auto s0 = Clock::now();
    // Each snapshot is released at the end of its round, outside the timed part.
    const LineStore::Snapshot s = log.TakeSnapshot();
    snaps.push_back(Seconds(Clock::now() - s0) * 1e3);
  }
  Report("snapshot of " + std::to_string(count) + " lines, ms (main thread)",
         Fixed(Median(snaps), 1) + " (" + Range(snaps, 1) + ")", "<= 16", Median(snaps) <= 16);
  // This one stays alive to the end; all the saves below read from it.
  const LineStore::Snapshot snap = log.TakeSnapshot();

  // Beside the bench's working directory: the disk the user saves to.
  QTemporaryDir dir(QDir::currentPath() + QStringLiteral("/save-bench-XXXXXX"));
  const QString text = dir.filePath(QStringLiteral("log.txt"));
  // The shell and std::remove need the name in the file system's encoding, not as a QString.
  const std::string native = QFile::encodeName(text).toStdString();
  const std::string copy =
      QFile::encodeName(dir.filePath(QStringLiteral("copy.txt"))).toStdString();
  constexpr int kRuns = 3;

  std::vector<double> saves, cats, catSyncs;
  qint64 bytes = 0;
  for (int i = 0; i < kRuns; ++i) {
    // The save goes first in each round, since both cats read the file it has just written.
    // Interleaving the three also spreads a slow spell of the disk over all of them, not just one.
    saves.push_back(Save(snap, text, {}, bytes));
    cats.push_back(Shell("cat '" + native + "' > '" + copy + "'"));
    // Without this, the next cat would overwrite an existing file and have its old blocks to free
    // as well.
    std::remove(copy.c_str());
    // With "&&" the sync runs only after a copy that succeeded, and it names the copy, so other
    // files' unwritten data isn't asked for.
    catSyncs.push_back(Shell("cat '" + native + "' > '" + copy + "' && sync '" + copy + "'"));
    std::remove(copy.c_str());
  }
  Note("the text: " + Mib(bytes) + " of UTF-8");
  Report("save as text, s (median of " + std::to_string(kRuns) + ")",
         Fixed(Median(saves), 2) + " (" + Range(saves, 2) + ")", "-", true);
  Report("cat of the same file, s", Fixed(Median(cats), 2) + " (" + Range(cats, 2) + ")", "-",
         true);
  Report("cat + sync of the copy, s", Fixed(Median(catSyncs), 2) + " (" + Range(catSyncs, 2) + ")",
         "-", true);
  // Speed is the inverse of time, so cat's time goes on top: cat in 3 s and a save in 4 s give
  // 0.75. The target of 0.5 lets a save take up to twice as long as cat.
  const double toCat = Median(cats) / Median(saves);
  const double toCatSync = Median(catSyncs) / Median(saves);
  Report("save as text: speed against cat", Fixed(toCat, 2), ">= 0.5", toCat >= 0.5);
  Report("save as text: speed against cat + sync (the same durability)", Fixed(toCatSync, 2),
         ">= 0.5", toCatSync >= 0.5);
  {
    // The same on the writing thread alone: what the workers bring.
    SaveOptions alone;
    alone.workers = 0;
    qint64 size = 0;
    const double s = Save(snap, text, alone, size);
    // Here the ratio is of times: above 1 means that the workers made the save faster.
    Note("save as text on one thread: " + Fixed(s, 2) + " s, " + Fixed(s / Median(saves), 2) +
         " times the parallel save's");
  }

  std::vector<double> timed;
  qint64 timedBytes = 0;
  SaveOptions withTimes;
  withTimes.times = true;
  // Written over the plain text, whose copies are finished by now.
  for (int i = 0; i < kRuns; ++i) timed.push_back(Save(snap, text, withTimes, timedBytes));
  Report("save as text with times, s (median of " + std::to_string(kRuns) + ")",
         Fixed(Median(timed), 2) + " (" + Range(timed, 2) + ")", "-", true);
  Note("with times: " + Mib(timedBytes) + ", " + Fixed(Median(timed) / Median(saves), 2) +
       " times the plain save's time");
  // Frees the space of the large text before the compressed files are written.
  std::remove(native.c_str());

  const QString zst = dir.filePath(QStringLiteral("log.txt.zst"));
  std::vector<double> packs;
  qint64 packed = 0;
  // The options are the same as for the plain save; only the path's ending differs.
  for (int i = 0; i < kRuns; ++i) packs.push_back(Save(snap, zst, {}, packed));
  Report("save as .zst at level " + std::to_string(logfield::kSaveLevel) + ", s (median of " +
             std::to_string(kRuns) + ")",
         Fixed(Median(packs), 2) + " (" + Range(packs, 2) + ")", "<= 2", Median(packs) <= 2);
  Note(".zst: " + Mib(packed));
  {
    qint64 size = 0;
    const double s = Save(snap, zst, withTimes, size);
    Note(".zst with times: " + Fixed(s, 2) + " s, " + Mib(size));
  }
  // The levels around it, once each: what another would cost.
  for (const int level : {-5, -1, 2, 3}) {
    // Fresh options for each level, so that nothing but the level departs from the defaults.
    SaveOptions at;
    at.level = level;
    qint64 size = 0;
    const double s = Save(snap, zst, at, size);
    Note("level " + std::to_string(level) + ": " + Fixed(s, 2) + " s, " + Mib(size));
  }
}

// Fills the memo, starts the workers, measures the main thread without a save, then with one, five
// times each. The workers are never stopped: they stream through both series, which keeps the two
// comparable, and Leave ends the process with them still running.
void SaveStreamSection(const Options& options) {
  ShowMainWindow();
  LogWatch watch;
  logfield::Edit& memo = *MainForm->ResultMemo;
  // Copies: their blocks unpack fast, so the save takes the cores the most.
  memo.appendRepeated(BytesReadLine(512), options.saveStreamLines);
  Serve(100);
  for (int i = 0; i < 4; ++i) QTest::mouseClick(MainForm->LaunchButton, Qt::LeftButton);
  // Gives the workers time to reach a steady stream before the baseline is taken.
  Serve(300);
  QTemporaryDir dir(QDir::currentPath() + QStringLiteral("/save-bench-XXXXXX"));
  BusyWatch busy;
  // The same stretches without a save: what the relay alone costs.
  std::vector<double> quiet;
  for (int i = 0; i < 5; ++i) {
    busy.Start();
    Serve(300);
    quiet.push_back(busy.Stop());
  }
  std::vector<double> stretches, saves, rates;
  // A save counts as running while the memo has a direct child of this name. The first test comes
  // right after StartSave, before any event is served, so the child has to exist when that call
  // returns.
  const auto saving = [&] {
    return memo.findChild<QObject*>(QStringLiteral("logfield-save"), Qt::FindDirectChildrenOnly) !=
           nullptr;
  };
  for (int i = 0; i < 5; ++i) {
    const QString path = dir.filePath(QStringLiteral("log-%1.txt").arg(i));
    const int before = watch.Lines();
    busy.Start();
    const auto t0 = Clock::now();
    // Rounds 1 and 3 write times, rounds 0, 2 and 4 don't.
    logfield::StartSave(memo, path, i % 2 == 1);
    // Serving events here keeps the relay going, so the stretch and the rate cover the whole save.
    ServeUntil([&] { return !saving(); }, 120000);
    const double s = Seconds(Clock::now() - t0);
    stretches.push_back(busy.Stop());
    saves.push_back(s);
    // Lines that came in during the save over its length: 120,000 in 1.5 s are 80,000 lines/s.
    rates.push_back((watch.Lines() - before) / s);
    QFile::remove(path);
    // A pause, so that what is left of one save doesn't fall into the next round's stretch.
    Serve(100);
  }
  Report("save while 4 workers stream: main thread's longest busy stretch, ms",
         Fixed(Median(stretches), 1) + " (" + Range(stretches, 1) + ")", "<= 16",
         Median(stretches) <= 16);
  Report("the same, 300 ms without a save, ms",
         Fixed(Median(quiet), 1) + " (" + Range(quiet, 1) + ")", "-", true);
  Note("each save of " + std::to_string(options.saveStreamLines) + "+ lines took " +
       Fixed(Median(saves), 2) + " s (median, every other one with times); the relay ran at " +
       Fixed(Median(rates), 0) + " lines/s meanwhile");
  Leave();
}

}  // namespace bench
