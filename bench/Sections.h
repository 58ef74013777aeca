// The bench's sections. Each in-process section runs in a process of its
// own, with the simulated device set up for it through its environment.
#pragma once

namespace bench {

struct Options {
  int logLines = 1000000;
  int cycles = 10000;
  int startups = 10;
  long long storageLines = 100000000;
  long long variedLines = 10000000;
  int journalPairs = 15;
  long long findLines = 100000000;
  long long filterLines = 100000000;
  long long saveLines = 100000000;
  long long saveStreamLines = 10000000;
  int trialRateTrials = 5000;
  int memoryTrials = 100000;
  int traceTrials = 2000;
  int holdPairs = 7;
};

// Relay throughput with 1 and 4 workers against a bare hand-off, and the
// click latency under the 4 workers' load. Needs reads that return at once.
void RelaySection();
// The process's CPU with the window idle, and with one worker waiting in a
// read. Needs reads that wait for the abort.
void IdleSection();
// Append cost early and late, and memory per line.
void LogSection(const Options& options);
// Abort under 4 streaming workers: click to handler, abort to the last
// worker's end. Needs reads that wait between blocks.
void AbortSection();
// A log at full speed to storageLines lines: memory per line at a tenth and
// at the end, append cost early and late, the worst single append, a jump
// to the middle, select-all.
void StorageSection(const Options& options);
// Memory per line of a log of varied lines.
void VariedSection(const Options& options);
// Resident memory and threads after many launch-and-abort cycles. Needs
// reads that wait for the abort.
void CyclesSection(const Options& options);
// Start-up to the first paint of the real program, and its idle memory.
void StartupSection(const Options& options);
// A 10 MiB line in the log with the caret on it: key, blink, End, Home,
// scrolling to either end, and the close.
void LongLineSection();

// The relay, 1 and 4 workers, with a journal plain and .zst against none, in
// back-to-back pairs, and none against none for the noise; the journal's
// cost per line on the main thread.
void JournalSection(const Options& options);
// A search in a log of findLines streamed lines: one that finds nothing
// against the unpack + memmem bound, a first match near the end, memory.
void FindSection(const Options& options);
// The filter over filterLines streamed lines: its first screenful, its
// pass against a find that finds nothing, bytes per shown line; and the
// main thread while 4 workers stream into a filtered log.
void FilterSection(const Options& options);
// The find bar in the window while 4 workers stream: the main thread's
// longest busy stretch and the relay's rate while searches run.
void FindStreamSection(const Options& options);
// Save Log As of saveLines streamed lines: text against cat on the same
// disk, .zst against its time limit, and the snapshot the main thread takes.
void SaveSection(const Options& options);
// Save Log As in the window, with and without times, while 4 workers
// stream: the main thread's longest busy stretch.
void SaveStreamSection(const Options& options);

// The trial runner: trials per second with 1 and 4 workers, the main
// thread's longest stretch during a run, memory per trial, and its abort to
// end against the library's trace. Needs reads that wait for the abort.
void TrialsSection(const Options& options);

// The relay's rate with the log's view held against following, in pairs,
// while 4 workers stream, and the text's paints while held.
void HoldSection(const Options& options);

// Round trips per second of a bare mutex and condition variable hand-off.
double BareHandOffRate(double seconds);

}  // namespace bench
