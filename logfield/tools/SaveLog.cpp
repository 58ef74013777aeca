#include "SaveLog.h"

#include <logfield/Edit.h>
#include <text/LineStore.h>
#include <text/SaveText.h>

#include <QCheckBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QTimer>

#include <atomic>
#include <memory>
#include <thread>

namespace logfield {
namespace {

const QString kJobName = QStringLiteral("logfield-save");
// The dialog's "Include times", as the user left it last in this run.
bool includeTimes = false;
constexpr int kSteps = 1000;
// The progress bar moves this often; the main thread only reads an atomic.
constexpr int kPollMs = 50;

// A save in flight, a child of the field: destroying the field cancels the
// save and waits for its thread.
class SaveJob : public QObject {
 public:
  SaveJob(Edit& edit, const QString& path, bool times) : QObject(&edit), path_(path) {
    setObjectName(kJobName);
    // The only part of a save on the main thread: the chunks of blocks
    // changed since the last snapshot.
    auto snap = std::make_shared<const LineStore::Snapshot>(edit.lines().TakeSnapshot());

    progress_ = new QProgressDialog(QObject::tr("Saving %1…").arg(QFileInfo(path).fileName()),
                                    QObject::tr("Cancel"), 0, kSteps, edit.window());
    progress_->setWindowTitle(QObject::tr("Save Log As"));
    progress_->setWindowModality(Qt::WindowModal);
    progress_->setAutoClose(false);
    progress_->setAutoReset(false);
    progress_->setMinimumDuration(300);
    progress_->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(progress_, &QProgressDialog::canceled, this, [this] { cancel_ = true; });

    timer_.setInterval(kPollMs);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { Poll(); });
    timer_.start();
    SaveOptions options;
    options.times = times;
    thread_ = std::thread([this, snap, options] {
      try {
        result_ = SaveText(
            *snap, path_, cancel_, [this](double f) { done_ = static_cast<int>(f * kSteps); },
            options);
      } catch (const std::bad_alloc&) {
        result_.state = SaveResult::State::Failed;
        result_.error = QObject::tr("%1: out of memory").arg(path_);
      }
      finished_ = true;
    });
  }

  ~SaveJob() override {
    cancel_ = true;
    if (thread_.joinable()) thread_.join();
    if (progress_) progress_->close();
  }

 private:
  void Poll() {
    if (progress_) progress_->setValue(done_.load());
    if (!finished_) return;
    timer_.stop();
    thread_.join();
    if (progress_) progress_->close();
    if (result_.state == SaveResult::State::Failed) {
      auto* box = new QMessageBox(QMessageBox::Warning, QObject::tr("Save Log As"),
                                  QObject::tr("The log could not be saved."), QMessageBox::Ok,
                                  static_cast<QWidget*>(parent())->window());
      box->setInformativeText(result_.error);
      box->setAttribute(Qt::WA_DeleteOnClose);
      box->open();
    }
    deleteLater();
  }

  const QString path_;
  QPointer<QProgressDialog> progress_;
  QTimer timer_;
  std::atomic<bool> cancel_{false};
  std::atomic<int> done_{0};
  std::atomic<bool> finished_{false};
  SaveResult result_;  // the thread's until finished_
  std::thread thread_;
};

}  // namespace

void SaveLogAs(Edit& edit) {
  if (edit.findChild<QObject*>(kJobName, Qt::FindDirectChildrenOnly)) return;
  auto* dialog = new QFileDialog(edit.window(), QObject::tr("Save Log As"));
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setNameFilters({QObject::tr("Text (*.txt *.log)"), QObject::tr("Compressed (*.zst)"),
                          QObject::tr("All files (*)")});
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Qt's own dialog, so that it can take the check box under its fields.
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  auto* times = new QCheckBox(QObject::tr("Include &times"), dialog);
  times->setObjectName(QStringLiteral("includeTimes"));
  times->setToolTip(QObject::tr("Each line starts with the time it was logged"));
  times->setChecked(includeTimes);
  if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout()))
    grid->addWidget(times, grid->rowCount(), 0, 1, grid->columnCount());
  QObject::connect(times, &QCheckBox::toggled, [](bool on) { includeTimes = on; });
  QPointer<Edit> field(&edit);
  QObject::connect(dialog, &QFileDialog::fileSelected, &edit, [field, times](const QString& path) {
    if (field && !path.isEmpty()) StartSave(*field, path, times->isChecked());
  });
  dialog->open();
}

void StartSave(Edit& edit, const QString& path, bool times) {
  if (edit.findChild<QObject*>(kJobName, Qt::FindDirectChildrenOnly)) return;
  new SaveJob(edit, path, times);
}

}  // namespace logfield
