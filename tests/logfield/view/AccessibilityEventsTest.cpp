// What a screen reader is told of the field's changes, as the platform gets
// it from Qt: each event's kind, offsets and text, and that they replay to
// the field's text.
#include <logfield/Edit.h>
#include <text/LineStore.h>
#include <view/Accessible.h>

#include <EventLoop.h>

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QTest>

#include <algorithm>
#include <functional>
#include <ostream>
#include <vector>

using logfield::Edit;
using logfield::Pos;

namespace {

// One flat record serves for the different kinds of event, so that a test can compare a whole list
// with ==. A field its kind does not use stays 0 or empty, and the comparison counts those fields
// too.
struct Told {
  QString kind;  // insert, remove, update, caret, selection, reset
  int at = 0;    // offset; the anchor of a selection
  QString removed;
  QString inserted;  // the caret of a selection, as a number
  bool operator==(const Told&) const = default;
};

// gtest finds this by the argument's type and prints a mismatch with it, a typed key as insert(9,
// "", "x").
void PrintTo(const Told& t, std::ostream* out) {
  *out << t.kind.toStdString() << "(" << t.at << ", \"" << t.removed.toStdString() << "\", \""
       << t.inserted.toStdString() << "\")";
}

// Record is a free function and cannot reach the fixture, so SetUp lends it the fixture's events_
// through this pointer. Null between tests, when events are dropped.
std::vector<Told>* told = nullptr;

struct Announced {
  QObject* focus;
  QString text;
};
// Lent and taken back like told, for RecordAnnouncement.
std::vector<Announced>* announced = nullptr;

void RecordAnnouncement(QObject* focus, const QString& text) {
  if (announced) announced->push_back({focus, text});
}

void Record(QAccessibleEvent* event) {
  if (told == nullptr) return;
  switch (event->type()) {
    case QAccessible::TextInserted: {
      auto* e = static_cast<QAccessibleTextInsertEvent*>(event);
      told->push_back({"insert", e->changePosition(), {}, e->textInserted()});
      break;
    }
    case QAccessible::TextRemoved: {
      auto* e = static_cast<QAccessibleTextRemoveEvent*>(event);
      told->push_back({"remove", e->changePosition(), e->textRemoved(), {}});
      break;
    }
    case QAccessible::TextUpdated:
      // Qt has one event type for two things: an update that carries offset and texts, and a bare
      // notice that something changed. Only the class of the event tells them apart. The bare one
      // is kept as "reset", which Replay counts as a failure.
      if (auto* e = dynamic_cast<QAccessibleTextUpdateEvent*>(event)) {
        told->push_back({"update", e->changePosition(), e->textRemoved(), e->textInserted()});
      } else {
        told->push_back({"reset", 0, {}, {}});
      }
      break;
    case QAccessible::TextCaretMoved:
      told->push_back(
          {"caret", static_cast<QAccessibleTextCursorEvent*>(event)->cursorPosition(), {}, {}});
      break;
    case QAccessible::TextSelectionChanged: {
      auto* e = static_cast<QAccessibleTextSelectionEvent*>(event);
      // The caret goes into a text field as a number, so that Told needs no further member: anchor
      // 1 and caret 2 become at 1 and inserted "2".
      told->push_back({"selection", e->selectionStart(), {}, QString::number(e->selectionEnd())});
      break;
    }
    // Other kinds of event, such as those for focus, are left out, so that the expected lists hold
    // text, caret and selection only.
    default:
      break;
  }
}

Told Insert(int at, const QString& text) {
  return {"insert", at, {}, text};
}
Told Remove(int at, const QString& text) {
  return {"remove", at, text, {}};
}
Told Update(int at, const QString& removed, const QString& inserted) {
  return {"update", at, removed, inserted};
}
Told Caret(int at) {
  return {"caret", at, {}, {}};
}
// A listener's selection event: Qt's start and end are anchor and caret.
Told Selected(int anchor, int caret) {
  return {"selection", anchor, {}, QString::number(caret)};
}

class AccessibilityEventsTest : public testing::Test {
 public:
  void SetUp() override {
    memo_.resize(300, 120);
    memo_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&memo_));
    // Qt's own update handler hears nothing while its platform bridge is
    // off, as it is on the offscreen platform.
    logfield::AccessibilityWatch::SetListener(Record);
    logfield::SetAnnouncementListener(RecordAnnouncement);
    QAccessible::setActive(true);
    // Set last, when the window is already up, so that nothing told while the field is first shown
    // lands in events_.
    told = &events_;
    announced = &announced_;
  }
  void TearDown() override {
    // The pointers go first: whatever is still told while the listeners are taken down is then
    // dropped, not written to vectors that end with the fixture.
    told = nullptr;
    announced = nullptr;
    logfield::SetAnnouncementListener(nullptr);
    QAccessible::setActive(false);
    logfield::AccessibilityWatch::SetListener(nullptr);
  }
  // Applies the text events to before, each checked against the text as
  // it stands, as a screen reader keeps its copy.
  static QString Replay(QString text, const std::vector<Told>& events) {
    for (const Told& t : events) {
      if (t.kind == "reset") ADD_FAILURE() << "a reset tells nothing to replay";
      // Caret and selection events change no text and are passed over.
      if (t.kind != "insert" && t.kind != "remove" && t.kind != "update") continue;
      // Needed beside the next check: for an insertion past the end, mid() gives an empty string
      // that equals the empty removed text, and replace() then does nothing. Only this bound
      // reports it.
      EXPECT_LE(t.at + t.removed.size(), text.size()) << t.kind.toStdString();
      EXPECT_EQ(text.mid(t.at, t.removed.size()), t.removed);
      // One call covers the three kinds: an insertion replaces nothing, a removal puts in an empty
      // text, an update does both.
      text.replace(t.at, t.removed.size(), t.inserted);
    }
    return text;
  }
  // memo_ is declared after the two vectors and so is destroyed before them.
  std::vector<Told> events_;
  std::vector<Announced> announced_;
  Edit memo_;
};

// One row of the table: where caret and anchor stand in "first\nsecond", what is done, and what
// must be told of it. Equal positions mean no selection. What prepare does happens before the
// recording starts.
struct EventCase {
  const char* name;
  Pos caret;
  Pos anchor;
  std::function<void(Edit&)> change;
  std::vector<Told> expected;  // but the caret's
  int expectedCaret;           // the last caret event's, -1 for none
  std::function<void(Edit&)> prepare = nullptr;
};

// The events but the caret's, which the caret's own check covers: an edit
// may tell the same caret twice.
std::vector<Told> Changes(const std::vector<Told>& events) {
  std::vector<Told> changes;
  for (const Told& t : events) {
    if (t.kind != "caret") changes.push_back(t);
  }
  return changes;
}

// Searches from the back, since only the last caret told has to be right. Offsets start at 0, so
// -1 cannot be mistaken for one.
int LastCaret(const std::vector<Told>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->kind == "caret") return it->at;
  }
  return -1;
}

void Key(Edit& memo, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QTest::keyClick(&memo, key, modifiers);
}

TEST_F(AccessibilityEventsTest, EveryChangeIsToldAsQtsEditorTellsIt) {
  // "first\nsecond": offsets 0..12, the break at 5.
  const std::vector<EventCase> cases = {
      {"a typed key",
       {1, 3},
       {1, 3},
       [](Edit& m) { QTest::keyClicks(&m, "x"); },
       {Insert(9, "x")},
       10},
      {"Backspace",
       {1, 3},
       {1, 3},
       [](Edit& m) { Key(m, Qt::Key_Backspace); },
       {Remove(8, "c")},
       8},
      {"Backspace at a line's start",
       {1, 0},
       {1, 0},
       [](Edit& m) { Key(m, Qt::Key_Backspace); },
       {Remove(5, "\n")},
       5},
      {"Delete", {0, 1}, {0, 1}, [](Edit& m) { Key(m, Qt::Key_Delete); }, {Remove(1, "i")}, 1},
      {"Delete of a selection",
       {1, 2},
       {0, 3},
       [](Edit& m) { Key(m, Qt::Key_Delete); },
       {Remove(3, "st\nse"), Selected(3, 3)},
       3},
      {"Ctrl+Backspace",
       {1, 6},
       {1, 6},
       [](Edit& m) { Key(m, Qt::Key_Backspace, Qt::ControlModifier); },
       {Remove(6, "second")},
       6},
      {"cut", {0, 5}, {0, 0}, [](Edit& m) { m.cut(); }, {Remove(0, "first"), Selected(0, 0)}, 0},
      {"typing over a selection",
       {0, 2},
       {0, 0},
       [](Edit& m) { QTest::keyClicks(&m, "F"); },
       {Update(0, "fi", "F"), Selected(1, 1)},
       1},
      {"undo of typed text",
       {0, 5},
       {0, 5},
       [](Edit& m) { m.undo(); },
       {Remove(5, "ab")},
       5,
       [](Edit& m) { QTest::keyClicks(&m, "ab"); }},
      {"redo of a removal",
       {0, 5},
       {0, 5},
       [](Edit& m) { m.redo(); },
       {Remove(4, "t")},
       4,
       [](Edit& m) {
         // Leaves the text as it was but with a step to redo: the "t" at offset 4 goes and comes
         // back, and the redo then tells Remove(4, "t").
         Key(m, Qt::Key_Backspace);
         m.undo();
       }},
      {"an input method's replacement",
       {1, 3},
       {1, 3},
       [](Edit& m) {
         QInputMethodEvent e;
         // The start counts from the caret. {1, 3} is offset 9, so -1 with length 1 names the "c"
         // at 8, and the caret is at 9 again after the "C".
         e.setCommitString("C", -1, 1);
         QApplication::sendEvent(&m, &e);
       },
       {Update(8, "c", "C")},
       9},
      {"an input method's removal",
       {1, 3},
       {1, 3},
       [](Edit& m) {
         QInputMethodEvent e;
         // An empty commit with a range only removes: from offset 9 two back, which is "ec" at 7.
         e.setCommitString(QString(), -2, 2);
         QApplication::sendEvent(&m, &e);
       },
       {Remove(7, "ec")},
       7},
      {"Shift+Right",
       {0, 1},
       {0, 1},
       [](Edit& m) { Key(m, Qt::Key_Right, Qt::ShiftModifier); },
       {Selected(1, 2)},
       2},
      {"Shift+Left ending a selection",
       {0, 2},
       {0, 1},
       [](Edit& m) { Key(m, Qt::Key_Left, Qt::ShiftModifier); },
       {Selected(1, 1)},
       1},
      {"Right ending a selection",
       {0, 2},
       {0, 1},
       [](Edit& m) { Key(m, Qt::Key_Right); },
       {Selected(2, 2)},
       2},
      {"Ctrl+A",
       {0, 1},
       {0, 1},
       [](Edit& m) { Key(m, Qt::Key_A, Qt::ControlModifier); },
       {Selected(0, 12)},
       12},
      {"setCaret keeping the anchor",
       {0, 0},
       {0, 0},
       [](Edit& m) {
         m.setCaret({1, 2}, true);
       },
       {Selected(0, 8)},
       8},
      {"an append dropping the selection",
       {0, 2},
       {0, 0},
       [](Edit& m) { m.appendAtEnd("\nthird"); },
       {Insert(12, "\nthird"), Selected(18, 18)},
       -1},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    memo_.setPlainText("first\nsecond");
    // The anchor goes first and moves both ends; the second call, with true, moves only the caret.
    // The other way round the selection would be lost.
    memo_.setCaret(c.anchor);
    memo_.setCaret(c.caret, true);
    if (c.prepare) c.prepare(memo_);
    // Taken after prepare and just before the events are cleared, so that the text and the events
    // start from the same moment. For the undo case it is "firstab\nsecond", from which Remove(5,
    // "ab") leads back.
    const QString before = memo_.toPlainText();
    events_.clear();
    c.change(memo_);
    // Checked without turning the event loop in between: these events must be told by the time the
    // change returns. The append is the one case that expects no caret by then.
    EXPECT_EQ(Changes(events_), c.expected);
    EXPECT_EQ(LastCaret(events_), c.expectedCaret);
    // Independent of the table: the events must also lead from the old text to the one the field
    // now has.
    EXPECT_EQ(Replay(before, events_), memo_.toPlainText());
  }
}

TEST_F(AccessibilityEventsTest, AnAssistiveToolsEditLeavesTheCaretWhereItWasAsQtsEditorDoes) {
  // Qt's editor edits through a cursor of its own; the user's caret moves
  // only with the text around it.
  QAccessibleEditableTextInterface* edit =
      QAccessible::queryAccessibleInterface(&memo_)->editableTextInterface();
  ASSERT_NE(edit, nullptr);
  // Here text and caret after the change are given as well, and expected holds the caret's events
  // too.
  struct Case {
    const char* name;
    int caret;
    std::function<void()> change;
    QString text;
    int expectedCaret;
    std::vector<Told> expected;
  };
  // The end of deleteText is exclusive: 1 to 8 takes the seven units "irst\nse", and a caret at 3,
  // inside them, falls to 1. replaceText turns five units into three, so a caret at 12 moves to
  // 10.
  const std::vector<Case> cases = {
      {"insertText before the caret",
       12,
       [&] { edit->insertText(5, "abc"); },
       "firstabc\nsecond",
       15,
       {Insert(5, "abc"), Caret(15)}},
      {"insertText at the caret",
       5,
       [&] { edit->insertText(5, "abc"); },
       "firstabc\nsecond",
       8,
       {Insert(5, "abc"), Caret(8)}},
      {"insertText behind the caret",
       2,
       [&] { edit->insertText(5, "abc"); },
       "firstabc\nsecond",
       2,
       {Insert(5, "abc"), Caret(2)}},
      {"deleteText around the caret",
       3,
       [&] { edit->deleteText(1, 8); },
       "fcond",
       1,
       {Remove(1, "irst\nse"), Caret(1)}},
      {"deleteText before the caret",
       12,
       [&] { edit->deleteText(0, 6); },
       "second",
       6,
       {Remove(0, "first\n"), Caret(6)}},
      {"replaceText",
       12,
       [&] { edit->replaceText(0, 5, "1st"); },
       "1st\nsecond",
       10,
       {Update(0, "first", "1st"), Caret(10)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memo_.setPlainText("first\nsecond");
    // The table gives flat offsets, the field wants line and column; PosAt converts, and OffsetOf
    // below converts back.
    memo_.setCaret(memo_.lines().PosAt(c.caret));
    events_.clear();
    c.change();
    EXPECT_EQ(memo_.toPlainText(), c.text);
    EXPECT_EQ(static_cast<int>(memo_.lines().OffsetOf(memo_.caret())), c.expectedCaret);
    // The whole list is compared, so the order counts: the text's event, then one caret event,
    // also where the caret kept its offset, as with Caret(2).
    EXPECT_EQ(events_, c.expected);
  }
  // Undone as any edit.
  memo_.undo();
  // This takes back the last case's replaceText: removal and insertion are one undo step.
  EXPECT_EQ(memo_.toPlainText(), "first\nsecond");
}

TEST_F(AccessibilityEventsTest, AppendsAreToldOnceAnIntervalAsOneInsertion) {
  memo_.clearFocus();  // nobody reads in the field: the caret is told too
  memo_.setPlainText("start\n");
  // Drops what setPlainText told, so that the list starts with the appends. "start\n" has six
  // units, hence the insertion at 6 below.
  events_.clear();
  QString appended;
  for (int i = 0; i < 1000; ++i) {
    const QString line = QStringLiteral("Read %1 bytes.\n").arg(i);
    memo_.appendAtEnd(line);
    appended += line;
  }
  EXPECT_TRUE(events_.empty()) << "told before the interval";
  // The text at the interval's tick, the caret once the appends pause.
  ASSERT_TRUE(ServeUntil([this] { return events_.size() >= 2; }));
  // Exactly two for a thousand appends: one insertion with the joined text and one caret at the
  // end.
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0], Insert(6, appended));
  EXPECT_EQ(events_[1], Caret(static_cast<int>(memo_.lines().Size())));

  // An edit before the frame tells of the appends first, so that its
  // offsets count in the text a listener has.
  const QString before = memo_.toPlainText();
  events_.clear();
  memo_.appendAtEnd("late\n");
  memo_.setCaret({0, 5});
  // Removes the "t" of "start", far from the appended line, while that line is still untold.
  Key(memo_, Qt::Key_Backspace);
  // Long enough for a tick still due to come, so that a second telling of the same append would be
  // in the list.
  QTest::qWait(100);
  EXPECT_EQ(events_.front(), Insert(static_cast<int>(before.size()), "late\n"));
  EXPECT_EQ(Replay(before, events_), memo_.toPlainText());
  // The edit already told the append; the tick that follows must not tell it again.
  EXPECT_EQ(std::count_if(events_.begin(), events_.end(),
                          [](const Told& t) { return t.kind == "insert"; }),
            1);

  // A new text tells of the appends before it, then replaces the whole.
  memo_.appendAtEnd("gone\n");
  const QString old = memo_.toPlainText();
  events_.clear();
  memo_.setPlainText("new");
  ASSERT_GE(events_.size(), 2u);
  // "gone\n" has five units and ends the old text, so it went in at the old size less 5.
  EXPECT_EQ(events_[0], Insert(static_cast<int>(old.size()) - 5, "gone\n"));
  EXPECT_EQ(events_[1], Update(0, old, "new"));
}

TEST_F(AccessibilityEventsTest, InTheFieldNewLinesAreReadOutNotTheCaretOnItsEmptyLastLine) {
  // focused says whether the field or another window has the focus, reads whether new lines are to
  // be read out. Only with both is an announcement expected.
  struct Case {
    const char* name;
    bool focused;
    bool reads;
    QStringList appends;
    std::vector<QString> expected;  // what a screen reader reads out
  };
  const std::vector<Case> cases = {
      {"one line in the field", true, true, {"Read 64B.\n"}, {"Read 64B."}},
      {"a burst in the field",
       true,
       true,
       {"a\n", "b\n", "c\n", "Read 0B.\n"},
       {"4 new lines, the last: Read 0B."}},
      {"a line still open", true, true, {"Reading"}, {"Reading"}},
      {"reading turned off", true, false, {"Read 64B.\n"}, {}},
      {"the focus elsewhere", false, true, {"Read 64B.\n"}, {}},
  };
  // A second window, so that the focus can really leave the field.
  QWidget elsewhere;
  elsewhere.show();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memo_.setPlainText("start\n");
    memo_.setReadsNewLines(c.reads);
    QWidget* focus = c.focused ? static_cast<QWidget*>(&memo_) : &elsewhere;
    focus->activateWindow();
    focus->setFocus();
    ASSERT_TRUE(ServeUntil([focus] { return QApplication::focusWidget() == focus; }));
    // The condition never holds, so this waits the full time. What the new text and the change of
    // focus still cause is told before the lists are cleared.
    ServeUntil([] { return false; }, 2 * logfield::AccessibilityWatch::kTellEveryMs);
    const QString before = memo_.toPlainText();
    events_.clear();
    announced_.clear();
    for (const QString& text : c.appends) memo_.appendAtEnd(text);
    ASSERT_TRUE(ServeUntil([this] { return !events_.empty(); }));
    // One tick more: nothing else comes of these appends.
    ServeUntil([] { return false; }, 2 * logfield::AccessibilityWatch::kTellEveryMs);
    EXPECT_EQ(Replay(before, events_), memo_.toPlainText());
    // However many appends there were, they come as one insertion of the joined text, also where
    // lines are announced.
    EXPECT_EQ(Changes(events_), std::vector<Told>({Insert(before.size(), c.appends.join(""))}));
    // A caret that follows appends is told only where no reader reads it:
    // in the field it would be read as the empty last line.
    EXPECT_EQ(LastCaret(events_), c.focused ? -1 : static_cast<int>(memo_.lines().Size()));
    std::vector<QString> texts;
    for (const Announced& a : announced_) {
      // The announcement must name the field as the object it comes from.
      EXPECT_EQ(a.focus, &memo_);
      texts.push_back(a.text);
    }
    EXPECT_EQ(texts, c.expected);
  }
  memo_.setReadsNewLines(true);
}

}  // namespace
