/*
 * Death tests for the crash path. Each child process installs the fatal signal handlers, then
 * faults, aborts or lets an exception escape, and the parent reads bugreport.txt from the
 * temporary directory the child gave as its program folder. The checks cover three things. Each
 * signal leaves exactly one report with the expected header and sections. A report saved on the
 * ordinary path and one written from the signal handler share field names, section order, time
 * zone offset and identity lines. The terminate handler saves one report of the escaping
 * exception, and the abort that follows adds none.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "base/Errors.h"
#include "crashreport/CrashReporter.h"
#include "crashreport/FatalSignals.h"
#include "crashreport/Report.h"
#include "crashreport/ReportFile.h"
#include "tests/support/TestHost.h"

namespace pairsweep::crashreport {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TTempDir;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts a marker only where it begins the text or follows a newline, so a marker in the middle of
// a line is not a report start.
std::size_t ReportsIn(const std::string& text) {
  std::size_t count = 0;
  // ++at moves one past each hit, so find does not return the same position again.
  for (std::size_t at = 0; (at = text.find(kReportStart, at)) != std::string::npos; ++at) {
    if (at == 0 || text[at - 1] == '\n') ++count;
  }
  return count;
}

// A write to a page that may not be touched: a real fault, and no undefined behaviour for the
// sanitizers to stop first.
[[gnu::noinline]] void WriteToGuardPage() {
  // PROT_NONE allows no access to the mapped page, so the store below faults with SIGSEGV.
  // volatile keeps the store from being optimised away.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}
[[gnu::noinline]] void DivideByZero() {
#if defined(__x86_64__)
  // On x86-64, idiv by a zeroed ecx traps in hardware and gives SIGFPE; cltd first sign-extends
  // eax into edx. Other targets raise the signal directly.
  asm volatile("xor %%ecx, %%ecx\n\tmov $1, %%eax\n\tcltd\n\tidiv %%ecx" ::: "eax", "ecx", "edx");
#else
  raise(SIGFPE);
#endif
}

TEST(FatalSignalDeathTest, EachSignalLeavesASavedReport) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into the parent's directory
  struct TCase {
    const char* Name;
    int Signal;
    void (*Raise)();
  } cases[] = {
      {"SIGSEGV", SIGSEGV, WriteToGuardPage},       {"SIGFPE", SIGFPE, DivideByZero},
      {"SIGILL", SIGILL, [] { __builtin_trap(); }}, {"SIGABRT", SIGABRT, [] { std::abort(); }},
      {"SIGBUS", SIGBUS, [] { raise(SIGBUS); }},
  };
  // A fresh directory per case, so each file holds only that case's report, which ReportsIn checks
  // as exactly 1.
  for (const TCase& c : cases) {
    TTempDir dir;
    const fs::path program = dir.Path() / "pairsweep";
    // The child must die by the same signal it raised, with stderr matching "fatal signal" and the
    // signal name, so the handler writes the report and still ends the process by that signal.
    EXPECT_EXIT(
        {
          InstallFatalSignalHandlers({program.string(), "0.1.0"});
          c.Raise();
        },
        ::testing::KilledBySignal(c.Signal), std::string("fatal signal ") + c.Name)
        << c.Name;
    const std::string report = ReadFile(dir.Path() / "bugreport.txt");
    EXPECT_EQ(report.rfind(kReportStart, 0), 0u) << c.Name;
    EXPECT_EQ(ReportsIn(report), 1u) << c.Name;
    EXPECT_THAT(report, HasSubstr(std::string("\nexception class    : ") + c.Name + "\n"));
    EXPECT_THAT(report, HasSubstr("\nprogram file       : " + program.string() + "\n"));
    for (const char* title :
         {"\nerror details:\n", "\nstack of the error's origin (thread ", "\nthreads:\n  thread ",
          "\ncpu registers:\n  rax = ", "\nstack dump:\n  ", "\ndisassembling:\n  > ",
          "\nlist of loaded modules:\n  ", "\nlist of running processes:\n  ",
          "\nlist of installed hardware:\n  cpu: "}) {
      EXPECT_THAT(report, HasSubstr(title)) << c.Name;
    }
    // The module name with an offset shows that frames are resolved against this test binary.
    EXPECT_THAT(report, HasSubstr(" pairsweep_crashreport_tests +")) << c.Name;
  }
}

// The reports in `text`, each from its "date/time" line on.
std::vector<std::string> Reports(const std::string& text) {
  // The first loop only counts line-start markers to size the vector. The second loop finds them
  // again, and each report runs from its start up to the next line-start marker or the end of the
  // text.
  std::vector<std::string> reports;
  for (std::size_t at = 0; (at = text.find(kReportStart, at)) != std::string::npos; ++at) {
    if (at == 0 || text[at - 1] == '\n') reports.emplace_back();
  }
  std::size_t start = 0;
  for (std::string& report : reports) {
    // Starting at start + 1 skips the marker at start itself. A marker that does not follow a
    // newline is passed over one byte at a time.
    std::size_t end = start + 1;
    while ((end = text.find(kReportStart, end)) != std::string::npos && text[end - 1] != '\n')
      ++end;
    report = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end;
  }
  return reports;
}

// The names of a report's header fields, then its section titles (without what follows the title
// proper, such as the thread), in order.
std::vector<std::string> Outline(const std::string& report) {
  // Lines before the first blank line form the header, and each unindented one gives its field
  // name, cut at the double space before the padding. After that, only a line right after a blank
  // line counts as a title, cut at the first colon or parenthesis. So "stack of the error's origin
  // (thread 1 ...)" becomes "stack of the error's origin " with a trailing space.
  std::vector<std::string> outline;
  bool header = true, afterBlank = false;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) {
      header = false;
      afterBlank = true;
      continue;
    }
    if (header && line[0] != ' ') outline.push_back(line.substr(0, line.find("  ")));
    if (!header && afterBlank) outline.push_back(line.substr(0, line.find_first_of(":(")));
    afterBlank = false;
  }
  return outline;
}

[[gnu::noinline]] void FailExport() { throw EInOutError("Cannot create file \"x\"."); }

// The child first saves a report on the ordinary path from a caught exception, then faults. So the
// file holds two reports: index 0 from the ordinary path, index 1 from the signal handler.
TEST(FatalSignalDeathTest, BothPathsWriteTheSameHeaderFieldsAndSectionsInTheSameOrder) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into the parent's directory
  TTempDir dir;
  const fs::path program = dir.Path() / "pairsweep";
  EXPECT_EXIT(
      {
        InstallFatalSignalHandlers({program.string(), "0.1.0"});
        std::exception_ptr error;
        try {
          FailExport();
        } catch (...) {
          error = std::current_exception();
        }
        SaveReport(BuildReport(error, {program.string(), "0.1.0"}).Text(), program);
        WriteToGuardPage();
      },
      ::testing::KilledBySignal(SIGSEGV), "fatal signal SIGSEGV");
  const std::vector<std::string> reports = Reports(ReadFile(dir.Path() / "bugreport.txt"));
  ASSERT_EQ(reports.size(), 2u);
  const std::vector<std::string> ordinary = Outline(reports[0]), fatal = Outline(reports[1]);
  EXPECT_THAT(ordinary, ElementsAre("date/time", "computer name", "user name", "operating system",
                                    "program file", "version", "program up time", "exception class",
                                    "exception message", "thrown at", "error details",
                                    "stack of the error's origin ", "threads", "cpu registers",
                                    "stack dump", "disassembling", "list of loaded modules",
                                    "list of running processes", "list of installed hardware"));
  EXPECT_EQ(ordinary, fatal);
  // One clock and one time zone: both dates are local time with the same offset ("+0200").
  const auto offset = [](const std::string& r) { return r.substr(r.find('\n') - 5, 5); };
  EXPECT_EQ(offset(reports[0]), offset(reports[1]));
  for (const char* field :
       {"computer name      : ", "user name          : ", "operating system   : ",
        "program file       : ", "version            : "}) {
    // Takes the field's line from its leading newline up to the next newline; a field missing from
    // a report gives an empty string.
    const auto line = [&](const std::string& report) {
      const std::size_t at = report.find(std::string("\n") + field);
      return at == std::string::npos ? std::string()
                                     : report.substr(at, report.find('\n', at + 1) - at);
    };
    EXPECT_EQ(line(reports[0]), line(reports[1])) << field;
  }
}

[[gnu::noinline]] void ConnectToStore() { throw EOleError("Server execution failed"); }
// An exception leaving a noexcept function makes the runtime call std::terminate, which runs the
// handler installed below.
[[gnu::noinline]] void ThrowPastNoexcept() noexcept { ConnectToStore(); }

TEST(FatalSignalDeathTest, TerminateSavesOneReportOfTheException) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into the parent's directory
  TTempDir dir;
  const fs::path program = dir.Path() / "pairsweep";
  // reporter is static so the captureless lambda given to set_terminate can reach it.
  // HandleTerminate must save the report before the abort, and the SIGABRT that follows must add
  // no second report.
  EXPECT_EXIT(
      {
        static TCrashReporter reporter({program.string(), "0.1.0"}, {});
        InstallFatalSignalHandlers(reporter.Program());
        std::set_terminate([] { reporter.HandleTerminate(); });
        ThrowPastNoexcept();
      },
      ::testing::KilledBySignal(SIGABRT), "terminated");
  const std::string report = ReadFile(dir.Path() / "bugreport.txt");
  EXPECT_EQ(ReportsIn(report), 1u) << "the abort that follows adds no report of its own";
  EXPECT_THAT(report, HasSubstr("\nexception class    : pairsweep::EOleError\n"));
  EXPECT_THAT(report, HasSubstr("\nexception message  : Server execution failed\n"));
  // The saved stack must include the function that threw.
  EXPECT_THAT(report, HasSubstr("ConnectToStore()"));
}

}  // namespace
}  // namespace pairsweep::crashreport
