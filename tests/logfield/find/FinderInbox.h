// Collects a Finder's updates as the caller's thread would receive them.
#pragma once

#include <find/Finder.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

class FinderInbox {
 public:
  logfield::Finder::Post Post() {
    return [this](logfield::Update u) {
      std::lock_guard lock(mutex_);
      updates_[u.search].push_back(std::move(u));
      changed_.notify_all();
    };
  }

  // The updates of a search once it has ended.
  std::vector<logfield::Update> Wait(std::uint64_t search) {
    std::unique_lock lock(mutex_);
    WaitLocked(lock, search);
    return updates_[search];
  }

  // The same, given up by the inbox: for tests that run many searches.
  std::vector<logfield::Update> Take(std::uint64_t search) {
    std::unique_lock lock(mutex_);
    WaitLocked(lock, search);
    std::vector<logfield::Update> out = std::move(updates_[search]);
    updates_.erase(search);
    return out;
  }

 private:
  void WaitLocked(std::unique_lock<std::mutex>& lock, std::uint64_t search) {
    const bool ended = changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      const auto it = updates_.find(search);
      return it != updates_.end() && !it->second.empty() &&
             it->second.back().state != logfield::Update::State::Running;
    });
    EXPECT_TRUE(ended) << "search " << search << " did not end";
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, std::vector<logfield::Update>> updates_;
};
