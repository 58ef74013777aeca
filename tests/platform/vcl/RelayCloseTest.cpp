// Once the event loop has ended, no relayed call runs again.
#include <vcl/Thread.h>

#include <EventLoop.h>
#include <gtest/gtest.h>

#include <atomic>

namespace {

// Relays calls without end; counts those the main thread ran.
class Streamer : public TThread {
 public:
  std::atomic<int> served{0};
  std::atomic<int> made{0};

 protected:
  void Execute() override {
    while (true) {
      made.fetch_add(1);
      Synchronize([this] { served.fetch_add(1); });
    }
  }
};

TEST(RelayAfterTheLoop, IsNeverServedAndTheWorkerWaits) {
  Streamer* streamers[3];
  for (int i = 0; i < 3; ++i) streamers[i] = TThread::Create<Streamer>(false);
  ASSERT_TRUE(ServeUntil([&] { return streamers[2]->served.load() > 100; }));

  vcl::MainThreadCalls::Close();
  int served[3];
  for (int i = 0; i < 3; ++i) served[i] = streamers[i]->served.load();
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents();

  // Each worker made at most the one call that was pending, and it was dropped.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(streamers[i]->served.load(), served[i]);
    EXPECT_LE(streamers[i]->made.load(), served[i] + 1);
    EXPECT_FALSE(streamers[i]->Finished());
  }
}

}  // namespace
