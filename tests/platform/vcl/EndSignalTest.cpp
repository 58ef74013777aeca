// The end of the user's session closes the window the normal way.
#include <vcl/Application.h>
#include <vcl/Form.h>

#include <EventLoop.h>
#include <gtest/gtest.h>
#include <QTimer>

#include <csignal>

namespace {

class PlainForm : public TForm {
 public:
  PlainForm() : TForm(200, 100) {}
};

class EndSignal : public testing::TestWithParam<int> {};

TEST_P(EndSignal, ClosesTheMainFormAndEndsTheLoop) {
  static PlainForm* form = nullptr;
  if (!form) {
    ASSERT_TRUE(Application->CreateForm(form));
  }
  form->ShowFirst();
  ASSERT_TRUE(ServeUntil([] { return form->isVisible(); }));
  bool quit = false;
  auto connection =
      QObject::connect(Application, &QCoreApplication::aboutToQuit, [&] { quit = true; });
  std::raise(GetParam());
  // The window closes and, being the last one, ends the event loop.
  QTimer::singleShot(10000, Application, [] { QCoreApplication::exit(2); });
  EXPECT_EQ(Application->exec(), 0);
  EXPECT_FALSE(form->isVisible());
  EXPECT_TRUE(quit);
  QObject::disconnect(connection);
}

INSTANTIATE_TEST_SUITE_P(Signals, EndSignal, testing::Values(SIGTERM, SIGHUP, SIGINT));

}  // namespace
