/*
 * Builds a settings form and a progress view over a TrialRunner held by reference, which must
 * therefore outlive the dialog. Starting hands the form's values to the runner; nothing is pushed
 * back, so a timer polls the runner's state and summary and redraws the labels, the bar and the
 * enabled states from them. Starting, and closing during a run, redraw at once as well.
 */
#include "TrialsDialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <cmath>

namespace trials {
namespace {

QSpinBox* SpinBox(int min, int max, const QString& suffix, QWidget* parent) {
  auto* box = new QSpinBox(parent);
  box->setRange(min, max);
  box->setSuffix(suffix);
  box->setGroupSeparatorShown(true);
  return box;
}

// Rounds up to whole seconds before choosing the units, so 59.2 shows as "1 min 0 s". From an hour
// on the seconds are dropped: 3725 gives 62 whole minutes, hence "1 h 2 min". Negative, infinite
// and NaN input shows a dash.
QString Duration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return QStringLiteral("\u2013");
  const auto whole = static_cast<long long>(std::ceil(seconds));
  if (whole < 60) return QStringLiteral("%1 s").arg(whole);
  if (whole < 3600) return QStringLiteral("%1 min %2 s").arg(whole / 60).arg(whole % 60);
  return QStringLiteral("%1 h %2 min").arg(whole / 3600).arg(whole / 60 % 60);
}

}  // namespace

TrialsDialog::TrialsDialog(TrialRunner& runner, QWidget* parent)
    : QDialog(parent), runner_(runner) {
  setWindowTitle(tr("Trials"));
  setModal(false);
  auto* form = new QFormLayout;
  count_ = SpinBox(1, 100000000, QString(), this);
  workers_ = SpinBox(1, 64, QString(), this);
  settle_ = SpinBox(0, 600000, tr(" ms"), this);
  deadline_ = SpinBox(1, 600000, tr(" ms"), this);
  resolveEach_ = new QCheckBox(tr("Resolve before each trial"), this);
  keepGoing_ = new QCheckBox(tr("Keep going after a hang"), this);
  form->addRow(tr("Trials:"), count_);
  form->addRow(tr("Workers:"), workers_);
  form->addRow(tr("Settle:"), settle_);
  form->addRow(tr("Deadline:"), deadline_);
  form->addRow(resolveEach_);
  form->addRow(keepGoing_);

  trial_ = new QLabel(this);
  bar_ = new QProgressBar(this);
  rate_ = new QLabel(this);
  verdicts_ = new QLabel(this);
  for (QLabel* label : {trial_, rate_, verdicts_}) {
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  }

  auto* buttons = new QDialogButtonBox(this);
  start_ = buttons->addButton(tr("Start"), QDialogButtonBox::ActionRole);
  stop_ = buttons->addButton(tr("Stop"), QDialogButtonBox::ActionRole);
  close_ = buttons->addButton(QDialogButtonBox::Close);
  start_->setDefault(true);
  connect(start_, &QPushButton::clicked, this, [this] { StartRun(); });
  // No redraw here: the buttons and labels follow at the next timer tick.
  connect(stop_, &QPushButton::clicked, this, [this] { runner_.Stop(); });
  connect(close_, &QPushButton::clicked, this, [this] { reject(); });

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(trial_);
  layout->addWidget(bar_);
  layout->addWidget(rate_);
  layout->addWidget(verdicts_);
  layout->addWidget(buttons);

  // Must come before the first Refresh(), which takes the bar's range from count_ while no run
  // exists.
  SetSettings(TrialSettings{});
  // Progress a few times a second, never once a trial: a thousand trials a
  // second must not cost the window a thousand redraws.
  refresh_.setInterval(200);
  connect(&refresh_, &QTimer::timeout, this, &TrialsDialog::Refresh);
  refresh_.start();
  Refresh();
}

TrialSettings TrialsDialog::Settings() const {
  TrialSettings s;
  s.trials = count_->value();
  s.workers = workers_->value();
  s.settleMs = settle_->value();
  s.deadlineMs = deadline_->value();
  s.resolveEach = resolveEach_->isChecked();
  s.keepGoing = keepGoing_->isChecked();
  return s;
}

// Each spin box clamps to its range, so Settings() can return other values than were set here: 0
// trials reads back as 1.
void TrialsDialog::SetSettings(const TrialSettings& s) {
  count_->setValue(s.trials);
  workers_->setValue(s.workers);
  settle_->setValue(s.settleMs);
  deadline_->setValue(s.deadlineMs);
  resolveEach_->setChecked(s.resolveEach);
  keepGoing_->setChecked(s.keepGoing);
}

bool TrialsDialog::StartRun() {
  const bool started = runner_.Start(Settings());
  Refresh();
  return started;
}

// The Close button ends up here too. During a run the call only asks for a stop and leaves the
// dialog open; closing takes another call once the runner is no longer running.
void TrialsDialog::reject() {
  if (runner_.Running()) {
    runner_.Stop();
    Refresh();
    return;
  }
  QDialog::reject();
}

void TrialsDialog::Refresh() {
  const bool running = runner_.Running();
  const TrialSummary& s = runner_.Summary();
  // Once a run exists its own count is used, since count_ can be edited afterwards: 500 trials run
  // stay "500 of 500" when the box is changed to 900. wasRunning_ keeps that count for one more
  // refresh if a run ends with s.run still 0.
  const int total = running || wasRunning_ || s.run ? s.settings.trials : count_->value();
  for (QWidget* w : std::initializer_list<QWidget*>{count_, workers_, settle_, deadline_,
                                                    resolveEach_, keepGoing_, start_}) {
    w->setEnabled(!running);
  }
  stop_->setEnabled(running);
  // The range goes first, as QProgressBar ignores a value outside its current range.
  bar_->setRange(0, total);
  bar_->setValue(s.run);
  const double elapsed = runner_.Elapsed();
  // The average over the whole run: 300 trials in 20 s make 15 a second, and with 1000 in total
  // the 700 left show as "47 s".
  const double rate = elapsed > 0 ? s.run / elapsed : 0;
  if (running) {
    // s.run excludes the trial under way, hence the + 1; the cap avoids "1001 of 1000" at the end.
    trial_->setText(tr("Trial %L1 of %L2").arg(std::min(s.run + 1, total)).arg(total));
    rate_->setText(
        tr("%L1 trials/s, %2 left")
            .arg(rate, 0, 'f', 0)
            .arg(rate > 0 ? Duration((total - s.run) / rate) : QStringLiteral("\u2013")));
  } else if (s.run) {
    trial_->setText(tr("%L1 of %L2 trials run").arg(s.run).arg(total));
    rate_->setText(tr("%L1 trials/s, %2 in all").arg(rate, 0, 'f', 0).arg(Duration(elapsed)));
  } else {
    trial_->setText(tr("No trial run yet"));
    rate_->clear();
  }
  verdicts_->setText(tr("Ended %L1, error %L2, hung %L3, missed %L4")
                         .arg(s.Count(Verdict::Ended))
                         .arg(s.Count(Verdict::Error))
                         .arg(s.Count(Verdict::Hung))
                         .arg(s.Count(Verdict::Missed)));
  wasRunning_ = running;
}

}  // namespace trials
