#include <app/MainUnit.h>
#include <app/ResultJournal.h>
#include <app/ResultLog.h>
#include <vcl/Application.h>

#include <logfield/Edit.h>

#include <EventLoop.h>
#include <FakeAiousb.h>
#include <LogLines.h>
#include <gtest/gtest.h>

#include <escape/Escape.h>

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <dirent.h>

namespace {

struct Record {
  long long micros;  // since the epoch; 0 for a time that does not read back
  QString text;
};

long long MicrosOf(const QString& time) {
  // 2026-12-16T09:41:07.123456+01:00: the seconds with the offset, then the fraction.
  const QDateTime seconds = QDateTime::fromString(time.left(19) + time.mid(26), Qt::ISODate);
  if (!seconds.isValid()) return 0;
  return seconds.toSecsSinceEpoch() * 1000000 + time.mid(20, 6).toLongLong();
}

long long Now() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::vector<Record> ReadRecords(const QString& path) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly));
  std::vector<Record> records;
  for (const QByteArray& line : file.readAll().split('\n')) {
    if (line.isEmpty()) continue;
    const qsizetype space = line.indexOf(' ');
    records.push_back(
        {MicrosOf(QString::fromUtf8(line.left(space))), QString::fromUtf8(line.mid(space + 1))});
  }
  return records;
}

// The program's journal: opened from PIPEABORT_JOURNAL before the window, it
// holds the header and every line the log gets, with the time the main
// thread appended it; its own trouble becomes a line of the log.
TEST(ResultJournalTest, TheLogsLinesGoToTheJournalAndItsTroubleToTheLog) {
  QTemporaryDir dir;
  const QString path = dir.filePath("run.log");
  setenv("PIPEABORT_JOURNAL", path.toLocal8Bit().constData(), 1);
  setenv("AIOUSB_SIM_STREAM", "512@100", 1);
  fake::Script script;
  script.resolveAnswer = 0x1F;
  fake::Reset(script);
  OpenJournal(TestLog());
  ASSERT_TRUE(Application->CreateForm(MainForm, TestLog()));
  const long long before = Now();
  TestLog().Append(QStringLiteral("Reading…"));
  const long long after = Now();
  const QStringList logged = LogLines();

  // An unwritable one in its place: the first is closed, the trouble is told.
  const QString unwritable = dir.filePath("missing/run.log");
  OpenJournal(TestLog(), unwritable);
  const QString notice =
      QStringLiteral("Journal: cannot open %1: No such file or directory.").arg(unwritable);
  EXPECT_TRUE(ServeUntil([&] { return LogLines().last() == notice; }, 10000));
  EXPECT_EQ(CountOf(notice), 1);
  CloseJournal();
  unsetenv("PIPEABORT_JOURNAL");

  const auto records = ReadRecords(path);
  ASSERT_EQ(records.size(), logged.size() + 2);
  EXPECT_EQ(records.front().text, "[journal] " + JournalHeader());
  EXPECT_TRUE(JournalHeader().startsWith("pipeabort 0.1.0 started; backend sim; settings: "))
      << JournalHeader().toStdString();
  EXPECT_TRUE(JournalHeader().contains("AIOUSB_SIM_STREAM=512@100"));
  for (int i = 0; i < logged.size(); ++i) EXPECT_EQ(records[i + 1].text, logged[i]);
  EXPECT_EQ(records.back().text, "[journal] closed");
  const Record& reading = records[records.size() - 2];
  EXPECT_EQ(reading.text, QStringLiteral("Reading…"));
  EXPECT_GE(reading.micros, before);
  EXPECT_LE(reading.micros, after);
}

// A note the user types at the end of the log goes to the journal, marked,
// once Enter or the next line of the program ends it; the program's line
// follows it.
TEST(ResultJournalTest, TypedLinesGoToTheJournalOnceEnded) {
  QTemporaryDir dir;
  const QString path = dir.filePath("notes.log");
  fake::Reset(fake::Script{});
  if (!MainForm) {
    ASSERT_TRUE(Application->CreateForm(MainForm, TestLog()));
  }
  OpenJournal(TestLog(), path);
  logfield::Edit& memo = *MainForm->ResultMemo;
  memo.clear();
  const long long before = Now();
  memo.setCaret(memo.endPos());
  memo.insertText(QStringLiteral("cable pulled now"));
  memo.insertText(QStringLiteral("\n"));
  memo.insertText(QStringLiteral("second note"));
  TestLog().Append(QStringLiteral("Reading…"));
  const long long after = Now();
  CloseJournal();

  std::vector<Record> records = ReadRecords(path);
  ASSERT_GE(records.size(), 5u);
  records.erase(records.begin());  // the header
  records.pop_back();              // closed
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].text, "[typed] cable pulled now");
  EXPECT_EQ(records[1].text, "[typed] second note");
  EXPECT_EQ(records[2].text, QStringLiteral("Reading…"));
  for (const Record& r : records) {
    // The typed lines' times are the log's, to the millisecond.
    EXPECT_GE(r.micros, before - 1000) << r.text.toStdString();
    EXPECT_LE(r.micros, after) << r.text.toStdString();
  }
  EXPECT_LE(records[0].micros, records[1].micros);
}

// What comes from outside reaches the log and the journal's header only
// escaped: a journal named with control characters and a line break gives
// one notice line, which cannot pose as the journal's or the user's; a
// setting cannot send a terminal a control sequence.
TEST(ResultJournalTest, OutsideTextIsEscapedInTheLogAndTheHeader) {
  fake::Reset(fake::Script{});
  if (!MainForm) {
    ASSERT_TRUE(Application->CreateForm(MainForm, TestLog()));
  }
  MainForm->ResultMemo->clear();
  setenv("PIPEABORT_JOURNAL", "/nonexistent/\x1b[2J\n[typed] forged line", 1);
  setenv("AIOUSB_TITLE", "\x1b]0;pwned\a", 1);
  OpenJournal(TestLog());
  const QString notice = QStringLiteral(
      R"(Journal: cannot open /nonexistent/\x1B[2J\n[typed] forged line: No such file or directory.)");
  EXPECT_TRUE(ServeUntil([&] { return LogLines().contains(notice); }, 10000));
  CloseJournal();
  unsetenv("PIPEABORT_JOURNAL");
  EXPECT_EQ(LogLines(), QStringList{notice});
  const QString header = JournalHeader();
  unsetenv("AIOUSB_TITLE");
  EXPECT_TRUE(header.contains(R"(AIOUSB_TITLE=\x1B]0;pwned\x07)")) << header.toStdString();
  for (QChar c : header) EXPECT_GE(c.unicode(), 0x20) << header.toStdString();
}

// A name that is not UTF-8, from the command line (as main gives it) or
// from the environment, makes the file under exactly that name.
TEST(ResultJournalTest, TheFileIsMadeUnderTheNameGivenAsBytes) {
  fake::Reset(fake::Script{});
  if (!MainForm) {
    ASSERT_TRUE(Application->CreateForm(MainForm, TestLog()));
  }
  QTemporaryDir dir;
  const QByteArray base = QFile::encodeName(dir.path());
  OpenJournal(TestLog(), escape::FromBytes(base + "/argument\xff.log"));
  TestLog().Append(QStringLiteral("Reading…"));
  CloseJournal();
  setenv("PIPEABORT_JOURNAL", base + "/environment\xfe.log", 1);
  OpenJournal(TestLog());
  TestLog().Append(QStringLiteral("Reading…"));
  CloseJournal();
  unsetenv("PIPEABORT_JOURNAL");
  // Listed as bytes: Qt's listing drops a name it cannot decode.
  QList<QByteArray> bytes;
  DIR* listing = ::opendir(base.constData());
  ASSERT_NE(listing, nullptr);
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] != '.') bytes << entry->d_name;
  }
  ::closedir(listing);
  std::sort(bytes.begin(), bytes.end());
  EXPECT_EQ(bytes, (QList<QByteArray>{"argument\xff.log", "environment\xfe.log"}));
}

}  // namespace
