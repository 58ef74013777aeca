// Searching the log on every core without stopping the thread that owns it.
// A search reads a snapshot of the text (LineStore::TakeSnapshot): sealed blocks are
// decompressed one at a time into each thread's own buffer, so that a search
// holds at most one decompressed block per thread and never the whole text.
// Blocks are handed out in the order of the search, from the block of the
// starting place on (forward or backward, wrapping), so that the first
// match is known as soon as the blocks before it are done.
//
// What it finds is reported as updates, handed to a function the caller
// gives (Post). It is called on a search thread, one call at a time, and
// must only pass the update on to the caller's own thread (a queued call);
// it must not call the Finder.
#pragma once

#include "Matcher.h"

#include <text/LineSet.h>
#include <text/LineStore.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace logfield {

enum class Direction { Forward, Backward };

// A match in a snapshot.
struct Match {
  qsizetype offset = -1;  // in the whole text, each line break counted as one
  qsizetype length = 0;
  qsizetype line = 0;
  qsizetype column = 0;
  std::size_t block = 0;  // the snapshot's block that holds it
  qsizetype rank = 0;     // matches in that block before it
  bool found() const { return offset >= 0; }
  friend bool operator==(const Match&, const Match&) = default;
};

// How a search goes. Each update adds to the ones before it.
struct Update {
  // Failed: the search gave up (the engine on a line, or a damaged block)
  // and says why in error; its counts are not whole.
  enum class State { Running, Done, Cancelled, Invalid, Failed };
  struct BlockCount {
    std::size_t block = 0;
    qsizetype first = 0;  // its first line
    qsizetype lines = 0;
    qsizetype count = 0;
  };

  std::uint64_t search = 0;  // as Start and Next returned
  State state = State::Running;
  qsizetype count = 0;  // matches so far
  std::size_t blocksDone = 0;
  std::size_t blocks = 0;
  Match first;  // once found, in every later update
  // Blocks finished since the previous update that hold matches.
  std::vector<BlockCount> counts;
  QString error;  // why a regular expression is Invalid, or why it Failed

  // A filter's: the lines it shows since the previous update, in order,
  // and the line before which every line of its range has been judged.
  std::vector<LineRun> runs;
  qsizetype judged = 0;

  double Progress() const {
    return blocks == 0 ? 1.0 : static_cast<double>(blocksDone) / static_cast<double>(blocks);
  }
};

class Finder {
 public:
  using Post = std::function<void(Update)>;

  // Threads: 0 for one per core.
  explicit Finder(Post post, unsigned threads = 0);
  ~Finder();  // cancels without a last update and waits for the threads
  Finder(const Finder&) = delete;
  Finder& operator=(const Finder&) = delete;

  // Counts every match of query in the snapshot and finds the first one
  // from the offset on (forward: starting at or after it; backward: the
  // last starting before it), wrapping around the ends. Cancels the
  // search running before. Returns the search's number.
  std::uint64_t Start(const Query& query, std::shared_ptr<const LineStore::Snapshot> snapshot,
                      qsizetype from, Direction direction);
  // The next match only (for Next and Previous), usually in a newer
  // snapshot: counts come only from the blocks it reads. Sealed blocks the
  // last complete Start of the same query found empty, and which are still
  // the same, are not read again; lines appended since are. Cancels the
  // Next before; a running Start of the same query goes on, behind it.
  std::uint64_t Next(const Query& query, std::shared_ptr<const LineStore::Snapshot> snapshot,
                     qsizetype from, Direction direction);
  // The lines [from, to) of the snapshot that the query matches (or, with
  // invert, those it does not), as runs in its updates, in order: the
  // first lines as soon as they are known, then the rest as blocks are
  // done. Its blocks are read after a Next's and before a Start's.
  // Cancels the filter before; Start, Next and Cancel leave it running.
  std::uint64_t Filter(const Query& query, std::shared_ptr<const LineStore::Snapshot> snapshot,
                       qsizetype from, qsizetype to, bool invert);
  void CancelFilter();
  // Cancels the running searches; their last updates say Cancelled. A
  // thread in the middle of a block leaves it within a few hundred matches.
  void Cancel();
  // A search is running: started, and not done, failed or cancelled.
  bool Searching() const;
  // No search is running and no thread holds a block of one.
  bool Idle() const;

  unsigned Threads() const { return static_cast<unsigned>(threads_.size()); }

  // Whether searches started from now on pass by the sealed blocks whose
  // summaries rule a match out (on by default). Off reads every block: the
  // bench's figure before, and the tests' full scan.
  void UseSummaries(bool on) { summaries_ = on; }

 private:
  struct Job;
  bool Invalid(Job& job);
  void Fail(Job& job, const QString& why);
  void Stop(Job& job);
  // Hands job to the threads through slot, or ends it when no block is left.
  std::uint64_t Launch(const std::shared_ptr<Job>& job, std::shared_ptr<Job>& slot);
  void Work();
  void Run(Job& job, std::size_t item, struct WorkerState& state);
  bool RuledOut(const Job& job, std::size_t item, struct WorkerState& state) const;
  void PassBy(Job& job, const std::vector<std::size_t>& items);
  void Settle(Job& job);
  void RunFilter(Job& job, std::size_t item, const LineView& text,
                 const std::vector<qsizetype>& starts);

  Post post_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  int inBlock_ = 0;             // threads that hold a block
  std::shared_ptr<Job> count_;  // the last Start
  std::shared_ptr<Job> step_;   // the last Next
  std::shared_ptr<Job> filter_;
  std::uint64_t searches_ = 0;
  bool stop_ = false;
  std::atomic<bool> summaries_{true};
  std::vector<std::thread> threads_;
};

}  // namespace logfield
