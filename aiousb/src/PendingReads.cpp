/*
 * Keeps a list of reads in flight, so that an abort and the reads it ends can be matched in the
 * trace. Begin adds a read, Find stamps the matching ones with the abort's time, and End removes a
 * read and hands that stamp back.
 */
#include "PendingReads.h"

namespace aiousb {

PendingReads::Token PendingReads::Begin(const Device* device, std::uint8_t endpoint,
                                        std::uint64_t threadId, std::uint64_t nowNs) {
  std::lock_guard lock(mutex_);
  // A list iterator stays valid while other reads come and go, so it can serve as the token.
  return reads_.insert(reads_.end(), Read{device, endpoint, threadId, nowNs, std::nullopt});
}

std::optional<std::uint64_t> PendingReads::End(Token token) {
  std::lock_guard lock(mutex_);
  const std::optional<std::uint64_t> abortNs = token->abortNs;
  reads_.erase(token);
  return abortNs;
}

std::vector<PendingReads::Read> PendingReads::Find(const Device* device, std::uint8_t endpoint,
                                                   std::uint64_t nowNs) {
  std::vector<Read> found;
  std::lock_guard lock(mutex_);
  for (Read& read : reads_) {
    if (read.device != device || read.endpoint != endpoint) continue;
    read.abortNs = nowNs;
    found.push_back(read);
  }
  return found;
}

void PendingReads::Unmark(const Device* device, std::uint8_t endpoint, std::uint64_t abortNs) {
  std::lock_guard lock(mutex_);
  for (Read& read : reads_) {
    // Comparing the time leaves a mark set by a later abort in place.
    if (read.device == device && read.endpoint == endpoint && read.abortNs == abortNs) {
      read.abortNs.reset();
    }
  }
}

PendingReads& ThePendingReads() {
  static PendingReads* reads = new PendingReads;  // reads may be pending at exit
  return *reads;
}

}  // namespace aiousb
