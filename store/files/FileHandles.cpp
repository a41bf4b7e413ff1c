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
  if (this != &other) {
    Reset();
    FFd = std::exchange(other.FFd, -1);
  }
  return *this;
}

void TFd::Reset() {
  if (FFd >= 0) close(std::exchange(FFd, -1));
}

TFd OpenDirectory(int parent, const char* name) {
  return TFd(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace pairsweep::store::files
