// The log the find, filter and save sections search and save: the lines
// four workers stream, in the order the relay happens to bring them, so
// that every block's text differs from the others'.
#pragma once

#include <text/LineStore.h>

#include <functional>
#include <random>

namespace bench {

// Appends worker lines up to count lines. Where errorHere says so (it may
// draw on the same generator), an error line takes a worker line's place.
using ErrorHere = std::function<bool(qsizetype line, std::mt19937& random)>;
void StreamWorkers(logfield::LineStore& lines, qsizetype count, const ErrorHere& errorHere = {});

}  // namespace bench
