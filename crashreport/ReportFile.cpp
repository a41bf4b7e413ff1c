/*
 * Appends reports to a report file using only system calls, keeping the file within
 * settings::BugRepFileSize. SaveReport first cuts an oversized report at a line end. It then tries
 * the file beside the program; failing that, it creates the state folder and tries the fallback
 * file. AddTo appends directly when the result fits; otherwise it keeps the file's tail, trimmed
 * to whole reports, and swaps in a rewritten file. ReportFilesFor works out the paths beforehand,
 * since building them allocates.
 */
#include "crashreport/ReportFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "crashreport/Report.h"

namespace pairsweep::crashreport {
namespace {

namespace fs = std::filesystem;

// write may take fewer bytes than asked, so it is called until the view is empty; an error or a
// zero-byte write returns false.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = write(fd, data.data(), data.size());
    if (written <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool AddTo(const std::string& file, std::string_view report,
           std::span<char, kSaveScratchSize> scratch) {
  const auto limit = static_cast<std::size_t>(settings::BugRepFileSize);
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    close(fd);
    return false;
  }
  const auto existing = static_cast<std::size_t>(status.st_size);
  if (existing + report.size() <= limit) {
    const bool ok = WriteAll(fd, report);
    return close(fd) == 0 && ok;
  }
  // Only the file's end can stay: it is read with the byte before it.
  const std::size_t tailSize = std::min(existing, scratch.size());
  std::size_t got = 0;
  // Reads at most the last tailSize bytes; if the seek fails, got stays 0 and nothing of the old
  // file is kept.
  if (lseek(fd, static_cast<off_t>(existing - tailSize), SEEK_SET) >= 0) {
    ssize_t part;
    while (got < tailSize && (part = read(fd, scratch.data() + got, tailSize - got)) > 0) {
      got += static_cast<std::size_t>(part);
    }
  }
  close(fd);
  std::string_view tail(scratch.data(), got);
  if (tailSize < existing) {
    // The tail begins inside a report, which cannot be kept whole.
    std::size_t next = 1;
    while ((next = tail.find(kReportStart, next)) != std::string_view::npos &&
           tail[next - 1] != '\n') {
      ++next;
    }
    tail.remove_prefix(next == std::string_view::npos ? tail.size() : next);
  }
  // KeepFrom then drops further whole reports from the front until the tail and the new report fit
  // together.
  tail.remove_prefix(KeepFrom(tail, report.size(), settings::BugRepFileSize));

  // Dropping reports rewrites the file; the new one replaces the old only once it is complete.
  char replacement[4096 + 8] = {};
  TTextWriter(replacement, sizeof replacement - 1) << file << ".new";
  const int out = open(replacement, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return false;
  const bool ok = WriteAll(out, tail) && WriteAll(out, report);
  if (close(out) != 0 || !ok || rename(replacement, file.c_str()) != 0) {
    unlink(replacement);
    return false;
  }
  return true;
}

// Creates `folder` and its missing parents.
void MakeFolders(const std::string& folder) {
  char path[4096 + 8] = {};
  TTextWriter(path, sizeof path - 1) << folder << "/";
  // The appended "/" makes the last component a prefix too, and starting at path + 1 skips the
  // root's slash; mkdir errors, as for existing folders, are ignored.
  for (char* c = path + 1; *c; ++c) {
    if (*c != '/') continue;
    *c = '\0';
    mkdir(path, 0755);
    *c = '/';
  }
}

}  // namespace

std::size_t KeepFrom(std::string_view existing, std::size_t addedSize, std::int64_t limit) {
  // Example: existing 10 bytes, addedSize 5, limit 12: keeping all gives 15, so the first report
  // start at 3 or later is where the kept part begins.
  const auto fits = [&](std::size_t from) {
    return static_cast<std::int64_t>(existing.size() - from + addedSize) <= limit;
  };
  if (fits(0)) return 0;
  for (std::size_t at = 1; at < existing.size(); ++at) {
    if (existing[at - 1] != '\n') continue;
    if (existing.substr(at, kReportStart.size()) != kReportStart) continue;
    if (fits(at)) return at;
  }
  return existing.size();
}

TReportFiles ReportFilesFor(const fs::path& programFile) {
  const fs::path state = StateReportFile();
  return {(programFile.parent_path() / settings::BugRepFile).string(), state.string(),
          state.parent_path().string()};
}

std::string_view SaveReport(std::string_view report, const TReportFiles& files,
                            std::span<char, kSaveScratchSize> scratch) {
  const auto limit = static_cast<std::size_t>(settings::BugRepFileSize);
  // With limit 100 and the last newline within it at index 90, 91 bytes stay; with no newline,
  // exactly limit bytes stay.
  if (report.size() > limit) {
    const std::size_t lineEnd = report.rfind('\n', limit - 1);
    report = report.substr(0, lineEnd == std::string_view::npos ? limit : lineEnd + 1);
  }
  if (AddTo(files.Beside, report, scratch)) return files.Beside;
  MakeFolders(files.FallbackFolder);
  if (AddTo(files.Fallback, report, scratch)) return files.Fallback;
  return {};
}

fs::path SaveReport(std::string_view report, const fs::path& programFile) {
  const TReportFiles files = ReportFilesFor(programFile);
  const auto scratch = std::make_unique<std::array<char, kSaveScratchSize>>();
  return fs::path(SaveReport(report, files, *scratch));
}

fs::path StateReportFile() {
  fs::path folder;
  // XDG_STATE_HOME counts only when absolute; else HOME's ".local/state", else "/tmp".
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') {
    folder = state;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    folder = fs::path(home) / ".local" / "state";
  } else {
    folder = "/tmp";
  }
  return folder / settings::StateFolderName / settings::BugRepFile;
}

fs::path ExistingReportFile(const fs::path& programFile) {
  const TReportFiles files = ReportFilesFor(programFile);
  if (access(files.Beside.c_str(), W_OK) == 0) return files.Beside;
  // A writable program folder means SaveReport would create the file beside the program, so no
  // existing file is named.
  if (access(programFile.parent_path().c_str(), W_OK) == 0) return {};
  return access(files.Fallback.c_str(), R_OK) == 0 ? fs::path(files.Fallback) : fs::path();
}

}  // namespace pairsweep::crashreport
