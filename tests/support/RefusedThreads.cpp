/*
 * Stands in front of pthread_create by the linker's wrap naming and returns a stored error instead
 * of starting a thread.
 */
#include "RefusedThreads.h"

#include <pthread.h>

#include <atomic>

namespace {

std::atomic<int> refusal{0};

}  // namespace

void RefuseNextThread(int error) {
  refusal.store(error);
}

extern "C" int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                     void* (*start)(void*), void* arg) {
  // The exchange clears the error as it reads it, so a single creation fails.
  if (const int error = refusal.exchange(0)) return error;
  return __real_pthread_create(thread, attr, start, arg);
}
