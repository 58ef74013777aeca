/*
 * Routes the array and nothrow forms of new through the plain one, so that each request asks
 * AllocationFails exactly once, before malloc sees it.
 */
#include "FailingNew.h"

#include <cstdlib>
#include <new>

void* operator new(std::size_t size) {
  if (AllocationFails(size)) throw std::bad_alloc();
  // malloc(0) may return null, which would read as out of memory, so zero bytes become one.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

void* operator new[](std::size_t size) {
  return operator new(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}

void operator delete(void* p) noexcept {
  std::free(p);
}

void operator delete[](void* p) noexcept {
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
