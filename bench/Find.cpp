// Finding in a day-long log: a search that finds nothing in 10^8 streamed
// lines against what the machine can do at best (decompressing the same blocks
// and memmem over them on every core), the first match of a word that
// appears once near the end, and the memory a search takes.
#include "Sections.h"

#include "Probe.h"

#include <device/LogText.h>
#include <find/Finder.h>
#include <text/BlockReader.h>
#include <text/SaveText.h>

#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace bench {
namespace {

using logfield::Direction;
using logfield::Finder;
using logfield::LineStore;
using logfield::Query;
using logfield::Update;
using Snapshot = LineStore::Snapshot;

// The lines of four workers streaming, in the order the relay happens to
// bring them: every block's text differs from the others'.
void Stream(LineStore& lines, qsizetype count, qsizetype errorAt) {
  const QString reading = ReadingLine() + u'\n';
  const QString read = BytesReadLine(512) + u'\n';
  const QString error = ErrorLine(1167, "AWU_GenericBulkIn") + u'\n';
  std::mt19937 random(1);
  std::array<bool, 4> state{};
  for (qsizetype i = lines.Count() - 1; i < count; ++i) {
    if (i == errorAt) {
      lines.Insert(lines.End(), error);
      continue;
    }
    const auto w = static_cast<std::size_t>(random() % 4);
    state[w] = !state[w];
    lines.Insert(lines.End(), state[w] ? reading : read);
  }
}

// Waits for searches' ends and the time of their first match.
class Watch {
 public:
  Finder::Post Post() {
    return [this](Update u) {
      const auto now = Clock::now();
      std::lock_guard lock(mutex_);
      Seen& seen = seen_[u.search];
      if (u.first.found() && !seen.found) seen.found = now;
      if (u.state != Update::State::Running) {
        seen.last = std::move(u);
        seen.end = now;
        ended_.notify_all();
      }
    };
  }
  struct Seen {
    Update last;
    std::optional<Clock::time_point> found, end;
  };
  // Sampling resident memory while it waits: the highest seen.
  Seen Wait(std::uint64_t search, std::uint64_t& peak) {
    std::unique_lock lock(mutex_);
    while (!ended_.wait_for(lock, std::chrono::milliseconds(5),
                            [&] { return seen_[search].end.has_value(); })) {
      peak = std::max(peak, ResidentBytes());
    }
    peak = std::max(peak, ResidentBytes());
    Seen seen = seen_[search];
    seen_.erase(search);
    return seen;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::map<std::uint64_t, Seen> seen_;
};

struct Run {
  double seconds = 0;
  double firstSeconds = -1;
  qsizetype count = 0;
  std::uint64_t peak = 0;
  qsizetype line = -1;
};

Run Search(Finder& finder, Watch& watch, const Query& q,
           const std::shared_ptr<const Snapshot>& snap, qsizetype from, Direction d) {
  const auto t0 = Clock::now();
  const std::uint64_t id = finder.Start(q, snap, from, d);
  Run r;
  const Watch::Seen seen = watch.Wait(id, r.peak);
  r.seconds = Seconds(*seen.end - t0);
  if (seen.found) r.firstSeconds = Seconds(*seen.found - t0);
  r.count = seen.last.count;
  r.line = seen.last.first.line;
  return r;
}

// The machine's own bound: every block unpacked into each thread's buffer
// and memmem over it, on every core, blocks handed out as the search does.
double Limit(const Snapshot& snap, const std::string& needle, unsigned threads) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> found{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      logfield::BlockReader reader;
      for (std::size_t b; (b = next.fetch_add(1)) < snap.blocks.size();) {
        const std::optional<logfield::LineView> text = reader.Text(snap, b);
        if (!text) continue;
        const void* data = text->isWide ? static_cast<const void*>(text->wide.data())
                                        : static_cast<const void*>(text->narrow.data());
        const std::size_t size =
            text->isWide ? static_cast<std::size_t>(text->wide.size()) * 2 : text->narrow.size();
        if (memmem(data, size, needle.data(), needle.size())) ++found;
      }
    });
  }
  for (std::thread& t : pool) t.join();
  return Seconds(Clock::now() - t0);
}

void Figures(const std::string& what, const std::shared_ptr<const Snapshot>& snap,
             std::uint64_t before) {
  const int runs = 5;
  Watch watch;
  Finder finder(watch.Post());
  const unsigned threads = finder.Threads();
  const Snapshot::Usage usage = snap->Memory();
  const std::size_t packed = usage.sealedBytes + usage.copiedBytes;
  Note(what + ": " + std::to_string(snap->lines) + " lines, " + std::to_string(snap->size >> 20) +
       " MiB of text in " + std::to_string(snap->blocks.size()) + " blocks, " +
       std::to_string(packed >> 20) + " MiB compressed; " + std::to_string(threads) +
       " search threads");

  std::vector<double> nocase, cased, limits, ratios;
  std::uint64_t peak = 0;
  for (int i = 0; i < runs; ++i) {
    const Run a = Search(finder, watch, {"Error 1168", false, false}, snap, 0, Direction::Forward);
    const Run b = Search(finder, watch, {"Error 1168", true, false}, snap, 0, Direction::Forward);
    const double limit = Limit(*snap, "Error 1168", threads);
    nocase.push_back(a.seconds);
    cased.push_back(b.seconds);
    limits.push_back(limit);
    ratios.push_back(a.seconds / limit);
    peak = std::max({peak, a.peak, b.peak});
    if (a.count != 0 || b.count != 0) Note("found what is not there");
  }
  const double s = Median(nocase);
  Report(what + ": finds nothing, s (median of 5)", Fixed(s, 3) + " (" + Range(nocase, 3) + ")",
         "<= 1.5", s <= 1.5);
  Report(what + ": same, Match case, s", Fixed(Median(cased), 3) + " (" + Range(cased, 3) + ")",
         "-", true);
  Report(what + ": decompress + memmem bound, s",
         Fixed(Median(limits), 3) + " (" + Range(limits, 3) + ")", "-", true);
  Report(what + ": search / bound", Fixed(Median(ratios), 2) + " (" + Range(ratios, 2) + ")", "-",
         true);

  std::vector<double> firsts, backs;
  qsizetype line = -1;
  for (int i = 0; i < runs; ++i) {
    // From the top, forward: the blocks before it are all read first.
    const Run f = Search(finder, watch, {"error 1167", false, false}, snap, 0, Direction::Forward);
    firsts.push_back(f.firstSeconds);
    line = f.line;
    // From the end (where the caret is after an append), backward.
    const Run b =
        Search(finder, watch, {"error 1167", false, false}, snap, snap->size, Direction::Backward);
    backs.push_back(b.firstSeconds);
    peak = std::max({peak, f.peak, b.peak});
  }
  const double first = Median(firsts);
  Report(what + ": first match near the end, from the top, s", Fixed(first, 3), "<= 1.5",
         first <= 1.5 && first > 0);
  Report(what + ": same, backward from the end, s", Fixed(Median(backs), 4), "-", true);
  Note("the word is on line " + std::to_string(line));
  // What a search holds besides the log: the snapshot (a record per block,
  // the open blocks copied) and one decompressed block per thread.
  const std::size_t records = snap->blocks.size() * sizeof(Snapshot::Block);
  const std::size_t copied = usage.copiedBytes, largest = usage.largestText;
  const double mib = static_cast<double>(peak > before ? peak - before : 0) / (1 << 20);
  Report(what + ": resident memory a search adds, MiB", Fixed(mib, 1), "one block per thread",
         mib < 16);
  Note("its own: snapshot " + std::to_string(records >> 10) + " KiB of records + " +
       std::to_string(copied >> 10) + " KiB of open blocks copied, " + std::to_string(threads) +
       " x " + std::to_string(largest >> 10) +
       " KiB decompressed (the largest block); the text is " + std::to_string(snap->size >> 20) +
       " MiB");
}

// The seconds `rg` takes to count the lines of path that match pattern,
// ignoring case, as ours does; negative when it cannot run.
double Ripgrep(const std::string& pattern, const std::string& path, bool literal) {
  std::vector<std::string> args = {"rg", "--no-config", "--count", "--ignore-case"};
  if (literal) args.push_back("--fixed-strings");
  args.insert(args.end(), {"--regexp", pattern, path});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "rg", &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // 1: nothing found, as asked.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return -1;
  return Seconds(Clock::now() - t0);
}

void AgainstRipgrep(Finder& finder, Watch& watch, const std::shared_ptr<const Snapshot>& snap) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("log.txt"));
  std::atomic<bool> cancel{false};
  if (logfield::SaveText(*snap, path, cancel).state != logfield::SaveResult::State::Saved) {
    Note("ripgrep: the text could not be saved");
    return;
  }
  const std::string file = path.toStdString();
  struct Case {
    const char* name;
    const char* pattern;
    bool regex;
  } cases[] = {{"regular expression ^Error 11[0-9]8 ", "^Error 11[0-9]8 ", true},
               {"regular expression Err[o0]r [0-9]{5}", "Err[o0]r [0-9]{5}", true},
               {"literal Error 1168", "Error 1168", false}};
  if (Ripgrep(cases[0].pattern, file, false) < 0) {  // warms the page cache
    Note("ripgrep: rg did not run; install ripgrep for these figures");
    return;
  }
  for (const Case& c : cases) {
    std::vector<double> ours, theirs, ratios;
    for (int i = 0; i < 3; ++i) {
      const double rg = Ripgrep(c.pattern, file, !c.regex);
      const Run run =
          Search(finder, watch, {c.pattern, false, c.regex}, snap, 0, Direction::Forward);
      if (run.count != 0) Note("found what is not there");
      theirs.push_back(rg);
      ours.push_back(run.seconds);
      ratios.push_back(run.seconds / rg);
    }
    const double ratio = Median(ratios);
    Report(std::string("streamed: ") + c.name + ", finds nothing, s",
           Fixed(Median(ours), 2) + " (" + Range(ours, 2) + ")", "-", true);
    Report(std::string("  ripgrep on the text saved plain, s"),
           Fixed(Median(theirs), 2) + " (" + Range(theirs, 2) + ")", "-", true);
    Report(std::string("  ours / ripgrep"), Fixed(ratio, 2), c.regex ? "<= 1.5" : "-",
           !c.regex || ratio <= 1.5);
  }
  Note("ripgrep reads one file on one thread; the search unpacks the blocks on " +
       std::to_string(finder.Threads()) + " threads");
}

}  // namespace

void FindSection(const Options& options) {
  const qsizetype lines = options.findLines;
  {
    // Full blocks of copies share one compressed text: every block decompresses the
    // same few kilobytes, which stay in the cache.
    LineStore copies;
    copies.AppendRepeated(BytesReadLine(512), lines - lines / 100);
    copies.Insert(copies.End(), ErrorLine(1167, "AWU_GenericBulkIn") + u'\n');
    copies.AppendRepeated(ReadingLine(), lines / 100);
    const auto snap = std::make_shared<const Snapshot>(copies.TakeSnapshot());
    Figures("copies", snap, ResidentBytes());
  }
  LineStore log;
  const auto t0 = Clock::now();
  Stream(log, lines, lines - lines / 100);
  Note("streamed " + std::to_string(lines) + " lines in " + Fixed(Seconds(Clock::now() - t0), 1) +
       " s");
  const std::uint64_t before = ResidentBytes();
  // What starting a search costs the main thread: the snapshot. The first
  // builds every chunk of it; later ones, with lines streamed in between as
  // they are while the user types, share the chunks nothing changed.
  std::vector<double> snaps;
  double firstSnap = 0;
  for (int i = 0; i < 6; ++i) {
    if (i > 0) Stream(log, log.Count() + 2000, -1);
    const auto s0 = Clock::now();
    const Snapshot s = log.TakeSnapshot();
    const double ms = Seconds(Clock::now() - s0) * 1e3;
    if (i == 0) {
      firstSnap = ms;
    } else {
      snaps.push_back(ms);
    }
  }
  Report("snapshot of " + std::to_string(lines) + " lines, ms (main thread)",
         Fixed(Median(snaps), 3) + " (" + Range(snaps, 3) + ")", "-", true);
  Note("the first one, which builds every chunk: " + Fixed(firstSnap, 3) +
       " ms; the others after 2,000 lines streamed");
  const auto snap = std::make_shared<const Snapshot>(log.TakeSnapshot());
  Figures("streamed", snap, before);

  Watch watch;
  Finder finder(watch.Post());
  const Query error{"error 1167", false, false};
  std::uint64_t peak = 0;
  const Watch::Seen counted = watch.Wait(finder.Start(error, snap, 0, Direction::Forward), peak);
  // Lines appended after the count, one of them an error: Next from the
  // match reads only the blocks not known to be empty, the new ones.
  Stream(log, lines + 100000, lines + 50000);
  std::vector<double> nexts;
  qsizetype nextLine = -1;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    const auto now = std::make_shared<const Snapshot>(log.TakeSnapshot());
    const Watch::Seen next =
        watch.Wait(finder.Next(error, now, counted.last.first.offset + counted.last.first.length,
                               Direction::Forward),
                   peak);
    nexts.push_back(Seconds(*next.end - t0) * 1e3);
    nextLine = next.last.first.line;
  }
  Report("Next into 100,000 lines appended after the count, ms",
         Fixed(Median(nexts), 1) + " (" + Range(nexts, 1) + ")", "-", true);
  Note("found on line " + std::to_string(nextLine) + "; the snapshot taken each time");

  // Against ripgrep on the same text saved plain, the page cache warm, in
  // one run: regular expressions that find nothing, and a literal.
  AgainstRipgrep(finder, watch, snap);
}

}  // namespace bench
