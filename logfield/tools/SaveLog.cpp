#include "SaveLog.h"

#include <logfield/Edit.h>
#include <logfield/ScreenFit.h>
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

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace logfield {
namespace {

const QString kJobName = QStringLiteral("logfield-save");
// The dialog's "Include times", as the user left it last in this run.
bool includeTimes = false;
constexpr int kSteps = 1000;
// The progress bar moves this often; the main thread only reads an atomic.
constexpr int kPollMs = 50;
// The dialog with its Cancel comes this soon, whatever the disk does: a save
// that ends sooner shows none.
constexpr int kShowMs = 100;
// At the program's end, a save is given this long to stop between two
// writes; one that the disk holds up is left to end with the process.
constexpr auto kStopWait = std::chrono::milliseconds(100);

// What the save's thread shares with the window. The thread holds it too,
// so that it may outlive the job: the program does not wait for a write
// that the disk holds up.
struct SaveState {
  std::atomic<bool> cancel{false};
  std::atomic<int> done{0};
  SaveResult result;  // the thread's until finished

  std::mutex mutex;
  std::condition_variable ended;
  bool finished = false;  // guarded by mutex
  // The temporary file, when it has a name (guarded by mutex): a file
  // system without unnamed files leaves it beside the target.
  QByteArray temporary;
  dev_t device = 0;
  ino_t inode = 0;

  void Opened(int fd) {
    char link[40];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char name[PATH_MAX];
    const ssize_t n = ::readlink(link, name, sizeof name - 1);
    struct stat st {};
    if (n <= 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 0) return;  // unnamed: nothing to remove
    std::lock_guard lock(mutex);
    temporary = QByteArray(name, static_cast<qsizetype>(n));
    device = st.st_dev;
    inode = st.st_ino;
  }

  // Removes the temporary file if it is still there under its name: never
  // anything else that may have taken the name since.
  void RemoveTemporary() {
    std::lock_guard lock(mutex);
    struct stat st {};
    if (!temporary.isEmpty() && ::lstat(temporary.constData(), &st) == 0 && st.st_dev == device &&
        st.st_ino == inode)
      ::unlink(temporary.constData());
  }
};

// A save in flight, a child of the field: destroying the field cancels the
// save, and waits for its thread only briefly.
class SaveJob : public QObject {
 public:
  SaveJob(Edit& edit, const QString& path, bool times)
      : QObject(&edit), state_(std::make_shared<SaveState>()) {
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
    progress_->setMinimumDuration(kShowMs);
    progress_->setAttribute(Qt::WA_DeleteOnClose);
    // Cancel, Esc or the dialog's close box: the dialog goes at once, even
    // while a write keeps the thread from seeing the request.
    const auto cancel = [this] {
      state_->cancel = true;
      if (progress_) progress_->close();
    };
    QObject::connect(progress_, &QProgressDialog::canceled, this, cancel);
    QObject::connect(progress_, &QDialog::rejected, this, cancel);
    // Not left to the dialog's own estimate, which needs progress to be made.
    QTimer::singleShot(kShowMs, this, [this] {
      if (progress_ && !state_->cancel && !Finished()) progress_->show();
    });

    timer_.setInterval(kPollMs);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { Poll(); });
    timer_.start();
    SaveOptions options;
    options.times = times;
    options.opened = [state = state_.get()](int fd) { state->Opened(fd); };
    thread_ = std::thread([state = state_, snap, path, options] {
      try {
        state->result = SaveText(
            *snap, path, state->cancel,
            [s = state.get()](double f) { s->done = static_cast<int>(f * kSteps); }, options);
      } catch (const std::bad_alloc&) {
        state->result.state = SaveResult::State::Failed;
        state->result.error = QObject::tr("%1: out of memory").arg(path);
      }
      std::lock_guard lock(state->mutex);
      state->finished = true;
      state->ended.notify_all();
    });
  }

  ~SaveJob() override {
    state_->cancel = true;
    if (thread_.joinable()) {
      std::unique_lock lock(state_->mutex);
      if (state_->ended.wait_for(lock, kStopWait, [&] { return state_->finished; })) {
        lock.unlock();
        thread_.join();
      } else {
        // Held in a write: the file it writes is unnamed, or removed here;
        // the target keeps what it had.
        lock.unlock();
        state_->RemoveTemporary();
        thread_.detach();
      }
    }
    if (progress_) progress_->close();
  }

 private:
  bool Finished() {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }

  void Poll() {
    if (progress_) progress_->setValue(state_->done.load());
    if (!Finished()) return;
    timer_.stop();
    thread_.join();
    if (progress_) progress_->close();
    const SaveResult& result = state_->result;
    if (result.state == SaveResult::State::Failed) {
      auto* box = new QMessageBox(QMessageBox::Warning, QObject::tr("Save Log As"),
                                  QObject::tr("The log could not be saved."), QMessageBox::Ok,
                                  static_cast<QWidget*>(parent())->window());
      box->setInformativeText(result.error);
      box->setAttribute(Qt::WA_DeleteOnClose);
      box->open();
    }
    deleteLater();
  }

  const std::shared_ptr<SaveState> state_;
  QPointer<QProgressDialog> progress_;
  QTimer timer_;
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
  // At a large scale its natural height exceeds a small screen's.
  dialog->installEventFilter(new DialogsFitScreen(dialog));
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
