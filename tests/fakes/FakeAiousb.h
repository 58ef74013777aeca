// A recording stand-in for the device library's five C functions, linked
// into tests in place of the real library. The functions themselves are the
// library's header's; their definitions here are checked against it.
#pragma once

#include <aiousb/aiousb.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fake {

struct Call {
  std::string name;
  std::vector<std::uint32_t> args;  // the 32-bit arguments, in order
  bool operator==(const Call&) const = default;
};

using BulkInFn = std::function<std::uint32_t(std::uint32_t index, std::uint32_t pipe, void* data,
                                             std::uint32_t size, std::uint32_t* read)>;
using GetHandleFn = std::function<std::uint32_t(std::uint32_t index, void** handle)>;

// What the fake answers. Every field may be changed between calls.
struct Script {
  std::uint32_t closeStatus = 0;
  std::uint32_t getDevicesResult = 1;
  std::uint32_t resolveAnswer = 0;
  GetHandleFn getHandle;  // unset: succeeds without writing the handle
  BulkInFn bulkIn;        // unset: fails with status 31
};

// Forgets the calls and installs a new script.
void Reset(Script script = {});
Script& CurrentScript();  // only while no other thread calls the fake
std::vector<Call> Calls();
std::vector<std::string> CallNames();

}  // namespace fake
