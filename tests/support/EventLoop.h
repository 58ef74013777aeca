// Waiting in tests: the main thread keeps serving events (and so the
// workers' relays) while it waits for a condition.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

// Serves events until the condition holds; false after the timeout, which is
// only there so that a hang fails instead of stalling the suite.
inline bool ServeUntil(const std::function<bool()>& condition, int timeoutMs = 20000) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}
