/*
 * Fills a store with a mixed log: a generator seeded with 1 picks one of four workers, whose flag
 * flips between its two lines, unless errorHere claims the place.
 */
#include "Streams.h"

#include <device/LogText.h>

#include <array>

namespace bench {

void StreamWorkers(logfield::LineStore& lines, qsizetype count, const ErrorHere& errorHere) {
  const QString reading = ReadingLine() + u'\n';
  const QString read = BytesReadLine(512) + u'\n';
  const QString error = ErrorLine(1167, "AWU_GenericBulkIn") + u'\n';
  std::mt19937 random(1);
  std::array<bool, 4> state{};
  // Less one for the empty line after the last break.
  for (qsizetype i = lines.Count() - 1; i < count; ++i) {
    if (errorHere && errorHere(i, random)) {
      lines.Insert(lines.End(), error);
      // No worker's flag flips here, so its alternation resumes afterwards.
      continue;
    }
    const auto w = static_cast<std::size_t>(random() % 4);
    state[w] = !state[w];
    lines.Insert(lines.End(), state[w] ? reading : read);
  }
}

}  // namespace bench
