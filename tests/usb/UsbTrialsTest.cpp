// A run of trials in the real window against a USB device emulated by
// umockdev, through the libusb backend: every abort is a cancelled URB.
#include "EmulatedUsb.h"

#include <app/MainUnit.h>
#include <trials/TrialRunner.h>
#include <trials/WindowTrials.h>
#include <vcl/Application.h>

#include <EventLoop.h>
#include <LogLines.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

TEST(UsbTrials, EveryTrialEndsOnTheEmulatedDevice) {
  usbtest::EmulatedBus bus;
  ASSERT_TRUE(bus.Active()) << "run with LD_PRELOAD=libumockdev-preload.so.0";
  bus.Add({.port = 1});
  // The program's library reads its settings at its first use, the start-up resolve.
  setenv("AIOUSB_BACKEND", "usb", 1);
  ASSERT_TRUE(Application->CreateForm(MainForm, TestLog()));
  ASSERT_EQ(LogLines().first(), "Device found at 0.");

  trials::TrialRunner runner(trials::TargetOf(*MainForm), TestLog());
  trials::TrialSettings settings;
  // PIPEABORT_USB_TRIALS makes a longer run for the figures.
  const char* count = std::getenv("PIPEABORT_USB_TRIALS");
  settings.trials = count ? std::atoi(count) : 15;
  settings.workers = 2;
  // The reads' URBs are submitted by then, also in a sanitized build on a
  // loaded machine, where the event thread's busy poll of the emulated
  // descriptor takes a core: an abort before its read would hang the trial.
  settings.settleMs = 200;
  settings.deadlineMs = 5000;
  ASSERT_TRUE(runner.Start(settings));
  ASSERT_TRUE(ServeUntil([&] { return !runner.Running(); }, 300000));
  const trials::TrialSummary& summary = runner.Summary();
  std::printf("%s\n", summary.Line().toUtf8().constData());
  EXPECT_EQ(summary.run, settings.trials);
  EXPECT_EQ(summary.Count(trials::Verdict::Ended), settings.trials) << summary.Line().toStdString();
  EXPECT_GT(summary.p50, 0u);
}

}  // namespace
