/*
 * Replays a record of file operations and produces the folder contents that a power loss could
 * leave before the first operation and after each one. ReadFolder supplies the starting state and
 * ReadRecord the operations; ForEachCrashState applies them one at a time to a Replay, which
 * tracks what is written beside what is synced, and hands each state to the caller's check. Replay
 * keeps pointers into the record, so the record must stay unchanged while it runs. Unpack is
 * separate: it recovers the readable text from a file of zstd frames and tells a torn end from
 * damage further in.
 */
#include "CrashSim.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QList>

#include <zstd.h>

#include <set>

#include <sys/stat.h>

namespace powerloss {

namespace {

using Names = std::map<QByteArray, unsigned long>;

// Works on the live names and on copies of the synced ones alike, so both follow the same rules.
void ApplyName(Names& names, const Op& op) {
  switch (op.kind) {
    case Op::Kind::Open:
    case Op::Kind::Link:
      names[op.name] = op.ino;
      break;
    case Op::Kind::Rename: {
      const auto from = names.find(op.name);
      if (from == names.end()) break;
      // An existing target is replaced. The target "-" stands for no name here: the old name just
      // goes.
      if (op.to != "-") names[op.to] = from->second;
      names.erase(op.name);
      break;
    }
    case Op::Kind::Unlink:
      names.erase(op.name);
      break;
    default:
      break;
  }
}

// keep: how many bytes of a write reach the disk; all when negative.
void ApplyData(QByteArray& bytes, const Op& op, qsizetype keep = -1) {
  if (op.kind == Op::Kind::Truncate) {
    // The offset is the new length: a shorter one cuts, a longer one pads with zeros.
    if (op.offset < bytes.size())
      bytes.truncate(op.offset);
    else
      bytes.append(QByteArray(op.offset - bytes.size(), '\0'));
    return;
  }
  const qsizetype n = keep < 0 ? op.data.size() : keep;
  const qsizetype end = op.offset + n;
  // A write past the end leaves a gap of zeros: 3 bytes at offset 6 of a 4-byte file append 5
  // zeros, and bytes 4 and 5 stay zero.
  if (bytes.size() < end) bytes.append(QByteArray(end - bytes.size(), '\0'));
  bytes.replace(op.offset, n, op.data.constData(), n);
}

// Two rules hold between calls: an inode's durable bytes with its pending operations applied give
// its current bytes, and durableNames_ with pendingNames_ applied give names_. States relies on
// both to build what lies between.
class Replay {
 public:
  explicit Replay(const Folder& initial) {
    for (const auto& [name, file] : initial) {
      // The starting folder counts as fully synced, so written and durable bytes are equal.
      inodes_[file.ino] = {file.bytes, file.bytes, {}};
      names_[name] = file.ino;
    }
    durableNames_ = names_;
  }

  void Apply(const Op& op) {
    switch (op.kind) {
      case Op::Kind::Open:
        // A created file starts empty even if its inode number is known, since a number can be
        // used again after an unlink.
        if (!inodes_.count(op.ino) || op.created) inodes_[op.ino] = {};
        if (op.created) {
          ApplyName(names_, op);
          pendingNames_.push_back(&op);
        }
        break;
      case Op::Kind::Anon:
        // The file has no name until a link gives it one, so until then it appears in no state.
        inodes_[op.ino] = {};
        break;
      case Op::Kind::Link:
      case Op::Kind::Rename:
      case Op::Kind::Unlink:
        ApplyName(names_, op);
        pendingNames_.push_back(&op);
        break;
      case Op::Kind::Write:
      case Op::Kind::Truncate: {
        Inode& inode = inodes_[op.ino];
        ApplyData(inode.current, op);
        inode.pending.push_back(&op);
        break;
      }
      case Op::Kind::Sync: {
        // Only the contents become durable; the file's name still waits for SyncDir.
        Inode& inode = inodes_[op.ino];
        inode.durable = inode.current;
        inode.pending.clear();
        break;
      }
      case Op::Kind::SyncDir:
        // Only the names become durable. A file created and written but not synced can then
        // survive as an empty one.
        durableNames_ = names_;
        pendingNames_.clear();
        break;
    }
  }

  // The states at this point, each distinct one once.
  std::size_t States(std::size_t point, std::int64_t micros,
                     const std::function<void(const CrashState&)>& check) const {
    // Digests of the states given at this point. The set is new for each call, so the same state
    // can come again at a later point.
    std::set<QByteArray> seen;
    std::size_t count = 0;
    // Builds one state and passes it on unless its files were seen before. The inode variedIno
    // gets the bytes in varied, if given; the others get their current or durable bytes. The
    // description is not in the digest, so the first one found for a state is the one reported.
    const auto give = [&](const QString& how, const Names& names, unsigned long variedIno,
                          const QByteArray* varied, bool othersKept) {
      CrashState state{point, micros, how, {}};
      QCryptographicHash digest(QCryptographicHash::Sha1);
      for (const auto& [name, ino] : names) {
        const auto inode = inodes_.find(ino);
        if (inode == inodes_.end()) continue;
        const QByteArray& bytes = varied && ino == variedIno ? *varied
                                  : othersKept               ? inode->second.current
                                                             : inode->second.durable;
        state.files[name] = bytes;
        digest.addData(name);
        digest.addData(QByteArray::number(bytes.size()));
        digest.addData(bytes);
      }
      if (!seen.insert(digest.result()).second) return;
      ++count;
      check(state);
    };

    // Names: any first few of those made since the folder's last sync.
    for (std::size_t j = 0; j <= pendingNames_.size(); ++j) {
      Names names = durableNames_;
      for (std::size_t i = 0; i < j; ++i) ApplyName(names, *pendingNames_[i]);
      const QString how = QStringLiteral("%1 of %2 name changes").arg(j).arg(pendingNames_.size());
      give(how + ", every file as written", names, 0, nullptr, true);
      give(how + ", every file as synced", names, 0, nullptr, false);
    }
    // Each file with writes since its sync: any first few of them, the next
    // one kept in part; the other files as written or as synced.
    for (const auto& [ino, inode] : inodes_) {
      // The full count is left out here: a file with all its writes is the file as written.
      for (std::size_t j = 0; j < inode.pending.size(); ++j) {
        QByteArray kept = inode.durable;
        for (std::size_t i = 0; i < j; ++i) ApplyData(kept, *inode.pending[i]);
        std::vector<std::pair<QString, QByteArray>> variants{
            {QStringLiteral("%1 of %2 writes").arg(j).arg(inode.pending.size()), kept}};
        const Op& next = *inode.pending[j];
        if (next.kind == Op::Kind::Write) {
          // A write of 8 bytes is torn after 1, 4 and 7. One of 2 bytes gives 1 three times, which
          // the digest reduces to one; a single byte cannot be torn.
          for (qsizetype part : {qsizetype{1}, next.data.size() / 2, next.data.size() - 1}) {
            if (part <= 0 || part >= next.data.size()) continue;
            QByteArray torn = kept;
            ApplyData(torn, next, part);
            variants.push_back({QStringLiteral("%1 of %2 writes, %3 bytes of the next")
                                    .arg(j)
                                    .arg(inode.pending.size())
                                    .arg(part),
                                torn});
          }
        }
        for (const auto& [what, bytes] : variants) {
          // Each variant is tried in four settings, as names and other files reach the disk
          // independently of this file. An 8-byte write thus has 4 variants and 16 candidate
          // states.
          for (const Names* names : {&names_, &durableNames_}) {
            for (bool othersKept : {true, false}) {
              give(QStringLiteral("file %1: %2; %3 names; others %4")
                       .arg(ino)
                       .arg(what, names == &names_ ? "all" : "synced",
                            othersKept ? "as written" : "as synced"),
                   *names, ino, &bytes, othersKept);
            }
          }
        }
      }
    }
    return count;
  }

 private:
  struct Inode {
    QByteArray durable, current;
    std::vector<const Op*> pending;  // writes and truncations since the last sync
  };
  std::map<unsigned long, Inode> inodes_;
  Names durableNames_, names_;
  std::vector<const Op*> pendingNames_;  // since the folder's last sync
};

bool IsSkippable(const char* p, std::size_t size) {
  if (size < 4) return false;
  // The number is stored low byte first. The casts to unsigned char stop a byte above 127 from
  // spreading its sign over the others.
  const unsigned magic = static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8 |
                         static_cast<unsigned char>(p[2]) << 16 |
                         static_cast<unsigned>(static_cast<unsigned char>(p[3])) << 24;
  // The mask drops the low four bits, as skippable frames may use any of 16 magic numbers.
  return (magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START;
}

}  // namespace

// Each entry is a line of time, kind and arguments; a write's raw bytes follow its line directly.
// Any malformed entry rejects the whole record: the result is empty and ok stays false. An empty
// file is a valid record of no operations.
std::vector<Op> ReadRecord(const QString& path, bool* ok) {
  *ok = false;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray all = file.readAll();
  std::vector<Op> ops;
  qsizetype at = 0;
  while (at < all.size()) {
    const qsizetype end = all.indexOf('\n', at);
    // The last line needs its newline too, so a line cut short is not taken for a whole one.
    if (end < 0) return {};
    const QList<QByteArray> words = all.mid(at, end - at).split(' ');
    at = end + 1;
    if (words.size() < 2) return {};
    Op op;
    op.micros = words[0].toLongLong();
    const QByteArray& kind = words[1];
    // Names are the rest of the line: they may hold spaces.
    const auto rest = [&](int from) { return words.mid(from).join(' '); };
    if (kind == "open" && words.size() >= 5) {
      op.kind = Op::Kind::Open;
      op.ino = words[2].toULong();
      op.created = words[3] == "1";
      op.name = rest(4);
    } else if (kind == "anon" && words.size() == 3) {
      op.kind = Op::Kind::Anon;
      op.ino = words[2].toULong();
    } else if (kind == "link" && words.size() >= 4) {
      op.kind = Op::Kind::Link;
      op.ino = words[2].toULong();
      op.name = rest(3);
    } else if (kind == "rename" && words.size() == 4) {
      // Two names share this line, so neither can hold a space; the count of 4 words enforces it.
      op.kind = Op::Kind::Rename;
      op.name = words[2];
      op.to = words[3];
    } else if (kind == "unlink" && words.size() >= 3) {
      op.kind = Op::Kind::Unlink;
      op.name = rest(2);
    } else if (kind == "write" && words.size() == 5) {
      op.kind = Op::Kind::Write;
      op.ino = words[2].toULong();
      op.offset = words[3].toLongLong();
      const qsizetype length = words[4].toLongLong();
      if (at + length > all.size()) return {};
      op.data = all.mid(at, length);
      // The bytes are skipped by length, so newlines in them do no harm: after "120 write 7 0 5"
      // and its newline, the next entry starts 5 bytes on.
      at += length;
    } else if (kind == "truncate" && words.size() == 4) {
      op.kind = Op::Kind::Truncate;
      op.ino = words[2].toULong();
      // The new length travels in offset, where ApplyData reads it.
      op.offset = words[3].toLongLong();
    } else if (kind == "sync" && words.size() == 3) {
      op.kind = Op::Kind::Sync;
      op.ino = words[2].toULong();
    } else if (kind == "syncdir") {
      op.kind = Op::Kind::SyncDir;
      op.name = rest(2);
    } else {
      return {};
    }
    ops.push_back(std::move(op));
  }
  *ok = true;
  return ops;
}

Folder ReadFolder(const QString& path) {
  Folder folder;
  const QDir dir(path);
  for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden)) {
    QFile file(dir.filePath(name));
    struct stat info {};
    // The inode number is taken from the open file, so it belongs to the same file as the bytes. A
    // file that cannot be opened is left out.
    if (!file.open(QIODevice::ReadOnly) || ::fstat(file.handle(), &info) != 0) continue;
    folder[QFile::encodeName(name)] = {static_cast<unsigned long>(info.st_ino), file.readAll()};
  }
  return folder;
}

Counts ForEachCrashState(const Folder& initial, const std::vector<Op>& record,
                         const std::function<void(const CrashState&)>& check) {
  Counts counts;
  Replay replay(initial);
  // The state before any operation carries the first one's time. A record of 3 operations
  // therefore has 4 points.
  counts.states += replay.States(0, record.empty() ? 0 : record.front().micros, check);
  ++counts.points;
  for (std::size_t k = 0; k < record.size(); ++k) {
    replay.Apply(record[k]);
    counts.states += replay.States(k + 1, record[k].micros, check);
    ++counts.points;
  }
  return counts;
}

Unpacked Unpack(const QByteArray& bytes) {
  Unpacked out;
  const char* p = bytes.constData();
  const auto size = static_cast<std::size_t>(bytes.size());
  const auto frameAt = [&](std::size_t at) {
    const std::size_t n = ZSTD_findFrameCompressedSize(p + at, size - at);
    // Zero means that no complete frame starts here, as when the data ends inside it.
    return ZSTD_isError(n) ? std::size_t{0} : n;
  };
  std::size_t at = 0;
  while (at < size) {
    const std::size_t n = frameAt(at);
    if (n == 0) break;
    // Skippable frames are stepped over and add no text.
    if (!IsSkippable(p + at, size - at)) {
      const unsigned long long content = ZSTD_getFrameContentSize(p + at, n);
      // Without a stated size the buffer cannot be sized, so reading stops as it does at a damaged
      // frame.
      if (content == ZSTD_CONTENTSIZE_ERROR || content == ZSTD_CONTENTSIZE_UNKNOWN) break;
      const qsizetype from = out.text.size();
      out.text.resize(from + static_cast<qsizetype>(content));
      const std::size_t made = ZSTD_decompress(out.text.data() + from, content, p + at, n);
      if (ZSTD_isError(made) || made != content) {
        // Takes back the room made for this frame, so the text holds only frames that unpacked in
        // full.
        out.text.truncate(from);
        break;
      }
    }
    at += n;
  }
  // Empty input counts as whole.
  out.whole = at == size;
  if (!out.whole) {
    std::size_t next = at + 1;
    while (next < size && frameAt(next) == 0) ++next;
    // No complete frame after the stop means that only the end is torn. If reading stops at byte
    // 60 of 100 and a frame is found at 80, the damage lies in the middle and this is false.
    out.tornEnd = next >= size;
  }
  return out;
}

}  // namespace powerloss
