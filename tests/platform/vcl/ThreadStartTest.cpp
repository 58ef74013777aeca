// A thread the system refuses to start: the object stays as it is, and
// stderr gets one line per refusal with the system's reason.
#include <vcl/Thread.h>

#include <RefusedThreads.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

class Worker : public TThread {
 public:
  std::atomic<bool> ran{false};

 protected:
  void Execute() override { ran = true; }
};

// What the process writes on stderr while it lives.
class StderrCapture {
 public:
  StderrCapture() : saved_(dup(STDERR_FILENO)) {
    file_ = mkstemp(path_);
    dup2(file_, STDERR_FILENO);
  }
  ~StderrCapture() { Stop(); }
  std::string Stop() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      close(file_);
      saved_ = -1;
    }
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path_);
    return text.str();
  }

 private:
  char path_[32] = "/tmp/thread-start-XXXXXX";
  int saved_;
  int file_ = -1;
};

bool FinishedSoon(const Worker* worker) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!worker->Finished()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Four launches under a limit that lets every other one through: two
// workers, and two lines that say why the others are missing.
TEST(ThreadStart, EachRefusalIsSaidOnceWithTheSystemsReason) {
  const int errors[4] = {0, EAGAIN, 0, EPERM};
  StderrCapture capture;
  Worker* workers[4];
  for (int i = 0; i < 4; ++i) {
    RefuseNextThread(errors[i]);
    workers[i] = TThread::Create<Worker>(false);
  }
  workers[1]->Start();  // a second start of a refused thread does nothing
  EXPECT_TRUE(FinishedSoon(workers[0]));
  EXPECT_TRUE(FinishedSoon(workers[2]));
  const std::string said = capture.Stop();

  EXPECT_EQ(said,
            "pipeabort: a thread was not started: Resource temporarily unavailable\n"
            "pipeabort: a thread was not started: Operation not permitted\n");
  for (int i : {1, 3}) {
    EXPECT_FALSE(workers[i]->ran.load());
    EXPECT_FALSE(workers[i]->Finished());
  }
}

}  // namespace
