// Time-outs that point at the stage: a threaded test names each stage it
// waits in, and a stage that outlasts its limit ends the test at once with
// that name and what each of the process's threads waits on, instead of
// leaving ctest's time-out to end it minutes later with nothing to go on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

class StageWatch {
 public:
  explicit StageWatch(std::chrono::seconds limit = std::chrono::seconds(30)) : limit_(limit) {
    thread_ = std::thread([this] { Watch(); });
  }
  ~StageWatch() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  StageWatch(const StageWatch&) = delete;
  StageWatch& operator=(const StageWatch&) = delete;

  // The stage entered now; its limit starts. A limit of its own, or the
  // watch's.
  void Stage(std::string name, std::chrono::seconds limit = std::chrono::seconds(0)) {
    std::lock_guard lock(mutex_);
    stage_ = std::move(name);
    until_ = Clock::now() + (limit.count() > 0 ? limit : limit_);
  }

 private:
  using Clock = std::chrono::steady_clock;

  void Watch() {
    std::unique_lock lock(mutex_);
    while (!done_) {
      if (Clock::now() > until_) {
        std::fprintf(stderr, "\nSTUCK: the stage \"%s\" did not end in time.\n", stage_.c_str());
        PrintThreads();
        std::fflush(stderr);
        std::_Exit(124);
      }
      wake_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

  // Each thread's name, state and the kernel function it sleeps in.
  static void PrintThreads() {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
      const auto read = [&](const char* file) {
        std::ifstream in(task.path() / file);
        std::string text;
        std::getline(in, text);
        return text;
      };
      const std::string stat = read("stat");
      const auto state = stat.rfind(") ");
      std::fprintf(stderr, "  thread %s \"%s\": state %s, waits in %s\n",
                   task.path().filename().c_str(), read("comm").c_str(),
                   state == std::string::npos ? "?" : stat.substr(state + 2, 1).c_str(),
                   read("wchan").c_str());
    }
  }

  const std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string stage_ = "start";
  Clock::time_point until_ = Clock::now() + limit_;
  bool done_ = false;
  std::thread thread_;
};
