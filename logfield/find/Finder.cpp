#include "Finder.h"

#include <text/BlockReader.h>
#include <text/Nicer.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>

namespace logfield {
namespace {

using Clock = std::chrono::steady_clock;
using Snapshot = LineStore::Snapshot;

// Updates while a search runs come this often at most, besides the one
// with the first match and the last.
constexpr auto kUpdateEvery = std::chrono::milliseconds(40);

// A filter passes its first lines on at once, a screenful and then some;
// after them, once an update period.
constexpr qsizetype kFirstLines = 256;

std::size_t BlockAt(const Snapshot& snap, qsizetype offset) {
  const auto it =
      std::upper_bound(snap.blocks.begin(), snap.blocks.end(), offset,
                       [](qsizetype o, const Snapshot::Block& b) { return o < b.offset; });
  return it == snap.blocks.begin() ? 0 : static_cast<std::size_t>(it - snap.blocks.begin() - 1);
}

// Blocks a thread passes by on their summaries before it tells the search:
// one lock for many blocks, and few enough that the first match is not held
// back long behind them.
constexpr std::size_t kPassByBatch = 64;

// Line breaks in a run of text: a filter counts them up to each match, so
// over most of every block it reads. Sixteen bytes at a time where SSE2 is,
// each lane counting up to what it holds before the lanes are summed.
qsizetype CountBreaks(const char* from, const char* to) {
  qsizetype n = 0;
#ifdef __SSE2__
  const __m128i nl = _mm_set1_epi8('\n');
  while (to - from >= 16) {
    __m128i lanes = _mm_setzero_si128();
    const std::ptrdiff_t rounds = std::min<std::ptrdiff_t>((to - from) / 16, 255);
    for (std::ptrdiff_t r = 0; r < rounds; ++r, from += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, nl));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    n += _mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8));
  }
#endif
  for (; from < to; ++from) n += *from == '\n';
  return n;
}

qsizetype CountBreaks(const char16_t* from, const char16_t* to) {
  qsizetype n = 0;
#ifdef __SSE2__
  const __m128i nl = _mm_set1_epi16(u'\n');
  const __m128i ones = _mm_set1_epi16(1);
  while (to - from >= 8) {
    __m128i lanes = _mm_setzero_si128();
    // Lanes are summed as signed 16-bit values.
    const std::ptrdiff_t rounds = std::min<std::ptrdiff_t>((to - from) / 8, 32767);
    for (std::ptrdiff_t r = 0; r < rounds; ++r, from += 8) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
      lanes = _mm_sub_epi16(lanes, _mm_cmpeq_epi16(v, nl));
    }
    __m128i sums = _mm_madd_epi16(lanes, ones);
    sums = _mm_add_epi32(sums, _mm_srli_si128(sums, 8));
    sums = _mm_add_epi32(sums, _mm_srli_si128(sums, 4));
    n += _mm_cvtsi128_si32(sums);
  }
#endif
  for (; from < to; ++from) n += *from == u'\n';
  return n;
}

std::size_t BlockOfLine(const Snapshot& snap, qsizetype line) {
  const auto it =
      std::upper_bound(snap.blocks.begin(), snap.blocks.end(), line,
                       [](qsizetype l, const Snapshot::Block& b) { return l < b.first; });
  return it == snap.blocks.begin() ? 0 : static_cast<std::size_t>(it - snap.blocks.begin() - 1);
}

}  // namespace

// One thread's working memory: a block unpacked at a time.
struct WorkerState {
  BlockReader reader;
  MatchScratch scratch;
  std::vector<std::size_t> passed;  // items ruled out, not yet told
  std::vector<qsizetype> starts;    // a filter's matches in a block
};

struct Finder::Job {
  Job(std::uint64_t id, const Query& query, std::shared_ptr<const Snapshot> snapshot,
      qsizetype from, Direction direction, bool countAll)
      : id(id),
        query(query),
        matcher(query),
        snap(std::move(snapshot)),
        direction(direction),
        countAll(countAll),
        startBlock(BlockAt(*snap, from)),
        localFrom(snap->blocks.empty()
                      ? 0
                      : std::clamp<qsizetype>(from - snap->blocks[startBlock].offset, 0,
                                              snap->blocks[startBlock].units + 1)),
        skip(snap->blocks.size(), 0),
        counts(snap->blocks.size(), -1),
        read(snap->blocks.size(), 0) {}

  std::size_t Blocks() const { return snap->blocks.size(); }
  // The search's k-th block: from the starting one on, in its direction.
  std::size_t BlockOfItem(std::size_t k) const {
    const std::size_t n = Blocks();
    return direction == Direction::Forward ? (startBlock + k) % n : (startBlock + n - k) % n;
  }

  const std::uint64_t id;
  const Query query;
  const Matcher matcher;
  const std::shared_ptr<const Snapshot> snap;
  const Direction direction;
  const bool countAll;  // Start; Next stops at its match
  const std::size_t startBlock;
  const qsizetype localFrom;
  std::vector<char> skip;  // blocks known to hold no match; set before it runs
  bool summaries = true;   // sealed blocks their summaries rule out are passed by

  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> resolved{false};  // the first match is known (or that there is none)

  // The rest under mutex. What the search keeps per block is a few bytes:
  // a day's log has tens of thousands of blocks, and the main thread
  // allocates this when a search starts.
  std::mutex mutex;
  bool finished = false;
  bool cancelled = false;
  std::size_t done = 0;
  qsizetype count = 0;
  std::vector<qsizetype> counts;         // per block; -1 until read
  std::vector<char> read;                // per item (the k-th block in the search's order)
  std::map<std::size_t, Match> matches;  // items' first match in the search's order
  Match wrap;                            // the starting block's after wrapping around
  std::size_t frontier = 0;              // items before it are read and hold no first match
  Match first;
  std::vector<Update::BlockCount> pending;
  Clock::time_point lastPost = Clock::now();

  // A filter's; its range and mode are set before it runs.
  bool filter = false;
  bool invert = false;
  qsizetype lineFrom = 0, lineTo = 0;
  std::map<std::size_t, LineRun> runs;  // items read but not passed on yet
  std::size_t passed = 0;               // items passed on, in order
  std::vector<LineRun> outgoing;
  qsizetype judged = 0;
  qsizetype shown = 0;

  Update Make(Update::State state) {
    Update u;
    u.search = id;
    u.state = state;
    u.count = count;
    u.blocksDone = done;
    u.blocks = Blocks();
    u.first = first;
    u.counts.swap(pending);
    u.runs.swap(outgoing);
    u.judged = judged;
    lastPost = Clock::now();
    return u;
  }
};

Finder::Finder(Post post, unsigned threads) : post_(std::move(post)) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
    throw;
  }
}

Finder::~Finder() {
  std::shared_ptr<Job> jobs[3];
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    jobs[0] = count_;
    jobs[1] = step_;
    jobs[2] = filter_;
  }
  for (const std::shared_ptr<Job>& job : jobs) {
    if (!job) continue;
    job->stop = true;
    std::lock_guard lock(job->mutex);
    job->finished = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void Finder::Stop(Job& job) {
  job.stop = true;
  std::lock_guard lock(job.mutex);
  if (job.finished) return;
  job.finished = true;
  job.cancelled = true;
  post_(job.Make(Update::State::Cancelled));
}

void Finder::Cancel() {
  std::shared_ptr<Job> count, step;
  {
    std::lock_guard lock(mutex_);
    count = count_;
    step = step_;
  }
  if (count) Stop(*count);
  if (step) Stop(*step);
}

void Finder::CancelFilter() {
  std::shared_ptr<Job> filter;
  {
    std::lock_guard lock(mutex_);
    filter = filter_;
  }
  if (filter) Stop(*filter);
}

std::uint64_t Finder::Filter(const Query& query, std::shared_ptr<const Snapshot> snapshot,
                             qsizetype from, qsizetype to, bool invert) {
  CancelFilter();
  const Snapshot& snap = *snapshot;
  to = std::min(to, snap.lines);
  from = std::clamp<qsizetype>(from, 0, to);
  const std::size_t startBlock = snap.blocks.empty() ? 0 : BlockOfLine(snap, from);
  const qsizetype offset = snap.blocks.empty() ? 0 : snap.blocks[startBlock].offset;
  auto job = std::make_shared<Job>(++searches_, query, std::move(snapshot), offset,
                                   Direction::Forward, true);
  job->filter = true;
  job->invert = invert;
  job->lineFrom = from;
  job->lineTo = to;
  job->judged = from;
  // An empty query filters nothing: every line or none.
  const bool none = query.text.isEmpty() || from == to;
  if (!none && Invalid(*job)) return job->id;
  for (std::size_t b = 0; b < job->snap->blocks.size(); ++b) {
    const Snapshot::Block& block = job->snap->blocks[b];
    if (!none && b >= startBlock && block.first < to && block.first + block.lines > from) continue;
    job->skip[b] = 1;
  }
  return Launch(job, filter_);
}

std::uint64_t Finder::Start(const Query& query, std::shared_ptr<const Snapshot> snapshot,
                            qsizetype from, Direction direction) {
  Cancel();
  auto job = std::make_shared<Job>(++searches_, query, std::move(snapshot), from, direction, true);
  job->summaries = summaries_;
  if (Invalid(*job)) return job->id;
  {
    std::lock_guard lock(mutex_);
    count_ = job;
  }
  wake_.notify_all();
  return job->id;
}

std::uint64_t Finder::Next(const Query& query, std::shared_ptr<const Snapshot> snapshot,
                           qsizetype from, Direction direction) {
  std::shared_ptr<Job> count, step;
  {
    std::lock_guard lock(mutex_);
    count = count_;
    step = step_;
  }
  if (step) Stop(*step);
  // The count of the same query goes on beside it; another query's stops.
  if (count && !(count->query == query)) Stop(*count);
  auto job = std::make_shared<Job>(++searches_, query, std::move(snapshot), from, direction, false);
  job->summaries = summaries_;
  if (count && count->query == query) {
    std::lock_guard lock(count->mutex);
    if (count->finished && !count->cancelled && count->done == count->Blocks()) {
      const std::size_t n = std::min(job->Blocks(), count->Blocks());
      for (std::size_t b = 0; b < n; ++b) {
        const Snapshot::Block& now = job->snap->blocks[b];
        const Snapshot::Block& then = count->snap->blocks[b];
        job->skip[b] = now.SameSealedText(then) && count->counts[b] == 0;
      }
    }
  }
  if (Invalid(*job)) return job->id;
  return Launch(job, step_);
}

// Blocks known to hold nothing count as read: the threads pass them by
// without a lock, and the first match is sought past them. A job they all
// are ends here.
std::uint64_t Finder::Launch(const std::shared_ptr<Job>& job, std::shared_ptr<Job>& slot) {
  std::size_t known = 0;
  for (std::size_t k = 0; k < job->Blocks(); ++k) {
    const std::size_t b = job->BlockOfItem(k);
    if (!job->skip[b]) continue;
    job->read[k] = 1;
    job->counts[b] = 0;
    ++known;
  }
  job->done = known;
  if (known == job->Blocks()) {
    std::lock_guard lock(job->mutex);
    job->finished = true;
    if (job->filter) {
      job->judged = job->lineTo;
    } else {
      job->resolved = true;
    }
    post_(job->Make(Update::State::Done));
    return job->id;
  }
  {
    std::lock_guard lock(mutex_);
    slot = job;
  }
  wake_.notify_all();
  return job->id;
}

void Finder::Fail(Job& job, const QString& why) {
  job.stop = true;
  std::lock_guard lock(job.mutex);
  if (job.finished) return;
  job.finished = true;
  Update u = job.Make(Update::State::Failed);
  u.error = why;
  post_(std::move(u));
}

bool Finder::Searching() const {
  std::lock_guard lock(mutex_);
  return (count_ && !count_->stop) || (step_ && !step_->stop) || (filter_ && !filter_->stop);
}

bool Finder::Idle() const {
  std::lock_guard lock(mutex_);
  return inBlock_ == 0 &&
         !((count_ && !count_->stop) || (step_ && !step_->stop) || (filter_ && !filter_->stop));
}

bool Finder::Invalid(Job& job) {
  // (A snapshot without blocks is not one of LineStore's: nothing to read.)
  if (job.matcher.Valid() && job.Blocks() > 0) return false;
  std::lock_guard lock(job.mutex);
  job.finished = true;
  job.resolved = true;
  Update u = job.Make(job.matcher.Valid() || job.query.text.isEmpty() ? Update::State::Done
                                                                      : Update::State::Invalid);
  u.error = job.matcher.Error();
  post_(std::move(u));
  return true;
}

void Finder::Work() {
  YieldToTheWindow();
  WorkerState state;
  auto open = [](const std::shared_ptr<Job>& job) {
    return job && !job->stop && job->next.load() < job->Blocks();
  };
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || open(step_) || open(filter_) || open(count_); });
      if (stop_) return;
      // Next and Previous go first: the user waits for them; then the
      // filter, whose lines the view shows.
      // Other threads take blocks without this lock: what was open when
      // the wait ended may be taken by now.
      job = open(step_) ? step_ : open(filter_) ? filter_ : open(count_) ? count_ : nullptr;
      if (!job) continue;
      ++inBlock_;
    }
    // A block at a time, so that a Next that comes meanwhile goes first.
    // Blocks whose summaries rule a match out are passed by unread.
    std::size_t k = job->next.fetch_add(1);
    state.passed.clear();
    for (; k < job->Blocks() && !job->stop; k = job->next.fetch_add(1)) {
      if (job->skip[job->BlockOfItem(k)]) continue;
      if (!RuledOut(*job, k, state)) break;
      if (job->filter) {
        // A filter's rows come from the block's matches, here none: every
        // line of it or no line, as the filter shows or hides matches.
        state.starts.clear();
        RunFilter(*job, k, LineView{}, state.starts);
        continue;
      }
      state.passed.push_back(k);
      if (state.passed.size() == kPassByBatch) {
        PassBy(*job, state.passed);
        state.passed.clear();
      }
    }
    if (!state.passed.empty()) PassBy(*job, state.passed);
    if (k < job->Blocks() && !job->stop) Run(*job, k, state);
    job.reset();
    // A buffer grown for a block of long lines is not kept while idle.
    bool idle = false;
    {
      std::lock_guard lock(mutex_);
      --inBlock_;
      idle = !open(step_) && !open(count_) && !open(filter_);
    }
    if (idle) state.reader.Trim();
  }
}

void Finder::Run(Job& job, std::size_t k, WorkerState& state) {
  const std::size_t b = job.BlockOfItem(k);
  const Snapshot::Block& block = job.snap->blocks[b];
  // The starting block is read whole: the part before the start is the
  // wrap-around's (forward) or the search's own (backward).
  BlockMatches hits(k == 0 ? job.localFrom : 0, &job.stop);
  if (job.filter) {
    state.starts.clear();
    hits.starts = &state.starts;
  }
  LineView text;
  if (!job.skip[b]) {
    const std::optional<LineView> read = state.reader.Text(*job.snap, b);
    if (!read) {
      Fail(job, QStringLiteral("a block of the log is damaged: lines %1 to %2")
                    .arg(block.first + 1)
                    .arg(block.first + block.lines));
      return;
    }
    text = *read;
    job.matcher.Find(text, state.scratch, hits);
  }

  // Where a match is in lines, while the first one is still sought.
  auto toMatch = [&](const BlockMatches::Hit& h) {
    Match m;
    if (!h.found()) return m;
    const auto start = static_cast<std::size_t>(h.start);
    qsizetype line = 0, lineStart = 0;
    if (text.isWide) {
      const char16_t* t = text.wide.utf16();
      for (std::size_t i = 0; i < start; ++i) {
        if (t[i] == u'\n') ++line, lineStart = static_cast<qsizetype>(i) + 1;
      }
    } else {
      for (std::size_t i = 0; i < start; ++i) {
        if (text.narrow[i] == '\n') ++line, lineStart = static_cast<qsizetype>(i) + 1;
      }
    }
    m.offset = block.offset + h.start;
    m.length = h.length;
    m.line = block.first + line;
    m.column = h.start - lineStart;
    m.block = b;
    m.rank = h.rank;
    return m;
  };
  if (hits.failedAt >= 0) {
    BlockMatches::Hit at;
    at.start = hits.failedAt;
    Fail(job,
         QStringLiteral("the expression is too complex here: line %1").arg(toMatch(at).line + 1));
    return;
  }
  if (job.filter) {
    RunFilter(job, k, text, state.starts);
    return;
  }
  Match match, wrap;
  if (!job.resolved && hits.count > 0) {
    const bool forward = job.direction == Direction::Forward;
    if (k == 0) {
      match = toMatch(forward ? hits.firstFrom : hits.lastBefore);
      if (!match.found()) wrap = toMatch(forward ? hits.first : hits.last);
    } else {
      match = toMatch(forward ? hits.first : hits.last);
    }
  }

  std::lock_guard lock(job.mutex);
  if (job.finished) return;
  job.read[k] = 1;
  if (match.found()) job.matches.emplace(k, match);
  if (k == 0) job.wrap = wrap;
  ++job.done;
  job.count += hits.count;
  job.counts[b] = hits.count;
  if (hits.count > 0) job.pending.push_back({b, block.first, block.lines, hits.count});
  Settle(job);
}

bool Finder::RuledOut(const Job& job, std::size_t k, WorkerState& state) const {
  if (!job.summaries) return false;
  const Snapshot::Block& block = job.snap->blocks[job.BlockOfItem(k)];
  const PairSummary* summary = block.Summary();
  return summary && !job.matcher.MayMatch(*summary, block.Wide(), state.scratch);
}

// Items read as empty without reading them.
void Finder::PassBy(Job& job, const std::vector<std::size_t>& items) {
  std::lock_guard lock(job.mutex);
  if (job.finished) return;
  for (std::size_t k : items) {
    job.read[k] = 1;
    ++job.done;
    job.counts[job.BlockOfItem(k)] = 0;
  }
  Settle(job);
}

// After items were read, under the job's lock: the first match once the
// items before it are read, and the updates.
void Finder::Settle(Job& job) {
  bool justResolved = false;
  const std::size_t n = job.Blocks();
  while (!job.resolved && job.frontier < n && job.read[job.frontier]) {
    if (const auto it = job.matches.find(job.frontier); it != job.matches.end()) {
      job.first = it->second;
      job.resolved = justResolved = true;
    } else {
      ++job.frontier;
    }
  }
  if (!job.resolved && job.frontier == n) {
    job.first = job.wrap;
    job.resolved = justResolved = true;
  }
  const bool end = job.done == n || (!job.countAll && job.resolved);
  if (end) {
    job.finished = true;
    job.stop = true;
    post_(job.Make(Update::State::Done));
  } else if (justResolved || Clock::now() - job.lastPost >= kUpdateEvery) {
    post_(job.Make(Update::State::Running));
  }
}

void Finder::RunFilter(Job& job, std::size_t k, const LineView& text,
                       const std::vector<qsizetype>& starts) {
  const std::size_t b = job.BlockOfItem(k);
  const Snapshot::Block& block = job.snap->blocks[b];
  const qsizetype from = std::max(job.lineFrom, block.first);
  const qsizetype to = std::min(job.lineTo, block.first + block.lines);
  // The lines the matches are on: matches come left to right, so the
  // breaks are counted once, up to the last match.
  LineRun run;
  qsizetype line = block.first, at = 0, next = from;
  const auto breaks = [&](qsizetype a, qsizetype z) -> qsizetype {
    if (text.isWide) {
      const auto* t = reinterpret_cast<const char16_t*>(text.wide.utf16());
      return CountBreaks(t + a, t + z);
    }
    return CountBreaks(text.narrow.data() + a, text.narrow.data() + z);
  };
  for (const qsizetype start : starts) {
    if (job.stop.load(std::memory_order_relaxed)) return;
    line += breaks(at, start);
    at = start;
    if (line < next) continue;  // another match on a line already judged
    if (line >= to) break;
    if (job.invert) {
      for (; next < line; ++next) run.Add(next);
    } else {
      run.Add(line);
    }
    next = line + 1;
  }
  if (job.invert) {
    for (; next < to; ++next) run.Add(next);
  }

  std::lock_guard lock(job.mutex);
  if (job.finished) return;
  job.read[k] = 1;
  ++job.done;
  job.count += run.count;
  job.counts[b] = run.count;
  job.runs.emplace(k, std::move(run));
  const qsizetype shownBefore = job.shown;
  bool passed = false;
  const std::size_t n = job.Blocks();
  while (job.passed < n && job.read[job.passed]) {
    const std::size_t bb = job.BlockOfItem(job.passed);
    if (const auto it = job.runs.find(job.passed); it != job.runs.end()) {
      job.shown += it->second.count;
      if (!it->second.Empty()) job.outgoing.push_back(std::move(it->second));
      job.runs.erase(it);
      const Snapshot::Block& done = job.snap->blocks[bb];
      job.judged = std::min(job.lineTo, done.first + done.lines);
      passed = true;
    }
    ++job.passed;
  }
  if (job.done == n) {
    job.finished = true;
    job.stop = true;
    job.judged = job.lineTo;
    post_(job.Make(Update::State::Done));
  } else if (passed && (shownBefore < kFirstLines || Clock::now() - job.lastPost >= kUpdateEvery)) {
    post_(job.Make(Update::State::Running));
  }
}

}  // namespace logfield
