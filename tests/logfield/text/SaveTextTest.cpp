/*
 * Tests of saving a log snapshot to disk as UTF-8, plain or as zstd by the name's ending, with or
 * without a time before each line. A test fills a LineStore, takes a snapshot, runs SaveText on it
 * and compares the file's bytes with text built apart from the save, from the store's own lines or
 * from civil-time arithmetic. Cancelled and failed saves must leave the directory as it was, with
 * no temporary file and any older file intact. Most saves report progress through a StageWatch,
 * which gets the name of the step reached. The character conversions and TimeText are also tested
 * directly, without a store.
 */
#include <logfield/FileText.h>
#include <text/CodePage.h>
#include <text/SaveText.h>

#include "SnapshotTesting.h"

#include "../../support/ScopedTimeZone.h"
#include "../../support/StageWatch.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <zstd.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace logfield {
namespace {

// Blocks of a few lines, so that a log of a few thousand has sealed blocks,
// open ones (the last and those edited lately), narrow and wide ones.
StoreLimits Small() {
  // The repack settings keep their defaults here, so a test that must have no background thread
  // sets repackAfter itself.
  StoreLimits limits;
  limits.blockLines = 16;
  limits.blockUnits = 300;
  limits.spareOpen = 2;
  limits.cacheBlocks = 2;
  return limits;
}

// The save's progress as the watch's stage: the groups written so far, so
// that a save stuck on its threads names where it stopped.
std::function<void(double)> Watched(StageWatch& watch, const std::string& save,
                                    std::function<void(double)> progress = {}) {
  // This runs while SaveText's arguments are being built, so a save that hangs before its first
  // group is not reported under the stage of the save before it.
  watch.Stage(save + ": before its first group was written");
  // The function keeps a reference to the watch, which must outlive the save, and its own count of
  // groups, hence mutable.
  return [&watch, save, progress = std::move(progress), groups = 0](double f) mutable {
    watch.Stage(save + ": " + std::to_string(++groups) +
                " groups written, then the next one or the commit");
    // The default is an empty std::function, and calling that would throw.
    if (progress) progress(f);
  };
}

// The snapshot holds sealed and open, narrow and wide blocks: a save must
// read every form.
bool EveryKindOfBlock(const LineStore::Snapshot& snap) {
  // Each block sets one flag of each pair, so a single block can never satisfy the check; a
  // fixture that stops producing one form fails its test instead of quietly covering less.
  bool sealed = false, open = false, wide = false, narrow = false;
  for (const auto& b : snap.blocks) {
    (SnapshotTesting::Sealed(b) ? sealed : open) = true;
    (SnapshotTesting::Wide(b) ? wide : narrow) = true;
  }
  return sealed && open && wide && narrow;
}

// A log as the program writes it, with a user's edits: code page 1252's
// high characters, a block turned wide by characters outside it (one beyond
// the BMP), long lines and empty ones.
void Fill(LineStore& lines, bool endWithBreak) {
  for (int i = 0; i < 3000; ++i) {
    QString line;
    switch (i % 7) {
      case 0:
        line = QStringLiteral("Reading…");
        break;
      case 1:
        line = QStringLiteral("Read %1 bytes – €, ÿ, \u0081").arg(i * 512);
        break;
      case 2:
        line = QString();
        break;
      case 3:
        // At 250 characters this line comes close to the 300 units Small sets for a block, so
        // blocks are bounded by size as well as by their 16 lines.
        line = QString(250, QLatin1Char('x'));
        break;
      default:
        line = QStringLiteral("line %1").arg(i);
    }
    // Six lines get these characters, i = 250, 750 and so on up to 2750, so wide blocks stand
    // among narrow ones.
    if (i % 500 == 250) line += QStringLiteral(" Ω ✓ \U0001F600");
    lines.Insert(lines.End(), line + u'\n');
  }
  // Edits reopen sealed blocks far from the end; one of them widens.
  lines.Insert({40, 2}, QStringLiteral("cable pulled now ∑"));
  lines.Remove({900, 0}, {903, 3});
  lines.Insert({1500, 0}, QStringLiteral("typed\n"));
  // Without this the store ends in an empty line after the last break; with it the last line has
  // text and no break.
  if (!endWithBreak) lines.Insert(lines.End(), QStringLiteral("last words…"));
}

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  // A marker rather than an empty array, so that a missing file cannot pass for an empty one.
  if (!f.open(QIODevice::ReadOnly)) return "<unreadable>";
  return f.readAll();
}

QByteArray Unzstd(const QByteArray& packed) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  QByteArray out;
  std::string buffer(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{packed.data(), static_cast<std::size_t>(packed.size()), 0};
  // Starting at 1 makes empty input count as no whole frame.
  std::size_t left = 1;
  while (in.pos < in.size) {
    ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
    // The return value is 0 when a frame has been decoded and flushed to its end, and the next
    // call then starts on the following frame. This is how a file of many frames, one after
    // another, is read in one loop. Input that stops inside a frame leaves the value above 0.
    left = ZSTD_decompressStream(d, &o, &in);
    // An error code is not 0 either, so leaving the loop here also ends in the marker text.
    if (ZSTD_isError(left)) break;
    out.append(buffer.data(), static_cast<qsizetype>(o.pos));
  }
  ZSTD_freeDCtx(d);
  return left == 0 ? out : QByteArray("<not a whole zstd frame>");
}

// Names in the directory: a save must leave no temporary file behind.
QStringList Entries(const QTemporaryDir& dir) {
  // Hidden is asked for because a leftover temporary file with a leading dot would otherwise go
  // unseen.
  return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

TEST(SaveText, WritesTheLogAsUtf8PlainAndCompressed) {
  struct Case {
    const char* name;
    bool endWithBreak;
  };
  // One watch serves all four saves; Watched renames its stage for each of them.
  StageWatch watch(std::chrono::seconds(20));
  for (const Case c : {Case{"log.txt", true}, Case{"log.txt.zst", true}, Case{"notes.txt", false},
                       Case{"notes.zst", false}}) {
    SCOPED_TRACE(c.name);
    LineStore lines(Small());
    Fill(lines, c.endWithBreak);
    const LineStore::Snapshot snap = lines.TakeSnapshot();
    ASSERT_TRUE(EveryKindOfBlock(snap)) << "the fixture misses a kind of block";

    QTemporaryDir dir;
    const QString path = dir.filePath(QString::fromLatin1(c.name));
    std::atomic<bool> cancel{false};
    double last = 0;
    // Progress may repeat a value but not fall, and must finish at exactly 1.
    bool ordered = true;
    const SaveResult r = SaveText(snap, path, cancel, Watched(watch, c.name, [&](double f) {
                                    ordered = ordered && f >= last;
                                    last = f;
                                  }));
    ASSERT_EQ(r.state, SaveResult::State::Saved) << r.error.toStdString();
    EXPECT_TRUE(ordered);
    EXPECT_DOUBLE_EQ(last, 1.0);
    QByteArray file = ReadAll(path);
    // Compared before unpacking, because the result counts the bytes on disk, not those of the
    // text.
    EXPECT_EQ(r.bytes, file.size());
    if (path.endsWith(QLatin1String(".zst"))) file = Unzstd(file);
    const QByteArray expected = lines.All().toUtf8();
    EXPECT_EQ(file.endsWith('\n'), c.endWithBreak);
    // A plain truth check with the sizes, since EXPECT_EQ would print both whole logs on a
    // mismatch.
    EXPECT_TRUE(file == expected) << "sizes " << file.size() << " and " << expected.size();
    EXPECT_EQ(Entries(dir), QStringList{QString::fromLatin1(c.name)});
  }
}

TEST(SaveText, ConvertsEveryCodePageByteAndLoneSurrogates) {
  std::string all;
  QString decoded;
  // Byte 0 is among them, so the strings are built by appending and handled by length, not as C
  // strings.
  for (int b = 0; b < 256; ++b) {
    all.push_back(static_cast<char>(b));
    decoded += QChar(cp1252::Decode(static_cast<unsigned char>(b)));
  }
  // Runs of ASCII longer than a word around the high bytes.
  all = "0123456789abcdef" + all + "ASCII tail";
  decoded = QStringLiteral("0123456789abcdef") + decoded + QStringLiteral("ASCII tail");
  // Three bytes for each input byte is the most needed: the code page's characters all lie in the
  // BMP, as with 0x80, the euro sign, which becomes E2 82 AC.
  std::string out(all.size() * 3, '\0');
  out.resize(static_cast<std::size_t>(Cp1252ToUtf8(all, out.data()) - out.data()));
  EXPECT_EQ(out, decoded.toStdString());

  // A high surrogate without its low one, a proper pair, and a low one alone. Each lone half
  // becomes U+FFFD, EF BF BD, and the pair becomes four bytes: 1 + 3 + 1 + 4 + 3 = 12 bytes from 6
  // units, within the 18 reserved. The z also ends the hex escape before it.
  const std::u16string wide = u"a\xD800z\U0001F600\xDC00";
  out.assign(wide.size() * 3, '\0');
  out.resize(static_cast<std::size_t>(Utf16ToUtf8(wide, out.data()) - out.data()));
  EXPECT_EQ(out, "a\xEF\xBF\xBDz\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

TEST(SaveText, CancelLeavesNothingUnderTheName) {
  LineStore lines(Small());
  Fill(lines, true);
  const LineStore::Snapshot snap = lines.TakeSnapshot();
  // With 0 workers the save has no threads but the caller's; the default options and three workers
  // with times cover the threaded paths.
  SaveOptions alone, timesOnMany;
  alone.workers = 0;
  timesOnMany.times = true;
  timesOnMany.workers = 3;
  StageWatch watch(std::chrono::seconds(20));
  for (const auto& [existing, options] :
       {std::pair{false, SaveOptions{}}, std::pair{true, SaveOptions{}}, std::pair{false, alone},
        std::pair{true, timesOnMany}}) {
    SCOPED_TRACE(existing ? "over an existing file" : "a new file");
    SCOPED_TRACE(testing::Message()
                 << "workers " << options.workers << ", times " << options.times);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("log.zst"));
    if (existing) {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write("before");
    }
    std::atomic<bool> cancel{false};
    int blocks = 0;
    const SaveResult r = SaveText(snap, path, cancel,
                                  Watched(watch, "a save cancelled",
                                          [&](double) {
                                            // The flag is set from inside the progress call, so
                                            // the save sees it at a known point: after its 20th
                                            // group and well before the end.
                                            if (++blocks == 20) cancel = true;
                                          }),
                                  options);
    EXPECT_EQ(r.state, SaveResult::State::Cancelled);
    // No further progress may be reported once cancelled, even if workers already have later
    // groups ready.
    EXPECT_EQ(blocks, 20);
    if (existing) {
      EXPECT_EQ(ReadAll(path), "before");
      EXPECT_EQ(Entries(dir), QStringList{QStringLiteral("log.zst")});
    } else {
      EXPECT_EQ(Entries(dir), QStringList{});
    }
  }
}

// A clock in a zone of fixed offset, worked out apart from the C library:
// what a line's time must read as.
std::string Expected(LineStore::Clock::time_point t, int offsetMinutes) {
  using namespace std::chrono;
  // The offset is added before the split into day and time, so the date is the local one. floor
  // rounds towards the past, which drops the microseconds and stays right for times before 1970,
  // where a cast would round up.
  const auto ms = floor<milliseconds>(t.time_since_epoch()) + minutes(offsetMinutes);
  const auto day = floor<days>(ms);
  const year_month_day date{sys_days(day)};
  const hh_mm_ss<milliseconds> time(ms - day);
  // The sign is printed apart, so the parts must be positive: -210 gives '-', 210 / 60 = 3 and 210
  // % 60 = 30, that is "-03:30".
  const int m = std::abs(offsetMinutes);
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02d.%03d%c%02d:%02d",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()), offsetMinutes < 0 ? '-' : '+', m / 60,
                m % 60);
  return out;
}

// Lines 7 ms and some microseconds apart, from just before a local midnight
// on: narrow and wide, sealed and open.
void FillTimed(LineStore& lines, LineStore::Clock::time_point start, int count) {
  for (int i = 0; i < count; ++i) {
    const auto at = start + std::chrono::microseconds(i * 7321);
    QString line = i % 5 == 2 ? QString() : QStringLiteral("Read %1 bytes – €").arg(i * 512);
    if (i % 400 == 123) line += QStringLiteral(" Ω \U0001F600");
    lines.Insert(lines.End(), line + u'\n', at);
  }
  // An edit far back reopens a sealed block; the line keeps its time.
  lines.Insert({40, 0}, QStringLiteral("typed "));
}

TEST(SaveText, WithTimesEveryLineStartsWithItsLocalTimeToTheMillisecond) {
  using namespace std::chrono;
  // POSIX zone strings count westwards, so their sign is the reverse of the offset's: "IST-5:30"
  // is +330 minutes and "NST3:30" is -210. None has daylight saving, so one offset holds for every
  // line.
  const struct {
    const char* zone;
    int offsetMinutes;
    sys_days day;  // whose local midnight the lines cross
  } zones[] = {
      {"UTC0", 0, 2026y / 12 / 31},
      {"IST-5:30", 330, 2026y / 2 / 28},
      {"<-03>3", -180, 2027y / 1 / 1},
      {"NST3:30", -210, 2028y / 2 / 29},
  };
  StageWatch watch(std::chrono::seconds(20));
  for (const auto& z : zones) {
    SCOPED_TRACE(z.zone);
    const ScopedTimeZone zone(z.zone);
    // Local midnight in UTC, less five seconds. For "IST-5:30" and 2026-02-28 that is 2026-02-27
    // 18:29:55 UTC, which reads 23:59:55 on the 27th locally.
    const LineStore::Clock::time_point start =
        LineStore::Clock::time_point(z.day) - minutes(z.offsetMinutes) - seconds(5);
    LineStore lines(Small());
    FillTimed(lines, start, 1500);
    const LineStore::Snapshot snap = lines.TakeSnapshot();
    ASSERT_TRUE(EveryKindOfBlock(snap)) << "the fixture misses a kind of block";
    // Count() - 2 is the last line with a time of interest: after the final break the store holds
    // one more, empty line.
    ASSERT_NE(Expected(lines.Time(0), z.offsetMinutes).substr(0, 10),
              Expected(lines.Time(lines.Count() - 2), z.offsetMinutes).substr(0, 10))
        << "the lines do not cross a date";

    // Every line but the empty last one, where the next would go.
    QByteArray expected;
    for (qsizetype i = 0; i < lines.Count(); ++i) {
      // The break is added before the check for the empty last line, so the expected text still
      // ends in a break, with no time after it.
      if (i > 0) expected += '\n';
      if (i + 1 == lines.Count() && lines.Length(i) == 0) break;
      expected += QByteArray::fromStdString(Expected(lines.Time(i), z.offsetMinutes) + ' ') +
                  lines.Line(i).toUtf8();
    }
    for (const char* name : {"log.txt", "log.zst"}) {
      for (const int workers : {0, 3}) {
        SCOPED_TRACE(testing::Message() << name << ", workers " << workers);
        QTemporaryDir dir;
        const QString path = dir.filePath(QString::fromLatin1(name));
        std::atomic<bool> cancel{false};
        SaveOptions options;
        options.times = true;
        options.workers = workers;
        const SaveResult r = SaveText(snap, path, cancel,
                                      Watched(watch, std::string(z.zone) + " " + name + ", " +
                                                         std::to_string(workers) + " workers"),
                                      options);
        ASSERT_EQ(r.state, SaveResult::State::Saved) << r.error.toStdString();
        QByteArray file = ReadAll(path);
        if (path.endsWith(QLatin1String(".zst"))) file = Unzstd(file);
        EXPECT_TRUE(file == expected) << "sizes " << file.size() << " and " << expected.size()
                                      << "; starts " << file.left(200).toStdString();
      }
    }
  }
}

// Many groups of blocks through a ring of few slots, on several threads: the
// file holds them in order, byte for byte what the store's lines make.
TEST(SaveText, ManyBlocksOnManyThreadsComeOutInOrder) {
  StoreLimits limits = Small();
  // At 8 lines a block, 24000 lines come to about 3000 blocks, enough to go round the ring many
  // times.
  limits.blockLines = 8;
  LineStore lines(limits);
  const auto start = LineStore::Clock::now() - std::chrono::hours(30);
  FillTimed(lines, start, 24000);
  const LineStore::Snapshot snap = lines.TakeSnapshot();
  ASSERT_GT(snap.blocks.size(), 2500u);
  const QByteArray plain = lines.All().toUtf8();
  StageWatch watch(std::chrono::seconds(20));
  for (const bool times : {false, true}) {
    // Declared outside the loop over names, so the compressed files are held to the same text as
    // the plain ones.
    QByteArray reference;
    for (const char* name : {"log.txt", "log.zst"}) {
      for (const int workers : {0, 1, 2, 5}) {
        SCOPED_TRACE(testing::Message() << name << ", workers " << workers << ", times " << times);
        QTemporaryDir dir;
        const QString path = dir.filePath(QString::fromLatin1(name));
        std::atomic<bool> cancel{false};
        SaveOptions options;
        options.times = times;
        options.workers = workers;
        int calls = 0;
        double last = 0;
        const SaveResult r =
            SaveText(snap, path, cancel,
                     Watched(watch, std::string(name) + ", " + std::to_string(workers) + " workers",
                             [&](double f) {
                               EXPECT_GE(f, last);
                               last = f;
                               ++calls;
                             }),
                     options);
        ASSERT_EQ(r.state, SaveResult::State::Saved) << r.error.toStdString();
        EXPECT_GT(calls, 300);
        EXPECT_DOUBLE_EQ(last, 1.0);
        QByteArray file = ReadAll(path);
        if (path.endsWith(QLatin1String(".zst"))) {
          // A frame per group, each with its checksum.
          EXPECT_GT(
              ZSTD_findFrameCompressedSize(file.data(), static_cast<std::size_t>(file.size())), 0u);
          // zstd returns its errors as very large sizes, so this bound rejects a broken first
          // frame as well as a file that is all one frame.
          EXPECT_LT(
              ZSTD_findFrameCompressedSize(file.data(), static_cast<std::size_t>(file.size())),
              static_cast<std::size_t>(file.size()));
          file = Unzstd(file);
        }
        if (!times) {
          EXPECT_TRUE(file == plain) << "sizes " << file.size() << " and " << plain.size();
        } else if (reference.isEmpty()) {
          // The first run, log.txt with 0 workers, sets this, and the seven runs after it must
          // match it byte for byte. The run itself is checked just for its number of breaks.
          reference = file;  // the writer's own, on one thread
          EXPECT_EQ(reference.count('\n'), plain.count('\n'));
        } else {
          EXPECT_TRUE(file == reference) << "sizes " << file.size() << " and " << reference.size();
        }
      }
    }
  }
}

TEST(SaveText, ADamagedBlockFailsTheSaveAndLeavesNothing) {
  LineStore lines(Small());
  Fill(lines, true);
  const LineStore::Snapshot good = lines.TakeSnapshot();
  // Starting in the middle lets good groups be written before the damaged one is met. The search
  // needs a sealed block from there on, which Fill provides.
  std::size_t middle = good.blocks.size() / 2;
  while (!SnapshotTesting::Sealed(good.blocks[middle])) ++middle;
  StageWatch watch(std::chrono::seconds(20));
  for (const bool inTimes : {false, true}) {
    // A fresh copy for each pass, so that the block is damaged in its text or in its times, not in
    // both.
    LineStore::Snapshot snap = good;
    snap.blocks.Replace(middle, SnapshotTesting::Damaged(good.blocks[middle], inTimes));
    for (const int workers : {0, 2}) {
      SCOPED_TRACE(testing::Message() << (inTimes ? "times" : "text") << ", workers " << workers);
      QTemporaryDir dir;
      const QString path = dir.filePath(QStringLiteral("log.zst"));
      std::atomic<bool> cancel{false};
      SaveOptions options;
      // On in both passes: damaged times can show only in a save that reads them.
      options.times = true;
      options.workers = workers;
      const SaveResult r = SaveText(
          snap, path, cancel,
          Watched(watch, std::string("a damaged block, ") + std::to_string(workers) + " workers"),
          options);
      EXPECT_EQ(r.state, SaveResult::State::Failed);
      EXPECT_TRUE(r.error.contains(path) && r.error.contains(QStringLiteral("damaged")))
          << r.error.toStdString();
      EXPECT_EQ(Entries(dir), QStringList{});
    }
  }
}

TEST(TimeText, DigitsOfTheSecondTruncatedBeforeAndAfterTheEpoch) {
  const ScopedTimeZone zone("IST-5:30");
  // Digits are cut, not rounded: 123999 µs at three digits gives .123. Times before the epoch
  // count back from it, so -1 µs is the last instant of the second before, 05:29:59.999 local, and
  // -1000001 µs falls in the second before that, 58.999999.
  const struct {
    std::int64_t micros;
    int digits;
    const char* expected;
  } cases[] = {
      {1797411667123456, 6, "2026-12-16T14:31:07.123456+05:30"},
      {1797411667123999, 3, "2026-12-16T14:31:07.123+05:30"},
      {1797411667999999, 0, "2026-12-16T14:31:07+05:30"},
      {-1, 3, "1970-01-01T05:29:59.999+05:30"},
      {-1000001, 6, "1970-01-01T05:29:58.999999+05:30"},
  };
  for (const auto& c : cases) {
    char out[kTimeTextMax];
    const char* end = TimeText(c.micros, c.digits, out);
    // The length comes from the returned end, so nothing here relies on a terminating zero.
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(end - out)), c.expected)
        << c.micros << " at " << c.digits;
  }
}

TEST(SaveText, ErrorNamesThePathAndTheReasonAndLeavesTheTarget) {
  // A child is forked below: no thread of the store's may run then.
  StoreLimits limits = Small();
  limits.repackAfter = -1;
  LineStore lines(limits);
  Fill(lines, true);
  const LineStore::Snapshot snap = lines.TakeSnapshot();
  std::atomic<bool> cancel{false};

  QTemporaryDir dir;
  const QString missing = dir.filePath(QStringLiteral("no such dir/log.txt"));
  const SaveResult r = SaveText(snap, missing, cancel);
  EXPECT_EQ(r.state, SaveResult::State::Failed);
  EXPECT_TRUE(r.error.contains(missing)) << r.error.toStdString();
  // The message must be longer than the path by more than a separator's worth, which shows that
  // some reason follows it.
  EXPECT_GT(r.error.size(), missing.size() + 4) << "no reason given";

  // A file-size limit mid-write, in a child so that the limit stays there.
  const QString path = dir.filePath(QStringLiteral("log.txt"));
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("before");
  }
  // Only the calling thread exists in the child. A lock held by another thread at this moment
  // would stay locked there for good.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal kills the process. Ignored, it lets the write past the limit fail
    // with EFBIG, "File too large", which the check below looks for.
    std::signal(SIGXFSZ, SIG_IGN);
    // 4096 bytes is far less than the log, so the limit is hit while writing, after the file was
    // opened without trouble.
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    const SaveResult inChild = SaveText(snap, path, cancel);
    const bool told = inChild.state == SaveResult::State::Failed && inChild.error.contains(path) &&
                      inChild.error.contains(QStringLiteral("large"), Qt::CaseInsensitive);
    if (!told)
      std::fprintf(stderr, "child: %d %s\n", int(inChild.state), qPrintable(inChild.error));
    // Returning from the test instead would run the destructor of dir in the child and delete the
    // directory the parent still has to look at.
    _exit(told ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal fails here too, not just one that reports the wrong error.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child's save did not fail as told";
  EXPECT_EQ(ReadAll(path), "before");
  EXPECT_EQ(Entries(dir), QStringList{QStringLiteral("log.txt")});
}

}  // namespace
}  // namespace logfield
