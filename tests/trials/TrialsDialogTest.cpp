// The "Trials…" dialog on the real window and the simulated device: opened
// by its shortcut, started, and stopped by Esc after the current trial.
#include <app/MainUnit.h>
#include <trials/TrialsDialog.h>
#include <trials/WindowTrials.h>
#include <vcl/Application.h>

#include <EventLoop.h>
#include <LogLines.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QTest>

namespace {

TEST(TrialsDialogTest, EscStopsTheRunAfterTheCurrentTrialThenClosesTheDialog) {
  ASSERT_TRUE(Application->CreateForm(MainForm, TestLog()));
  MainForm->ShowFirst();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(MainForm));
  trials::TrialRunner runner(trials::TargetOf(*MainForm), TestLog());
  const auto open = trials::AttachTrialsDialog(*MainForm, runner);

  // The shortcut works anywhere in the window; the log's menu holds the same action.
  MainForm->ResultMemo->setFocus();
  QTest::keySequence(MainForm, trials::TrialsKey());
  auto* dialog = MainForm->findChild<trials::TrialsDialog*>();
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
  EXPECT_EQ(open(), dialog);

  trials::TrialSettings settings;
  settings.trials = 100000;
  settings.settleMs = 30;  // every abort finds its read pending
  dialog->SetSettings(settings);
  ASSERT_TRUE(dialog->StartRun());
  ASSERT_FALSE(dialog->StartRun());  // one run at a time
  ASSERT_TRUE(ServeUntil([&] { return runner.TrialsRun() >= 3 && runner.TrialInProgress(); }));

  // Esc while a trial goes (its settle time, most likely): it is still judged.
  const int current = runner.TrialInProgress();
  QTest::keyClick(dialog, Qt::Key_Escape);
  EXPECT_TRUE(runner.Running());
  ASSERT_TRUE(ServeUntil([&] { return !runner.Running(); }));
  const trials::TrialSummary& summary = runner.Summary();
  EXPECT_EQ(summary.run, current);
  EXPECT_EQ(summary.Count(trials::Verdict::Ended), summary.run);
  EXPECT_EQ(summary.stop, trials::TrialSummary::Stop::User);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(
      LogLines().last().startsWith(QString("Trials: %1 of 100000 run in ").arg(summary.run)))
      << LogLines().last().toStdString();
  EXPECT_TRUE(LogLines().last().contains(", stopped by the user: "))
      << LogLines().last().toStdString();

  // No run: Esc closes it, and it opens again with the settings it had.
  QTest::keyClick(dialog, Qt::Key_Escape);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(open(), dialog);
  EXPECT_EQ(dialog->Settings().trials, 100000);
  EXPECT_EQ(dialog->Settings().settleMs, 30);
}

}  // namespace
