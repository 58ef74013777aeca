// A child for the power-loss tests: saves a log as "Save Log As…" does.
// Usage: save_writer FILE LINES TAG
// The log holds LINES lines "TAG line N …", in small blocks so that the
// save writes many groups. Exit status 0 when the save says it saved.
#include <text/LineStore.h>
#include <text/SaveText.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  logfield::StoreLimits limits;
  limits.blockLines = 16;
  limits.blockUnits = 300;
  logfield::LineStore lines(limits);
  const QString tag = QString::fromUtf8(argv[3]);
  const long count = std::atol(argv[2]);
  for (long i = 0; i < count; ++i)
    lines.Insert(lines.End(), QStringLiteral("%1 line %2 …\n").arg(tag).arg(i));
  std::atomic<bool> cancel{false};
  const logfield::SaveResult result =
      logfield::SaveText(lines.TakeSnapshot(), QString::fromLocal8Bit(argv[1]), cancel);
  if (result.state != logfield::SaveResult::State::Saved) {
    std::fprintf(stderr, "%s\n", result.error.toLocal8Bit().constData());
    return 1;
  }
  return 0;
}
