#include <text/SaveText.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <zstd.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace logfield {
namespace {

// Blocks of a few lines, so that a log of a few thousand has sealed blocks,
// open ones (the last and those edited lately), narrow and wide ones.
StoreLimits Small() {
  StoreLimits limits;
  limits.blockLines = 16;
  limits.blockUnits = 300;
  limits.spareOpen = 2;
  limits.cacheBlocks = 2;
  return limits;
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
        line = QString(250, QLatin1Char('x'));
        break;
      default:
        line = QStringLiteral("line %1").arg(i);
    }
    if (i % 500 == 250) line += QStringLiteral(" Ω ✓ \U0001F600");
    lines.Insert(lines.End(), line + u'\n');
  }
  // Edits reopen sealed blocks far from the end; one of them widens.
  lines.Insert({40, 2}, QStringLiteral("cable pulled now ∑"));
  lines.Remove({900, 0}, {905, 3});
  lines.Insert({1500, 0}, QStringLiteral("typed\n"));
  if (!endWithBreak) lines.Insert(lines.End(), QStringLiteral("last words…"));
}

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "<unreadable>";
  return f.readAll();
}

QByteArray Unzstd(const QByteArray& packed) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  QByteArray out;
  std::string buffer(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{packed.data(), static_cast<std::size_t>(packed.size()), 0};
  std::size_t left = 1;
  while (in.pos < in.size) {
    ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
    left = ZSTD_decompressStream(d, &o, &in);
    if (ZSTD_isError(left)) break;
    out.append(buffer.data(), static_cast<qsizetype>(o.pos));
  }
  ZSTD_freeDCtx(d);
  return left == 0 ? out : QByteArray("<not a whole zstd frame>");
}

// Names in the directory: a save must leave no temporary file behind.
QStringList Entries(const QTemporaryDir& dir) {
  return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

TEST(SaveText, WritesTheLogAsUtf8PlainAndCompressed) {
  struct Case {
    const char* name;
    bool endWithBreak;
  };
  for (const Case c : {Case{"log.txt", true}, Case{"log.txt.zst", true}, Case{"notes.txt", false},
                       Case{"notes.zst", false}}) {
    SCOPED_TRACE(c.name);
    LineStore lines(Small());
    Fill(lines, c.endWithBreak);
    const LineStore::Snapshot snap = lines.Snap();
    bool sealed = false, open = false, wide = false, narrow = false;
    for (const auto& b : snap.blocks) {
      (b.sealed ? sealed : open) = true;
      (b.isWide ? wide : narrow) = true;
    }
    ASSERT_TRUE(sealed && open && wide && narrow) << "the fixture misses a kind of block";

    QTemporaryDir dir;
    const QString path = dir.filePath(QString::fromLatin1(c.name));
    std::atomic<bool> cancel{false};
    double last = 0;
    bool ordered = true;
    const SaveResult r = SaveText(snap, path, cancel, [&](double f) {
      ordered = ordered && f >= last;
      last = f;
    });
    ASSERT_EQ(r.state, SaveResult::State::Saved) << r.error.toStdString();
    EXPECT_TRUE(ordered);
    EXPECT_DOUBLE_EQ(last, 1.0);
    QByteArray file = ReadAll(path);
    EXPECT_EQ(r.bytes, file.size());
    if (path.endsWith(QLatin1String(".zst"))) file = Unzstd(file);
    const QByteArray expected = lines.All().toUtf8();
    EXPECT_EQ(file.endsWith('\n'), c.endWithBreak);
    EXPECT_TRUE(file == expected) << "sizes " << file.size() << " and " << expected.size();
    EXPECT_EQ(Entries(dir), QStringList{QString::fromLatin1(c.name)});
  }
}

TEST(SaveText, ConvertsEveryCodePageByteAndLoneSurrogates) {
  std::string all;
  QString decoded;
  for (int b = 0; b < 256; ++b) {
    all.push_back(static_cast<char>(b));
    decoded += QChar(LineStore::Decode(static_cast<unsigned char>(b)));
  }
  // Runs of ASCII longer than a word around the high bytes.
  all = "0123456789abcdef" + all + "ASCII tail";
  decoded = QStringLiteral("0123456789abcdef") + decoded + QStringLiteral("ASCII tail");
  std::string out(all.size() * 3, '\0');
  out.resize(static_cast<std::size_t>(Cp1252ToUtf8(all, out.data()) - out.data()));
  EXPECT_EQ(out, decoded.toStdString());

  const std::u16string wide = u"a\xD800z\U0001F600\xDC00";
  out.assign(wide.size() * 3, '\0');
  out.resize(static_cast<std::size_t>(Utf16ToUtf8(wide, out.data()) - out.data()));
  EXPECT_EQ(out, "a\xEF\xBF\xBDz\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

TEST(SaveText, CancelLeavesNothingUnderTheName) {
  LineStore lines(Small());
  Fill(lines, true);
  const LineStore::Snapshot snap = lines.Snap();
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "over an existing file" : "a new file");
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("log.zst"));
    if (existing) {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write("before");
    }
    std::atomic<bool> cancel{false};
    int blocks = 0;
    const SaveResult r = SaveText(snap, path, cancel, [&](double) {
      if (++blocks == 20) cancel = true;
    });
    EXPECT_EQ(r.state, SaveResult::State::Cancelled);
    EXPECT_EQ(blocks, 20);
    if (existing) {
      EXPECT_EQ(ReadAll(path), "before");
      EXPECT_EQ(Entries(dir), QStringList{QStringLiteral("log.zst")});
    } else {
      EXPECT_EQ(Entries(dir), QStringList{});
    }
  }
}

TEST(SaveText, ErrorNamesThePathAndTheReasonAndLeavesTheTarget) {
  LineStore lines(Small());
  Fill(lines, true);
  const LineStore::Snapshot snap = lines.Snap();
  std::atomic<bool> cancel{false};

  QTemporaryDir dir;
  const QString missing = dir.filePath(QStringLiteral("no such dir/log.txt"));
  const SaveResult r = SaveText(snap, missing, cancel);
  EXPECT_EQ(r.state, SaveResult::State::Failed);
  EXPECT_TRUE(r.error.contains(missing)) << r.error.toStdString();
  EXPECT_GT(r.error.size(), missing.size() + 4) << "no reason given";

  // A file-size limit mid-write, in a child so that the limit stays there.
  const QString path = dir.filePath(QStringLiteral("log.txt"));
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("before");
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    const SaveResult inChild = SaveText(snap, path, cancel);
    const bool told = inChild.state == SaveResult::State::Failed && inChild.error.contains(path) &&
                      inChild.error.contains(QStringLiteral("large"), Qt::CaseInsensitive);
    if (!told)
      std::fprintf(stderr, "child: %d %s\n", int(inChild.state), qPrintable(inChild.error));
    _exit(told ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child's save did not fail as told";
  EXPECT_EQ(ReadAll(path), "before");
  EXPECT_EQ(Entries(dir), QStringList{QStringLiteral("log.txt")});
}

}  // namespace
}  // namespace logfield
