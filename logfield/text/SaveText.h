// Writes the whole text of a snapshot to a file as UTF-8, a group of blocks
// at a time, so that a log of any length is saved without being unpacked
// whole. The file is written beside its target and renamed into place: a
// cancel or an error leaves the target as it was. Runs on any thread, and
// starts worker threads of its own.
#pragma once

#include "LineStore.h"

#include <QString>

#include <atomic>
#include <functional>

namespace logfield {

// zstd's level for a ".zst" file, chosen by the bench's `save` section: the
// groups of blocks are compressed on every core, each a frame of its own.
inline constexpr int kSaveLevel = 1;

struct SaveOptions {
  // Each line as its time, a space and its text; the time as the journal
  // writes it, at the store's resolution.
  bool times = false;
  int level = kSaveLevel;  // for a ".zst" file
  // Threads that unpack and convert blocks besides the one that writes
  // (which does a group itself when none has taken it); -1: one a core.
  int workers = -1;
  // Called with the temporary file's descriptor once it is open, before
  // anything is written to it.
  std::function<void(int)> opened;
};

struct SaveResult {
  enum class State { Saved, Cancelled, Failed };
  State state = State::Saved;
  // For Failed: the path and the system's reason, ready to be shown.
  QString error;
  qint64 bytes = 0;  // written to the file
};

// The text is the snapshot's lines joined by "\n", exactly what the field
// holds: it ends with a "\n" only when the text does (its last line empty).
// With times, every line but an empty last one starts with its time.
// Groups of blocks are unpacked and converted on worker threads and written
// in order; a path ending in ".zst" gets a zstd frame (with its checksum)
// per group, which a reader takes as one stream. progress gets the fraction
// done after every group written; cancel is read before every group.
SaveResult SaveText(const LineStore::Snapshot& snap, const QString& path,
                    const std::atomic<bool>& cancel,
                    const std::function<void(double)>& progress = {},
                    const SaveOptions& options = {});

}  // namespace logfield
