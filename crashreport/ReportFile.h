// The report file: reports are added to the end of "bugreport.txt" beside the program's file, or
// in the user's state folder when the program's folder cannot be written. The file is held within
// its size limit by dropping the oldest whole reports, and no report is written over the limit.
//
// Saving is safe to run inside a signal handler: it makes system calls only, into a scratch buffer
// that the caller provides. Where the files lie is worked out beforehand, by ReportFilesFor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "crashreport/Settings.h"

namespace pairsweep::crashreport {

// Where the part of `existing` to keep begins, so that it and a new report of `addedSize` bytes
// together stay within `limit`. Cuts only where a report begins (a line starting with
// kReportStart); text before the first report counts as part of it. When even the new report
// alone is over the limit, nothing of `existing` is kept. Allocates nothing.
std::size_t KeepFrom(std::string_view existing, std::size_t addedSize, std::int64_t limit);

struct TReportFiles {
  std::string Beside;          // "<folder of the program's file>/bugreport.txt"
  std::string Fallback;        // "$XDG_STATE_HOME/pairsweep/bugreport.txt"
  std::string FallbackFolder;  // created when needed
};

// The report files of `programFile`; the state folder is by default under "~/.local/state".
TReportFiles ReportFilesFor(const std::filesystem::path& programFile);

// The scratch that SaveReport needs: the largest tail of a report file that can be kept, and the
// byte before it, to see whether a line begins there.
inline constexpr std::size_t kSaveScratchSize = settings::BugRepFileSize + 1;

// Adds `report` to the first of `files` that can be written. A report over the limit is cut at the
// limit first; the caller should have fitted it (FitToLimit). Returns the file written, or an empty
// view when neither could be written.
std::string_view SaveReport(std::string_view report, const TReportFiles& files,
                            std::span<char, kSaveScratchSize> scratch);

// SaveReport for the report files of `programFile`, with scratch of its own.
std::filesystem::path SaveReport(std::string_view report, const std::filesystem::path& programFile);

// "$XDG_STATE_HOME/pairsweep/bugreport.txt", by default under "~/.local/state".
std::filesystem::path StateReportFile();

// The report file that SaveReport would add to now, if it exists already; else empty.
std::filesystem::path ExistingReportFile(const std::filesystem::path& programFile);

}  // namespace pairsweep::crashreport
