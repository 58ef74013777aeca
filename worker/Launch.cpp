#include "Launch.h"

#include "BulkThread.h"

#include <algorithm>
#include <vector>

namespace {

// The workers launched and not yet freed. Main thread only.
std::vector<TBulkThread*>& Launched() {
  static auto* launched = new std::vector<TBulkThread*>;  // workers may outlive main
  return *launched;
}

}  // namespace

void LaunchBulk(const AppendLine& append) {
  append(LaunchingLine());
  // A worker whose thread has ended is freed at the next launch: nothing
  // refers to it any more, and its last relay was served on this thread
  // before it ended, so no relay can touch it. Keeping every object for the
  // process's life cost a long run of trials about 250 bytes a launch.
  std::erase_if(Launched(), [](TBulkThread* worker) {
    if (!worker->Finished()) return false;
    delete worker;
    return true;
  });
  Launched().push_back(TThread::Create<TBulkThread>(false));
}
