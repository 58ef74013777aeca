// A child for the journal's tests: streams numbered lines through a Journal.
// Usage: journal_writer FILE PREFIX [COUNT]
// Without COUNT it streams until it is killed and says on stdout, after
// every 200th line, how many it has appended; with COUNT it appends that
// many lines and closes the journal.
#include <journal/Journal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const QString prefix = QString::fromUtf8(argv[2]);
  const long count = argc > 3 ? std::atol(argv[3]) : -1;
  Journal::Options options;
  options.header = QStringLiteral("journal_writer");
  Journal journal(QByteArray(argv[1]), options);
  for (long i = 0; count < 0 || i < count; ++i) {
    journal.Append(Journal::Clock::now(), prefix + QString::number(i));
    if ((i + 1) % 200 == 0 && count < 0) {
      std::printf("%ld\n", i + 1);
      std::fflush(stdout);
    }
    // About 20,000 lines a second: many flushes and syncs in a second.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}
