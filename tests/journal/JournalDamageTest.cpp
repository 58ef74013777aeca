// The journal never damages its file: no hole after a file shortened under
// it, no torn record left in the middle, one writer per file, and at start
// only a torn end repaired.
#include "FileFaults.h"
#include "JournalSupport.h"

#include "../support/StageWatch.h"

#include <QDir>
#include <QTemporaryDir>

#include <zstd.h>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace journal_test;

QByteArray Bytes(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

qint64 SizeOf(const QString& path) {
  struct stat info {};
  return ::stat(path.toLocal8Bit().constData(), &info) == 0 ? info.st_size : -1;
}

// Lines numbered from 0 on, a batch at a time with a pause, so that they
// reach the file over many flushes.
struct Stream {
  Journal& journal;
  QString prefix = QStringLiteral("line ");
  long appended = 0;
  void operator()() {
    for (int i = 0; i < 20; ++i)
      journal.Append(Journal::Clock::now(), prefix + QString::number(appended++));
    std::this_thread::sleep_for(1ms);
  }
};

// Where the gap record stands, the lines before it and after it: each a
// run without a hole, the second starting where the count says.
void ExpectOneCountedGap(const std::vector<Record>& records, long appended, const QString& reason) {
  const auto gap = std::find_if(records.begin(), records.end(), [](const Record& r) {
    return r.text.contains("lines not written");
  });
  ASSERT_NE(gap, records.end());
  const QRegularExpression count("^\\[journal\\] (\\d+) lines not written: (.*)\\.$");
  const auto match = count.match(gap->text);
  ASSERT_TRUE(match.hasMatch()) << gap->text.toStdString();
  EXPECT_EQ(match.captured(2), reason);
  const auto before = Numbers({records.begin(), gap}, "line ");
  const auto after = Numbers({gap + 1, records.end()}, "line ");
  ASSERT_FALSE(before.empty());
  ExpectRun(before, before.front(), before.back() + 1);
  ExpectRun(after, before.back() + 1 + match.captured(1).toLong(), appended);
}

// Truncated to nothing while it is written (truncate -s 0), then the disk
// fills and is freed again: the journal goes on where the file ends now.
// No byte of zeros, every record whole, the gap counted, and a .zst file
// that zstd reads to its end.
TEST(JournalDamage, AFileTruncatedUnderItThenAFullDiskLeavesNoHole) {
  StageWatch watch;
  QTemporaryDir dir;
  for (const QString name : {"plain.log", "packed.log.zst"}) {
    SCOPED_TRACE(name.toStdString());
    const QString path = dir.filePath(name);
    Notices notices;
    long appended = 0;
    {
      Journal::Options options = With("header", notices.Sink());
      options.flushEvery = 20ms;
      Journal journal(path, options);
      Stream state{journal};
      const auto stream = [&state] { state(); };
      watch.Stage("a stream of 20 kB");
      while (SizeOf(path) < 20000) stream();
      ASSERT_EQ(::truncate(path.toLocal8Bit().constData(), 0), 0);
      watch.Stage("lines after the truncation");
      while (SizeOf(path) < 2000) stream();
      // The next write tears after 300 bytes, as a disk that fills does.
      faults::FailWritesAfter(300, ENOSPC);
      watch.Stage("the failure's notice");
      ASSERT_TRUE(notices.WaitFor(1, stream));
      for (int i = 0; i < 20; ++i) stream();
      faults::Clear();
      watch.Stage("the notice that writing goes on");
      ASSERT_TRUE(notices.WaitFor(2, stream));
      for (int i = 0; i < 20; ++i) stream();
      appended = state.appended;
      watch.Stage("the close");
    }
    EXPECT_EQ(notices.Texts()[0],
              QStringLiteral("Journal: not writing to %1: No space left on device.").arg(path));

    const Read read = ReadJournal(path);
    ASSERT_EQ(read.code, 0) << read.errors.constData();
    EXPECT_FALSE(read.bytes.contains('\0'));
    if (name.endsWith(".zst")) {
      EXPECT_EQ(Child("zstd", {"-tq", path}).Finish().code, 0);
    }
    const auto records = Records(read.bytes);
    ExpectOneCountedGap(records, appended, "No space left on device");
    EXPECT_EQ(records.back().text, "[journal] closed");
  }
}

// A full disk, again and again, with a record torn at every failure: each
// torn piece is cut off, so the file holds whole records only, in order.
TEST(JournalDamage, EveryWriteTornByAFullDiskIsCutOff) {
  StageWatch watch;
  QTemporaryDir dir;
  for (const QString name : {"plain.log", "packed.log.zst"}) {
    SCOPED_TRACE(name.toStdString());
    const QString path = dir.filePath(name);
    Notices notices;
    long appended = 0;
    {
      Journal::Options options = With("header", notices.Sink());
      options.flushEvery = 10ms;
      Journal journal(path, options);
      Stream state{journal};
      const auto stream = [&state] { state(); };
      for (int round = 0; round < 3; ++round) {
        watch.Stage("failure " + std::to_string(round));
        const qint64 size = SizeOf(path);
        while (SizeOf(path) == size) stream();
        faults::FailWritesAfter(17 + 101 * round, ENOSPC);
        ASSERT_TRUE(notices.WaitFor(2 * round + 1, stream));
        faults::Clear();
        ASSERT_TRUE(notices.WaitFor(2 * round + 2, stream));
      }
      stream();
      appended = state.appended;
    }
    const Read read = ReadJournal(path);
    ASSERT_EQ(read.code, 0) << read.errors.constData();
    const auto records = Records(read.bytes);
    const auto lines = Numbers(records, "line ");
    long missed = 0;
    for (const Record& r : records) {
      const auto match =
          QRegularExpression("^\\[journal\\] (\\d+) lines not written").match(r.text);
      if (match.hasMatch()) missed += match.captured(1).toLong();
    }
    EXPECT_EQ(static_cast<long>(lines.size()) + missed, appended);
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
  }
}

// zstd frames of the lines given, as one run of a journal writes them.
QByteArray Frames(const QString& dir, const QString& prefix, int lines) {
  const QString path = QDir(dir).filePath(prefix + "fixture.zst");
  {
    Journal::Options options = With(prefix + "run");
    options.flushEvery = 5ms;
    Journal journal(path, options);
    for (int i = 0; i < lines; ++i) {
      journal.Append(Journal::Clock::now(), prefix + QString::number(i));
      if (i % 10 == 9) std::this_thread::sleep_for(15ms);
    }
  }
  const QByteArray bytes = Bytes(path);
  QFile::remove(path);
  return bytes;
}

// At start a .zst journal is repaired at its end only. Damage in the middle
// (here the zeros an older version left) stays where it is, so the whole
// frames after it are not hidden: a reader starting behind the damage, as
// the record says, reads them, then this run's lines.
TEST(JournalDamage, AtStartOnlyATornEndIsRepairedAndWholeFramesStayReadable) {
  StageWatch watch;
  QTemporaryDir dir;
  const QByteArray first = Frames(dir.path(), "first ", 40);
  const QByteArray second = Frames(dir.path(), "second ", 40);
  const QByteArray third = Frames(dir.path(), "third ", 40);
  const QByteArray damage(1000, '\0');
  // Half of one frame, as a power loss in the middle of a write leaves it.
  const QByteArray torn = third.left(
      static_cast<qsizetype>(ZSTD_findFrameCompressedSize(third.constData(), third.size())) / 2);
  const QByteArray fixture = first + damage + second + torn;
  const QString path = dir.filePath("damaged.log.zst");
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(fixture);
  }
  Notices notices;
  {
    Journal journal(path, With("this run", notices.Sink()));
    journal.Append(Journal::Clock::now(), "new 0");
    watch.Stage("the damage's notice");
    ASSERT_TRUE(notices.WaitFor(1));
  }
  const qint64 from = first.size(), to = first.size() + damage.size() - 1;
  EXPECT_EQ(
      notices.Texts(),
      QStringList(QStringLiteral("Journal: %1 is damaged: bytes %2 to %3 are not zstd frames.")
                      .arg(path)
                      .arg(from)
                      .arg(to)));
  // Nothing before the torn end moved or changed.
  const QByteArray after = Bytes(path);
  ASSERT_TRUE(after.startsWith(fixture.left(fixture.size() - torn.size())));

  const QString behind = dir.filePath("behind.zst");
  {
    QFile file(behind);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(after.mid(to + 1));
  }
  const Read read = ReadJournal(behind);
  ASSERT_EQ(read.code, 0) << read.errors.constData();
  const auto records = Records(read.bytes);
  ExpectRun(Numbers(records, "second "), 0, 40);
  ExpectRun(Numbers(records, "new "), 0, 1);
  QStringList own;
  for (const Record& r : records) {
    if (r.text.startsWith("[journal] ")) own << r.text.mid(10);
  }
  const QString tornNote =
      QStringLiteral("the last frame, %1 bytes, was torn; kept as a skippable frame")
          .arg(torn.size());
  const QString damageNote = QStringLiteral(
                                 "bytes %1 to %2 of the file are not zstd frames; zstdcat stops "
                                 "there, tail -c +%3 FILE | zstdcat reads on")
                                 .arg(from)
                                 .arg(to)
                                 .arg(to + 2);
  EXPECT_EQ(own, QStringList({"second run", "closed", "this run", damageNote, tornNote, "closed"}));
  // The torn bytes are all there, in a frame every reader passes over.
  const qsizetype kept = after.indexOf(torn, from);
  ASSERT_GE(kept, 8);
  EXPECT_EQ(static_cast<unsigned char>(after[kept - 8]), ZSTD_MAGIC_SKIPPABLE_START & 0xFF);
}

TEST(JournalLock, OtherNamesGoBeforeTheExtension) {
  const struct {
    const char* path;
    int n;
    const char* other;
  } cases[] = {
      {"/var/log/run.log", 2, "/var/log/run.2.log"}, {"run.log.zst", 3, "run.3.log.zst"},
      {"/tmp/journal", 2, "/tmp/journal.2"},         {"/tmp/.journal", 2, "/tmp/.journal.2"},
      {"/a.b/journal.zst", 9, "/a.b/journal.9.zst"}, {"/a.b/run\xff.log", 2, "/a.b/run\xff.2.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(Journal::OtherName(c.path, c.n), QByteArray(c.other));
}

// Two instances on one name: the second says which name is busy and writes
// under the next free one; neither file holds the other's lines, and the
// first is free again once its instance closed.
TEST(JournalLock, ASecondInstanceWritesUnderAnotherNameAndSaysSo) {
  StageWatch watch;
  QTemporaryDir dir;
  for (const QString name : {"run.log", "run.log.zst"}) {
    SCOPED_TRACE(name.toStdString());
    const QString path = dir.filePath(name);
    const QString other = QString::fromLocal8Bit(Journal::OtherName(path.toLocal8Bit(), 2));
    Notices first, second;
    {
      Journal a(path, With("first", first.Sink()));
      watch.Stage("the first instance's header");
      while (QFileInfo(path).size() == 0) std::this_thread::sleep_for(5ms);
      Journal b(path, With("second", second.Sink()));
      for (int i = 0; i < 300; ++i) {
        a.Append(Journal::Clock::now(), QString("a %1").arg(i));
        b.Append(Journal::Clock::now(), QString("b %1").arg(i));
        if (i % 50 == 0) std::this_thread::sleep_for(30ms);
      }
      watch.Stage("the second instance's notice");
      ASSERT_TRUE(second.WaitFor(1));
    }
    EXPECT_TRUE(first.Texts().isEmpty());
    EXPECT_EQ(
        second.Texts(),
        QStringList(QStringLiteral("Journal: %1 is in use by another pipeabort; writing to %2.")
                        .arg(path, other)));
    for (const auto& [file, mine, header] :
         {std::tuple{path, "a ", "[journal] first"}, std::tuple{other, "b ", "[journal] second"}}) {
      const Read read = ReadJournal(file);
      ASSERT_EQ(read.code, 0) << read.errors.constData();
      const auto records = Records(read.bytes);
      ASSERT_GE(records.size(), 2u);
      EXPECT_EQ(records.front().text, header);
      EXPECT_EQ(records.back().text, "[journal] closed");
      EXPECT_EQ(records.size(), 302u);
      ExpectRun(Numbers(records, mine), 0, 300);
    }
    Notices third;
    {
      Journal c(path, With("third", third.Sink()));
      c.Append(Journal::Clock::now(), "c 0");
    }
    EXPECT_TRUE(third.Texts().isEmpty());
    EXPECT_EQ(Records(ReadJournal(path).bytes).size(), 305u);
  }
}

}  // namespace
