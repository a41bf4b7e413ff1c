// The bug report: what the reporter knows about one error, as the text that is shown, saved and
// sent. Every report, the one for an exception and the one for a fatal signal alike, is written by
// the functions below, into a TTextWriter; they are safe to run inside a signal handler, with the
// exceptions that FatalSignals.h names (stack walking, and an ICodeNames, which the signal handler
// goes without).
//
// Layout of the text: the header, one "name : value" line each, starting with "date/time"; then
// the sections, each a blank line, a title line ending in ":" and its lines indented by two blanks.
// Only a header's first line starts at the left margin and no blank line falls inside a section,
// so a saved file splits cleanly into whole reports at the lines that begin with kReportStart, and
// a report into sections at its blank lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "crashreport/TextWriter.h"
#include "crashreport/ThrowHook.h"

namespace pairsweep::crashreport {

inline constexpr std::string_view kReportStart = "date/time          : ";

struct TProgramInfo {
  std::string ProgramFile;  // the absolute path of the program's file
  std::string Version;
};

// What a report says that needs the C library's non-reentrant parts, gathered once by
// PrepareFacts. Writing a report only reads it.
struct TReportFacts {
  TProgramInfo Program;
  std::string UserName;
  long UtcOffset = 0;  // seconds east of UTC when gathered: the time zone of the report's date
};

// Gathers the facts, and readies once per process what a report written inside a signal handler
// needs: the unwinder, the disassembler and the signal by which other threads are asked for their
// stacks. Not signal-safe.
TReportFacts PrepareFacts(const TProgramInfo& program);

// Names code addresses beyond module and offset: the function and its source line, from debug
// information. Not signal-safe: the fatal-signal report goes without. Abstract so that the report
// writer does not depend on the debug-information library.
class ICodeNames {
 public:
  virtual ~ICodeNames() = default;
  // Appends "  function [inlined g]  file:line (+n)" for `address`, as far as known.
  virtual void AppendName(TTextWriter& text, std::uintptr_t address, bool returnAddress) const = 0;
  // Where the function that holds `address` begins; 0 when unknown.
  virtual std::uintptr_t FunctionStart(std::uintptr_t address, bool returnAddress) const = 0;
};

// What one report is about. Borrows what it points to for the length of the writing.
struct TErrorOrigin {
  std::string_view ExceptionClass, ExceptionMessage;
  // The stack, registers and stack memory of the origin. Its frames are return addresses, except
  // that with FirstIsFault the first is the address of the instruction that faulted.
  const TThrowSite* Site = nullptr;
  bool FirstIsFault = false;
  std::string_view StackNote;  // a line that heads the origin's stack; may be empty
};

// Memory that writing one report needs besides its text. The fatal-signal handler keeps one set
// aside; the ordinary path allocates its own, so that both can write at the same time.
struct TReportScratch {
  char Maps[256 * 1024];  // /proc/self/maps: the modules and the names of code addresses
  std::size_t MapsSize = 0;
  char Directory[16 * 1024];          // directory entries while a directory is listed
  char File[256 * 1024];              // a file of /proc or /etc while its lines are read
  std::uint8_t Code[64 * 1024 + 64];  // the machine code being disassembled
};

// The header's fields up to "thrown at", in the order every report has them.
void WriteHead(TTextWriter& text, const TReportFacts& facts, const TErrorOrigin& origin,
               TReportScratch& scratch, const ICodeNames* names);
// "contact name" (when not empty) and "contact email" (when not empty) to end the header, then the
// "error details" section.
void WriteContactAndDetails(TTextWriter& text, std::string_view name, std::string_view email,
                            std::string_view details);
// The sections after the error details, each in turn, and the blank line that ends a report.
void WriteSections(TTextWriter& text, const TErrorOrigin& origin, TReportScratch& scratch,
                   const ICodeNames* names);
// The whole report, without contact and details.
void WriteReport(TTextWriter& text, const TReportFacts& facts, const TErrorOrigin& origin,
                 TReportScratch& scratch, const ICodeNames* names);

// Cuts the report in `text` down to `limit` bytes: the bodies of its sections give way first
// (the stack dump, then the threads, then the rest), then its end. Returns the new size; a report
// within the limit stays as it is.
std::size_t FitToLimit(char* text, std::size_t size, std::size_t limit);

// The report of an exception, as the error box and the send assistant hold it.
struct TBugReport {
  std::string ExceptionClass, ExceptionMessage;
  std::string Written;        // as WriteHead and WriteSections wrote it
  std::size_t DetailsAt = 0;  // where in Written the contact and the details go
  std::string ContactName, ContactEmail, ErrorDetails;  // filled in by the send assistant

  // The whole report, within the report file's size limit.
  std::string Text() const;
};

// Builds the report of `error` as it stands now: the throw site that the hook recorded, this
// thread and every other thread of the process, the loaded modules, the processes, the hardware.
// Takes a moment (the other threads are asked for their stacks one by one). A null `error` stands
// for std::terminate called without an exception. Throws nothing but std::bad_alloc.
TBugReport BuildReport(const std::exception_ptr& error, const TProgramInfo& program);

}  // namespace pairsweep::crashreport
