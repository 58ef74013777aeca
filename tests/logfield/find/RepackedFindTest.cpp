// A search finds the same in blocks packed again, also when the repack
// swaps their bytes while it reads them.
#include <find/Finder.h>
#include <text/LineStore.h>

#include "../text/SnapshotTesting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>

namespace logfield {
namespace {

using Snapshot = LineStore::Snapshot;
using namespace std::chrono_literals;

struct Found {
  Update::State state = Update::State::Running;
  qsizetype count = 0;
  Match first;
  std::map<std::size_t, qsizetype> blocks;
  friend bool operator==(const Found&, const Found&) = default;
};

// Collects a search's updates. Its first update waits, on the search's
// thread, until the test lets it go on: what the test does meanwhile
// happens in the middle of the search.
class HeldSearch {
 public:
  Finder::Post Post() {
    return [this](Update u) {
      std::unique_lock lock(mutex_);
      const bool first = updates_.empty();
      updates_.push_back(std::move(u));
      changed_.notify_all();
      if (first && hold_) changed_.wait_for(lock, 60s, [&] { return !hold_; });
    };
  }
  void Hold() {
    std::lock_guard lock(mutex_);
    updates_.clear();
    hold_ = true;
  }
  // The first update, once the search is held at it.
  Update AtHold() {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 60s, [&] { return !updates_.empty(); }));
    return updates_.empty() ? Update{} : updates_.front();
  }
  void Release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  Found Wait() {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 60s, [&] {
      return !updates_.empty() && updates_.back().state != Update::State::Running;
    }));
    Found f;
    for (const Update& u : updates_) {
      for (const Update::BlockCount& c : u.counts) f.blocks.emplace(c.block, c.count);
    }
    f.state = updates_.back().state;
    f.count = updates_.back().count;
    f.first = updates_.back().first;
    return f;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Update> updates_;
  bool hold_ = false;
};

// Streamed lines with rare errors, a stretch of varied ones and a wide
// stretch: both packed forms, both encodings.
void Fill(LineStore& lines) {
  std::mt19937 random(5);
  for (int i = 0; i < 30000; ++i) {
    QString line = random() % 2 ? u"Reading\u2026"_qs : u"Read 200B."_qs;
    if (i == 40 || i == 29000) line = u"Error 1167d from AWU_GenericBulkIn."_qs;
    if (i >= 10000 && i < 14000)
      line = QStringLiteral("Error %1d, \u00e9tat").arg(random() % 100000);
    if (i >= 20000 && i < 21000) line = QStringLiteral("\u8bfb\u53d6 Read %1").arg(i % 3);
    lines.Insert(lines.End(), line + u'\n');
  }
}

TEST(RepackedFind, FindsTheSameBeforeAfterAndDuringARepack) {
  StoreLimits limits;
  limits.blockLines = 256;
  limits.repackAfter = -1;  // RepackNow only
  const Query queries[] = {
      {u"Read"_qs, false, false},
      {u"error 1167"_qs, false, false},
      {u"Err[o0]r 11[0-9]7"_qs, true, true},
      {u"\u8bfb\u53d6 read 2"_qs, false, false},
      {u"\u00c9TAT"_qs, false, false},
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(q.text.toStdString());
    LineStore lines(limits);
    Fill(lines);
    HeldSearch held;
    Finder finder(held.Post(), 1);
    const auto before = std::make_shared<const Snapshot>(lines.TakeSnapshot());
    finder.Start(q, before, 0, Direction::Forward);
    const Found want = held.Wait();
    ASSERT_GT(want.count, 0);

    held.Hold();
    finder.Start(q, before, 0, Direction::Forward);
    const Update at = held.AtHold();
    lines.RepackNow();
    held.Release();
    EXPECT_LT(at.blocksDone, before->blocks.size()) << "the search was done before the repack";
    EXPECT_EQ(held.Wait(), want);
    // Most blocks got new bytes (a few may find nothing tighter).
    EXPECT_GT(lines.Memory().repacked, lines.Memory().sealed * 3 / 4);

    finder.Start(q, std::make_shared<const Snapshot>(lines.TakeSnapshot()), 0, Direction::Forward);
    EXPECT_EQ(held.Wait(), want);
  }
}

}  // namespace
}  // namespace logfield
