#include "Nicer.h"

#include <algorithm>
#include <cerrno>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace logfield {

void YieldToTheWindow() {
#if defined(__linux__)
  // On Linux a nice value is a thread's own.
  const auto self = static_cast<id_t>(gettid());
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, self);
  if (errno == 0) setpriority(PRIO_PROCESS, self, std::min(nice + kNicer, 19));
#endif
}

}  // namespace logfield
