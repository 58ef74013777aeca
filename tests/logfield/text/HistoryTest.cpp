/*
 * Checks how an undo history groups edits into steps, moves them between undo and redo, and keeps
 * its size within a byte bound. Steps are built by two small helpers and passed to Record in
 * order, with hand-picked positions and times so that merging depends on the data and not on a
 * clock. The results are read back as strings, newest first, by draining a copy of the history.
 */
#include <text/History.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using logfield::EditKind;
using logfield::History;
using logfield::Pos;

namespace {

using Kind = EditKind;

// Leaves removed empty, which is what makes Undoable print the step with a plus sign.
History::Step Typed(Pos at, const QString& text, std::int64_t ms) {
  History::Step step;
  step.at = at;
  step.inserted = text;
  step.kind = Kind::Typing;
  step.ms = ms;
  return step;
}

History::Step Deleted(Pos at, const QString& text, Kind kind, std::int64_t ms) {
  History::Step step;
  step.at = at;
  step.removed = text;
  step.kind = kind;
  step.ms = ms;
  return step;
}

// What undo would bring back, newest first.
std::vector<std::string> Undoable(History history) {
  // The history came by value, so draining it here leaves the caller's undo position alone.
  std::vector<std::string> out;
  while (history.CanUndo()) {
    const History::Step& step = history.ToUndo();
    out.push_back(
        (step.removed.isEmpty() ? "+" + step.inserted : "-" + step.removed).toStdString());
    history.Undone();
  }
  return out;
}

TEST(History, StepsOfOneKindMergeAWordAtATime) {
  struct Case {
    const char* name;
    std::vector<History::Step> steps;
    std::vector<std::string> expected;
  };
  // Expected strings run newest first. In the backspace case the positions move left, so each
  // character goes in front: d, c and the space become " cd", and the a before the space starts a
  // step of its own.
  const Case cases[] = {
      {"typing in a row",
       {Typed({0, 0}, "o", 0), Typed({0, 1}, "n", 10), Typed({0, 2}, "e", 20)},
       {"+one"}},
      {"a word begins a step",
       {Typed({0, 0}, "a", 0), Typed({0, 1}, " ", 10), Typed({0, 2}, "b", 20)},
       {"+b", "+a "}},
      {"a pause begins a step",
       {Typed({0, 0}, "a", 0), Typed({0, 1}, "b", History::kPauseMs + 1)},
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
          // Place and time would allow a merge with the next step, so the kind alone keeps them
          // apart.
          History::Step s = Typed({0, 0}, "a", 0);
          s.kind = Kind::Other;
          return s;
        }(),
        Typed({0, 1}, "b", 10)},
       {"+b", "+a"}},
  };
  for (const Case& c : cases) {
    History history;
    for (const History::Step& step : c.steps) history.Record(step);
    EXPECT_EQ(Undoable(history), c.expected) << c.name;
  }
}

TEST(History, AnUndoneStepIsNotExtendedAndANewEditDropsRedo) {
  History history;
  history.Record(Typed({0, 0}, "a", 0));
  history.Undone();
  ASSERT_TRUE(history.CanRedo());
  history.Record(Typed({0, 0}, "b", 10));
  EXPECT_FALSE(history.CanRedo());
  EXPECT_EQ(Undoable(history), std::vector<std::string>{"+b"});

  // Joins the "b" before it into "bc", which is then undone and redone as one step.
  history.Record(Typed({0, 1}, "c", 20));
  history.Undone();
  history.Redone();
  history.Record(Typed({0, 2}, "d", 30));  // right behind the redone step
  EXPECT_EQ(Undoable(history), (std::vector<std::string>{"+d", "+bc"}));
}

TEST(History, TheBoundDropsTheOldestStepsAndRefusesATooLargeOne) {
  const QString chunk(1000, QChar('x'));
  const std::size_t perStep = sizeof(History::Step) + 2000;
  History history(3 * perStep);
  for (int i = 0; i < 5; ++i) {
    History::Step step = Typed({i, 0}, chunk, i * 10000);
    step.kind = Kind::Other;
    history.Record(step);
    EXPECT_LE(history.Bytes(), history.MaxBytes()) << i;
  }
  int undoable = 0;
  for (History h = history; h.CanUndo(); h.Undone()) ++undoable;
  EXPECT_EQ(undoable, 3);
  EXPECT_EQ(history.ToUndo().at, (Pos{4, 0}));

  EXPECT_FALSE(history.Fits(0, 4000));
  // A step too large for the bound also empties the history of the steps it held.
  history.Record(Typed({9, 0}, QString(4000, QChar(u'y')), 99999));
  EXPECT_FALSE(history.CanUndo());
  EXPECT_EQ(history.Bytes(), 0u);

  history.Record(Typed({0, 0}, chunk, 0));
  history.SetMaxBytes(100);
  EXPECT_FALSE(history.CanUndo());
}

TEST(History, EndOfCountsBreaks) {
  EXPECT_EQ(History::EndOf({2, 3}, ""), (Pos{2, 3}));
  EXPECT_EQ(History::EndOf({2, 3}, "ab"), (Pos{2, 5}));
  EXPECT_EQ(History::EndOf({2, 3}, "ab\n"), (Pos{3, 0}));
  EXPECT_EQ(History::EndOf({2, 3}, "a\nb\ncd"), (Pos{4, 2}));
}

}  // namespace
