// Runs GoogleTest inside the program's application object, on the offscreen platform, with the
// user's home and runtime folders in temporary directories.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/Application.h"
#include "tests/support/TestHost.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Qt makes one under /tmp when none is set, and it would outlive the tests.
  pairsweep::testing::TTempDir runtime;
  setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
  pairsweep::testing::TTempDir home;
  setenv("HOME", home.Path().c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  pairsweep::app::TPairsweepApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
