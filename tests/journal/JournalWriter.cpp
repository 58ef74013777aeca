// A child for the journal's tests: streams numbered lines through a Journal.
// Usage: journal_writer FILE PREFIX [COUNT [varied]]
// Without COUNT it streams until it is killed and says on stdout, after
// every 200th line, how many it has appended; with COUNT it appends that
// many lines and closes the journal. "varied" gives lines of every length
// from a few bytes to a few kilobytes, in bursts and pauses, so that the
// flushes write anything from nothing to hundreds of lines.
#include <journal/Journal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const QString prefix = QString::fromUtf8(argv[2]);
  const long count = argc > 3 ? std::atol(argv[3]) : -1;
  const bool varied = argc > 4 && std::strcmp(argv[4], "varied") == 0;
  Journal::Options options;
  options.header = QStringLiteral("journal_writer");
  Journal journal(QByteArray(argv[1]), options);
  for (long i = 0; count < 0 || i < count; ++i) {
    QString line = prefix + QString::number(i);
    if (varied) line += QLatin1Char(' ') + QString((i * 7919) % (i % 50 == 0 ? 4000 : 120), u'…');
    journal.Append(Journal::Clock::now(), line);
    if ((i + 1) % 200 == 0 && count < 0) {
      std::printf("%ld\n", i + 1);
      std::fflush(stdout);
    }
    if (!varied) {
      // About 20,000 lines a second: many flushes and syncs in a second.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    } else if (i % 1000 == 999) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    } else if (i % 500 >= 200) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}
