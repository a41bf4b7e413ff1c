/*
 * Tests the bug report file. KeepFrom picks where to cut existing content so that old plus new
 * bytes stay within a limit. SaveReport appends beside the program, trims to
 * settings::BugRepFileSize, and falls back to StateReportFile when the program's folder cannot be
 * written. Reports are built to exact sizes so the limits can be hit to the byte.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "crashreport/Report.h"
#include "crashreport/ReportFile.h"
#include "crashreport/Settings.h"
#include "tests/crashreport/EnvGuard.h"
#include "tests/support/TestHost.h"

namespace pairsweep::crashreport {
namespace {

namespace fs = std::filesystem;
using testing::TTempDir;

// A report of exactly `size` bytes, named by `tag` in its first line.
std::string ReportOfSize(char tag, std::size_t size) {
  // The second line puts kReportStart in the middle of a body line, which must never count as a
  // report start. resize pads with 'x' or cuts back to size - 1, and the final newline makes
  // exactly size bytes; for size 100 that is 99 bytes plus "\n".
  std::string report = std::string(kReportStart) + tag + "\n";
  report += "\nerror details:\n  " + std::string(kReportStart) + "typed by the user\n";
  report.resize(size - 1, 'x');
  return report + "\n";
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// With a=300, b=200, c=100 and a limit of 1000, adding 400 makes exactly 1000 and keeps
// everything. Adding 401 would make 1001, so a goes and 300 + 401 fits. Adding 800 leaves room
// only for c (900). Adding 1200 is over on its own, so nothing is kept. In the junk case, the 5
// junk bytes plus 300 plus 700 is 1005, so only the junk goes.
TEST(KeepFromTest, DropsOnlyWholeOldestReports) {
  const std::string a = ReportOfSize('a', 300), b = ReportOfSize('b', 200),
                    c = ReportOfSize('c', 100);
  const std::string abc = a + b + c;
  struct TCase {
    const char* Name;
    std::string Existing;
    std::size_t Added;
    std::int64_t Limit;
    std::string Kept;
  } cases[] = {
      {"everything fits", abc, 400, 1000, abc},
      {"exactly at the limit", abc, 400, 1000, abc},
      {"one byte over drops the oldest", abc, 401, 1000, b + c},
      {"dropping two", abc, 800, 1000, c},
      {"a new report over the limit keeps nothing", abc, 1200, 1000, ""},
      {"text before the first report goes first", "junk\n" + b + c, 700, 1000, b + c},
      {"a marker inside a report's body is not a start", a, 800, 1000, ""},
      {"empty file", "", 50, 1000, ""},
  };
  for (const TCase& c : cases) {
    // KeepFrom returns an offset into Existing; the kept text is the suffix from there.
    const std::size_t from = KeepFrom(c.Existing, c.Added, c.Limit);
    EXPECT_EQ(c.Existing.substr(from), c.Kept) << c.Name;
  }
}

TEST(SaveReportTest, AppendsBesideTheProgramWithinTheLimit) {
  TTempDir dir;
  const fs::path program = dir.Path() / "pairsweep";
  const fs::path file = dir.Path() / settings::BugRepFile;

  EXPECT_EQ(SaveReport(ReportOfSize('1', 100), program), file);
  EXPECT_EQ(SaveReport(ReportOfSize('2', 100), program), file);
  EXPECT_EQ(ReadFile(file), ReportOfSize('1', 100) + ReportOfSize('2', 100)) << "appended in order";

  std::string expected;
  for (char tag : {'3', '4', '5', '6'}) {
    SaveReport(ReportOfSize(tag, 30000), program);
  }
  // 100 + 100 + 4 * 30000 is over 100000: the two small ones and the first big one go.
  EXPECT_EQ(ReadFile(file),
            ReportOfSize('4', 30000) + ReportOfSize('5', 30000) + ReportOfSize('6', 30000));
  EXPECT_FALSE(fs::exists(file.string() + ".new"));
}

// Only e and the new report remain: 60000 + 1000 is 61000, and keeping d as well would need 121000
// bytes.
TEST(SaveReportTest, AFileAlreadyOverTheLimitIsBroughtWithinIt) {
  TTempDir dir;
  const fs::path program = dir.Path() / "pairsweep";
  const fs::path file = dir.Path() / settings::BugRepFile;
  // Left by an earlier version, or by hand: far more than the limit, whole reports only.
  std::string old;
  for (char tag : {'a', 'b', 'c', 'd', 'e'}) old += ReportOfSize(tag, 60000);
  std::ofstream(file, std::ios::binary) << old;

  SaveReport(ReportOfSize('n', 1000), program);
  EXPECT_EQ(ReadFile(file), ReportOfSize('e', 60000) + ReportOfSize('n', 1000))
      << "the newest whole reports that fit, and the new one";
}

// The 150000-byte report is over the limit on its own. The old 1000-byte report stays, and the new
// one is cut at a line end to what fits after it, keeping at least its first line.
TEST(SaveReportTest, AReportOverTheLimitIsNeverWrittenWhole) {
  TTempDir dir;
  const fs::path program = dir.Path() / "pairsweep";
  SaveReport(ReportOfSize('o', 1000), program);
  SaveReport(ReportOfSize('x', 150000), program);
  const std::string saved = ReadFile(dir.Path() / settings::BugRepFile);
  EXPECT_LE(saved.size(), static_cast<std::size_t>(settings::BugRepFileSize));
  EXPECT_EQ(saved.rfind(ReportOfSize('o', 1000) + std::string(kReportStart) + "x\n", 0), 0u)
      << "the new report, cut at a line end, after the old one";
}

TEST(SaveReportTest, FallsBackToTheStateFolderWhenTheProgramsFolderIsNotWritable) {
  TTempDir state;
  TEnvGuard guard("XDG_STATE_HOME", state.Path().string());
  // Nobody, not even root, creates files in /proc.
  const fs::path program = "/proc/self/pairsweep";
  const fs::path expected = state.Path() / "pairsweep" / "bugreport.txt";
  EXPECT_EQ(StateReportFile(), expected);
  EXPECT_EQ(SaveReport(ReportOfSize('s', 64), program), expected);
  EXPECT_EQ(ReadFile(expected), ReportOfSize('s', 64));
}

TEST(SaveReportTest, StateFolderDefaultsToLocalStateInHome) {
  TTempDir home;
  // An empty XDG_STATE_HOME counts as unset, so the path comes from HOME plus .local/state.
  TEnvGuard noState("XDG_STATE_HOME", "");
  TEnvGuard guard("HOME", home.Path().string());
  EXPECT_EQ(StateReportFile(), home.Path() / ".local" / "state" / "pairsweep" / "bugreport.txt");
}

}  // namespace
}  // namespace pairsweep::crashreport
