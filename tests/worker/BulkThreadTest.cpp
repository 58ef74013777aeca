#include <app/MainUnit.h>
#include <device/DeviceIndex.h>
#include <device/LogText.h>
#include <vcl/Application.h>
#include <worker/BulkThread.h>

#include <EventLoop.h>
#include <FakeAiousb.h>
#include <FakePipe.h>
#include <LogLines.h>
#include <gtest/gtest.h>

#include <QStringList>

#include <dirent.h>

#include <stdexcept>

namespace {

// The fixed lines, spelled out once in device/LogText (and checked there).
const QString kLaunch = LaunchingLine();
const QString kReading = ReadingLine();
const QString kAbortLine = AbortAssumedLine();
const QString kDone = WorkerDoneLine();

int ThreadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

// One window for the whole suite, as in the program; each test starts with a
// fresh pipe and an emptied log.
class WorkerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake::Reset();
    ASSERT_TRUE(Application->CreateForm(MainForm, TestLog()));
  }

  void SetUp() override {
    fake::Reset();
    pipe_ = new FakePipe;  // left allocated: a worker of a failed test may still use it
    pipe_->Install();
    DeviceIndex = 0;
    MainForm->ResultMemo->clear();
  }

  void Launch(int count = 1) {
    for (int i = 0; i < count; ++i) MainForm->LaunchButton->Click();
  }

  FakePipe* pipe_ = nullptr;
};

struct ReadCase {
  const char* name;
  std::vector<FakePipe::Outcome> outcomes;
  QStringList lines;
};

class ReadOutcomes : public WorkerTest, public testing::WithParamInterface<ReadCase> {};

TEST_P(ReadOutcomes, BecomeLinesInOrder) {
  for (const auto& outcome : GetParam().outcomes) pipe_->Queue(outcome);
  Launch();
  ASSERT_TRUE(ServeUntil([] { return CountOf(kDone) == 1; })) << LogLines().join('|').toStdString();
  EXPECT_EQ(LogLines(), QStringList{kLaunch} + GetParam().lines);

  // Every read: the index, the pipe, a full block and a count preset to 0.
  for (const fake::Call& call : fake::Calls()) {
    EXPECT_EQ(call.name, "AWU_GenericBulkIn");
    EXPECT_EQ(call.args, (std::vector<std::uint32_t>{0, 0x86, 512, 0}));
  }
  EXPECT_EQ(fake::Calls().size(), GetParam().outcomes.size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadOutcomes,
    testing::Values(
        ReadCase{"FullBlockThenEmpty",
                 {{0, 512}, {0, 0}},
                 {kReading, "Read 200B.", kReading, "Read 0B.", kAbortLine, kDone}},
        ReadCase{"SixtyFourBytesThenStatus5",
                 {{0, 64}, {5, 7}},
                 {kReading, "Read 40B.", kReading, "Error 5d from AWU_GenericBulkIn.", kDone}},
        ReadCase{"StatusMax",
                 {{0xFFFFFFFF, {}}},
                 {kReading, "Error 4294967295d from AWU_GenericBulkIn.", kDone}},
        ReadCase{"SuccessWithoutACount", {{0, {}}}, {kReading, "Read 0B.", kAbortLine, kDone}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerTest, LaunchLineComesFirstAndRelaysWaitForTheHandler) {
  Launch();
  // Nothing of the worker is served while the handler runs.
  EXPECT_EQ(LogLines(), QStringList{kLaunch});
  ASSERT_TRUE(ServeUntil([&] { return pipe_->Pending() == 1; }));
  EXPECT_EQ(LogLines(), (QStringList{kLaunch, kReading}));
  pipe_->Abort();
  ASSERT_TRUE(ServeUntil([] { return CountOf(kDone) == 1; }));
}

TEST_F(WorkerTest, OneAbortEndsEveryWaitingWorker) {
  Launch(3);
  ASSERT_TRUE(ServeUntil([&] { return pipe_->Pending() == 3; }));
  MainForm->AbortPipeButton->Click();
  ASSERT_TRUE(ServeUntil([] { return CountOf(kDone) == 3; }));
  EXPECT_EQ(CountOf(kLaunch), 3);
  EXPECT_EQ(CountOf(kReading), 3);
  EXPECT_EQ(CountOf("Read 0B."), 3);
  EXPECT_EQ(CountOf(kAbortLine), 3);
  EXPECT_EQ(LogLines().size(), 15);
}

TEST_F(WorkerTest, AbortErrorLineComesBeforeTheWorkersClosingLines) {
  pipe_->abortOk = WIN32_FALSE;
  pipe_->abortError = 1167;  // the driver ends the reads and still reports a failure
  Launch(2);
  ASSERT_TRUE(ServeUntil([&] { return pipe_->Pending() == 2; }));
  MainForm->AbortPipeButton->Click();
  ASSERT_TRUE(ServeUntil([] { return CountOf(kDone) == 2; }));
  const QStringList lines = LogLines();
  const auto error = lines.indexOf("Error 1167d from IOCTL_ADAPT_ABORT_PIPE.");
  ASSERT_EQ(error, 4) << lines.join('|').toStdString();
  EXPECT_EQ(lines.mid(5).count("Read 0B."), 2);
}

TEST_F(WorkerTest, NextReadTakesTheIndexOfAResolveMadeMeanwhile) {
  fake::CurrentScript().resolveAnswer = 9;
  Launch();
  ASSERT_TRUE(ServeUntil([&] { return pipe_->Pending() == 1; }));
  MainForm->ResolveButton->Click();
  pipe_->EndPending({0, 512});
  ASSERT_TRUE(ServeUntil([&] { return pipe_->Started() == 2 && pipe_->Pending() == 1; }));
  pipe_->Abort();
  ASSERT_TRUE(ServeUntil([] { return CountOf(kDone) == 1; }));
  std::vector<std::uint32_t> indexes;
  for (const fake::Call& call : fake::Calls()) {
    if (call.name == "AWU_GenericBulkIn") indexes.push_back(call.args[0]);
  }
  EXPECT_EQ(indexes, (std::vector<std::uint32_t>{0, 9}));
}

// A worker whose append fails on one line, as the log's storage fails when
// it cannot get memory, or as any other fault in the append.
template <class Error>
class FailingAppendThread : public TBulkThread {
 protected:
  void ShowResult(const QString& text) override {
    if (text == QStringLiteral("Read 200B.")) throw Error();
    TBulkThread::ShowResult(text);
  }
};

struct OutOfMemory : std::bad_alloc {};
struct OtherFault : std::runtime_error {
  OtherFault() : std::runtime_error("append failed") {}
};

// Another worker waits in its read meanwhile, and ends as usual after.
template <class Error>
void ExpectTheWorkerEndsAndTheOthersGoOn(FakePipe& pipe) {
  MainForm->LaunchButton->Click();
  ASSERT_TRUE(ServeUntil([&] { return pipe.Pending() == 1; }));
  pipe.Queue({0, 512});
  auto* worker = TThread::Create<FailingAppendThread<Error>>(false);
  ASSERT_TRUE(ServeUntil([&] { return worker->Finished(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(LogLines(), (QStringList{kLaunch, kReading, kReading}));
  ASSERT_TRUE(worker->FatalException());
  EXPECT_THROW(std::rethrow_exception(worker->FatalException()), Error);
  EXPECT_EQ(pipe.Started(), 2);

  MainForm->AbortPipeButton->Click();
  ASSERT_TRUE(ServeUntil([] { return CountOf(kDone) == 1; }));
  EXPECT_EQ(LogLines(), (QStringList{kLaunch, kReading, kReading, "Read 0B.", kAbortLine, kDone}));
}

TEST_F(WorkerTest, AnAppendThatThrowsEndsTheWorkerWithoutAFurtherLine) {
  ExpectTheWorkerEndsAndTheOthersGoOn<OtherFault>(*pipe_);
}

TEST_F(WorkerTest, AnAppendOutOfMemoryEndsOnlyItsWorker) {
  ExpectTheWorkerEndsAndTheOthersGoOn<OutOfMemory>(*pipe_);
}

// Exposes the relay to the test.
class RelayThread : public TThread {
 public:
  using TThread::Synchronize;

 protected:
  void Execute() override {}
};

TEST_F(WorkerTest, ARelayMadeOnTheMainThreadRunsAtOnce) {
  auto* thread = TThread::Create<RelayThread>(true);
  bool ran = false;
  thread->Synchronize([&] { ran = true; });
  EXPECT_TRUE(ran);
}

// The mend of the kept objects: a worker whose thread has ended is freed by
// the next launch, so that a long run of trials does not grow.
TEST_F(WorkerTest, FinishedWorkersAreFreedByTheNextLaunch) {
  constexpr int kWorkers = 50;
  for (int i = 0; i < kWorkers; ++i) pipe_->Queue({5, {}});
  const std::uint64_t before = TBulkThread::Alive();
  const int threads = ThreadCount();
  Launch(kWorkers);
  EXPECT_GE(TBulkThread::Alive(), static_cast<std::uint64_t>(kWorkers));
  ASSERT_TRUE(ServeUntil([] { return CountOf(kDone) == kWorkers; }));
  // Their threads end just after their last line.
  ASSERT_TRUE(ServeUntil([&] { return ThreadCount() <= threads; }));
  Launch();  // waits in its read
  ASSERT_TRUE(ServeUntil([&] { return pipe_->Pending() == 1; }));
  EXPECT_LE(TBulkThread::Alive(), before + 1);
  pipe_->Abort();
  ASSERT_TRUE(ServeUntil([] { return CountOf(kDone) == kWorkers + 1; }));
}

TEST_F(WorkerTest, FinishedWorkersGiveTheirThreadsBack) {
  const int before = ThreadCount();
  constexpr int kWorkers = 200;
  for (int i = 0; i < kWorkers; ++i) pipe_->Queue({5, {}});
  Launch(kWorkers);
  ASSERT_TRUE(ServeUntil([] { return CountOf(kDone) == kWorkers; }));
  ASSERT_TRUE(ServeUntil([&] { return ThreadCount() <= before; }))
      << ThreadCount() << " threads, " << before << " before";
}

}  // namespace
