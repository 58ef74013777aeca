/*
 * Implements the five library functions with scripted answers and a record of calls, kept in one
 * state behind a mutex. Each function first records its arguments, then answers with a stored
 * value or by running the script's callback. A test installs its script with Reset, runs the code
 * and reads the record through Calls or CallNames.
 */
#include "FakeAiousb.h"

#include <mutex>

namespace fake {
namespace {

struct State {
  std::mutex mutex;
  Script script;
  std::vector<Call> calls;
};

State& TheState() {
  static State* state = new State;  // workers may still call in while the test exits
  return *state;
}

void Record(std::string name, std::vector<std::uint32_t> args) {
  State& s = TheState();
  std::lock_guard lock(s.mutex);
  s.calls.push_back({std::move(name), std::move(args)});
}

}  // namespace

void Reset(Script script) {
  State& s = TheState();
  std::lock_guard lock(s.mutex);
  s.script = std::move(script);
  s.calls.clear();
}

Script& CurrentScript() {
  return TheState().script;
}

std::vector<Call> Calls() {
  State& s = TheState();
  std::lock_guard lock(s.mutex);
  // The copy is made under the lock, so the caller can walk it while other threads go on
  // recording.
  return s.calls;
}

std::vector<std::string> CallNames() {
  std::vector<std::string> names;
  for (const Call& call : Calls()) names.push_back(call.name);
  return names;
}

}  // namespace fake

using fake::Record;
using fake::TheState;

extern "C" {

std::uint32_t AIOUSB_CloseDevice(std::uint32_t DeviceIndex) {
  Record("AIOUSB_CloseDevice", {DeviceIndex});
  // Record has released the mutex by now; holding it across that call would deadlock, since
  // std::mutex is not recursive.
  std::lock_guard lock(TheState().mutex);
  return TheState().script.closeStatus;
}

std::uint32_t GetDevices() {
  Record("GetDevices", {});
  std::lock_guard lock(TheState().mutex);
  return TheState().script.getDevicesResult;
}

std::uint32_t ResolveDeviceIndex(std::uint32_t DeviceIndex) {
  Record("ResolveDeviceIndex", {DeviceIndex});
  std::lock_guard lock(TheState().mutex);
  return TheState().script.resolveAnswer;
}

std::uint32_t GetDeviceHandle(std::uint32_t DeviceIndex, void** Handle) {
  Record("GetDeviceHandle", {DeviceIndex});
  fake::GetHandleFn fn;
  {
    std::lock_guard lock(TheState().mutex);
    // Copied under the lock but run without it, so a callback that blocks does not hold up other
    // threads and may itself call the fake.
    fn = TheState().script.getHandle;
  }
  return fn ? fn(DeviceIndex, Handle) : 0;
}

std::uint32_t AWU_GenericBulkIn(std::uint32_t DeviceIndex, std::uint32_t PipeID, void* pData,
                                std::uint32_t DataSize, std::uint32_t* BytesRead) {
  // *BytesRead is recorded as it was on entry, so the caller must pass a valid pointer to an
  // initialised count.
  Record("AWU_GenericBulkIn", {DeviceIndex, PipeID, DataSize, *BytesRead});
  fake::BulkInFn fn;
  {
    std::lock_guard lock(TheState().mutex);
    fn = TheState().script.bulkIn;
  }
  return fn ? fn(DeviceIndex, PipeID, pData, DataSize, BytesRead) : 31;
}

}  // extern "C"
