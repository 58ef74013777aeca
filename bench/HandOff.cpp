/*
 * Measures how many round trips per second two threads make through one mutex, one condition
 * variable and a flag, with no other work.
 */
#include "Probe.h"
#include "Sections.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace bench {

double BareHandOffRate(double seconds) {
  std::mutex mutex;
  std::condition_variable changed;
  bool request = false;
  bool stop = false;
  long trips = 0;
  // The other side serves each request and hands it back, as the main thread
  // serves a relay.
  std::thread server([&] {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return request || stop; });
      if (stop) return;
      request = false;
      changed.notify_all();
    }
  });
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  Clock::time_point now;
  {
    std::unique_lock lock(mutex);
    // Only every 64th trip reads the clock, which keeps its cost small; the loop can end only
    // there, so now is set.
    do {
      request = true;
      changed.notify_all();
      changed.wait(lock, [&] { return !request; });
      ++trips;
    } while ((trips & 63) != 0 || (now = Clock::now()) < end);
    stop = true;
    changed.notify_all();
  }
  // The lock is released before this: the server must retake the mutex to see stop, or the join
  // would hang.
  server.join();
  return trips / Seconds(now - start);
}

}  // namespace bench
