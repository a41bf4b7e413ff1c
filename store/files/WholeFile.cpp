/*
 * Writes files that appear whole or not at all. TWholeFile makes an unnamed O_TMPFILE in the
 * directory, or a file under a temporary name where that is refused; the caller writes it; then
 * Commit flushes it, links or renames it under its final name, and flushes the directory. FNamed
 * records whether a temporary name exists, so the destructor can remove it. RenameNoReplace
 * supplies a rename that never replaces, and MarkOwn and IsMarkedOwn set and test an extended
 * attribute.
 */
#include "store/files/WholeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace pairsweep::store::files {

bool MarkOwn(int fd) { return fsetxattr(fd, kOwnFileMark, "1", 1, 0) == 0; }

bool IsMarkedOwn(int dir, const char* name) {
  TFd file(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  char value[2];
  // Only a value of exactly the one byte '1' counts; a longer value does not fit in the buffer and
  // fails the test.
  return file && fgetxattr(file.Get(), kOwnFileMark, value, sizeof value) == 1 && value[0] == '1';
}

int RenameNoReplace(int fromDir, const char* from, int toDir, const char* to) {
  if (renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) return 0;
  // Only EINVAL and ENOSYS fall back; any other failure, such as EEXIST, is returned as it is.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  struct stat st;
  if (fstatat(fromDir, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (S_ISDIR(st.st_mode)) {
    // The name is checked first because renameat may replace an existing empty directory.
    if (fstatat(toDir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
      return -1;
    }
    if (errno != ENOENT) return -1;
    return renameat(fromDir, from, toDir, to);
  }
  // linkat fails with EEXIST if the name is taken, and the unlink runs only after the link
  // succeeds.
  if (linkat(fromDir, from, toDir, to, 0) != 0) return -1;
  return unlinkat(fromDir, from, 0);
}

TWholeFile::TWholeFile(int dir, std::string name, bool replace, std::string temporaryName)
    : FDir(dir), FName(std::move(name)), FReplace(replace), FTemporary(std::move(temporaryName)) {}

TWholeFile::~TWholeFile() {
  if (FNamed) unlinkat(FDir, FTemporary.c_str(), 0);
}

int TWholeFile::Create(mode_t mode) {
  // O_TMPFILE is tried when no temporary name is given, or when replacing; EOPNOTSUPP, EISDIR and
  // EINVAL mean it is unsupported and lead to the named fallback, while any other error is
  // returned.
  if (FTemporary.empty() || FReplace) {
    FFile = TFd(openat(FDir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!FFile && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
  }
  // When replacing, a temporary name is needed even if O_TMPFILE worked, because Commit links the
  // file there before the rename.
  if (FTemporary.empty() && (!FFile || FReplace)) FTemporary = "." + FName + ".part";
  if (!FFile) {
    FFile = TFd(openat(FDir, FTemporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!FFile) return errno;
    FNamed = true;
  }
  // The file was opened as 0600 under the umask; fchmod then sets exactly `mode`.
  return fchmod(FFile.Get(), mode) == 0 ? 0 : errno;
}

int TWholeFile::Commit() {
  if (fsync(FFile.Get()) != 0) return errno;
  // A file without a name gets one through its /proc link; linkat never replaces, so a file that
  // is to replace another first gets its temporary name.
  char self[64];
  // 64 bytes are enough for "/proc/self/fd/" followed by any int.
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", FFile.Get());
  if (!FNamed && FReplace) {
    if (linkat(AT_FDCWD, self, FDir, FTemporary.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
    FNamed = true;
  }
  if (!FNamed) {
    if (linkat(AT_FDCWD, self, FDir, FName.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
  } else if (FReplace) {
    if (renameat(FDir, FTemporary.c_str(), FDir, FName.c_str()) != 0) return errno;
    FNamed = false;
    // The old file is gone now, and the new one was flushed before: done, whatever follows.
    FFile.Close();
    fsync(FDir);
    return 0;
  } else {
    if (RenameNoReplace(FDir, FTemporary.c_str(), FDir, FName.c_str()) != 0) return errno;
    FNamed = false;
  }
  int error = FFile.Close();
  if (error == 0 && fsync(FDir) != 0) error = errno;
  // Not on disk after all: taken back.
  if (error != 0) unlinkat(FDir, FName.c_str(), 0);
  return error;
}

}  // namespace pairsweep::store::files
