#include "store/mbox/MboxFile.h"

#include <fcntl.h>
#include <immintrin.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "store/files/WholeFile.h"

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

// The first position at or after `from` (at least 1) of an "F" that starts a line, or `size`.
// Many bytes at a time: a line that starts with "F" is rare even in base64.
__attribute__((target("avx2"))) std::size_t FindLineStartingWithFAvx2(const char* data,
                                                                      std::size_t size,
                                                                      std::size_t at) {
  const __m256i newline = _mm256_set1_epi8('\n');
  const __m256i capitalF = _mm256_set1_epi8('F');
  while (at + 32 <= size) {
    const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at - 1));
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at));
    const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(before, newline), _mm256_cmpeq_epi8(here, capitalF))));
    if (mask != 0) return at + static_cast<std::size_t>(__builtin_ctz(mask));
    at += 32;
  }
  return at;
}

std::size_t FindLineStartingWithF(const char* data, std::size_t size, std::size_t from) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  std::size_t at = from;
  if (avx2) {
    at = FindLineStartingWithFAvx2(data, size, at);
    if (at + 32 <= size) return at;
  }
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i capitalF = _mm_set1_epi8('F');
  while (at + 16 <= size) {
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at - 1));
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    const int mask = _mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(before, newline), _mm_cmpeq_epi8(here, capitalF)));
    if (mask != 0) return at + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    at += 16;
  }
  for (; at < size; ++at) {
    if (data[at] == 'F' && data[at - 1] == '\n') return at;
  }
  return size;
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

namespace {

// How far a "From " line may run: a longer line is body text (mail lines end before 1000 bytes).
constexpr std::size_t kLineRoom = 4096;
// How much of a header is searched for X-Mozilla-Status, which mail programs write first.
constexpr std::size_t kHeaderRoom = 256 * 1024;
// The part IndexMbox reads at a time.
constexpr std::size_t kWholePart = 4 * 1024 * 1024;

}  // namespace

HRESULT TMboxIndexer::Start(int fd, TMboxIndex& index) {
  index.Messages.clear();
  FFd = fd;
  FScanned = FPending = 0;
  FPart.clear();
  FPartStart = 0;
  if (fstat(fd, &index.File) != 0) return StatusFromErrno(errno);
  if (!S_ISREG(index.File.st_mode)) return com::kE_ACCESSDENIED;
  FSize = static_cast<std::uint64_t>(index.File.st_size);
  FDone = FSize == 0;
  if (!FDone && !IsFromLineAt(0)) {
    FDone = true;
    return com::kE_INVALIDARG;
  }
  return com::kS_OK;
}

void TMboxIndexer::Stop() {
  FDone = true;
  FFd = -1;
  std::string().swap(FPart);
}

std::string_view TMboxIndexer::Bytes(std::uint64_t from, std::uint64_t to,
                                     std::string& scratch) const {
  if (from >= FPartStart && to <= FPartStart + FPart.size()) {
    return std::string_view(FPart).substr(static_cast<std::size_t>(from - FPartStart),
                                          static_cast<std::size_t>(to - from));
  }
  if (ReadRange(FFd, from, to, scratch, true) != com::kS_OK) scratch.clear();
  return scratch;
}

bool TMboxIndexer::IsFromLineAt(std::uint64_t at) const {
  std::string scratch;
  const std::string_view line = Bytes(at, std::min(FSize, at + kLineRoom), scratch);
  if (line.find('\n') == std::string_view::npos && at + line.size() < FSize) return false;
  return IsFromLine(line.data(), line.size(), 0);
}

bool TMboxIndexer::More(TMboxIndex& index, std::size_t bytes) {
  if (FDone) return false;
  std::uint64_t limit = FSize - FScanned > bytes ? FScanned + bytes : FSize;
  // The part reaches back three bytes (a line start is tested for an empty line before it) and
  // a line's room beyond, for the "From " line that may begin just before the limit. It is read,
  // not mapped: a file that another program truncates meanwhile ends where its bytes end, where a
  // mapping would fault.
  FPartStart = FScanned >= 3 ? FScanned - 3 : 0;
  const std::uint64_t partEnd = std::min(FSize, limit + kLineRoom);
  if (ReadRange(FFd, FPartStart, partEnd, FPart, true) != com::kS_OK) FPart.clear();
  if (FPartStart + FPart.size() < partEnd) {
    FSize = FPartStart + FPart.size();
    limit = std::min(limit, FSize);
  }
  const char* data = FPart.data();
  const std::size_t size = static_cast<std::size_t>(limit - FPartStart);
  const std::size_t from =
      static_cast<std::size_t>(std::max<std::uint64_t>(FScanned, 1) - FPartStart);
  for (std::size_t at = from < size ? FindLineStartingWithF(data, size, from) : size; at < size;
       at = FindLineStartingWithF(data, size, at + 1)) {
    const std::uint64_t place = FPartStart + at;
    if (AfterEmptyLine(data, at) && IsFromLineAt(place)) {
      Add(index, FPending, place);
      FPending = place;
    }
  }
  FScanned = limit;
  if (limit < FSize) return true;
  Add(index, FPending, FSize);
  Stop();
  return false;
}

void TMboxIndexer::Add(TMboxIndex& index, std::uint64_t start, std::uint64_t end) const {
  std::string scratch;
  TMboxMessage message{};
  message.Start = start;
  const std::string_view fromLine = Bytes(start, std::min(end, start + kLineRoom), scratch);
  const std::size_t newline = fromLine.find('\n');
  message.ContentStart = newline == std::string_view::npos ? end : start + newline + 1;
  message.End = end;
  // The line break before the empty line that ends the message, and whether that line is there.
  const std::uint64_t tailFrom = end >= 3 ? end - 3 : 0;
  const std::string_view tail = Bytes(tailFrom, end, scratch);
  const std::size_t tailEnd = tail.size();
  if (end < FSize) {
    message.ContentEnd = end - EolBefore(tail.data(), tailEnd);
  } else {
    message.ContentEnd = FSize;
    if (AfterEmptyLine(tail.data(), tailEnd)) message.ContentEnd -= EolBefore(tail.data(), tailEnd);
  }
  message.ContentEnd = std::max(message.ContentEnd, message.ContentStart);
  const std::string_view header =
      Bytes(message.ContentStart, std::min(message.ContentEnd, message.ContentStart + kHeaderRoom),
            scratch);
  FindStatus(header.data(), 0, header.size(), message);
  if (message.StatusAt != 0) message.StatusAt += message.ContentStart;
  index.Messages.push_back(message);
}

HRESULT TMboxIndexer::Moved(int fd, const struct stat& file, std::uint64_t from, std::uint64_t to) {
  if (FDone) return com::kS_OK;
  const std::uint64_t length = to - from;
  FFd = fd;
  FSize = static_cast<std::uint64_t>(file.st_size);
  FScanned -= length;
  FPending -= length;
  FPart.clear();
  FPartStart = 0;
  return com::kS_OK;
}

HRESULT IndexMbox(int fd, TMboxIndex& index) {
  TMboxIndexer indexer;
  HRESULT hr = indexer.Start(fd, index);
  while (com::Succeeded(hr) && indexer.More(index, kWholePart)) {
  }
  return hr;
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

HRESULT ReadRange(int fd, std::uint64_t from, std::uint64_t to, std::string& bytes, bool shorter) {
  bytes.resize(static_cast<std::size_t>(to - from));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got =
        pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(from + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return StatusFromErrno(errno);
    }
    if (got == 0) {
      if (!shorter) return com::kOE_E_NOT_THE_SAME;  // the file is shorter than it was
      bytes.resize(done);
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  return com::kS_OK;
}

std::size_t ContentToSource(char* data, std::size_t size) {
  size = files::THeaderFilter(MboxBookkeepingFields()).Filter(data, size, true).Kept;
  // One ">" less before "From " at a line's start, in place: the text only shrinks. Only lines
  // that start with ">" can change, so the text is searched for ">" alone.
  std::size_t out = 0, copied = 0, at = 0;
  while (const void* found = at < size ? std::memchr(data + at, '>', size - at) : nullptr) {
    const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(found) - data);
    std::size_t end = quote;
    while (end < size && data[end] == '>') ++end;
    if ((quote == 0 || data[quote - 1] == '\n') &&
        std::string_view(data + end, size - end).starts_with("From ")) {
      std::memmove(data + out, data + copied, quote - copied);
      out += quote - copied;
      copied = quote + 1;  // the first ">" stays out
    }
    at = end;
  }
  std::memmove(data + out, data + copied, size - copied);
  return out + size - copied;
}

std::string SourceOfContent(std::string_view content) {
  std::string source(content);
  source.resize(ContentToSource(source.data(), source.size()));
  return source;
}

std::uint64_t HashBytes(std::string_view bytes) {
  // Every byte, four lanes at a time so that the multiplications overlap; the same file place
  // holding another message of the same length differs somewhere, not only at its ends.
  constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
  constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
  auto round = [](std::uint64_t lane, std::uint64_t word) {
    lane += word * kPrime2;
    lane = (lane << 31) | (lane >> 33);
    return lane * kPrime1;
  };
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  std::uint64_t lanes[4] = {kPrime1 + kPrime2, kPrime2, 0, 0 - kPrime1};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int k = 0; k < 4; ++k) {
      std::uint64_t word;
      std::memcpy(&word, p + i + 8 * k, 8);
      lanes[k] = round(lanes[k], word);
    }
  }
  std::uint64_t h = n;
  for (std::uint64_t lane : lanes) h = (h ^ round(0, lane)) * kPrime1 + kPrime2;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    h = (h ^ round(0, word)) * kPrime1;
    h = ((h << 27) | (h >> 37)) + kPrime2;
  }
  for (; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001B3ULL;
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  return h ^ (h >> 32);
}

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
  files::TWholeFile copy(dir, name, true, temporary);
  if (int error = copy.Create(before.st_mode & 07777)) return StatusFromErrno(error);
  copy.MarkOwn();
  const auto size = static_cast<std::uint64_t>(before.st_size);
  if (int error = CopyRange(fd, 0, from, copy.Fd())) return StatusFromErrno(error);
  if (int error = CopyRange(fd, to, size, copy.Fd())) return StatusFromErrno(error);
  if (fstat(copy.Fd(), &after) != 0) return StatusFromErrno(errno);
  struct stat now;
  if (fstat(fd, &now) != 0) return StatusFromErrno(errno);
  if (now.st_size != before.st_size || now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    return com::kOE_E_NOT_THE_SAME;
  }
  if (int error = copy.Commit()) return StatusFromErrno(error);
  return com::kS_OK;
}

namespace {

// Left by a program that died holding it: it names a process that no longer runs, or it is
// older than any change of a mail file takes.
bool IsStaleDotLock(int dir, const std::string& name) {
  constexpr time_t kMaxAge = 600;
  TFd file(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!file || fstat(file.Get(), &st) != 0) return false;
  if (time(nullptr) - st.st_mtime > kMaxAge) return true;
  char text[32] = {};
  const ssize_t got = read(file.Get(), text, sizeof text - 1);
  const long pid = got > 0 ? std::strtol(text, nullptr, 10) : 0;
  return pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

TMailLock::~TMailLock() {
  if (FFd >= 0) {
    struct flock unlock {};
    unlock.l_type = F_UNLCK;
    unlock.l_whence = SEEK_SET;
    fcntl(FFd, F_SETLK, &unlock);
  }
  if (!FDotLock.empty()) unlinkat(FDir, FDotLock.c_str(), 0);
}

HRESULT TMailLock::Lock(int dir, const std::string& name, int fd) {
  // The lock file appears with our process id already in it: written without a name (or, where
  // the file system cannot, under a name of its own that carries the program's mark), then
  // linked in as "<name>.lock", which fails if a lock file is there.
  const std::string dotLock = name + ".lock";
  const std::string own = name + ".pairsweep-" + std::to_string(getpid()) + ".lock";
  bool named = false;
  TFd file(openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!file && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    file =
        TFd(openat(dir, own.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    named = static_cast<bool>(file);
    if (named) files::MarkOwn(file.Get());
  }
  if (file) {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", file.Get());
    auto link = [&] {
      return named ? linkat(dir, own.c_str(), dir, dotLock.c_str(), 0) == 0
                   : linkat(AT_FDCWD, self, dir, dotLock.c_str(), AT_SYMLINK_FOLLOW) == 0;
    };
    const std::string pid = std::to_string(getpid()) + "\n";
    const bool written =
        write(file.Get(), pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
    bool linked = written && link();
    if (!linked && errno == EEXIST) {
      if (!IsStaleDotLock(dir, dotLock)) {
        if (named) unlinkat(dir, own.c_str(), 0);
        return com::kOE_E_STORE_IN_USE;
      }
      unlinkat(dir, dotLock.c_str(), 0);
      linked = link();
      if (!linked && errno == EEXIST) {
        if (named) unlinkat(dir, own.c_str(), 0);
        return com::kOE_E_STORE_IN_USE;
      }
    }
    if (named) unlinkat(dir, own.c_str(), 0);
    if (linked) {
      FDir = dir;
      FDotLock = dotLock;
    }
  }
  // A directory that lets no lock file be made (a mail spool) lets no rewrite be made either, so
  // the fcntl lock alone guards what follows there.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_SETLK, &lock) != 0) {
    const int error = errno;
    if (!FDotLock.empty()) unlinkat(dir, FDotLock.c_str(), 0);
    FDotLock.clear();
    return error == EAGAIN || error == EACCES ? com::kOE_E_STORE_IN_USE : StatusFromErrno(error);
  }
  FFd = fd;
  return com::kS_OK;
}

HRESULT AppendMessage(int dir, const char* name, std::string_view message) {
  TFd file(openat(dir, name, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return StatusFromErrno(errno);
  TMailLock lock;
  if (HRESULT hr = lock.Lock(dir, name, file.Get()); com::Failed(hr)) return hr;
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
  if (int error = files::WriteAll(file.Get(), entry)) {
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
