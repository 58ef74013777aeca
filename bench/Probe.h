// What the bench reads about itself and its window: clocks, resident memory,
// thread count, and the lines the result log receives.
#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TButton;
class QTimer;
class ResultLog;

namespace logfield {
class LineStore;
}

namespace bench {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d);

// From /proc/<pid>/status ("self" for this process); 0 when unreadable.
std::uint64_t ResidentBytes(const std::string& pid = "self");
int ThreadCount(const std::string& pid = "self");

// One figure per line: its name, its value, and its target beside it.
void Report(const std::string& name, const std::string& value, const std::string& target, bool met);
void Note(const std::string& text);
std::string Fixed(double value, int decimals);
// The median of a run's figures, and their range as "least–most".
double Median(std::vector<double> values);
std::string Range(std::vector<double> values, int decimals);

// Serves events (and with them the workers' relays) for a while, or until
// the condition holds; false on timeout.
void Serve(int ms);
bool ServeUntil(const std::function<bool()>& condition, int timeoutMs);

// Serves events until the store's background repack has no block left
// waiting (its last blocks wait their idle time), and says how it went:
// how far behind the fill it was, its CPU per block, what it gained.
void CatchUpRepack(const logfield::LineStore& store, const std::string& what);

// Watches the result log: counts and times the lines as they enter the
// document, which is when a relay of them may return.
class LogWatch : public QObject {
 public:
  LogWatch();
  ~LogWatch() override;
  int Lines() const;  // lines in the log, an open last line included
  int Count(const QString& line) const;
  Clock::time_point LastAt(const QString& line) const;
  void Watch(const QString& line);

 private:
  void Changed();
  struct Watched {
    QString line;
    int count = 0;
    Clock::time_point last;
  };
  std::vector<Watched> watched_;
};

// Brackets a button's handler: when the latest click reached it and left it.
class HandlerTimer {
 public:
  explicit HandlerTimer(TButton& button);
  Clock::time_point entered;
  Clock::time_point left;
  int calls = 0;
};

// The main thread's turns while it runs: the longest time between two
// firings of a 0 ms timer, from Start to Stop.
class BusyWatch {
 public:
  BusyWatch();
  void Start();
  // The longest stretch since Start, ms.
  double Stop();

 private:
  QTimer* tick_;
  Clock::time_point last_;
  Clock::duration longest_{};
};

// A click that goes through the event loop like a user's: press and release
// posted to the button, served after what is already queued.
void PostClick(TButton& button);

// The bench's one result log, as main makes one for the program.
ResultLog& TheLog();

// The main window of the program, made, shown and exposed as at start-up.
void ShowMainWindow();
// Ends serving relays and leaves without tearing anything down: workers may
// still wait in a relay.
[[noreturn]] void Leave();

}  // namespace bench
