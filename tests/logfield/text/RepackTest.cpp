// Cold blocks packed again: the text, the times, what a snapshot and a save
// read are the same before and after, whatever holds the old bytes, and the
// background thread ends with its store.
#include <text/BlockReader.h>
#include <text/LineStore.h>
#include <text/SaveText.h>

#include "SnapshotTesting.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace logfield {
namespace {

using Snapshot = LineStore::Snapshot;
using Clock = LineStore::Clock;
using namespace std::chrono_literals;

// A log the repack is to leave as it was: which lines, in what blocks, and
// which of the two packed forms its sealed blocks take.
struct Log {
  const char* name;
  qsizetype blockLines;
  bool timed;  // a time of its own for every line, or one for all
  PackedBlock::Form form;
  std::function<QString(std::mt19937&, int)> line;
};

// A stream of a few kinds of line: a table of them. With more distinct
// lines in a block than a table takes: the text itself. Narrow and wide.
const Log kLogs[] = {
    {"stream", 64, true, PackedBlock::Form::kLineTable,
     [](std::mt19937& r, int) {
       static const QString kinds[] = {u"Reading\u2026"_qs, u"Read 200B."_qs, QString()};
       return kinds[r() % 3];
     }},
    {"stream, one time", 64, false, PackedBlock::Form::kLineTable,
     [](std::mt19937& r, int) { return r() % 2 ? u"Reading\u2026"_qs : u"Read 200B."_qs; }},
    {"wide stream", 64, true, PackedBlock::Form::kLineTable,
     [](std::mt19937& r, int) {
       return r() % 2 ? u"\u8bfb\u53d6\u2026"_qs : u"Read \U0001F600"_qs;
     }},
    {"varied", 512, true, PackedBlock::Form::kShapes,
     [](std::mt19937& r, int i) {
       return QStringLiteral("Error %1d from AWU_GenericBulkIn. \u00e9 %2")
           .arg(r() % 100000)
           .arg(i);
     }},
    // Runs of digits longer than a number takes, leading zeros, zeros alone,
    // numbers at a line's ends.
    {"numbers of every size", 512, false, PackedBlock::Form::kShapes,
     [](std::mt19937& r, int i) {
       return QStringLiteral("%1 x0%2 0 %3.%4 99999999999999%5")
           .arg(r())
           .arg(r() % 1000)
           .arg(std::uint64_t{r()} * r())
           .arg(i % 10)
           .arg(i);
     }},
    // More shapes in a block than a byte's index tells apart.
    {"many shapes", 512, true, PackedBlock::Form::kShapes,
     [](std::mt19937& r, int) {
       const auto letter = [&r] { return QChar(u'a' + static_cast<char16_t>(r() % 26)); };
       return QStringLiteral("unit %1%2 status %3").arg(letter()).arg(letter()).arg(r() % 100000);
     }},
    // Numbers, but also the byte that marks them: the text as it is.
    {"numbers and their mark", 512, true, PackedBlock::Form::kText,
     [](std::mt19937& r, int i) {
       return QStringLiteral("Error %1d \x01 %2").arg(r() % 100000).arg(i);
     }},
    {"varied words", 512, true, PackedBlock::Form::kText,
     [](std::mt19937& r, int) {
       QString line = u"note "_qs;
       for (int k = 0; k < 12; ++k) line += QChar(u'a' + static_cast<char16_t>(r() % 26));
       return line;
     }},
    {"wide varied, one time", 512, false, PackedBlock::Form::kText,
     [](std::mt19937& r, int i) { return QStringLiteral("\u9519\u8bef %1 %2").arg(r()).arg(i); }},
};

StoreLimits Limits(const Log& log) {
  StoreLimits limits;
  limits.blockLines = log.blockLines;
  limits.spareOpen = 1;
  limits.cacheBlocks = 1;   // reads after the repack unpack the new bytes
  limits.repackAfter = -1;  // RepackNow only
  return limits;
}

void Fill(LineStore& lines, const Log& log, int count) {
  std::mt19937 random(11);
  auto at = Clock::time_point(std::chrono::milliseconds(1'700'000'000'000));
  for (int i = 0; i < count; ++i) {
    if (log.timed) at += std::chrono::milliseconds(random() % 3);
    lines.Insert(lines.End(), log.line(random, i) + u'\n', at);
  }
}

struct Read {
  QString text;
  std::vector<Clock::time_point> times;
  std::vector<QString> blocks;  // each block's text through a reader
  std::vector<std::vector<std::int64_t>> blockTimes;
  friend bool operator==(const Read&, const Read&) = default;
};

Read ReadAll(const LineStore& lines, const Snapshot& snap) {
  Read r;
  r.text = lines.All();
  for (qsizetype i = 0; i < lines.Count(); ++i) r.times.push_back(lines.Time(i));
  BlockReader reader;
  for (std::size_t b = 0; b < snap.blocks.size(); ++b) {
    const std::optional<LineView> text = reader.Text(snap, b);
    r.blocks.push_back(text ? text->toString() : u"damaged"_qs);
    const std::vector<std::int64_t>* times = reader.Times(snap, b);
    r.blockTimes.push_back(times ? *times : std::vector<std::int64_t>{-1});
  }
  return r;
}

QByteArray Saved(const Snapshot& snap, const QString& path, bool times,
                 const std::function<void(double)>& progress = {}) {
  std::atomic<bool> cancel{false};
  SaveOptions options;
  options.times = times;
  options.workers = 2;
  EXPECT_EQ(SaveText(snap, path, cancel, progress, options).state, SaveResult::State::Saved);
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  return f.readAll();
}

std::size_t SealedBlocks(const Snapshot& snap) {
  std::size_t n = 0;
  for (const auto& b : snap.blocks) n += SnapshotTesting::Sealed(b) ? 1 : 0;
  return n;
}

TEST(Repack, LinesTimesAndSavesAreTheSameAfterIt) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  for (const Log& log : kLogs) {
    SCOPED_TRACE(log.name);
    LineStore lines(Limits(log));
    Fill(lines, log, 6000);
    const Snapshot before = lines.TakeSnapshot();
    ASSERT_GT(SealedBlocks(before), 8u);
    const Read read = ReadAll(lines, before);
    const QByteArray plain = Saved(before, dir.filePath("plain.txt"), false);
    const QByteArray timed = Saved(before, dir.filePath("timed.txt"), true);
    const LineStore::Usage was = lines.Memory();
    EXPECT_EQ(was.repacked, 0);

    lines.RepackNow();
    const LineStore::Usage now = lines.Memory();
    EXPECT_EQ(now.repacked, now.sealed);
    EXPECT_LT(now.sealedBytes, was.sealedBytes);
    EXPECT_EQ(now.summaryBytes, was.summaryBytes);
    const Snapshot after = lines.TakeSnapshot();
    for (const auto& b : after.blocks) {
      if (SnapshotTesting::Sealed(b)) {
        ASSERT_EQ(SnapshotTesting::Form(b), log.form);
      }
    }
    EXPECT_EQ(ReadAll(lines, after), read);
    EXPECT_EQ(Saved(after, dir.filePath("plain.txt"), false), plain);
    EXPECT_EQ(Saved(after, dir.filePath("timed.txt"), true), timed);
    // The snapshot from before shares the blocks, and reads their new bytes.
    EXPECT_EQ(before.Memory().sealedBytes, now.sealedBytes);
    EXPECT_EQ(Saved(before, dir.filePath("plain.txt"), false), plain);
  }
}

// The parts of a block's packed text unpacked: a table's one frame, or the
// shapes' frames, each after its size as a zigzag varint.
std::vector<std::string> Parts(std::string_view stored, PackedBlock::Form form) {
  std::vector<std::string> parts;
  while (!stored.empty()) {
    std::size_t size = stored.size();
    if (form == PackedBlock::Form::kShapes) {
      std::uint64_t z = 0;
      for (int shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(stored.front());
        stored.remove_prefix(1);
        z |= std::uint64_t{byte & 0x7Fu} << shift;
        if (!(byte & 0x80)) break;
      }
      size = static_cast<std::size_t>(z >> 1);
    }
    const std::string_view frame = stored.substr(0, size);
    std::string raw(ZSTD_getFrameContentSize(frame.data(), frame.size()), '\0');
    EXPECT_EQ(ZSTD_decompress(raw.data(), raw.size(), frame.data(), frame.size()), raw.size());
    parts.push_back(raw);
    stored.remove_prefix(size);
  }
  return parts;
}

std::string Packed(const std::vector<std::string>& parts, PackedBlock::Form form) {
  std::string out;
  for (const std::string& raw : parts) {
    std::string frame(ZSTD_compressBound(raw.size()), '\0');
    frame.resize(ZSTD_compress(frame.data(), frame.size(), raw.data(), raw.size(), 1));
    if (form == PackedBlock::Form::kShapes) {
      for (std::uint64_t z = std::uint64_t{frame.size()} << 1;; z >>= 7) {
        out.push_back(static_cast<char>(z < 0x80 ? z : (z & 0x7F) | 0x80));
        if (z < 0x80) break;
      }
    }
    out += frame;
  }
  return out;
}

// A table or shapes whose bytes went bad inside sound zstd frames read as
// damaged or as some text of the block's size, never past its buffer.
TEST(Repack, DamagedFormsReadAsDamaged) {
  for (const Log& log : kLogs) {
    if (log.form == PackedBlock::Form::kText) continue;
    SCOPED_TRACE(log.name);
    LineStore lines(Limits(log));
    Fill(lines, log, 2000);
    lines.RepackNow();
    Snapshot snap = lines.TakeSnapshot();
    const Snapshot::Block good = snap.blocks[1];
    ASSERT_EQ(SnapshotTesting::Form(good), log.form);
    const std::vector<std::string> raw = Parts(SnapshotTesting::Stored(good), log.form);
    ASSERT_EQ(raw.size(), log.form == PackedBlock::Form::kShapes ? 5u : 1u);
    // Sound frames read back whole.
    snap.blocks.Replace(1, SnapshotTesting::WithTextFrame(good, Packed(raw, log.form)));
    BlockReader reader;
    const std::optional<LineView> whole = reader.Text(snap, 1);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->toString(), reader.Text(lines.TakeSnapshot(), 1)->toString());
    std::mt19937 random(3);
    int damaged = 0;
    for (std::size_t part = 0; part < raw.size(); ++part) {
      for (std::size_t at = 0; at < raw[part].size(); at += 1 + raw[part].size() / 100) {
        std::vector<std::string> bad = raw;
        bad[part][at] = static_cast<char>(bad[part][at] ^ (1 + random() % 255));
        if (at % 3 == 0) bad[part].resize(at + 1);  // cut short too
        snap.blocks.Replace(1, SnapshotTesting::WithTextFrame(good, Packed(bad, log.form)));
        const std::optional<LineView> text = reader.Text(snap, 1);
        if (!text) {
          ++damaged;
        } else {
          EXPECT_EQ(text->size(), good.units) << "part " << part << ", byte " << at;
        }
      }
    }
    EXPECT_GT(damaged, 0);
    // Cut short where no frame ends.
    const std::string stored = SnapshotTesting::Stored(good);
    for (std::size_t at = 1; at < stored.size(); at += 1 + stored.size() / 50) {
      snap.blocks.Replace(1, SnapshotTesting::WithTextFrame(good, stored.substr(0, at)));
      EXPECT_FALSE(reader.Text(snap, 1)) << "cut at " << at;
    }
  }
}

// A repacked block edited is opened from its new bytes and sealed anew; a
// second repack finds the blocks it did already and leaves them.
TEST(Repack, EditsAfterItGiveWhatTheyGiveWithoutIt) {
  for (const Log& log : kLogs) {
    SCOPED_TRACE(log.name);
    LineStore lines(Limits(log));
    LineStore twin(Limits(log));
    Fill(lines, log, 3000);
    Fill(twin, log, 3000);
    lines.RepackNow();
    const auto edit = [](LineStore& l) {
      const auto at = Clock::time_point(std::chrono::milliseconds(1'800'000'000'000));
      l.Insert({700, 0}, u"put in\n", at);
      l.Insert({1500, 2}, u"\u4e2d", at);
      l.Remove({2000, 0}, {2100, 1});
      l.Insert(l.End(), u"last\n", at);
    };
    edit(lines);
    edit(twin);
    ASSERT_EQ(lines.All(), twin.All());
    for (qsizetype i = 0; i < twin.Count(); ++i) ASSERT_EQ(lines.Time(i), twin.Time(i)) << i;
    // Blocks the edits sealed anew are repacked the second time; those
    // repacked the first time keep their bytes.
    const Snapshot mid = lines.TakeSnapshot();
    std::vector<std::string> stored;
    std::vector<bool> was;
    for (const auto& b : mid.blocks) {
      stored.push_back(SnapshotTesting::Stored(b));
      was.push_back(SnapshotTesting::Repacked(b));
    }
    const qsizetype repacked = lines.Memory().repacked;
    lines.RepackNow();
    EXPECT_GT(lines.Memory().repacked, repacked);
    for (std::size_t b = 0; b < mid.blocks.size(); ++b) {
      if (was[b]) {
        EXPECT_EQ(SnapshotTesting::Stored(mid.blocks[b]), stored[b]) << "block " << b;
      }
    }
    EXPECT_EQ(lines.All(), twin.All());
  }
}

// The save reads blocks on its own threads: a repack between its groups
// swaps the bytes of blocks some thread may be unpacking, and of blocks
// still to come.
TEST(Repack, DuringASaveChangesNothingItWrites) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  for (const Log& log : kLogs) {
    SCOPED_TRACE(log.name);
    LineStore lines(Limits(log));
    Fill(lines, log, 20000);
    const Snapshot snap = lines.TakeSnapshot();
    for (const bool times : {false, true}) {
      const QByteArray want = Saved(snap, dir.filePath("want.txt"), times);
      int groups = 0;
      const QByteArray got = Saved(snap, dir.filePath("got.txt"), times, [&](double) {
        if (++groups == 1) lines.RepackNow();
      });
      EXPECT_GT(groups, 1) << "the save was done before the repack";
      EXPECT_EQ(got, want);
      EXPECT_GT(lines.Memory().repacked, 0);
    }
  }
}

// Readers on other threads go on reading a snapshot while the background
// thread swaps its blocks' bytes: every read is the text it was.
TEST(Repack, BackgroundSwapsUnderReadersOnOtherThreads) {
  const Log& log = kLogs[0];
  StoreLimits limits = Limits(log);
  limits.repackAfter = 0;
  limits.repackIdle = 0ms;
  LineStore reference(Limits(log));
  Fill(reference, log, 20000);
  const Read want = ReadAll(reference, reference.TakeSnapshot());

  LineStore lines(limits);
  Fill(lines, log, 20000);
  const Snapshot snap = lines.TakeSnapshot();
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&, t] {
      BlockReader reader;
      for (std::size_t k = 0; !done.load() || k < snap.blocks.size(); ++k) {
        const std::size_t b = (k * 7 + static_cast<std::size_t>(t)) % snap.blocks.size();
        const std::optional<LineView> text = reader.Text(snap, b);
        if (!text || text->toString() != want.blocks[b]) ++wrong;
        const std::vector<std::int64_t>* times = reader.Times(snap, b);
        if (!times || *times != want.blockTimes[b]) ++wrong;
        ++reads;
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  const auto sealed = static_cast<qsizetype>(SealedBlocks(snap));
  while (lines.Memory().repacked < sealed && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(lines.Memory().repacked, sealed);
  EXPECT_EQ(wrong.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(ReadAll(lines, lines.TakeSnapshot()), want);
  const LineStore::Repacking progress = lines.RepackProgress();
  EXPECT_EQ(progress.repacked, static_cast<std::uint64_t>(sealed));
  EXPECT_LT(progress.bytesAfter, progress.bytesBefore);
}

// Blocks wait for their turn: the last `after` sealed stay as they are
// until more come behind them or they have waited their time.
TEST(Repack, OnlyColdBlocksAreRepacked) {
  const Log& log = kLogs[0];
  StoreLimits limits = Limits(log);
  limits.repackAfter = 5;
  limits.repackIdle = std::chrono::hours(1);
  LineStore lines(limits);
  Fill(lines, log, 64 * 20);
  const auto until = [&](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return done();
  };
  const auto sealed = static_cast<std::uint64_t>(lines.Memory().sealed);
  ASSERT_TRUE(until([&] { return lines.RepackProgress().repacked == sealed - 5; }));
  EXPECT_EQ(lines.RepackProgress().waiting, 5u);
  const Snapshot snap = lines.TakeSnapshot();
  for (std::size_t b = 0; b < snap.blocks.size(); ++b) {
    const bool cold = b + 5 < sealed;
    EXPECT_EQ(SnapshotTesting::Repacked(snap.blocks[b]), cold) << "block " << b;
  }
}

// A log that stops streaming: its last blocks are packed once they have
// waited their time, and the thread, with nothing left, ends.
TEST(Repack, TheLastBlocksFollowAfterTheirIdleTime) {
  const Log& log = kLogs[0];
  StoreLimits limits = Limits(log);
  limits.repackAfter = 1000;
  limits.repackIdle = 50ms;
  LineStore lines(limits);
  Fill(lines, log, 64 * 20);
  const auto sealed = static_cast<std::uint64_t>(lines.Memory().sealed);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (lines.RepackProgress().waiting > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(lines.RepackProgress().waiting, 0u);
  EXPECT_EQ(lines.RepackProgress().repacked, sealed);
  EXPECT_EQ(static_cast<std::uint64_t>(lines.Memory().repacked), sealed);
}

// The store goes while its thread has blocks to do: it ends without
// waiting for them, and a snapshot that outlives both reads them whole.
TEST(Repack, TheThreadEndsWithItsStore) {
  const Log& log = kLogs[3];
  std::optional<Snapshot> kept;
  std::optional<Read> want;
  for (int round = 0; round < 5; ++round) {
    StoreLimits limits = Limits(log);
    limits.repackAfter = 0;
    limits.repackIdle = 0ms;
    auto lines = std::make_unique<LineStore>(limits);
    Fill(*lines, log, 20000);
    kept = lines->TakeSnapshot();
    want = ReadAll(*lines, *kept);
    lines.reset();
  }
  BlockReader reader;
  for (std::size_t b = 0; b < kept->blocks.size(); ++b) {
    const std::optional<LineView> text = reader.Text(*kept, b);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->toString(), want->blocks[b]);
  }
}

}  // namespace
}  // namespace logfield
