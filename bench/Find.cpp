// Finding in a day-long log: a search that finds nothing in 10^8 streamed
// lines against what the machine can do at best (decompressing the same blocks
// and memmem over them on every core), the first match of a word that
// appears once near the end, and the memory a search takes. Then the
// blocks' summaries: a rare needle with and without them, beside grep and
// ripgrep, what they cost, and how often one says "maybe" in vain.
#include "Sections.h"

#include "Probe.h"
#include "Streams.h"

#include <device/LogText.h>
#include <find/Finder.h>
#include <text/BlockReader.h>
#include <text/SaveText.h>
#include <text/Summary.h>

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

// One error line, at line errorAt.
ErrorHere ErrorAt(qsizetype errorAt) {
  return [errorAt](qsizetype line, std::mt19937&) { return line == errorAt; };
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

// The seconds a program takes to run with args, its output dropped;
// negative when it cannot run or fails (1, nothing found, is no failure).
double Timed(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // 1: nothing found, as asked.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return -1;
  return Seconds(Clock::now() - t0);
}

// The seconds `rg` takes to count the lines of path that match pattern,
// ignoring case, as ours does; negative when it cannot run.
double Ripgrep(const std::string& pattern, const std::string& path, bool literal) {
  std::vector<std::string> args = {"rg", "--no-config", "--count", "--ignore-case"};
  if (literal) args.push_back("--fixed-strings");
  args.insert(args.end(), {"--regexp", pattern, path});
  return Timed(args);
}

// The same with GNU grep.
double Grep(const std::string& pattern, const std::string& path, bool literal) {
  std::vector<std::string> args = {"grep", "--count", "--ignore-case"};
  args.push_back(literal ? "--fixed-strings" : "--extended-regexp");
  args.insert(args.end(), {"--regexp", pattern, path});
  return Timed(args);
}

void AgainstRipgrep(Finder& finder, Watch& watch, const std::shared_ptr<const Snapshot>& snap,
                    const std::string& file) {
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

// Each query with the blocks' summaries and without, in turns on the same
// finder, and the rare literal beside grep and ripgrep on the text saved
// plain (page cache warm).
void WithSummaries(Finder& finder, Watch& watch, const std::shared_ptr<const Snapshot>& snap,
                   const std::string& file) {
  std::size_t sealed = 0;
  std::vector<double> fill;
  for (const Snapshot::Block& b : snap->blocks) {
    if (!b.Summary()) continue;
    ++sealed;
    fill.push_back(b.Summary()->Count());
  }
  const double perLine = static_cast<double>(sealed * sizeof(logfield::PairSummary)) /
                         static_cast<double>(snap->lines);
  Report("summaries, bytes/line", Fixed(perLine, 4), "<= 0.02", perLine <= 0.02);
  Note(std::to_string(sealed) + " sealed blocks, " + std::to_string(logfield::PairSummary::kBits) +
       " bits each, " + Fixed(Median(fill), 0) + " set (median)");

  struct Case {
    const char* name;
    Query q;
    double limit;  // seconds with summaries; 0: only no slower than without
  } cases[] = {{"rare literal in one block, error 1167", {"error 1167", false, false}, 0.020},
               {"needle on every line, Read", {"Read", false, false}, 0},
               {"regular expression Error 11[0-9]8", {"Error 11[0-9]8", false, true}, 0.050}};
  const int runs = 7;
  for (const Case& c : cases) {
    std::vector<double> before, after, speed;
    qsizetype countBefore = -1, countAfter = -1;
    for (int i = 0; i < runs; ++i) {
      // Which goes first changes from pair to pair: on a shared machine the
      // second of two searches is not as likely as the first to get a core.
      const auto search = [&](bool summaries) {
        finder.UseSummaries(summaries);
        return Search(finder, watch, c.q, snap, 0, Direction::Forward);
      };
      const Run first = search(i % 2 == 0);
      const Run second = search(i % 2 != 0);
      const Run& a = i % 2 == 0 ? first : second;
      const Run& b = i % 2 == 0 ? second : first;
      before.push_back(b.seconds);
      after.push_back(a.seconds);
      speed.push_back(b.seconds / a.seconds);
      countBefore = b.count;
      countAfter = a.count;
    }
    finder.UseSummaries(true);
    if (countBefore != countAfter)
      Note("the counts differ: " + std::to_string(countBefore) + " without, " +
           std::to_string(countAfter) + " with");
    const double s = Median(after), ratio = Median(speed);
    Report(std::string("summaries: ") + c.name + ", s",
           Fixed(s, 4) + " (" + Range(after, 4) + "); " + std::to_string(countAfter) + " found",
           c.limit > 0 ? "<= " + Fixed(c.limit, 3) : "-", c.limit <= 0 || s <= c.limit);
    Report("  without summaries, s", Fixed(Median(before), 4) + " (" + Range(before, 4) + ")", "-",
           true);
    Report("  speed with / without", Fixed(ratio, 2) + " (" + Range(speed, 2) + ")", ">= 0.98",
           ratio >= 0.98);
  }

  const Query rare{"error 1167", false, false};
  if (Grep("error 1167", file, true) < 0) {  // warms the page cache
    Note("grep did not run");
    return;
  }
  std::vector<double> ours, grep, rg, ratios;
  for (int i = 0; i < runs; ++i) {
    const double g = Grep("error 1167", file, true);
    const double r = Ripgrep("error 1167", file, true);
    const Run run = Search(finder, watch, rare, snap, 0, Direction::Forward);
    grep.push_back(g);
    rg.push_back(r);
    ours.push_back(run.seconds);
    ratios.push_back(run.seconds / g);
  }
  const double ratio = Median(ratios);
  Report("rare literal: ours, s", Fixed(Median(ours), 4) + " (" + Range(ours, 4) + ")", "-", true);
  Report("  grep -F -i on the text saved plain, s",
         Fixed(Median(grep), 3) + " (" + Range(grep, 3) + ")", "-", true);
  Report("  rg -F -i on the same, s", Fixed(Median(rg), 3) + " (" + Range(rg, 3) + ")", "-", true);
  Report("  ours / grep", Fixed(ratio, 3), "<= 0.2", ratio <= 0.2);
}

// How often a summary says "maybe" to a block that does not hold the
// needle, for the summary as built (pairs, 512 bits) and the designs it was
// chosen over: pairs or triples of folded bytes in bitmaps of other sizes.
struct Design {
  int n;     // characters hashed together
  int bits;  // log2 of the bitmap's bits
};
constexpr Design kDesigns[] = {{2, 8}, {2, 9}, {2, 10}, {3, 9}, {3, 10}};

std::uint32_t GramBit(const std::uint16_t* t, const Design& d) {
  if (d.n == 2 && d.bits == 9) return logfield::PairSummary::Bit(t[0], t[1]);
  std::uint64_t x = 0;
  for (int k = 0; k < d.n; ++k) x = (x << 16) | t[k];
  return static_cast<std::uint32_t>((x * 0x9E3779B97F4A7C15ull) >> (64 - d.bits));
}

std::vector<std::uint16_t> Folded(std::string_view text) {
  std::vector<std::uint16_t> t;
  t.reserve(text.size());
  for (char c : text)
    t.push_back(logfield::PairSummary::NarrowToken(static_cast<unsigned char>(c)));
  return t;
}

void FalsePositives(const std::string& what, const Snapshot& snap, std::size_t maxBlocks,
                    const std::vector<std::string>& needles) {
  logfield::BlockReader reader;
  constexpr std::size_t kDesignCount = std::size(kDesigns);
  std::vector<std::vector<std::uint16_t>> folded;
  for (const std::string& n : needles) folded.push_back(Folded(n));
  std::array<std::size_t, kDesignCount> maybe{};
  std::array<std::vector<double>, kDesignCount> fill;
  std::size_t absent = 0, blocks = 0;
  for (std::size_t b = 0; b < snap.blocks.size() && blocks < maxBlocks; ++b) {
    if (!snap.blocks[b].Summary() || snap.blocks[b].Wide()) continue;
    const std::optional<logfield::LineView> text = reader.Text(snap, b);
    if (!text) continue;
    ++blocks;
    const std::vector<std::uint16_t> t = Folded(text->narrow);
    std::array<std::vector<bool>, kDesignCount> sets;
    for (std::size_t d = 0; d < kDesignCount; ++d) {
      sets[d].assign(std::size_t{1} << kDesigns[d].bits, false);
      const int n = kDesigns[d].n;
      for (std::size_t i = 0; i + static_cast<std::size_t>(n) <= t.size(); ++i) {
        bool breaks = false;
        for (int k = 0; k < n; ++k) breaks = breaks || t[i + static_cast<std::size_t>(k)] == '\n';
        if (!breaks) sets[d][GramBit(&t[i], kDesigns[d])] = true;
      }
      fill[d].push_back(100.0 *
                        static_cast<double>(std::count(sets[d].begin(), sets[d].end(), true)) /
                        static_cast<double>(sets[d].size()));
    }
    for (const std::vector<std::uint16_t>& needle : folded) {
      if (std::search(t.begin(), t.end(), needle.begin(), needle.end()) != t.end()) continue;
      ++absent;
      for (std::size_t d = 0; d < kDesignCount; ++d) {
        const int n = kDesigns[d].n;
        bool all = true;
        for (std::size_t i = 0; all && i + static_cast<std::size_t>(n) <= needle.size(); ++i) {
          all = sets[d][GramBit(&needle[i], kDesigns[d])];
        }
        maybe[d] += all;
      }
    }
  }
  for (std::size_t d = 0; d < kDesignCount; ++d) {
    const double rate =
        absent ? 100.0 * static_cast<double>(maybe[d]) / static_cast<double>(absent) : 0;
    const bool built = kDesigns[d].n == 2 && kDesigns[d].bits == 9;
    Report(what + ": " + (kDesigns[d].n == 2 ? "pairs" : "triples") + " in " +
               std::to_string(1 << kDesigns[d].bits) + " bits, maybe in vain %" +
               (built ? " (as built)" : ""),
           Fixed(rate, 2) + "; " + Fixed(Median(fill[d]), 0) + " % of the bits set", "-", true);
  }
  Note(what + ": " + std::to_string(blocks) + " blocks, " + std::to_string(needles.size()) +
       " needles, " + std::to_string(absent) + " block-needle pairs without a match");
}

// Rehearsed faults and notes: error lines with statuses of every size, as
// the storage bench's varied log.
QString VariedLine(std::mt19937& random) {
  const int r = static_cast<int>(random() % 100);
  if (r < 40) return ErrorLine(random() % 100000, "AWU_GenericBulkIn");
  if (r < 60) return ErrorLine(random() % 100000, "IOCTL_ADAPT_ABORT_PIPE");
  if (r < 70) return DeviceFoundLine(random() % 32);
  if (r < 80) return BytesReadLine(random() % 513);
  if (r < 90) return LaunchingLine();
  return QStringLiteral("note %1:%2 run %3 \u00e9tat ok")
      .arg(random() % 24)
      .arg(random() % 60, 2, 10, QLatin1Char('0'))
      .arg(random() % 1000);
}

// What making a summary adds to sealing a block: its time over blocks of
// the streamed log, unpacked first.
void SummaryCost(const Snapshot& snap) {
  logfield::BlockReader reader;
  std::vector<double> us;
  std::size_t lines = 0, blocks = 0;
  int set = 0;
  for (std::size_t b = 0; b < snap.blocks.size() && blocks < 1000; b += 7) {
    if (!snap.blocks[b].Summary() || snap.blocks[b].Wide()) continue;
    const std::optional<logfield::LineView> text = reader.Text(snap, b);
    if (!text) continue;
    const auto t0 = Clock::now();
    const logfield::PairSummary s = logfield::PairSummary::OfNarrow(text->narrow);
    us.push_back(Seconds(Clock::now() - t0) * 1e6);
    set += s.Count();
    lines += static_cast<std::size_t>(snap.blocks[b].lines);
    ++blocks;
  }
  if (blocks == 0) return;
  Report("summary of a sealed block, us (median of " + std::to_string(blocks) + ")",
         Fixed(Median(us), 1) + " (" + Range(us, 1) + ")", "-", true);
  Note(Fixed(static_cast<double>(lines) / static_cast<double>(blocks), 0) + " lines a block, " +
       std::to_string(set / static_cast<int>(blocks)) +
       " bits set on average; sealing one costs 300-500 us");
}

void SummaryRates(const Snapshot& streamed) {
  SummaryCost(streamed);
  FalsePositives("streamed", streamed, 3000,
                 {"error 1168", "error 1167", "device found", "abort", "launching", "read 513",
                  "bytes!", "0x86", "note", "AWU_"});
  LineStore varied;
  std::mt19937 random(2);
  for (int i = 0; i < 1000000; ++i) varied.Insert(varied.End(), VariedLine(random) + u'\n');
  // Needles from other lines of the same kinds: some in a block, some not.
  std::mt19937 other(5);
  std::vector<std::string> needles;
  while (needles.size() < 200) {
    const std::string line = VariedLine(other).toLatin1().toStdString();
    const std::size_t n = 4 + other() % 9;
    if (line.size() <= n) continue;
    needles.push_back(line.substr(other() % (line.size() - n), n));
  }
  const Snapshot snap = varied.TakeSnapshot();
  FalsePositives("varied, pieces of its own lines", snap, 400, needles);
  FalsePositives("varied, words of other logs", snap, 400,
                 {"timeout", "stall", "not found", "overflow", "0x86", "abort pipe", "assuming",
                  "thread done", "babble", "reset"});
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
  const std::uint64_t empty = ResidentBytes();
  const auto t0 = Clock::now();
  StreamWorkers(log, lines, ErrorAt(lines - lines / 100));
  Note("streamed " + std::to_string(lines) + " lines in " + Fixed(Seconds(Clock::now() - t0), 1) +
       " s");
  CatchUpRepack(log, "find's log");
  const std::uint64_t before = ResidentBytes();
  Report(
      "streamed log, resident bytes/line (the store alone, times included)",
      Fixed(static_cast<double>(before - std::min(before, empty)) / static_cast<double>(lines), 3),
      "-", true);
  // What starting a search costs the main thread: the snapshot. The first
  // builds every chunk of it; later ones, with lines streamed in between as
  // they are while the user types, share the chunks nothing changed.
  std::vector<double> snaps;
  double firstSnap = 0;
  for (int i = 0; i < 6; ++i) {
    if (i > 0) StreamWorkers(log, log.Count() + 2000);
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
  StreamWorkers(log, lines + 100000, ErrorAt(lines + 50000));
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

  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("log.txt"));
  std::atomic<bool> cancel{false};
  if (logfield::SaveText(*snap, path, cancel).state != logfield::SaveResult::State::Saved) {
    Note("the text could not be saved for grep and ripgrep");
  } else {
    // Against ripgrep on the same text saved plain, the page cache warm, in
    // one run: regular expressions that find nothing, and a literal.
    AgainstRipgrep(finder, watch, snap, path.toStdString());
    WithSummaries(finder, watch, snap, path.toStdString());
  }
  SummaryRates(*snap);
}

}  // namespace bench
