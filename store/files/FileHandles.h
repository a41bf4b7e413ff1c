// What every file-based store server needs of the file system: an owned descriptor, directories
// reached one component at a time without following links, and failures as statuses that keep
// the system's reason. Nothing here throws for a file-system error.
#pragma once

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
  int Get() const { return FFd; }
  explicit operator bool() const { return FFd >= 0; }

 private:
  int FFd = -1;
};

// Opens the directory `name` below `parent` without following a link; errno tells why it failed.
TFd OpenDirectory(int parent, const char* name);

}  // namespace pairsweep::store::files
