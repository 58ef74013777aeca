// Every promise of durability, checked at every point of a run: the file
// calls of a journal and of a save are recorded in a child, and every state
// a power loss could leave the disk in (CrashSim.h) is checked.
#include "CrashSim.h"

#include "../journal/JournalSupport.h"
#include "../support/StageWatch.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdlib>
#include <set>

namespace {

using namespace journal_test;
using powerloss::CrashState;
using powerloss::Op;

// The child's environment while it runs: the recorder preloaded.
class Recording {
 public:
  Recording(const QString& folder, const QString& record) {
    Set("LD_PRELOAD", FILE_CALLS);
    Set("PIPEABORT_FILES_UNDER", QFile::encodeName(folder) + '/');
    Set("PIPEABORT_FILES_RECORD", QFile::encodeName(record));
    // The recorder comes before a sanitizer's runtime; the child's leaks
    // are not what is tested here.
    Set("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0");
  }
  ~Recording() {
    for (const auto& [name, value] : saved_) {
      if (value.isNull())
        unsetenv(name.constData());
      else
        setenv(name.constData(), value.constData(), 1);
    }
  }

 private:
  void Set(const QByteArray& name, const QByteArray& value) {
    saved_.emplace_back(name, qEnvironmentVariableIsSet(name.constData())
                                  ? qgetenv(name.constData())
                                  : QByteArray());
    setenv(name.constData(), value.constData(), 1);
  }
  std::vector<std::pair<QByteArray, QByteArray>> saved_;
};

std::vector<Op> ReadRecordOrFail(const QString& path) {
  bool ok = false;
  std::vector<Op> ops = powerloss::ReadRecord(path, &ok);
  EXPECT_TRUE(ok) << "the record does not parse";
  EXPECT_FALSE(ops.empty()) << "nothing was recorded";
  return ops;
}

// What a check found wrong, a few examples of it, and how often.
class Findings {
 public:
  void Add(const CrashState& state, const QString& what) {
    ++count_;
    if (examples_.size() < 5) {
      examples_ << QStringLiteral("after call %1 (%2): %3").arg(state.point).arg(state.how, what);
    }
  }
  int count() const { return count_; }
  std::string Text() const { return examples_.join('\n').toStdString(); }

 private:
  int count_ = 0;
  QStringList examples_;
};

// The lines of a journal file as a reader gets them: the records' texts,
// and whether the file is whole but for at most one torn record at its end.
struct Readable {
  QStringList texts;
  bool damaged = false;  // something other than a torn end
  QByteArray tornLine;   // a plain file's last line without its line break
};

Readable ReadRecords(const QByteArray& name, const QByteArray& bytes) {
  Readable out;
  QByteArray text = bytes;
  if (name.endsWith(".zst")) {
    const powerloss::Unpacked unpacked = powerloss::Unpack(bytes);
    out.damaged = !unpacked.whole && !unpacked.tornEnd;
    text = unpacked.text;
  }
  QList<QByteArray> lines = text.split('\n');
  out.tornLine = lines.takeLast();
  for (const QByteArray& line : lines) {
    const auto match = kRecord.match(QString::fromUtf8(line));
    if (!match.hasMatch()) {
      out.damaged = true;
      continue;
    }
    out.texts << match.captured(2);
  }
  return out;
}

long NumberOf(const QString& text, const QString& prefix) {
  if (!text.startsWith(prefix)) return -1;
  return text.mid(prefix.size()).section(' ', 0, 0).toLong();
}

std::int64_t MicrosOf(const QString& time) {
  // 2026-12-16T09:41:07.123456+01:00: the seconds with the offset, then the fraction.
  const QDateTime seconds = QDateTime::fromString(time.left(19) + time.mid(26), Qt::ISODate);
  return seconds.toSecsSinceEpoch() * 1000000 + time.mid(20, 6).toLongLong();
}

// What the journal has promised at each point of the record: every line
// appended up to a second before the power could go (before the next call
// returns), every line synced by then, and after the run's close all of
// them with the close's mark. The lines are numbered and written in order,
// so each is a count.
struct Promised {
  std::vector<long> lines;    // at point k: every line below this number
  std::vector<bool> closed;   // at point k: the close's mark
  long worstMarginMs = 1000;  // the least time left, at any point, before a line was due
};

Promised PromisedBy(const std::vector<Op>& ops, const QString& prefix, bool compressed) {
  std::vector<std::int64_t> stamps;  // line n's append time
  std::vector<long> synced{0};       // at point k
  std::map<unsigned long, long> written;
  for (const Op& op : ops) {
    if (op.kind == Op::Kind::Write) {
      const QByteArray text = compressed ? powerloss::Unpack(op.data).text : op.data;
      for (const QByteArray& line : text.split('\n')) {
        const auto match = kRecord.match(QString::fromUtf8(line));
        const long n = match.hasMatch() ? NumberOf(match.captured(2), prefix) : -1;
        if (n < 0) continue;
        if (static_cast<long>(stamps.size()) <= n) stamps.resize(n + 1);
        stamps[n] = MicrosOf(match.captured(1));
        written[op.ino] = std::max(written[op.ino], n + 1);
      }
    }
    synced.push_back(op.kind == Op::Kind::Sync ? std::max(synced.back(), written[op.ino])
                                               : synced.back());
  }
  Promised promised;
  const auto all = static_cast<long>(stamps.size());
  for (std::size_t k = 0; k <= ops.size(); ++k) {
    long due = synced[k];
    if (k < ops.size()) {
      const std::int64_t until = ops[k].micros - 1000000;
      const long byTime =
          static_cast<long>(std::upper_bound(stamps.begin(), stamps.end(), until) - stamps.begin());
      due = std::max(due, byTime);
      // The first line not yet synced: how long before it was due.
      if (synced[k] < all) {
        promised.worstMarginMs = std::min<long>(
            promised.worstMarginMs, static_cast<long>((stamps[synced[k]] - until) / 1000));
      }
    } else {
      due = all;  // the run closed its journal
    }
    promised.lines.push_back(due);
    promised.closed.push_back(k == ops.size());
  }
  return promised;
}

// A folder for the recorded child, beside the record and a scratch folder
// on a RAM disk for the next starts.
struct Bench {
  QTemporaryDir dir;
  QString folder = dir.filePath("disk");
  QString record = dir.filePath("record");
  QTemporaryDir scratch{QDir("/dev/shm").exists() ? QStringLiteral("/dev/shm/power-loss-XXXXXX")
                                                  : QString()};
  Bench() { QDir().mkpath(folder); }
};

// The journal's promises in one state: every synced line, once, in order,
// the close's mark after a close; at most a torn record at the end of each
// file; and the next start, in this state, makes the journal whole without
// losing a readable line.
class JournalCheck {
 public:
  JournalCheck(const std::vector<Op>& ops, const QString& journalName, Bench& bench)
      : promised_(PromisedBy(ops, "line ", journalName.endsWith(".zst"))),
        journal_(QFile::encodeName(journalName)),
        bench_(bench) {}

  void operator()(const CrashState& state) {
    std::vector<long> all;
    bool closed = false;
    for (const auto& [name, bytes] : state.files) {
      // Many states share a file: each is read once.
      const QByteArray digest =
          QCryptographicHash::hash(name + '\0' + bytes, QCryptographicHash::Sha1);
      auto cached = read_.find(digest);
      if (cached == read_.end()) cached = read_.emplace(digest, ReadRecords(name, bytes)).first;
      const Readable& read = cached->second;
      if (read.damaged) findings.Add(state, "damage before the end of " + name);
      std::vector<long> numbers;
      for (const QString& t : read.texts) {
        if (const long n = NumberOf(t, "line "); n >= 0) numbers.push_back(n);
      }
      if (!std::is_sorted(numbers.begin(), numbers.end()))
        findings.Add(state, "lines out of order in " + name);
      all.insert(all.end(), numbers.begin(), numbers.end());
      closed = closed || (!read.texts.isEmpty() && read.texts.last() == "[journal] closed");
      if (name == journal_) NextStart(state, bytes, read);
    }
    std::sort(all.begin(), all.end());
    if (std::adjacent_find(all.begin(), all.end()) != all.end())
      findings.Add(state, "a line twice");
    const long due = promised_.lines[state.point];
    for (long n = 0; n < due; ++n) {
      if (!std::binary_search(all.begin(), all.end(), n)) {
        findings.Add(state, QStringLiteral("line %1 of %2 synced ones is missing").arg(n).arg(due));
        break;
      }
    }
    if (promised_.closed[state.point] && !closed)
      findings.Add(state, "the close's mark is missing");
  }

  long worstMarginMs() const { return promised_.worstMarginMs; }

  Findings findings;
  int nextStarts = 0;

 private:
  void NextStart(const CrashState& state, const QByteArray& bytes, const Readable& before) {
    const QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha1);
    if (!started_.insert(digest).second) return;
    ++nextStarts;
    const QString path = bench_.scratch.filePath(QFile::decodeName(journal_));
    QFile::remove(path);
    {
      QFile file(path);
      file.open(QIODevice::WriteOnly);
      file.write(bytes);
    }
    {
      Journal next(path, With("next run"));
      next.Append(Journal::Clock::now(), "next 0");
    }
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    const QByteArray repaired = file.readAll();
    const Readable after = ReadRecords(journal_, repaired);
    if (journal_.endsWith(".zst") && !powerloss::Unpack(repaired).whole)
      findings.Add(state, "zstdcat does not read the journal to its end after the next start");
    if (!after.tornLine.isEmpty()) findings.Add(state, "the next start left a torn end");
    // A plain line torn by the power loss stays as one damaged record; the
    // next start ends it, so that its own lines read.
    if (after.damaged && (journal_.endsWith(".zst") || before.tornLine.isEmpty()))
      findings.Add(state, "damage in the journal after the next start");
    if (after.texts.mid(0, before.texts.size()) != before.texts)
      findings.Add(state, "the next start hid or changed lines that could be read");
    if (after.texts.isEmpty() || after.texts.last() != "[journal] closed" ||
        !after.texts.contains("next 0"))
      findings.Add(state, "the next start's lines are not there");
  }

  const Promised promised_;
  const QByteArray journal_;
  Bench& bench_;
  std::set<QByteArray> started_;
  std::map<QByteArray, Readable> read_;
};

void Report(const char* what, const powerloss::Counts& counts, const JournalCheck& check,
            qint64 ms) {
  std::printf(
      "%s: %zu crash points, %zu distinct disk states checked, %d next starts, %lld ms; a line "
      "was on the disk at the latest %ld ms before it was due\n",
      what, counts.points, counts.states, check.nextStarts, static_cast<long long>(ms),
      check.worstMarginMs());
}

// A journal of a few thousand lines of every length, in bursts and pauses,
// with its flushes every 100 ms and syncs every 500 ms as the program has
// them, plain and compressed.
TEST(PowerLoss, TheJournalKeepsEverySyncedLineAndItsNextStartReadsOn) {
  StageWatch watch(std::chrono::seconds(120));
  for (const QString name : {"run.log", "run.log.zst"}) {
    SCOPED_TRACE(name.toStdString());
    Bench bench;
    const powerloss::Folder initial = powerloss::ReadFolder(bench.folder);
    {
      watch.Stage("journal_writer, recorded");
      Recording recording(bench.folder, bench.record);
      const Read run =
          Child(JOURNAL_WRITER, {bench.folder + '/' + name, "line ", "3000", "varied"}).Finish();
      ASSERT_EQ(run.code, 0) << run.errors.constData();
    }
    const std::vector<Op> ops = ReadRecordOrFail(bench.record);
    watch.Stage("the crash states of the journal");
    JournalCheck check(ops, name, bench);
    QElapsedTimer timer;
    timer.start();
    const auto counts = powerloss::ForEachCrashState(initial, ops, std::ref(check));
    Report(name.toUtf8().constData(), counts, check, timer.elapsed());
    EXPECT_EQ(check.findings.count(), 0) << check.findings.Text();
    EXPECT_GT(counts.states, counts.points);
  }
}

// A rotation by another program (mv, as logrotate's default does it) while
// the journal runs: the renamed file and the new one together keep every
// synced line.
TEST(PowerLoss, ARotationKeepsEverySyncedLineInOneFileOrTheOther) {
  StageWatch watch(std::chrono::seconds(120));
  for (const QString name : {"run.log", "run.log.zst"}) {
    SCOPED_TRACE(name.toStdString());
    Bench bench;
    const QString path = bench.folder + '/' + name;
    const powerloss::Folder initial = powerloss::ReadFolder(bench.folder);
    {
      watch.Stage("journal_writer and two rotations, recorded");
      Recording recording(bench.folder, bench.record);
      Child writer(JOURNAL_WRITER, {path, "line ", "3000", "varied"});
      for (int r = 1; r <= 2; ++r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(900));
        const QString rotated = bench.folder + QStringLiteral("/rotated-%1-").arg(r) + name;
        ASSERT_EQ(Child("mv", {path, rotated}).Finish().code, 0);
      }
      const Read run = writer.Finish();
      ASSERT_EQ(run.code, 0) << run.errors.constData();
    }
    const std::vector<Op> ops = ReadRecordOrFail(bench.record);
    EXPECT_EQ(std::count_if(ops.begin(), ops.end(),
                            [](const Op& op) { return op.kind == Op::Kind::Rename; }),
              2);
    watch.Stage("the crash states of the rotated journal");
    JournalCheck check(ops, name, bench);
    QElapsedTimer timer;
    timer.start();
    const auto counts = powerloss::ForEachCrashState(initial, ops, std::ref(check));
    Report(("rotated " + name).toUtf8().constData(), counts, check, timer.elapsed());
    EXPECT_EQ(check.findings.count(), 0) << check.findings.Text();
  }
}

// A save of several groups over an older file, plain and compressed, and
// one to a new name: at every point the name holds the old file whole or
// the new one whole, and once the save said it saved, the new one. A
// temporary name left by a power loss is counted: it holds the new file.
TEST(PowerLoss, ASaveLeavesTheOldFileOrTheNewOneNeverNeither) {
  StageWatch watch(std::chrono::seconds(120));
  const struct {
    const char* name;
    bool old;
  } cases[] = {{"saved.txt", true}, {"saved.txt.zst", true}, {"fresh.txt", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    const QString path = bench.folder + '/' + c.name;
    QByteArray old;
    if (c.old) {
      watch.Stage("the older save");
      ASSERT_EQ(Child(SAVE_WRITER, {path, "900", "old"}).Finish().code, 0);
      old = powerloss::ReadFolder(bench.folder)[c.name].bytes;
      ASSERT_FALSE(old.isEmpty());
    }
    const powerloss::Folder initial = powerloss::ReadFolder(bench.folder);
    {
      watch.Stage("save_writer, recorded");
      Recording recording(bench.folder, bench.record);
      const Read run = Child(SAVE_WRITER, {path, "2000", "new"}).Finish();
      ASSERT_EQ(run.code, 0) << run.errors.constData();
    }
    const QByteArray saved = powerloss::ReadFolder(bench.folder)[c.name].bytes;
    const std::vector<Op> ops = ReadRecordOrFail(bench.record);
    ASSERT_GT(std::count_if(ops.begin(), ops.end(),
                            [](const Op& op) { return op.kind == Op::Kind::Write; }),
              4)
        << "a save of several groups";

    watch.Stage("the crash states of the save");
    Findings findings;
    int leftBehind = 0;
    QElapsedTimer timer;
    timer.start();
    const auto counts = powerloss::ForEachCrashState(initial, ops, [&](const CrashState& s) {
      const auto target = s.files.find(c.name);
      if (target == s.files.end()) {
        if (c.old) findings.Add(s, "neither the old file nor the new one");
        if (s.point == ops.size()) findings.Add(s, "no file after the save said it saved");
      } else if (target->second != old && target->second != saved) {
        findings.Add(s, "a mix of the old file and the new one");
      } else if (s.point == ops.size() && target->second != saved) {
        findings.Add(s, "the old file after the save said it saved");
      }
      for (const auto& [name, bytes] : s.files) {
        if (name == c.name) continue;
        if (!name.startsWith(QByteArray(c.name) + '.') || bytes != saved)
          findings.Add(s, "another file: " + name);
        ++leftBehind;
      }
    });
    std::printf(
        "%s: %zu crash points, %zu distinct disk states checked, %d of them with the new "
        "file under a temporary name too, %lld ms\n",
        c.name, counts.points, counts.states, leftBehind, static_cast<long long>(timer.elapsed()));
    EXPECT_EQ(findings.count(), 0) << findings.Text();
  }
}

}  // namespace
