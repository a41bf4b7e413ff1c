/*
 * Tests building and formatting a bug report. BuildReport takes a caught exception_ptr plus the
 * program path and version, the TBugReport it returns takes contact and detail fields, and Text
 * renders it. The checks cover header lines, each section's indented body, the origin stack taken
 * at the throw site, and a second named thread's own stack. They also check that user text cannot
 * fake a new report or section at the left margin. For FitToLimit, they check that section bodies
 * are dropped, stack dump first and threads next, until the text fits.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <thread>

#include "base/Errors.h"
#include "crashreport/Report.h"
#include "crashreport/Settings.h"

namespace pairsweep::crashreport {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The indented lines under the section `title`.
std::string Section(const std::string& text, const std::string& title) {
  // Finds the title after a newline and skips the title line. It then collects the following lines
  // that start with two spaces, so the first unindented or blank line ends the body. A missing
  // title gives an empty string.
  std::size_t at = text.find("\n" + title);
  if (at == std::string::npos) return {};
  at = text.find('\n', at + 1) + 1;
  std::string body;
  while (at < text.size() && text.compare(at, 2, "  ") == 0) {
    const std::size_t end = text.find('\n', at);
    body += text.substr(at, end - at + 1);
    at = end + 1;
  }
  return body;
}

[[gnu::noinline]] void CreateExportFile() {
  throw EInOutError("Cannot create file \"/x/{1}.eml\". Permission denied");
}

// Catching in a separate function lets the test tell the throw site from the catch site in the
// origin stack.
[[gnu::noinline]] std::exception_ptr CaughtFarAway() {
  try {
    CreateExportFile();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(ReportTest, HoldsEverySectionAndTheStackOfTheThrowSite) {
  // A second thread, to be listed with its own stack.
  std::promise<void> release;
  std::thread worker([future = release.get_future()]() mutable {
    pthread_setname_np(pthread_self(), "scan-helper");
    future.wait();
  });
  // Waits until the worker has set its name, so the report built next sees it as scan-helper. The
  // worker then blocks on the future until it is released.
  while (true) {
    char name[32] = {};
    pthread_getname_np(worker.native_handle(), name, sizeof name);
    if (std::string(name) == "scan-helper") break;
    std::this_thread::yield();
  }

  TBugReport report = BuildReport(CaughtFarAway(), {"/opt/pairsweep/pairsweep", "0.1.0"});
  report.ContactName = "Ada";
  report.ContactEmail = "ada@example.org";
  report.ErrorDetails = "pressed Start";
  const std::string text = report.Text();
  // Released only after BuildReport and Text have run, so the worker is alive and named
  // throughout.
  release.set_value();
  worker.join();

  EXPECT_EQ(text.rfind(kReportStart, 0), 0u) << "a report begins with its date";
  for (const char* line :
       {"\ncomputer name      : ", "\nuser name          : ", "\noperating system   : Debian",
        "\nprogram file       : /opt/pairsweep/pairsweep\n", "\nversion            : 0.1.0\n",
        "\nprogram up time    : ", "\nexception class    : pairsweep::EInOutError\n",
        "\nexception message  : Cannot create file \"/x/{1}.eml\". Permission denied\n",
        "\ncontact name       : Ada\n", "\ncontact email      : ada@example.org\n",
        "\nerror details:\n  pressed Start\n"}) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  for (const char* title :
       {"threads:", "cpu registers:", "stack dump:", "disassembling:", "list of loaded modules:",
        "list of running processes:", "list of installed hardware:"}) {
    EXPECT_FALSE(Section(text, title).empty()) << title;
  }

  const std::string origin = Section(text, "stack of the error's origin");
  const std::string first = origin.substr(0, origin.find('\n'));
  EXPECT_THAT(first, HasSubstr("CreateExportFile()")) << "the thrower, not the place that caught";
  EXPECT_THAT(first, HasSubstr("pairsweep_crashreport_tests +")) << "module-relative address";
  EXPECT_THAT(first, HasSubstr("ReportTest.cpp:")) << "source line";
  // The catching function appears in the origin stack below the thrower.
  EXPECT_THAT(origin, HasSubstr("CaughtFarAway()"));

  const std::string threads = Section(text, "threads:");
  const std::size_t helper = threads.find("\"scan-helper\"");
  ASSERT_NE(helper, std::string::npos);
  // The helper's entry runs up to the next "\nthread". Its stack must hold the worker's lambda,
  // whose demangled name contains the enclosing test's name.
  EXPECT_THAT(threads.substr(helper, threads.find("\nthread", helper) - helper),
              HasSubstr("HoldsEverySectionAndTheStackOfTheThrowSite"))
      << "the other thread's own stack";

  EXPECT_THAT(Section(text, "cpu registers:"), HasSubstr("rip = "));
  EXPECT_THAT(Section(text, "disassembling:"), HasSubstr("> pairsweep_crashreport_tests +"))
      << "the call that threw is marked";
  EXPECT_THAT(Section(text, "list of loaded modules:"), HasSubstr("libstdc++"));
  // Linux keeps a process name to 15 characters, so pairsweep_crashreport_tests shows as
  // pairsweep_crash.
  EXPECT_THAT(Section(text, "list of running processes:"),
              HasSubstr(std::to_string(getpid()) + "  pairsweep_crash"));
  EXPECT_THAT(Section(text, "list of installed hardware:"), HasSubstr("cpu: "));
  EXPECT_THAT(Section(text, "list of installed hardware:"), HasSubstr("memory: "));
}

// Both the message and the details contain a fake date/time line, a blank line and a section
// title. Text must keep them off the margin, so exactly one line-start marker exists, and the only
// "\n\nthreads:" is the real section followed by its thread list.
TEST(ReportTest, MultiLineTextStaysOutOfTheLeftMargin) {
  TBugReport report =
      BuildReport(std::make_exception_ptr(EInOutError("first\ndate/time          : x\n\nthreads:")),
                  {"/opt/pairsweep/pairsweep", "0.1.0"});
  report.ErrorDetails = "date/time          : typed\n\nstack dump:";
  const std::string text = report.Text();
  std::size_t starts = 0;
  for (std::size_t at = 0; (at = text.find(kReportStart, at)) != std::string::npos; ++at) {
    if (at == 0 || text[at - 1] == '\n') ++starts;
  }
  EXPECT_EQ(starts, 1u) << text;
  EXPECT_EQ(text.find("\n\nthreads:"), text.find("\n\nthreads:\n  thread ")) << "one section";
}

// A report with a message of `messageSize` bytes and sections whose bodies are lines of one letter:
// o origin, t threads, r registers, d stack dump, m modules, e error details.
std::string SyntheticReport(std::size_t messageSize) {
  // Each body line is two spaces, 98 letters and a newline, which is 101 bytes. So the stack dump
  // body is 2020 bytes and the threads body is 3030.
  const auto body = [](char letter, int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += "  " + std::string(98, letter) + "\n";
    return text;
  };
  return std::string(kReportStart) + "now\nexception message  : " + std::string(messageSize, 'x') +
         "\n\nerror details:\n" + body('e', 1) +
         "\nstack of the error's origin (thread 1 \"x\"):\n" + body('o', 10) + "\nthreads:\n" +
         body('t', 30) + "\ncpu registers:\n" + body('r', 2) + "\nstack dump:\n" + body('d', 20) +
         "\nlist of loaded modules:\n" + body('m', 10) + "\n";
}

// Over counts from the full text's size. One byte over drops only the 2020-byte dump. 2500 is more
// than the dump frees, so the 3030-byte threads body goes too. A 20000-byte message puts the
// header alone over the limit, so every body is gone and only the start remains, still ending in a
// newline.
TEST(FitToLimitTest, SectionsGiveWayStackDumpAndThreadsFirstAndTheLimitHolds) {
  struct TCase {
    const char* Name;
    std::size_t MessageSize;
    std::size_t Over;  // how far the report is over the limit
    std::string Gone, Kept;
  } cases[] = {
      {"within the limit", 10, 0, "", "eotrdm"},
      {"one byte over: the stack dump", 10, 1, "d", "eotrm"},
      {"over by more than the dump: the threads too", 10, 2500, "dt", "eorm"},
      {"the header alone over: its end", 20000, 20000, "eotrdm", ""},
  };
  for (const TCase& c : cases) {
    std::string text = SyntheticReport(c.MessageSize);
    const std::size_t limit = text.size() - c.Over;
    // FitToLimit returns the length to keep, and resize applies it.
    text.resize(FitToLimit(text.data(), text.size(), limit));
    EXPECT_LE(text.size(), limit) << c.Name;
    EXPECT_EQ(text.rfind(kReportStart, 0), 0u) << c.Name;
    EXPECT_EQ(text.back(), '\n') << c.Name;
    for (char letter : c.Gone) {
      EXPECT_THAT(text, Not(HasSubstr(std::string(98, letter)))) << c.Name << ": " << letter;
    }
    for (char letter : c.Kept) {
      EXPECT_THAT(text, HasSubstr(std::string(98, letter))) << c.Name << ": " << letter;
    }
    // With a long message the titles themselves can be cut, so title order is checked only for
    // short messages.
    if (c.MessageSize < 100) {
      EXPECT_LT(text.find("\nthreads:\n"), text.find("\nstack dump:\n")) << "titles stay";
    }
  }
}

// A 150000-byte message alone is over BugRepFileSize. Text must still return a report within the
// limit that starts with the date marker.
TEST(FitToLimitTest, AReportWithAHugeMessageStaysWithinTheLimit) {
  const TBugReport report = BuildReport(
      std::make_exception_ptr(EInOutError(std::string(150000, 'x'))), {"/opt/pairsweep", "0.1.0"});
  const std::string text = report.Text();
  EXPECT_LE(text.size(), static_cast<std::size_t>(settings::BugRepFileSize));
  EXPECT_EQ(text.rfind(kReportStart, 0), 0u);
}

}  // namespace
}  // namespace pairsweep::crashreport
