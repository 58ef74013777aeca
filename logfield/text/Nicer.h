// Threads that work beside the window (the searches, the repack) run nicer
// than the rest of the program: the thread that owns the text relays the
// workers' lines and paints, and must still get its turn within a frame
// while they take every core.
#pragma once

namespace logfield {

// How much nicer than the program such a thread runs.
inline constexpr int kNicer = 10;

// Lowers the calling thread's priority by kNicer.
void YieldToTheWindow();

}  // namespace logfield
