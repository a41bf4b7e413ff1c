// What every file-based store server needs of the file system: an owned descriptor, directories
// reached one component at a time without following links, and failures as statuses that keep
// the system's reason. Nothing here throws for a file-system error.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <utility>

#include "base/Com.h"

namespace pairsweep::store::files {

using com::HRESULT;

// A status for an errno value: kE_FILE_NOT_FOUND for a name that is not there (ENOENT,
// ENOTDIR), kE_OUTOFMEMORY for ENOMEM, and com::ErrnoStatus otherwise.
HRESULT StatusFromErrno(int error);

// Owns one file descriptor. Move-only.
class TFd {
 public:
  TFd() = default;
  explicit TFd(int fd) : FFd(fd) {}
  TFd(TFd&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}
  TFd& operator=(TFd&& other) noexcept;
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd() { Reset(); }

  void Reset();
  // Closes the descriptor now: 0, or the errno of a close that reported a failure (a write that
  // did not reach the file).
  int Close();
  int Get() const { return FFd; }
  explicit operator bool() const { return FFd >= 0; }

 private:
  int FFd = -1;
};

// Writes every byte of `bytes` to `fd`, going on after partial writes and interruptions: 0, or
// the errno of the failure.
int WriteAll(int fd, std::string_view bytes);

// True while the open file `fd` is still linked and has the size and modification time it had
// when `as` was taken of it: a message read from it then is the message it holds now.
bool Unchanged(int fd, const struct stat& as);

// Opens the directory `name` below `parent` without following a link; errno tells why it failed.
TFd OpenDirectory(int parent, const char* name);

// Calls `visit(name, type, inode)` with every name in `dir` but "." and "..", with its type when
// the directory tells it (DT_UNKNOWN otherwise) and its inode number. The handle `dir` stays open
// and unmoved. A directory that cannot be read visits nothing.
template <class TVisit>
void ForEachEntry(int dir, TVisit visit) {
  const int copy = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  DIR* stream = fdopendir(copy);
  if (!stream) {
    close(copy);
    return;
  }
  // The copy shares its offset with `dir`; start from the beginning whatever was read before.
  rewinddir(stream);
  while (dirent* entry = readdir(stream)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    visit(name, entry->d_type, entry->d_ino);
  }
  closedir(stream);
}

}  // namespace pairsweep::store::files
