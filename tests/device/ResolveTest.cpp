/*
 * Checks that ResolveDevice closes 32 slots, rescans, resolves, stores the answer in DeviceIndex
 * and writes one line. The fake library supplies the answer and records the calls, so the result
 * and the order of calls can be compared separately. Script and recorded calls outlive a test, so
 * each one starts with fake::Reset.
 */
#include <device/DeviceIndex.h>
#include <device/Resolve.h>

#include <FakeAiousb.h>
#include <gtest/gtest.h>

#include <QStringList>

namespace {

// closeStatus also becomes the result of GetDevices, so one value drives both steps that come
// before the resolve.
fake::Script Answering(std::uint32_t answer, std::uint32_t closeStatus = 0) {
  fake::Script script;
  script.resolveAnswer = answer;
  script.closeStatus = closeStatus;
  script.getDevicesResult = closeStatus;
  return script;
}

QStringList RunResolve() {
  QStringList lines;
  ResolveDevice([&](const QString& line) { lines << line; });
  return lines;
}

// 34 calls in a fixed order: slots 0 to 31, the rescan, then the resolve.
std::vector<fake::Call> ExpectedCalls() {
  std::vector<fake::Call> calls;
  for (std::uint32_t slot = 0; slot < 32; ++slot) calls.push_back({"AIOUSB_CloseDevice", {slot}});
  calls.push_back({"GetDevices", {}});
  calls.push_back({"ResolveDeviceIndex", {0xFFFFFFFD}});
  return calls;
}

struct AnswerCase {
  std::uint32_t answer;
  const char* line;
};

class ResolveAnswers : public testing::TestWithParam<AnswerCase> {};

TEST_P(ResolveAnswers, StoresTheAnswerAndWritesOneLine) {
  fake::Reset(Answering(GetParam().answer));
  // 7 is not among the table's answers, so a store that did not happen would show.
  DeviceIndex = 7;
  EXPECT_EQ(RunResolve(), QStringList{QString::fromLatin1(GetParam().line)});
  EXPECT_EQ(DeviceIndex.load(), GetParam().answer);
}

// Of these answers only 0xFFFFFFFF means not found; its neighbour 0xFFFFFFFE is still stored and
// shown as an index.
INSTANTIATE_TEST_SUITE_P(Table, ResolveAnswers,
                         testing::Values(AnswerCase{0xFFFFFFFF, "Device not found."},
                                         AnswerCase{0, "Device found at 0."},
                                         AnswerCase{10, "Device found at A."},
                                         AnswerCase{31, "Device found at 1F."},
                                         AnswerCase{0xFFFFFFFE, "Device found at FFFFFFFE."}));

TEST(Resolve, ClosesEverySlotThenRescansThenResolvesOnEveryRun) {
  fake::Reset();
  RunResolve();
  EXPECT_EQ(fake::Calls(), ExpectedCalls());
  // Empties the record, so the second run is compared on its own and not as 68 calls.
  fake::Reset();
  EXPECT_EQ(RunResolve().size(), 1);
  EXPECT_EQ(fake::Calls(), ExpectedCalls());
}

TEST(Resolve, LibraryFailingEveryCloseStillResolves) {
  fake::Reset(Answering(3, 0xFFFFFFFF));
  EXPECT_EQ(RunResolve(), QStringList{"Device found at 3."});
  EXPECT_EQ(fake::Calls(), ExpectedCalls());
}

}  // namespace
