// A save that the disk holds up: the dialog and its Cancel come all the
// same, Esc reaches it, and a field destroyed meanwhile (the program's end)
// neither waits for the write nor leaves a file behind. The disk is this
// program's own write(), which holds one write into a folder until the test
// lets it go.
#include <tools/SaveLog.h>

#include <logfield/Edit.h>
#include <text/LineStore.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProgressDialog>
#include <QTemporaryDir>
#include <QTest>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

// The held write, and whether files may be made without a name.
struct Disk {
  std::mutex mutex;
  std::condition_variable changed;
  std::string folder;  // writes to regular files in it are counted
  int pass = 0;        // writes let through before the one held
  bool holding = false;
  bool held = false;  // a write waits
  std::atomic<bool> watching{false};
  std::atomic<bool> noUnnamedFiles{false};
};

Disk& TheDisk() {
  static Disk* disk = new Disk;  // writes may come while the process exits
  return *disk;
}

bool InFolder(int fd, const std::string& folder) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char link[40];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[PATH_MAX];
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  return std::string(path, static_cast<std::size_t>(n)).rfind(folder + "/", 0) == 0;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  using Write = ssize_t (*)(int, const void*, size_t);
  static const auto real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
  Disk& disk = TheDisk();
  if (disk.watching.load()) {
    const int saved = errno;
    std::unique_lock lock(disk.mutex);
    if (disk.holding && InFolder(fd, disk.folder) && disk.pass-- == 0) {
      disk.held = true;
      disk.changed.notify_all();
      disk.changed.wait(lock, [&] { return !disk.holding; });
      disk.held = false;
      disk.changed.notify_all();
    }
    errno = saved;
  }
  return real(fd, data, size);
}

extern "C" int open64(const char* path, int flags, ...) {
  using Open = int (*)(const char*, int, ...);
  static const auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open64"));
  mode_t mode = 0;
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  // As on a file system without unnamed files: Qt then names its own.
  if ((flags & O_TMPFILE) == O_TMPFILE && TheDisk().noUnnamedFiles.load()) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return real(path, flags, mode);
}

namespace {

using logfield::Edit;
using namespace std::chrono_literals;

const QByteArray kOlder = "an older file under the target's name\n";

logfield::StoreLimits Small() {
  logfield::StoreLimits limits;
  limits.blockLines = 8;
  limits.blockUnits = 200;
  limits.spareOpen = 1;
  limits.cacheBlocks = 2;
  return limits;
}

struct Stall {
  const char* name;
  int pass;    // writes made before the one held
  bool named;  // the temporary file has a name
};

class SaveStall : public testing::TestWithParam<Stall> {
 protected:
  void SetUp() override {
    // Many groups of blocks: the progress moves before the held write.
    edit_ = std::make_unique<Edit>(Small());
    edit_->resize(500, 300);
    for (int i = 0; i < 2000; ++i) edit_->appendAtEnd(QStringLiteral("Read %1 bytes\n").arg(i));
    edit_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(edit_.get()));
    target_ = dir_.filePath(QStringLiteral("log.txt"));
    QFile older(target_);
    ASSERT_TRUE(older.open(QIODevice::WriteOnly) && older.write(kOlder) == kOlder.size());
    older.close();

    Disk& disk = TheDisk();
    std::lock_guard lock(disk.mutex);
    disk.folder = QFile::encodeName(dir_.path()).toStdString();
    disk.pass = GetParam().pass;
    disk.holding = true;
    disk.noUnnamedFiles = GetParam().named;
    disk.watching = true;
  }

  void TearDown() override {
    Release();
    // The save's thread, whether its field is gone or not, lets go of the
    // folder once the write is made.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !FileOpenInFolder(); }, 10000));
    TheDisk().watching = false;
    TheDisk().noUnnamedFiles = false;
  }

  bool WaitHeld() {
    Disk& disk = TheDisk();
    return QTest::qWaitFor([&] {
      std::lock_guard lock(disk.mutex);
      return disk.held;
    });
  }

  static bool StillHeld() {
    std::lock_guard lock(TheDisk().mutex);
    return TheDisk().held;
  }

  static void Release() {
    Disk& disk = TheDisk();
    {
      std::lock_guard lock(disk.mutex);
      disk.holding = false;
    }
    disk.changed.notify_all();
  }

  bool FileOpenInFolder() const {
    bool open = false;
    if (DIR* fds = opendir("/proc/self/fd")) {
      while (const dirent* entry = readdir(fds)) {
        if (entry->d_name[0] != '.' && InFolder(std::atoi(entry->d_name), TheDisk().folder))
          open = true;
      }
      closedir(fds);
    }
    return open;
  }

  // The folder holds the older file as it was, and nothing else.
  void ExpectFolderAsItWas() const {
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("log.txt")});
    QFile file(target_);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), kOlder);
  }

  bool Saving() const {
    return edit_ && edit_->findChild<QObject*>(QStringLiteral("logfield-save")) != nullptr;
  }

  QTemporaryDir dir_;
  QString target_;
  std::unique_ptr<Edit> edit_;
};

TEST_P(SaveStall, TheDialogComesAndEscCancelsWhileTheWriteIsHeld) {
  QElapsedTimer started;
  started.start();
  logfield::StartSave(*edit_, target_);
  ASSERT_TRUE(WaitHeld());
  QProgressDialog* dialog = nullptr;
  // Qt's own estimate, which needs the progress to move, would wait 4 s.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return (dialog = edit_->findChild<QProgressDialog*>()) && dialog->isVisible(); },
      1500));
  std::printf("the dialog %lld ms after the save started\n",
              static_cast<long long>(started.elapsed()));
  EXPECT_TRUE(StillHeld());
  EXPECT_TRUE(QApplication::activeModalWidget() == dialog);

  // Esc cancels. (That the window manager gives the dialog the keyboard is
  // for the end-to-end case: this platform activates no window by itself.)
  dialog->activateWindow();
  ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == dialog; }));
  QTest::keyClick(QGuiApplication::focusWindow(), Qt::Key_Escape);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !edit_->findChild<QProgressDialog*>(); }, 1500));
  EXPECT_TRUE(StillHeld());
  Release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !Saving(); }, 10000));
  ExpectFolderAsItWas();
}

TEST_P(SaveStall, AFieldDestroyedWhileTheWriteIsHeldWaitsNotAndLeavesNoFile) {
  logfield::StartSave(*edit_, target_);
  ASSERT_TRUE(WaitHeld());
  EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden).size(),
            GetParam().named ? 2 : 1);
  // Were the field to wait for the write, the disk gives it back after 3 s.
  std::thread watchdog([] {
    Disk& disk = TheDisk();
    {
      std::unique_lock lock(disk.mutex);
      disk.changed.wait_for(lock, 3s, [&] { return !disk.holding; });
    }
    Release();
  });
  QElapsedTimer destroying;
  destroying.start();
  edit_.reset();
  const auto ms = destroying.elapsed();
  std::printf("the field destroyed in %lld ms\n", static_cast<long long>(ms));
  EXPECT_LT(ms, 1000);
  EXPECT_TRUE(StillHeld());
  ExpectFolderAsItWas();
  Release();
  watchdog.join();
  // Its thread, let go, stops without a trace.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !FileOpenInFolder(); }, 10000));
  ExpectFolderAsItWas();
}

INSTANTIATE_TEST_SUITE_P(Table, SaveStall,
                         testing::Values(Stall{"FirstWriteUnnamedFile", 0, false},
                                         Stall{"SecondWriteUnnamedFile", 1, false},
                                         Stall{"FirstWriteNamedFile", 0, true},
                                         Stall{"SecondWriteNamedFile", 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
