// What the journal's tests share: its notices as the log would get them,
// a child program read through pipes, and the file read back as records.
#pragma once

#include <escape/Escape.h>
#include <journal/Journal.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <chrono>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace journal_test {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// The journal's notices, as the program's log would receive them.
class Notices {
 public:
  std::function<void(const QString&)> Sink() {
    return [this](const QString& text) {
      std::lock_guard lock(mutex_);
      texts_ << text;
    };
  }
  QStringList Texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  // Waits for the count while the caller keeps appending through `each`.
  bool WaitFor(
      int count, const std::function<void()>& each = [] {}) {
    const auto until = Steady::now() + 20s;
    while (Texts().size() < count) {
      if (Steady::now() > until) return false;
      each();
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

 private:
  std::mutex mutex_;
  QStringList texts_;
};

struct Read {
  int code = 0;
  QByteArray bytes, errors;
};

// A program run beside the test, its output read through pipes. Plain fork
// and exec: the thread sanitizer follows a fork, not a child that shares
// the parent's memory until it execs, as QProcess and posix_spawn start one.
// Arguments are bytes as escape::ToBytes gives them; with a user, a child
// started by root runs as that user.
class Child {
 public:
  Child(const QString& program, const QStringList& arguments, uid_t user = 0) {
    std::vector<QByteArray> words{escape::ToBytes(program)};
    for (const QString& a : arguments) words.push_back(escape::ToBytes(a));
    std::vector<char*> argv;
    for (QByteArray& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (user != 0 && geteuid() == 0 &&
          (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0))
        _exit(126);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (pid_ > 0) Kill(), Finish();
  }
  bool Started() const { return pid_ > 0; }
  void Kill() { kill(pid_, SIGKILL); }

  // Reads what the child wrote within the time; its whole lines.
  QList<QByteArray> Lines(std::chrono::milliseconds within) {
    Pump(static_cast<int>(within.count()));
    QList<QByteArray> lines;
    for (qsizetype end; (end = out_bytes_.indexOf('\n')) >= 0;) {
      lines << out_bytes_.left(end);
      out_bytes_.remove(0, end + 1);
    }
    return lines;
  }

  // Reads to the end and waits: the exit status, or 128 + the signal.
  Read Finish() {
    while (out_ >= 0 || err_ >= 0) Pump(-1);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return {code, out_bytes_, err_bytes_};
  }

 private:
  void Pump(int timeoutMs) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(fds, 2, timeoutMs) <= 0) return;
    char buffer[65536];
    for (auto [fd, bytes] : {std::pair{&out_, &out_bytes_}, std::pair{&err_, &err_bytes_}}) {
      if (*fd < 0) continue;
      const pollfd& p = fds[fd == &out_ ? 0 : 1];
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(*fd, buffer, sizeof buffer);
      if (n > 0) {
        bytes->append(buffer, n);
      } else {
        close(*fd);
        *fd = -1;
      }
    }
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  QByteArray out_bytes_, err_bytes_;
};

// The file as a reader sees it: .zst through zstdcat.
inline Read ReadJournal(const QString& path) {
  if (!path.endsWith(".zst")) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {-1, {}, "cannot open"};
    return {0, file.readAll(), {}};
  }
  return Child("zstdcat", {path}).Finish();
}

struct Record {
  QString time, text;
};

inline const QRegularExpression kRecord(
    R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d) (.*)$)");

// Every line of a journal is a record; a last line without its line break
// is torn and kept apart.
inline std::vector<Record> Records(const QByteArray& bytes, QByteArray* torn = nullptr) {
  std::vector<Record> records;
  QList<QByteArray> lines = bytes.split('\n');
  const QByteArray last = lines.takeLast();
  if (torn)
    *torn = last;
  else
    EXPECT_TRUE(last.isEmpty()) << last.constData();
  for (const QByteArray& line : lines) {
    const auto match = kRecord.match(QString::fromUtf8(line));
    EXPECT_TRUE(match.hasMatch()) << line.constData();
    records.push_back({match.captured(1), match.captured(2)});
  }
  return records;
}

// The texts of the records that are lines of the stream ("line N").
inline std::vector<long> Numbers(const std::vector<Record>& records, const QString& prefix) {
  std::vector<long> numbers;
  for (const Record& r : records) {
    if (r.text.startsWith(prefix)) numbers.push_back(r.text.mid(prefix.size()).toLong());
  }
  return numbers;
}

inline void ExpectRun(const std::vector<long>& numbers, long from, long to) {
  ASSERT_EQ(static_cast<long>(numbers.size()), to - from);
  for (long i = from; i < to; ++i) ASSERT_EQ(numbers[i - from], i);
}

inline Journal::Options With(const QString& header,
                             std::function<void(const QString&)> notice = {}) {
  Journal::Options options;
  options.header = header;
  options.notice = std::move(notice);
  return options;
}

}  // namespace journal_test
