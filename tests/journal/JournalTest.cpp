#include "JournalSupport.h"

#include "../support/ScopedTimeZone.h"

#include <QDir>
#include <QTemporaryDir>

#include <sys/resource.h>

namespace {

using namespace journal_test;

Journal::Clock::time_point Utc(int year, int month, int day, int hour, int minute, int second,
                               int micros) {
  using namespace std::chrono;
  const sys_days date = std::chrono::year(year) / month / day;
  return Journal::Clock::time_point(date) + hours(hour) + minutes(minute) + seconds(second) +
         microseconds(micros);
}

TEST(JournalFormat, LocalTimeWithOffsetToTheMicrosecondThenTheText) {
  const struct {
    const char* zone;
    Journal::Clock::time_point at;
    Journal::Kind kind;
    QString text;
    const char* expected;
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", Utc(2026, 12, 16, 8, 41, 7, 123456), Journal::Kind::Program,
       QStringLiteral("Reading…"), "2026-12-16T09:41:07.123456+01:00 Reading…\n"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", Utc(2026, 7, 1, 22, 0, 0, 1), Journal::Kind::Program,
       QStringLiteral("Read 512 bytes."), "2026-07-02T00:00:00.000001+02:00 Read 512 bytes.\n"},
      {"IST-5:30", Utc(2026, 1, 31, 23, 59, 59, 999999), Journal::Kind::Typed,
       QStringLiteral("cable pulled now – ✓"),
       "2026-02-01T05:29:59.999999+05:30 [typed] cable pulled now – ✓\n"},
      {"<-03>3", Utc(2026, 3, 1, 2, 0, 0, 0), Journal::Kind::Own, QStringLiteral("closed"),
       "2026-02-28T23:00:00.000000-03:00 [journal] closed\n"},
      // UTF-8 of two, three and four bytes; a lone surrogate is U+FFFD.
      {"UTC0", Utc(2026, 5, 5, 5, 5, 5, 0), Journal::Kind::Program,
       QString::fromUtf8("é … 😀 ") + QChar(0xD800),
       "2026-05-05T05:05:05.000000+00:00 é … 😀 \xEF\xBF\xBD\n"},
      // A text with a line break is a record per line, each with the time.
      {"UTC0", Utc(2026, 5, 5, 5, 5, 5, 50), Journal::Kind::Typed, QStringLiteral("two\nlines"),
       "2026-05-05T05:05:05.000050+00:00 [typed] two\n"
       "2026-05-05T05:05:05.000050+00:00 [typed] lines\n"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(Journal::Format(c.at, c.kind, c.text), QByteArray(c.expected)) << c.zone;
  }
}

// The file as written: the header first, then the lines in the order they
// were appended with their own times, typed lines marked, the close last.
TEST(JournalFile, HeaderLinesInOrderAndTheCloseInPlainAndZstd) {
  QTemporaryDir dir;
  for (const QString name : {"plain.log", "packed.log.zst"}) {
    SCOPED_TRACE(name.toStdString());
    const QString path = dir.filePath(name);
    std::vector<Journal::Clock::time_point> times;
    {
      Journal journal(path, With("the header"));
      for (int i = 0; i < 3000; ++i) {
        times.push_back(Journal::Clock::now() - 1h + std::chrono::microseconds(i));
        if (i == 1500)
          journal.AppendTyped(times.back(), QStringLiteral("cable pulled now"));
        else
          journal.Append(times.back(), QStringLiteral("Reading… %1").arg(i));
        // Lines across several flushes, so across several frames.
        if (i % 500 == 0) std::this_thread::sleep_for(150ms);
      }
    }
    const Read read = ReadJournal(path);
    ASSERT_EQ(read.code, 0) << read.errors.constData();
    QByteArray torn;
    const auto records = Records(read.bytes, &torn);
    EXPECT_TRUE(torn.isEmpty());
    ASSERT_EQ(records.size(), 3002u);
    EXPECT_EQ(records.front().text, "[journal] the header");
    EXPECT_EQ(records.back().text, "[journal] closed");
    for (int i = 0; i < 3000; ++i) {
      const QByteArray expected = Journal::Format(
          times[i], i == 1500 ? Journal::Kind::Typed : Journal::Kind::Program,
          i == 1500 ? QStringLiteral("cable pulled now") : QStringLiteral("Reading… %1").arg(i));
      ASSERT_EQ(records[i + 1].time + ' ' + records[i + 1].text + '\n',
                QString::fromUtf8(expected));
    }
  }
}

// A path that cannot be opened: one notice and one message on stderr, the
// appends go on, and a directory made later is written to with the count of
// the lines that were missed.
TEST(JournalFile, AnUnwritablePathIsReportedOnceAndWrittenWhenItCanBe) {
  QTemporaryDir dir;
  QFile(dir.filePath("a file")).open(QIODevice::WriteOnly);
  const struct {
    QString path;
    const char* reason;
  } cases[] = {
      {dir.filePath("missing/journal.log"), "No such file or directory"},
      {dir.path(), "Is a directory"},
      {dir.filePath("a file/journal.log"), "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    Notices notices;
    testing::internal::CaptureStderr();
    {
      Journal journal(c.path, With("header", notices.Sink()));
      for (int i = 0; i < 1000; ++i) journal.Append(Journal::Clock::now(), "line");
      EXPECT_TRUE(notices.WaitFor(1));
      std::this_thread::sleep_for(300ms);
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    const QString notice = QStringLiteral("Journal: cannot open %1: %2.").arg(c.path, c.reason);
    EXPECT_EQ(notices.Texts(), QStringList{notice});
    EXPECT_EQ(QString::fromStdString(errors), "pipeabort: " + notice + "\n");
  }

  const QString path = dir.filePath("later/journal.log");
  Notices notices;
  long appended = 0;
  {
    Journal journal(path, With("header", notices.Sink()));
    auto append = [&] {
      journal.Append(Journal::Clock::now(), QString("line %1").arg(appended++));
    };
    ASSERT_TRUE(notices.WaitFor(1, append));
    ASSERT_TRUE(QDir(dir.path()).mkdir("later"));
    ASSERT_TRUE(notices.WaitFor(2, append));
    for (int i = 0; i < 10; ++i) append();
  }
  const QRegularExpression recovered(
      "^Journal: writing to (.*); (\\d+) lines were not written\\.$");
  const auto match = recovered.match(notices.Texts().value(1));
  ASSERT_TRUE(match.hasMatch()) << notices.Texts().value(1).toStdString();
  EXPECT_EQ(match.captured(1), path);
  const long missed = match.captured(2).toLong();
  const auto records = Records(ReadJournal(path).bytes);
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[0].text, "[journal] header");
  EXPECT_EQ(records[1].text,
            QString("[journal] %1 lines not written: No such file or directory.").arg(missed));
  ExpectRun(Numbers(records, "line "), missed, appended);
}

// A file-size limit mid-run (write fails with EFBIG): one notice and one
// message; the file is cut back to its last whole record or frame; when
// the limit is raised the journal goes on and writes the count it missed.
TEST(JournalFile, AFileSizeLimitMidRunIsReportedOnceAndTheGapCounted) {
  QTemporaryDir dir;
  for (const QString name : {"limited.log", "limited.log.zst"}) {
    SCOPED_TRACE(name.toStdString());
    const QString path = dir.filePath(name);
    Notices notices;
    long appended = 0;
    rlimit unlimited{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    testing::internal::CaptureStderr();
    {
      Journal::Options options = With("header", notices.Sink());
      options.flushEvery = 20ms;
      Journal journal(path, options);
      auto append = [&] {
        for (int i = 0; i < 20; ++i)
          journal.Append(Journal::Clock::now(), QString("line %1").arg(appended++));
      };
      rlimit limited = unlimited;
      limited.rlim_cur = 8192;
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
      const bool failed = notices.WaitFor(1, append);
      for (int i = 0; i < 50; ++i) append();
      EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
      ASSERT_TRUE(failed);
      ASSERT_TRUE(notices.WaitFor(2, append));
      append();
    }
    const QString errors = QString::fromStdString(testing::internal::GetCapturedStderr());
    const QString failure = QStringLiteral("Journal: not writing to %1: File too large.").arg(path);
    ASSERT_EQ(notices.Texts().size(), 2);
    EXPECT_EQ(notices.Texts()[0], failure);
    const auto match =
        QRegularExpression("^Journal: writing to .*; (\\d+) lines were not written\\.$")
            .match(notices.Texts()[1]);
    ASSERT_TRUE(match.hasMatch()) << notices.Texts()[1].toStdString();
    EXPECT_EQ(errors, "pipeabort: " + failure + "\npipeabort: " + notices.Texts()[1] + "\n");

    const long missed = match.captured(1).toLong();
    EXPECT_GT(missed, 0);
    const Read read = ReadJournal(path);
    EXPECT_EQ(read.code, 0) << read.errors.constData();
    const auto records = Records(read.bytes);
    const auto gap = std::find_if(records.begin(), records.end(), [](const Record& r) {
      return r.text.contains("lines not written");
    });
    ASSERT_NE(gap, records.end());
    EXPECT_EQ(gap->text, QString("[journal] %1 lines not written: File too large.").arg(missed));
    const std::vector<Record> before(records.begin(), gap), after(gap + 1, records.end());
    const auto first = Numbers(before, "line ");
    ExpectRun(first, 0, static_cast<long>(first.size()));
    ExpectRun(Numbers(after, "line "), static_cast<long>(first.size()) + missed, appended);
  }
}

// A journal that falls behind keeps at most its cap of lines and counts the
// rest, instead of growing without bound.
TEST(JournalFile, AFullQueueCountsTheLinesItRefuses) {
  QTemporaryDir dir;
  const QString path = dir.filePath("capped.log");
  {
    Journal::Options options = With("header");
    options.flushEvery = 2s;
    options.queueCap = 100;
    Journal journal(path, options);
    for (int i = 0; i < 1000; ++i) journal.Append(Journal::Clock::now(), QString("line %1").arg(i));
  }
  const auto records = Records(ReadJournal(path).bytes);
  ExpectRun(Numbers(records, "line "), 0, 100);
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[records.size() - 2].text,
            "[journal] 900 lines not written: the file did not keep up.");
}

// A writer killed with SIGKILL in the middle of a stream: the file holds
// every line it appended up to a second before, in order, and the next run
// appends after whatever was torn, readable to the end.
TEST(JournalFile, AfterKillEveryLineUpToASecondBeforeIsThereAndTheNextRunReadsOn) {
  QTemporaryDir dir;
  for (const QString name : {"killed.log", "killed.log.zst"}) {
    SCOPED_TRACE(name.toStdString());
    const QString path = dir.filePath(name);
    Child writer(JOURNAL_WRITER, {path, "line "});
    ASSERT_TRUE(writer.Started());
    std::vector<std::pair<Steady::time_point, long>> reports;
    const auto start = Steady::now();
    while (Steady::now() - start < 3s) {
      for (const QByteArray& line : writer.Lines(50ms))
        reports.push_back({Steady::now(), line.toLong()});
    }
    const auto killed = Steady::now();
    writer.Kill();
    EXPECT_EQ(writer.Finish().code, 128 + SIGKILL);
    long due = 0;
    for (const auto& [at, count] : reports) {
      if (at <= killed - 1s) due = count;
    }
    ASSERT_GT(due, 0);

    const Read read = ReadJournal(path);
    // A frame torn by the kill ends the reading with an error, after the
    // frames before it.
    if (read.code != 0) {
      EXPECT_TRUE(read.errors.contains("premature end")) << read.errors.data();
    }
    QByteArray torn;
    const auto records = Records(read.bytes, &torn);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().text, "[journal] journal_writer");
    const auto lines = Numbers(records, "line ");
    ExpectRun(lines, 0, static_cast<long>(lines.size()));
    EXPECT_GE(static_cast<long>(lines.size()), due);
    std::printf("%s: %ld lines due a second before the kill, %zu in the file\n",
                name.toUtf8().constData(), due, lines.size());

    // Tear the end as a power loss might, then run again.
    QFile file(path);
    ASSERT_TRUE(file.resize(file.size() - 3));
    ASSERT_EQ(Child(JOURNAL_WRITER, {path, "again ", "100"}).Finish().code, 0);
    const Read next = ReadJournal(path);
    ASSERT_EQ(next.code, 0) << next.errors.constData();
    const auto all = Records(next.bytes);
    const auto second = std::find_if(all.begin() + 1, all.end(), [](const Record& r) {
      return r.text == "[journal] journal_writer";
    });
    ASSERT_NE(second, all.end());
    // The first run's lines up to the tear; a plain line torn in the middle
    // was ended, and is the start of the next number's line.
    std::vector<Record> first(all.begin(), second);
    if (!name.endsWith(".zst")) {
      const QString end = first.back().text;
      first.pop_back();
      EXPECT_TRUE(QString("line %1").arg(lines.size()).startsWith(end)) << end.toStdString();
    }
    const auto kept = Numbers(first, "line ");
    ExpectRun(kept, 0, static_cast<long>(kept.size()));
    EXPECT_GE(static_cast<long>(kept.size()), std::min<long>(due, lines.size() - 1000));
    ExpectRun(Numbers(all, "again "), 0, 100);
    EXPECT_EQ(all.back().text, "[journal] closed");
    if (name.endsWith(".zst")) {
      EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const Record& r) {
        return QRegularExpression(
                   "^\\[journal\\] the last frame, \\d+ bytes, was torn; kept as a skippable "
                   "frame$")
            .match(r.text)
            .hasMatch();
      }));
    }
  }
}

}  // namespace
