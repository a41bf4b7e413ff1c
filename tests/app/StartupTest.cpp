// The program itself, started without a display it can reach: one line on standard error, status
// 1, and no report. The program runs from a copy in a temporary directory, so that a report
// "beside the program file" would land where the test looks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <algorithm>
#include <filesystem>

#include "app/DisplayCheck.h"
#include "tests/support/TestHost.h"

namespace pairsweep::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Lists every non-directory below root as a path relative to it, so the check can demand the
// copied program and nothing else.
std::vector<std::string> FilesUnder(const fs::path& root) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), root).string());
  }
  return files;
}

TEST(StartupTest, NoReachableDisplayGivesOneLineStatusOneAndNoReport) {
  struct TCase {
    const char* Name;
    std::vector<std::pair<QString, QString>> Environment;
    const char* Reason;
  };
  // Each case leaves the program a different way to miss a display, and names the text its one
  // error line must contain.
  const TCase cases[] = {
      {"NoDisplayNamed", {}, "neither DISPLAY nor WAYLAND_DISPLAY is set"},
      // Nothing listens on display 4711, so Qt gives up on it.
      {"DisplayNobodyServes", {{"DISPLAY", ":4711"}}, "could not connect to display :4711"},
      {"PlatformNamedWithoutDisplay", {{"QT_QPA_PLATFORM", "xcb"}}, "could not connect to display"},
  };
  // An X server's socket for display 4711 would let the second case connect.
  ASSERT_FALSE(fs::exists("/tmp/.X11-unix/X4711")) << "display 4711 is served on this machine";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::TTempDir dir;
    const fs::path program = dir.Path() / "bin" / "pairsweep";
    fs::create_directories(program.parent_path());
    // A copy inside the temporary directory, so anything written beside the program file lands
    // under FilesUnder's root.
    fs::copy_file(PAIRSWEEP_PROGRAM, program);
    fs::create_directories(dir.Path() / "home");

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Clears everything that could name a display, a platform or a place for state, so each case
    // sets only what it tests.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE",
                             "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
      environment.remove(name);
    }
    environment.insert("HOME", QString::fromStdString((dir.Path() / "home").string()));
    // HOME and the runtime directory point inside dir too, so a report written to either is also
    // caught.
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(dir.Path().string()));
    for (const auto& [name, value] : c.Environment) environment.insert(name, value);
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(QString::fromStdString(dir.Path().string()));
    process.start(QString::fromStdString(program.string()), {});
    // A hung program fails here after thirty seconds rather than stalling the suite.
    ASSERT_TRUE(process.waitForFinished(30000));

    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 1);
    const std::string error = process.readAllStandardError().toStdString();
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    // The line must begin with this prefix; the case's reason follows somewhere after it.
    EXPECT_EQ(error.rfind("pairsweep: no display to open the window on (", 0), 0u) << error;
    EXPECT_THAT(error, HasSubstr(c.Reason));
    EXPECT_THAT(FilesUnder(dir.Path()), ElementsAre("bin/pairsweep")) << "a report was written";
  }
}

}  // namespace
}  // namespace pairsweep::app
