#include <text/History.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Kind = MemoHistory::Kind;

MemoHistory::Step Typed(MemoPos at, const QString& text, std::int64_t ms) {
  MemoHistory::Step step;
  step.at = at;
  step.inserted = text;
  step.kind = Kind::Typing;
  step.ms = ms;
  return step;
}

MemoHistory::Step Deleted(MemoPos at, const QString& text, Kind kind, std::int64_t ms) {
  MemoHistory::Step step;
  step.at = at;
  step.removed = text;
  step.kind = kind;
  step.ms = ms;
  return step;
}

// What undo would bring back, newest first.
std::vector<std::string> Undoable(MemoHistory history) {
  std::vector<std::string> out;
  while (history.CanUndo()) {
    const MemoHistory::Step& step = history.ToUndo();
    out.push_back(
        (step.removed.isEmpty() ? "+" + step.inserted : "-" + step.removed).toStdString());
    history.Undone();
  }
  return out;
}

TEST(MemoHistory, StepsOfOneKindMergeAWordAtATime) {
  struct Case {
    const char* name;
    std::vector<MemoHistory::Step> steps;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"typing in a row",
       {Typed({0, 0}, "o", 0), Typed({0, 1}, "n", 10), Typed({0, 2}, "e", 20)},
       {"+one"}},
      {"a word begins a step",
       {Typed({0, 0}, "a", 0), Typed({0, 1}, " ", 10), Typed({0, 2}, "b", 20)},
       {"+b", "+a "}},
      {"a pause begins a step",
       {Typed({0, 0}, "a", 0), Typed({0, 1}, "b", MemoHistory::kPauseMs + 1)},
       {"+b", "+a"}},
      {"typing elsewhere begins a step",
       {Typed({0, 0}, "a", 0), Typed({0, 5}, "b", 10)},
       {"+b", "+a"}},
      {"a typed break goes with its line",
       {Typed({0, 0}, "a", 0), Typed({0, 1}, "\n", 10), Typed({1, 0}, "b", 20)},
       {"+b", "+a\n"}},
      {"backspaces",
       {Deleted({0, 4}, "d", Kind::DeleteBack, 0), Deleted({0, 3}, "c", Kind::DeleteBack, 10),
        Deleted({0, 2}, " ", Kind::DeleteBack, 20), Deleted({0, 1}, "a", Kind::DeleteBack, 30)},
       {"-a", "- cd"}},
      {"deletes forward",
       {Deleted({0, 0}, "a", Kind::DeleteForward, 0),
        Deleted({0, 0}, "b", Kind::DeleteForward, 10)},
       {"-ab"}},
      {"typing then deleting",
       {Typed({0, 0}, "a", 0), Deleted({0, 0}, "a", Kind::DeleteBack, 10)},
       {"-a", "+a"}},
      {"other edits never merge",
       {[] {
          MemoHistory::Step s = Typed({0, 0}, "a", 0);
          s.kind = Kind::Other;
          return s;
        }(),
        Typed({0, 1}, "b", 10)},
       {"+b", "+a"}},
  };
  for (const Case& c : cases) {
    MemoHistory history;
    for (const MemoHistory::Step& step : c.steps) history.Record(step);
    EXPECT_EQ(Undoable(history), c.expected) << c.name;
  }
}

TEST(MemoHistory, AnUndoneStepIsNotExtendedAndANewEditDropsRedo) {
  MemoHistory history;
  history.Record(Typed({0, 0}, "a", 0));
  history.Undone();
  ASSERT_TRUE(history.CanRedo());
  history.Record(Typed({0, 0}, "b", 10));
  EXPECT_FALSE(history.CanRedo());
  EXPECT_EQ(Undoable(history), std::vector<std::string>{"+b"});

  history.Record(Typed({0, 1}, "c", 20));
  history.Undone();
  history.Redone();
  history.Record(Typed({0, 2}, "d", 30));  // right behind the redone step
  EXPECT_EQ(Undoable(history), (std::vector<std::string>{"+d", "+bc"}));
}

TEST(MemoHistory, TheBoundDropsTheOldestStepsAndRefusesATooLargeOne) {
  const QString chunk(1000, QChar('x'));
  const std::size_t perStep = sizeof(MemoHistory::Step) + 2000;
  MemoHistory history(3 * perStep);
  for (int i = 0; i < 5; ++i) {
    MemoHistory::Step step = Typed({i, 0}, chunk, i * 10000);
    step.kind = Kind::Other;
    history.Record(step);
    EXPECT_LE(history.Bytes(), history.MaxBytes()) << i;
  }
  int undoable = 0;
  for (MemoHistory h = history; h.CanUndo(); h.Undone()) ++undoable;
  EXPECT_EQ(undoable, 3);
  EXPECT_EQ(history.ToUndo().at, (MemoPos{4, 0}));

  EXPECT_FALSE(history.Fits(0, 4000));
  history.Record(Typed({9, 0}, QString(4000, QChar(u'y')), 99999));
  EXPECT_FALSE(history.CanUndo());
  EXPECT_EQ(history.Bytes(), 0u);

  history.Record(Typed({0, 0}, chunk, 0));
  history.SetMaxBytes(100);
  EXPECT_FALSE(history.CanUndo());
}

TEST(MemoHistory, EndOfCountsBreaks) {
  EXPECT_EQ(MemoHistory::EndOf({2, 3}, ""), (MemoPos{2, 3}));
  EXPECT_EQ(MemoHistory::EndOf({2, 3}, "ab"), (MemoPos{2, 5}));
  EXPECT_EQ(MemoHistory::EndOf({2, 3}, "ab\n"), (MemoPos{3, 0}));
  EXPECT_EQ(MemoHistory::EndOf({2, 3}, "a\nb\ncd"), (MemoPos{4, 2}));
}

}  // namespace
