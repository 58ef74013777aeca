// Every allocation an edit makes fails in turn: the edit throws
// std::bad_alloc and leaves the text as it was, or succeeds whole.
#include <text/LineStore.h>

#include <FailingNew.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <new>
#include <ostream>

using logfield::LineStore;

namespace {

// The allocation to fail, counted from when it was armed; -1: none.
std::atomic<long> failAt{-1};

}  // namespace

bool AllocationFails(std::size_t) {
  return failAt.load(std::memory_order_relaxed) >= 0 &&
         failAt.fetch_sub(1, std::memory_order_relaxed) == 0;
}

void PrintTo(const QString& s, std::ostream* out) {
  *out << '"' << s.toStdString() << '"';
}

namespace {

struct Snapshot {
  QString text;
  qsizetype count;
  qsizetype size;
};

Snapshot Take(const LineStore& lines) {
  return {lines.All(), lines.Count(), lines.Size()};
}

// Lines in blocks of 4: sealed ones, an open one, a wide one.
void Fill(LineStore& lines) {
  for (int i = 0; i < 30; ++i) lines.Insert(lines.End(), QString("line %1\n").arg(i));
  lines.Insert({9, 2}, u"\u03a9");
  lines.Insert(lines.End(), u"open");
}

TEST(LineStoreOutOfMemory, AnEditEitherHappensWholeOrNotAtAll) {
  struct Case {
    const char* name;
    std::function<void(LineStore&)> edit;
  };
  const Case cases[] = {
      {"append a log line", [](LineStore& l) { l.Insert(l.End(), u"\nReading\u2026"); }},
      {"append across a block's end",
       [](LineStore& l) { l.Insert(l.End(), u"\na\nb\nc\nd\ne\n"); }},
      {"append a wide character", [](LineStore& l) { l.Insert(l.End(), u"\u4e2d"); }},
      {"type into a sealed block",
       [](LineStore& l) {
         l.Insert({2, 3}, u"typed");
       }},
      {"paste lines into a sealed block",
       [](LineStore& l) {
         l.Insert({5, 1}, u"x\ny\nz");
       }},
      {"remove inside a line",
       [](LineStore& l) {
         l.Remove({6, 1}, {6, 4});
       }},
      {"remove across blocks",
       [](LineStore& l) {
         l.Remove({3, 2}, {21, 3});
       }},
      {"remove everything", [](LineStore& l) { l.Remove({}, l.End()); }},
  };
  LineStore::Limits limits;
  limits.blockLines = 4;
  // The repack's thread would take failures meant for the edit.
  limits.repackAfter = -1;
  limits.spareOpen = 1;
  limits.cacheBlocks = 2;
  for (const Case& c : cases) {
    LineStore expected(limits);
    Fill(expected);
    c.edit(expected);
    const Snapshot after = Take(expected);
    bool done = false;
    for (long n = 0; !done; ++n) {
      LineStore lines(limits);
      Fill(lines);
      const Snapshot before = Take(lines);
      failAt.store(n);
      try {
        c.edit(lines);
        done = true;
      } catch (const std::bad_alloc&) {
      }
      failAt.store(-1);
      const Snapshot now = Take(lines);
      const Snapshot& want = done ? after : before;
      ASSERT_EQ(now.text, want.text) << c.name << ", allocation " << n;
      ASSERT_EQ(now.count, want.count) << c.name << ", allocation " << n;
      ASSERT_EQ(now.size, want.size) << c.name << ", allocation " << n;
      // And it goes on working.
      lines.Insert(lines.End(), u"\nafter");
      ASSERT_TRUE(lines.All().endsWith(u"\nafter")) << c.name << ", allocation " << n;
      ASSERT_LT(n, 1000) << c.name;
    }
  }
}

// Copies go in one by one, or a whole shared block at once: a failure
// leaves some of them, never a part of one.
TEST(LineStoreOutOfMemory, RepeatedLinesGoInWholeOrNotAtAll) {
  LineStore::Limits limits;
  limits.blockLines = 4;
  limits.repackAfter = -1;
  for (long n = 0;; ++n) {
    LineStore lines(limits);
    Fill(lines);
    const QString before = lines.All();
    failAt.store(n);
    bool done = false;
    try {
      lines.AppendRepeated(u"same", 40);
      done = true;
    } catch (const std::bad_alloc&) {
    }
    failAt.store(-1);
    const QString text = lines.All();
    if (done) {
      ASSERT_EQ(text, before + QString("same\n").repeated(40));
      break;
    }
    ASSERT_TRUE(text.startsWith(before)) << n;
    const QString added = text.mid(before.size());
    ASSERT_EQ(added, QString("same\n").repeated(added.size() / 5)) << n;
    ASSERT_LT(n, 1000);
  }
}

}  // namespace
