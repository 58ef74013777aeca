// The "Trials…" dialog: the run's settings, Start and Stop, and its progress
// while it goes. Modeless, so that the window and its log go on as before;
// made once and kept, so that its settings stay while the program runs.
#pragma once

#include "TrialRunner.h"

#include <QDialog>
#include <QTimer>

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QSpinBox;

namespace trials {

class TrialsDialog : public QDialog {
 public:
  TrialsDialog(TrialRunner& runner, QWidget* parent);

  TrialSettings Settings() const;
  void SetSettings(const TrialSettings& settings);
  // Starts a run with the settings shown; false while one runs.
  bool StartRun();

 protected:
  // Esc: a run ends after its current trial; without one the dialog closes.
  void reject() override;

 private:
  void Refresh();

  TrialRunner& runner_;
  QSpinBox* count_;
  QSpinBox* workers_;
  QSpinBox* settle_;
  QSpinBox* deadline_;
  QCheckBox* resolveEach_;
  QCheckBox* keepGoing_;
  QLabel* trial_;
  QProgressBar* bar_;
  QLabel* rate_;
  QLabel* verdicts_;
  QPushButton* start_;
  QPushButton* stop_;
  QPushButton* close_;
  QTimer refresh_;
  bool wasRunning_ = false;
};

}  // namespace trials
