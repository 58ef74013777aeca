// GoogleTest's main for tests that need the application object.
#include <vcl/Application.h>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  TApplication application;
  return RUN_ALL_TESTS();
}
