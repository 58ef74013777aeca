// The journal and its file's name: it follows a rotation or a deletion,
// refuses what is not a regular file without waiting, says the reason the
// system gave first, takes the name as bytes and shows it escaped.
#include "FileFaults.h"
#include "JournalSupport.h"

#include "../support/StageWatch.h"

#include <QDir>
#include <QTemporaryDir>

#include <atomic>
#include <cerrno>
#include <tuple>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace journal_test;

constexpr uid_t kNobody = 65534;

// journal_writer where the normal user can run it: the build tree may lie
// below a folder only root may enter (/root on a CI machine).
QString WriterFor(const QTemporaryDir& dir) {
  const QString copy = dir.filePath("journal_writer");
  if (!QFile::exists(copy)) {
    EXPECT_TRUE(QFile::copy(JOURNAL_WRITER, copy));
    EXPECT_EQ(::chmod(copy.toLocal8Bit().constData(), 0755), 0);
  }
  return copy;
}

// A file of the normal user the children run as (they run as the test's
// own user when it is not root).
void GiveToTheUser(const QString& path) {
  if (geteuid() == 0) {
    ASSERT_EQ(::chown(path.toLocal8Bit().constData(), kNobody, kNobody), 0);
  }
}

bool Exists(const QString& path) {
  struct stat info {};
  return ::stat(escape::ToBytes(path).constData(), &info) == 0;
}

// The records of the files in the order given, as one stream.
std::vector<Record> RecordsOf(const QStringList& paths) {
  std::vector<Record> all;
  for (const QString& path : paths) {
    const Read read = ReadJournal(path);
    EXPECT_EQ(read.code, 0) << path.toStdString() << ": " << read.errors.constData();
    const auto records = Records(read.bytes);
    all.insert(all.end(), records.begin(), records.end());
  }
  return all;
}

const QRegularExpression kContinues(
    "^\\[journal\\] continues after the file was moved or deleted; 0 lines missed; header$");

// A rotation in logrotate's default mode (mv, then the program's file is
// made anew), a deletion, a file moved over the name: the journal writes
// under the name again, from a header that says it continues. A rotation
// loses nothing: the two files together hold every line once, in order.
TEST(JournalName, RenamedDeletedOrReplacedTheNameIsWrittenAgain) {
  StageWatch watch;
  QTemporaryDir dir;
  enum class Event { Rename, Delete, Replace };
  for (const auto& [event, what] :
       {std::pair{Event::Rename, "rename"}, std::pair{Event::Delete, "delete"},
        std::pair{Event::Replace, "replace"}}) {
    for (const QString name : {"run.log", "run.log.zst"}) {
      SCOPED_TRACE(std::string(what) + " " + name.toStdString());
      const QString path = dir.filePath(name);
      const QString old = dir.filePath("rotated-" + name);
      const QString other = dir.filePath("other" + name);
      QFile::remove(path);
      QFile::remove(old);
      long appended = 0;
      {
        Journal::Options options = With("header");
        options.flushEvery = 20ms;
        Journal journal(path, options);
        const auto stream = [&] {
          for (int i = 0; i < 10; ++i)
            journal.Append(Journal::Clock::now(), QString("line %1").arg(appended++));
          std::this_thread::sleep_for(1ms);
        };
        watch.Stage(std::string("a stream before the ") + what);
        while (!Exists(path) || QFileInfo(path).size() < 3000) stream();
        if (event == Event::Rename) {
          ASSERT_TRUE(QFile::rename(path, old));
        }
        if (event == Event::Delete) {
          ASSERT_TRUE(QFile::remove(path));
        }
        if (event == Event::Replace) {
          QFile::remove(other);
          Journal(other, With("not ours"));
          ASSERT_EQ(::rename(other.toLocal8Bit().constData(), path.toLocal8Bit().constData()), 0);
        }
        const auto moved = Steady::now();
        watch.Stage(std::string("the name written again after the ") + what);
        QByteArray torn;
        while (Records(ReadJournal(path).bytes, &torn).size() < (event == Event::Replace ? 4u : 2u))
          stream();
        std::printf("%s %s: written again under the name after %lld ms\n", what,
                    name.toUtf8().constData(),
                    static_cast<long long>((Steady::now() - moved) / 1ms));
        for (int i = 0; i < 20; ++i) stream();
      }
      std::vector<Record> now = Records(ReadJournal(path).bytes);
      if (event == Event::Replace) {
        ASSERT_GE(now.size(), 2u);
        EXPECT_EQ(now[0].text, "[journal] not ours");
        EXPECT_EQ(now[1].text, "[journal] closed");
        now.erase(now.begin(), now.begin() + 2);
      }
      ASSERT_FALSE(now.empty());
      EXPECT_TRUE(kContinues.match(now.front().text).hasMatch()) << now.front().text.toStdString();
      EXPECT_EQ(now.back().text, "[journal] closed");
      const auto lines = Numbers(now, "line ");
      ASSERT_FALSE(lines.empty());
      ExpectRun(lines, lines.front(), appended);
      if (event == Event::Rename) {
        std::vector<Record> all = RecordsOf({old});
        all.insert(all.end(), now.begin(), now.end());
        ExpectRun(Numbers(all, "line "), 0, appended);
      }
    }
  }
}

// logrotate's copytruncate: the copy holds the lines up to the copy, the
// file goes on from its new start: no hole, no line lost or twice.
TEST(JournalName, CopyTruncateKeepsWorking) {
  StageWatch watch;
  QTemporaryDir dir;
  for (const QString name : {"run.log", "run.log.zst"}) {
    SCOPED_TRACE(name.toStdString());
    const QString path = dir.filePath(name);
    const QString copy = dir.filePath("copied-" + name);
    long appended = 0;
    {
      Journal::Options options = With("header");
      options.flushEvery = 20ms;
      Journal journal(path, options);
      const auto stream = [&] {
        for (int i = 0; i < 10; ++i)
          journal.Append(Journal::Clock::now(), QString("line %1").arg(appended++));
        std::this_thread::sleep_for(1ms);
      };
      watch.Stage("a stream before the copy");
      while (!Exists(path) || QFileInfo(path).size() < 3000) stream();
      // Between two flushes, as a copy of a quiet file: copytruncate's own
      // loss is not the journal's.
      watch.Stage("the last flush before the copy");
      for (qint64 size = -1; size != QFileInfo(path).size();) {
        size = QFileInfo(path).size();
        std::this_thread::sleep_for(100ms);
      }
      ASSERT_TRUE(QFile::copy(path, copy));
      ASSERT_EQ(::truncate(path.toLocal8Bit().constData(), 0), 0);
      watch.Stage("lines after the truncation");
      while (QFileInfo(path).size() < 3000) stream();
    }
    const QByteArray bytes = ReadJournal(path).bytes;
    EXPECT_FALSE(bytes.contains('\0'));
    const auto copied = Numbers(RecordsOf({copy}), "line ");
    const auto after = Numbers(Records(bytes), "line ");
    ASSERT_FALSE(copied.empty());
    ASSERT_FALSE(after.empty());
    ExpectRun(copied, 0, static_cast<long>(copied.size()));
    ExpectRun(after, copied.back() + 1, appended);
  }
}

// Four threads stream while the file is rotated again and again: every
// line of every thread is in the union of the files, in order, once.
TEST(JournalName, RotationWhileFourWorkersStreamLosesNoLine) {
  StageWatch watch;
  QTemporaryDir dir;
  for (const QString name : {"run.log", "run.log.zst"}) {
    SCOPED_TRACE(name.toStdString());
    const QString path = dir.filePath(name);
    constexpr int kWorkers = 4, kRotations = 4;
    std::atomic<bool> stop{false};
    std::vector<long> counts(kWorkers, 0);
    QStringList files;
    {
      Journal journal(path, With("header"));
      std::vector<std::thread> workers;
      for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&journal, &stop, &count = counts[w], w] {
          const QString prefix = QString("worker %1 line ").arg(w);
          while (!stop) {
            journal.Append(Journal::Clock::now(), prefix + QString::number(count++));
            if (count % 16 == 0) std::this_thread::sleep_for(1ms);
          }
        });
      }
      for (int r = 1; r <= kRotations; ++r) {
        watch.Stage("rotation " + std::to_string(r));
        while (!Exists(path) || QFileInfo(path).size() < 4000) std::this_thread::sleep_for(5ms);
        files << dir.filePath(QString("rotated-%1-").arg(r) + name);
        ASSERT_TRUE(QFile::rename(path, files.back()));
      }
      watch.Stage("the workers' end");
      while (!Exists(path)) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(100ms);
      stop = true;
      for (std::thread& t : workers) t.join();
      watch.Stage("the close");
    }
    files << path;
    const auto all = RecordsOf(files);
    for (int w = 0; w < kWorkers; ++w)
      ExpectRun(Numbers(all, QString("worker %1 line ").arg(w)), 0, counts[w]);
    long continued = 0;
    for (const Record& r : all) continued += kContinues.match(r.text).hasMatch();
    EXPECT_EQ(continued, kRotations);
  }
}

// A FIFO with no reader, a device: refused by name, at once, with a reason
// that says what it is; the journal counts on and the close ends.
TEST(JournalName, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  StageWatch watch;
  QTemporaryDir dir;
  const QString fifo = dir.filePath("fifo");
  ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0200), 0);
  for (const auto& [path, what] :
       {std::pair{fifo, "it is a FIFO"}, std::pair{QString("/dev/null"), "it is a device"}}) {
    Notices notices;
    {
      Journal journal(path, With("header", notices.Sink()));
      journal.Append(Journal::Clock::now(), "line 0");
      watch.Stage("the refusal of " + path.toStdString());
      ASSERT_TRUE(notices.WaitFor(1));
      watch.Stage("the close with " + path.toStdString());
    }
    EXPECT_EQ(
        notices.Texts(),
        QStringList(
            QStringLiteral("Journal: cannot open %1: %2, not a regular file.").arg(path, what)));
  }
}

// As a normal user, where the open that waits for a reader could be
// reached: a FIFO only writable (0200). The program ends at once.
TEST(JournalName, AWriteOnlyFifoAsANormalUserDoesNotHangTheProgram) {
  StageWatch watch;
  QTemporaryDir dir;
  ASSERT_EQ(::chmod(dir.path().toLocal8Bit().constData(), 0755), 0);
  const QString fifo = dir.filePath("fifo");
  ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0200), 0);
  GiveToTheUser(fifo);
  watch.Stage("journal_writer on a FIFO with no reader", 20s);
  const Read run = Child(WriterFor(dir), {fifo, "line ", "100"}, kNobody).Finish();
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(
      QString::fromLocal8Bit(run.errors),
      QStringLiteral("pipeabort: Journal: cannot open %1: it is a FIFO, not a regular file.\n")
          .arg(fifo));
}

// The reason is the system's first answer: a directory that refuses a new
// file is "Permission denied", not what a second try without creating said.
// A file that is only writable is written.
TEST(JournalName, TheReasonIsTheFirstRefusal) {
  StageWatch watch;
  QTemporaryDir dir;
  ASSERT_EQ(::chmod(dir.path().toLocal8Bit().constData(), 0755), 0);
  const QString readOnly = dir.filePath("read-only");
  ASSERT_TRUE(QDir(dir.path()).mkdir("read-only"));
  const QString writeOnly = dir.filePath("write-only.log");
  {
    QFile file(writeOnly);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  GiveToTheUser(writeOnly);
  ASSERT_EQ(::chmod(writeOnly.toLocal8Bit().constData(), 0200), 0);
  ASSERT_EQ(::chmod(readOnly.toLocal8Bit().constData(), 0555), 0);
  const struct {
    QString path;
    const char* errors;
  } cases[] = {
      {readOnly + "/run.log", "pipeabort: Journal: cannot open %1: Permission denied.\n"},
      {writeOnly, ""},
  };
  for (const auto& c : cases) {
    watch.Stage("journal_writer on " + c.path.toStdString(), 20s);
    const Read run = Child(WriterFor(dir), {c.path, "line ", "10"}, kNobody).Finish();
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(QString::fromLocal8Bit(run.errors), QString(c.errors).arg(c.path));
  }
  ASSERT_EQ(::chmod(writeOnly.toLocal8Bit().constData(), 0600), 0);
  const auto records = Records(ReadJournal(writeOnly).bytes);
  ExpectRun(Numbers(records, "line "), 0, 10);
}

// A sync that does not come back (a disk that stalls): the close ends all
// the same, and no notice comes from the thread left behind.
TEST(JournalName, TheCloseEndsWhileTheThreadWaitsOnTheDisk) {
  StageWatch watch;
  QTemporaryDir dir;
  const int syncs = faults::Syncs();
  auto notices = std::make_unique<Notices>();
  {
    Journal::Options options = With("header", notices->Sink());
    options.closeWithin = 300ms;
    Journal journal(dir.filePath("stalled.log"), options);
    journal.Append(Journal::Clock::now(), "line 0");
    faults::StallSyncs(3s);
    watch.Stage("the close while the sync is stalled", 10s);
  }
  watch.Stage("after the close");
  // The close came back while the thread still waited in its sync.
  EXPECT_EQ(faults::Syncs(), syncs);
  notices.reset();
  watch.Stage("the stalled sync's end", 20s);
  while (faults::Syncs() == syncs) std::this_thread::sleep_for(10ms);
  faults::Clear();
  std::this_thread::sleep_for(50ms);
}

// Names as bytes: a name that is not UTF-8 is made as given and shown
// escaped; control characters in a name reach a message only escaped.
TEST(JournalName, NamesAreBytesAndShownEscaped) {
  StageWatch watch;
  QTemporaryDir dir;
  const QByteArray base = QFile::encodeName(dir.path());
  const QByteArray name = base + "/\xff.log";
  {
    Journal journal(name, With("header"));
    EXPECT_EQ(journal.path(), QString::fromLocal8Bit(base) + "/\\xFF.log");
    journal.Append(Journal::Clock::now(), "line 0");
  }
  QList<QByteArray> entries;
  DIR* listing = ::opendir(base.constData());
  ASSERT_NE(listing, nullptr);
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] != '.') entries << entry->d_name;
  }
  ::closedir(listing);
  EXPECT_EQ(entries, QList<QByteArray>{"\xff.log"});

  const struct {
    QByteArray path;
    QString shown;
  } cases[] = {
      {"/nonexistent/\x1b[2J\n[typed] forged line", R"(/nonexistent/\x1B[2J\n[typed] forged line)"},
      {base + "/missing\xff/run.log", QString::fromLocal8Bit(base) + R"(/missing\xFF/run.log)"},
  };
  for (const auto& c : cases) {
    Notices notices;
    testing::internal::CaptureStderr();
    {
      Journal journal(c.path, With("header", notices.Sink()));
      watch.Stage("the notice for " + c.shown.toStdString());
      ASSERT_TRUE(notices.WaitFor(1));
    }
    const QString notice =
        QStringLiteral("Journal: cannot open %1: No such file or directory.").arg(c.shown);
    EXPECT_EQ(notices.Texts(), QStringList(notice));
    EXPECT_EQ(QString::fromStdString(testing::internal::GetCapturedStderr()),
              "pipeabort: " + notice + "\n");
  }
}

}  // namespace
