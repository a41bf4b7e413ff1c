#include "store/mbox/MboxFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

namespace pairsweep::store::mbox {
namespace {

using files::StatusFromErrno;
using files::TFd;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A "From " line that starts at `at`: "From ", a sender, and a date with a time of day in it.
bool IsFromLine(const char* data, std::size_t size, std::size_t at) {
  if (size - at < 5 || std::memcmp(data + at, "From ", 5) != 0) return false;
  const void* newline = std::memchr(data + at, '\n', size - at);
  const std::size_t end =
      newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - data) : size;
  const std::string_view line(data + at + 5, end - at - 5);
  if (line.find(' ') == std::string_view::npos) return false;
  for (std::size_t i = 2; i + 2 < line.size(); ++i) {
    if (line[i] == ':' && IsDigit(line[i - 1]) && IsDigit(line[i - 2]) && IsDigit(line[i + 1]) &&
        IsDigit(line[i + 2])) {
      return true;
    }
  }
  return false;
}

// True when the line that ends just before `at` (a line start) is empty.
bool AfterEmptyLine(const char* data, std::size_t at) {
  if (at < 2 || data[at - 1] != '\n') return false;
  return data[at - 2] == '\n' || (at >= 3 && data[at - 2] == '\r' && data[at - 3] == '\n');
}

std::size_t EolBefore(const char* data, std::size_t at) {
  return at >= 2 && data[at - 2] == '\r' ? 2 : 1;
}

// Finds X-Mozilla-Status in the header that starts at `from`: the offset of its four hex digits
// and their value.
void FindStatus(const char* data, std::size_t from, std::size_t to, TMboxMessage& message) {
  constexpr std::string_view kName = "x-mozilla-status:";
  std::size_t line = from;
  while (line < to) {
    if (data[line] == '\n' || (data[line] == '\r' && line + 1 < to && data[line + 1] == '\n')) {
      return;  // the header's end
    }
    const void* newline = std::memchr(data + line, '\n', to - line);
    const std::size_t end =
        newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - data) + 1 : to;
    if (end - line > kName.size()) {
      bool match = true;
      for (std::size_t k = 0; k < kName.size() && match; ++k) {
        match = std::tolower(static_cast<unsigned char>(data[line + k])) == kName[k];
      }
      if (match) {
        std::size_t at = line + kName.size();
        while (at < end && data[at] == ' ') ++at;
        if (end - at >= 4 && std::isxdigit(static_cast<unsigned char>(data[at])) &&
            std::isxdigit(static_cast<unsigned char>(data[at + 1])) &&
            std::isxdigit(static_cast<unsigned char>(data[at + 2])) &&
            std::isxdigit(static_cast<unsigned char>(data[at + 3]))) {
          message.StatusAt = at;
          message.Status =
              static_cast<std::uint16_t>(std::stoul(std::string(data + at, 4), nullptr, 16));
          return;
        }
      }
    }
    line = end;
  }
}

int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

int CopyRange(int from, std::uint64_t start, std::uint64_t end, int to) {
  loff_t offset = static_cast<loff_t>(start);
  while (static_cast<std::uint64_t>(offset) < end) {
    const ssize_t copied =
        copy_file_range(from, &offset, to, nullptr, static_cast<std::size_t>(end - offset), 0);
    if (copied < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (copied == 0) return EIO;  // the file is shorter than it was
  }
  return 0;
}

}  // namespace

const files::TFieldNames& MboxBookkeepingFields() {
  static const files::TFieldNames names{
      "X-Mozilla-Status", "X-Mozilla-Status2", "X-Mozilla-Keys", "Status",
      "X-Status",         "X-Keywords",        "X-UID",          "X-IMAP",
      "X-IMAPbase",       "Content-Length"};
  return names;
}

HRESULT IndexMbox(int fd, TMboxIndex& index) {
  index.Messages.clear();
  if (fstat(fd, &index.File) != 0) return StatusFromErrno(errno);
  if (!S_ISREG(index.File.st_mode)) return com::kE_ACCESSDENIED;
  const auto size = static_cast<std::size_t>(index.File.st_size);
  if (size == 0) return com::kS_OK;
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return StatusFromErrno(errno);
  madvise(mapped, size, MADV_SEQUENTIAL);
  const char* data = static_cast<const char*>(mapped);
  if (!IsFromLine(data, size, 0)) {
    munmap(mapped, size);
    return com::kE_INVALIDARG;
  }
  std::vector<std::size_t> starts{0};
  std::size_t pos = 0;
  while (const void* found = memmem(data + pos, size - pos, "\nFrom ", 6)) {
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - data) + 1;
    if (AfterEmptyLine(data, at) && IsFromLine(data, size, at)) starts.push_back(at);
    pos = at;
  }
  for (std::size_t i = 0; i < starts.size(); ++i) {
    TMboxMessage message{};
    message.Start = starts[i];
    const void* newline = std::memchr(data + message.Start, '\n', size - message.Start);
    message.ContentStart =
        newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - data) + 1 : size;
    message.End = i + 1 < starts.size() ? starts[i + 1] : size;
    if (i + 1 < starts.size()) {
      message.ContentEnd = message.End - EolBefore(data, message.End);
    } else {
      message.ContentEnd = size;
      if (AfterEmptyLine(data, size)) message.ContentEnd -= EolBefore(data, size);
    }
    message.ContentEnd = std::max(message.ContentEnd, message.ContentStart);
    FindStatus(data, message.ContentStart, message.ContentEnd, message);
    index.Messages.push_back(message);
  }
  munmap(mapped, size);
  return com::kS_OK;
}

bool IsMboxFile(int dir, const char* name) {
  TFd file(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!file || fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_size == 0) return true;
  char head[256];
  const ssize_t got = pread(file.Get(), head, sizeof head, 0);
  return got > 0 && IsFromLine(head, static_cast<std::size_t>(got), 0);
}

HRESULT ReadRange(int fd, std::uint64_t from, std::uint64_t to, std::string& bytes) {
  bytes.resize(static_cast<std::size_t>(to - from));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got =
        pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(from + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return StatusFromErrno(errno);
    }
    if (got == 0) return com::kOE_E_NOT_THE_SAME;  // the file is shorter than it was
    done += static_cast<std::size_t>(got);
  }
  return com::kS_OK;
}

std::string SourceOfContent(std::string_view content) {
  std::string filtered = files::THeaderFilter(MboxBookkeepingFields()).FilterAll(content);
  // One ">" less before "From " at a line's start.
  std::string source;
  source.reserve(filtered.size());
  std::size_t line = 0;
  while (line < filtered.size()) {
    std::size_t quotes = 0;
    while (line + quotes < filtered.size() && filtered[line + quotes] == '>') ++quotes;
    const bool escaped = quotes > 0 && filtered.compare(line + quotes, 5, "From ") == 0;
    const std::size_t newline = filtered.find('\n', line);
    const std::size_t end = newline == std::string::npos ? filtered.size() : newline + 1;
    source.append(filtered, line + (escaped ? 1 : 0), end - line - (escaped ? 1 : 0));
    line = end;
  }
  return source;
}

std::uint64_t HashBytes(std::string_view bytes) { return std::hash<std::string_view>()(bytes); }

HRESULT WriteStatus(int fd, const TMboxMessage& message, std::uint16_t bits) {
  if (message.StatusAt == 0) return com::kE_INVALIDARG;
  char digits[5];
  std::snprintf(digits, sizeof digits, "%04x", static_cast<unsigned>(message.Status | bits));
  if (pwrite(fd, digits, 4, static_cast<off_t>(message.StatusAt)) != 4) {
    return StatusFromErrno(errno ? errno : EIO);
  }
  return fsync(fd) == 0 ? com::kS_OK : StatusFromErrno(errno);
}

HRESULT RewriteWithout(int dir, const char* name, int fd, const struct stat& before,
                       std::uint64_t from, std::uint64_t to, struct stat& after) {
  static std::atomic<unsigned> serial{0};
  char temporary[512];
  std::snprintf(temporary, sizeof temporary, "%s.pairsweep-%ld.%u", name,
                static_cast<long>(getpid()), serial++);
  TFd copy(openat(dir, temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!copy) return StatusFromErrno(errno);
  auto fail = [&](int error) {
    unlinkat(dir, temporary, 0);
    return StatusFromErrno(error);
  };
  const auto size = static_cast<std::uint64_t>(before.st_size);
  if (int error = CopyRange(fd, 0, from, copy.Get())) return fail(error);
  if (int error = CopyRange(fd, to, size, copy.Get())) return fail(error);
  if (fchmod(copy.Get(), before.st_mode & 07777) != 0 || fsync(copy.Get()) != 0) {
    return fail(errno);
  }
  struct stat now;
  if (fstat(fd, &now) != 0) return fail(errno);
  if (now.st_size != before.st_size || now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    unlinkat(dir, temporary, 0);
    return com::kOE_E_NOT_THE_SAME;
  }
  if (renameat(dir, temporary, dir, name) != 0) return fail(errno);
  fsync(dir);
  return fstat(copy.Get(), &after) == 0 ? com::kS_OK : StatusFromErrno(errno);
}

HRESULT AppendMessage(int dir, const char* name, std::string_view message) {
  TFd file(openat(dir, name, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return StatusFromErrno(errno);
  struct stat st;
  if (fstat(file.Get(), &st) != 0) return StatusFromErrno(errno);
  if (!S_ISREG(st.st_mode)) return com::kE_ACCESSDENIED;
  const std::size_t fromLineEnd = message.find('\n');
  const std::string_view eol =
      fromLineEnd != std::string_view::npos && fromLineEnd > 0 && message[fromLineEnd - 1] == '\r'
          ? "\r\n"
          : "\n";
  std::string entry;
  if (st.st_size > 0) {
    // The message before must end with a line and an empty line.
    char tail[4] = {};
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(st.st_size, 4));
    if (pread(file.Get(), tail, want, st.st_size - static_cast<off_t>(want)) !=
        static_cast<ssize_t>(want)) {
      return StatusFromErrno(errno ? errno : EIO);
    }
    const std::string_view end(tail, want);
    if (!end.ends_with('\n')) {
      entry.append(eol).append(eol);
    } else if (!end.ends_with("\n\n") && !end.ends_with("\n\r\n")) {
      entry.append(eol);
    }
  }
  entry.append(message);
  if (!entry.ends_with('\n')) entry.append(eol);
  entry.append(eol);
  if (int error = WriteAll(file.Get(), entry)) {
    // The trash keeps no part of a message.
    ftruncate(file.Get(), st.st_size);
    return StatusFromErrno(error);
  }
  if (fsync(file.Get()) != 0) {
    const int error = errno;
    ftruncate(file.Get(), st.st_size);
    return StatusFromErrno(error);
  }
  return com::kS_OK;
}

}  // namespace pairsweep::store::mbox
