// Writes the whole text of a snapshot to a file as UTF-8, a block at a time,
// so that a log of any length is saved without being unpacked whole. The
// file is written beside its target and renamed into place: a cancel or an
// error leaves the target as it was. Runs on any thread.
#pragma once

#include "LineStore.h"

#include <QString>

#include <atomic>
#include <functional>

namespace logfield {

// zstd's level for a ".zst" file: level 1 on every core keeps a day-long
// log's save within seconds; the bench's `save` section weighs the others.
inline constexpr int kSaveLevel = 1;

struct SaveResult {
  enum class State { Saved, Cancelled, Failed };
  State state = State::Saved;
  // For Failed: the path and the system's reason, ready to be shown.
  QString error;
  qint64 bytes = 0;  // written to the file
};

// The text is the snapshot's lines joined by "\n", exactly what the field
// holds: it ends with a "\n" only when the text does (its last line empty).
// A path ending in ".zst" is written as one zstd frame at the given level.
// progress gets the fraction done, after every block; cancel is read before
// every block.
SaveResult SaveText(const LineStore::Snapshot& snap, const QString& path,
                    const std::atomic<bool>& cancel,
                    const std::function<void(double)>& progress = {}, int level = kSaveLevel);

// UTF-8 of code page 1252 bytes as the storage keeps them, written to out,
// which has room for 3 bytes a byte; returns the end of what was written.
char* Cp1252ToUtf8(std::string_view bytes, char* out);
// UTF-8 of UTF-16, 3 bytes a unit at most; a lone surrogate becomes U+FFFD.
char* Utf16ToUtf8(std::u16string_view units, char* out);

}  // namespace logfield
