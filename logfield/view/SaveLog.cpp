/*
 * Saves a field's log to a chosen file while the main thread stays free. SaveLogAs asks for the
 * path and hands it to StartSave, which creates a SaveJob as the field's child. The job snapshots
 * the lines and runs SaveText over them on its own thread, which reports back through atomics and
 * result_. A timer calls Poll, which moves the bar and, once the thread is done, joins it, shows a
 * failure and deletes the job. The job's object name marks a save in flight, so a field has one at
 * a time.
 */
#include "SaveLog.h"

#include <logfield/Edit.h>
#include <text/LineStore.h>
#include <text/SaveText.h>

#include <QFileDialog>
#include <QFileInfo>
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
constexpr int kSteps = 1000;
// The progress bar moves this often; the main thread only reads an atomic.
constexpr int kPollMs = 50;

// A save in flight, a child of the field: destroying the field cancels the
// save and waits for its thread.
class SaveJob : public QObject {
 public:
  SaveJob(Edit& edit, const QString& path) : QObject(&edit), path_(path) {
    setObjectName(kJobName);
    // The only part of a save on the main thread: the chunks of blocks
    // changed since the last snapshot.
    auto snap = std::make_shared<const LineStore::Snapshot>(edit.lines().Snap());

    progress_ = new QProgressDialog(QObject::tr("Saving %1…").arg(QFileInfo(path).fileName()),
                                    QObject::tr("Cancel"), 0, kSteps, edit.window());
    progress_->setWindowTitle(QObject::tr("Save Log As"));
    progress_->setWindowModality(Qt::WindowModal);
    // Closing is left to Poll: at its last step the bar would otherwise reset and hide itself
    // while the thread may still be at work.
    progress_->setAutoClose(false);
    progress_->setAutoReset(false);
    progress_->setMinimumDuration(300);
    progress_->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(progress_, &QProgressDialog::canceled, this, [this] { cancel_ = true; });

    timer_.setInterval(kPollMs);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { Poll(); });
    timer_.start();
    thread_ = std::thread([this, snap] {
      try {
        result_ = SaveText(*snap, path_, cancel_,
                           [this](double f) { done_ = static_cast<int>(f * kSteps); });
      } catch (const std::bad_alloc&) {
        result_.state = SaveResult::State::Failed;
        result_.error = QObject::tr("%1: out of memory").arg(path_);
      }
      // Set last, when result_ is complete on either path: Poll reads result_ only after it sees
      // this.
      finished_ = true;
    });
  }

  ~SaveJob() override {
    cancel_ = true;
    // The thread uses this object's members, so it must end before they go. Once Poll has joined
    // it, it is no longer joinable.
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
    // Poll runs inside a signal of timer_, itself a member, so the job is deleted only once
    // control is back in the event loop.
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
  QPointer<Edit> field(&edit);
  QObject::connect(dialog, &QFileDialog::fileSelected, &edit, [field](const QString& path) {
    if (field && !path.isEmpty()) StartSave(*field, path);
  });
  dialog->open();
}

void StartSave(Edit& edit, const QString& path) {
  // Asked again, since another save may have begun while the dialog was open.
  if (edit.findChild<QObject*>(kJobName, Qt::FindDirectChildrenOnly)) return;
  new SaveJob(edit, path);
}

}  // namespace logfield
