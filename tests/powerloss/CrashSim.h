// A power loss, simulated: the record of a program's file calls
// (FileCalls.c) replayed, and at every point of it the states the folder
// could be in on the disk if the power went then.
//
// The disk's model, as a journalling file system in its default ordered
// mode keeps it:
// - a file's bytes are on the disk up to its last fsync or fdatasync; the
//   writes and truncations after it may be lost, from any one of them on,
//   the first one lost possibly kept in part;
// - names (made, linked, renamed, removed) are on the disk up to the last
//   fsync of their folder; after it any first few of them may be;
// - files and names go to the disk independently: one file may have kept
//   more than the others, names more or less than the bytes they lead to.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace powerloss {

struct Op {
  enum class Kind { Open, Anon, Link, Rename, Unlink, Write, Truncate, Sync, SyncDir };
  Kind kind = Kind::Sync;
  std::int64_t micros = 0;  // when the call returned, on the system clock
  unsigned long ino = 0;
  bool created = false;     // Open: the call made the file
  QByteArray name, to;      // relative to the folder; "-" for a name outside it
  std::int64_t offset = 0;  // Write: where; Truncate: the new length
  QByteArray data;          // Write: the bytes
};

// The record FileCalls.c wrote. ok is false when it does not parse.
std::vector<Op> ReadRecord(const QString& path, bool* ok);

// A folder: each name's file, as an inode and its bytes.
struct File {
  unsigned long ino = 0;
  QByteArray bytes;
};
using Folder = std::map<QByteArray, File>;

// The folder's regular files as they are now: the state before the record,
// all of it on the disk.
Folder ReadFolder(const QString& path);

// A state the folder could be in after a power loss.
struct CrashState {
  std::size_t point = 0;    // after this many calls of the record
  std::int64_t micros = 0;  // when the last of them returned
  QString how;              // what of the unsynced calls reached the disk
  std::map<QByteArray, QByteArray> files;
};

struct Counts {
  std::size_t points = 0;
  std::size_t states = 0;  // distinct states, summed over the points
};

// Calls check with every distinct state at every point, from before the
// first call to after the last.
Counts ForEachCrashState(const Folder& initial, const std::vector<Op>& record,
                         const std::function<void(const CrashState&)>& check);

// What zstdcat reads of a file of zstd frames: the text of the frames up
// to the first that is not whole (skippable frames passed over).
struct Unpacked {
  QByteArray text;
  bool whole = false;    // read to the end
  bool tornEnd = false;  // stopped at a torn last frame: no whole frame after it
};
Unpacked Unpack(const QByteArray& bytes);

}  // namespace powerloss
