/*
 * Implements the descriptor owner and the small POSIX wrappers that the store servers share; each
 * one reports failure as an errno value or a status and never throws.
 */
#include "store/files/FileHandles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace pairsweep::store::files {

HRESULT StatusFromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return com::kE_FILE_NOT_FOUND;
    case ENOMEM:
      return com::kE_OUTOFMEMORY;
    default:
      return com::ErrnoStatus(error);
  }
}

TFd& TFd::operator=(TFd&& other) noexcept {
  // Without the self check, Reset would close the very descriptor that is meant to be kept.
  if (this != &other) {
    Reset();
    FFd = std::exchange(other.FFd, -1);
  }
  return *this;
}

void TFd::Reset() {
  if (FFd >= 0) close(std::exchange(FFd, -1));
}

// The member is set to -1 even when close fails, so the destructor never closes it a second time;
// on an empty TFd, close(-1) reports EBADF.
int TFd::Close() { return close(std::exchange(FFd, -1)) == 0 ? 0 : errno; }

int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that takes no bytes is reported as EIO, so the loop cannot spin forever.
    if (written == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

TFd OpenDirectory(int parent, const char* name) {
  return TFd(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool Unchanged(int fd, const struct stat& as) {
  struct stat now;
  // Both the seconds and the nanoseconds of the modification time must match.
  return fstat(fd, &now) == 0 && now.st_nlink > 0 && now.st_size == as.st_size &&
         now.st_mtim.tv_sec == as.st_mtim.tv_sec && now.st_mtim.tv_nsec == as.st_mtim.tv_nsec;
}

}  // namespace pairsweep::store::files
