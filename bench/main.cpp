// Benchmarks of the relay, the result log, the abort, the workers' cost and
// the start-up, run on the real window with the simulated device.
// Usage: pipeabort_bench [--log-lines N] [--cycles N] [--startups N]
//                        [--storage-lines N] [--varied-lines N] [--journal-pairs N]
//                        [--find-lines N] [--filter-lines N] [--save-lines N] [--save-stream-lines
//                        N]
//                        [--trial-rate-trials N] [--memory-trials N] [--trace-trials N]
//                        [--section NAME]
#include "Probe.h"
#include "Sections.h"

#include <vcl/Application.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

struct Section {
  const char* name;
  const char* stream;  // AIOUSB_SIM_STREAM for its simulated device
};

// Reads that return a full block at once; blocks that come 400 times a
// second, so that reads wait and an abort ends them; reads that wait for
// the abort.
constexpr Section kSections[] = {{"relay", "512"},      {"idle", "off"},    {"log", "off"},
                                 {"storage", "off"},    {"varied", "off"},  {"abort", "512@400"},
                                 {"cycles", "off"},     {"startup", "off"}, {"longline", "off"},
                                 {"journal", "512"},    {"find", "off"},    {"filter", "512"},
                                 {"findstream", "512"}, {"save", "off"},    {"savestream", "512"},
                                 {"trials", "off"},     {"hold", "512"}};

int RunChild(char** argv, const char* section) {
  std::vector<char*> args;
  for (char** a = argv; *a; ++a) args.push_back(*a);
  std::string flag = "--section", name = section;
  args.push_back(flag.data());
  args.push_back(name.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options options;
  const char* section = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    const long long big = std::atoll(argv[i + 1]);
    if (flag == "--section") {
      section = argv[i + 1];
    } else if (flag == "--log-lines") {
      options.logLines = std::max(value, 20001);
    } else if (flag == "--cycles") {
      options.cycles = std::max(value, 1);
    } else if (flag == "--storage-lines") {
      options.storageLines = std::max(big, 100000LL);
    } else if (flag == "--varied-lines") {
      options.variedLines = std::max(big, 10000LL);
    } else if (flag == "--journal-pairs") {
      options.journalPairs = std::max(value, 1);
    } else if (flag == "--find-lines") {
      options.findLines = std::max(big, 100000LL);
    } else if (flag == "--filter-lines") {
      options.filterLines = std::max(big, 100000LL);
    } else if (flag == "--save-lines") {
      options.saveLines = std::max(big, 100000LL);
    } else if (flag == "--save-stream-lines") {
      options.saveStreamLines = std::max(big, 100000LL);
    } else if (flag == "--trial-rate-trials") {
      options.trialRateTrials = std::max(value, 100);
    } else if (flag == "--memory-trials") {
      options.memoryTrials = std::max(value, 1000);
    } else if (flag == "--trace-trials") {
      options.traceTrials = std::max(value, 10);
    } else if (flag == "--hold-pairs") {
      options.holdPairs = std::max(value, 3);
    } else if (flag == "--startups") {
      options.startups = std::max(value, 1);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (!section) {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    std::printf("pipeabort bench on %s\n", platform ? platform : "(default platform)");
    std::fflush(stdout);
    int failed = 0;
    for (const Section& s : kSections) {
      if (RunChild(argv, s.name) != 0) {
        std::printf("section %s did not finish\n", s.name);
        ++failed;
      }
    }
    return failed ? 1 : 0;
  }
  for (const Section& s : kSections) {
    if (std::strcmp(s.name, section) != 0) continue;
    // The library reads its settings once, at its first use.
    setenv("AIOUSB_SIM_STREAM", s.stream, 1);
    if (s.name == std::string("startup")) {
      bench::StartupSection(options);
      return 0;
    }
    TApplication application;
    const std::string name = s.name;
    if (name == "relay") bench::RelaySection();
    if (name == "idle") bench::IdleSection();
    if (name == "log") bench::LogSection(options);
    if (name == "storage") bench::StorageSection(options);
    if (name == "varied") bench::VariedSection(options);
    if (name == "abort") bench::AbortSection();
    if (name == "cycles") bench::CyclesSection(options);
    if (name == "longline") bench::LongLineSection();
    if (name == "journal") bench::JournalSection(options);
    if (name == "find") bench::FindSection(options);
    if (name == "filter") bench::FilterSection(options);
    if (name == "findstream") bench::FindStreamSection(options);
    if (name == "save") bench::SaveSection(options);
    if (name == "savestream") bench::SaveStreamSection(options);
    if (name == "trials") bench::TrialsSection(options);
    if (name == "hold") bench::HoldSection(options);
    return 0;
  }
  std::fprintf(stderr, "unknown section %s\n", section);
  return 2;
}
