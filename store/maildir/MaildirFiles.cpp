#include "store/maildir/MaildirFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numeric>

#include "base/SourceCodec.h"
#include "store/OEStore.h"
#include "store/files/HeaderFilter.h"
#include "store/files/WholeFile.h"
#include "store/maildir/MaildirTree.h"

namespace pairsweep::store::maildir {
namespace {

using files::ForEachEntry;

// A Trash being built is named "<prefix><pid>.<serial>" until it is renamed into place.
constexpr char kStagingPrefix[] = "pairsweep-trash.";
// Building a Trash takes moments; a staging folder older than this is left from a dead run even
// if its process id has been reused since.
constexpr time_t kStagingMaxAge = 600;

bool IsRegularFileAt(int dir, const char* name, unsigned char type) {
  if (type == DT_REG) return true;
  if (type != DT_UNKNOWN) return false;
  struct stat st;
  return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Builds a complete Maildir named `name` in `parent`.
bool BuildMaildir(int parent, const char* name) {
  if (mkdirat(parent, name, 0700) != 0) return false;
  TFd dir = OpenDirectory(parent, name);
  if (!dir) return false;
  for (const char* sub : {"cur", "new", "tmp"}) {
    if (mkdirat(dir.Get(), sub, 0700) != 0) return false;
  }
  TFd marker(openat(dir.Get(), "maildirfolder", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  return static_cast<bool>(marker);
}

void RemoveMaildir(int parent, const char* name) {
  if (TFd dir = OpenDirectory(parent, name)) {
    for (const char* sub : {"cur", "new", "tmp"}) unlinkat(dir.Get(), sub, AT_REMOVEDIR);
    unlinkat(dir.Get(), "maildirfolder", 0);
  }
  unlinkat(parent, name, AT_REMOVEDIR);
}

// True when `name` in `parent` is what BuildMaildir makes and nothing more: empty "cur", "new"
// and "tmp" and an empty "maildirfolder" file, or part of that.
bool IsEmptySkeleton(int parent, const char* name) {
  TFd dir = OpenDirectory(parent, name);
  if (!dir) return false;
  bool empty = true;
  ForEachEntry(dir.Get(), [&](const char* entry, unsigned char, ino_t) {
    const std::string_view view(entry);
    struct stat st;
    if (fstatat(dir.Get(), entry, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      empty = false;
    } else if (view == "maildirfolder") {
      empty = empty && S_ISREG(st.st_mode) && st.st_size == 0;
    } else if (view == "cur" || view == "new" || view == "tmp") {
      TFd sub = OpenDirectory(dir.Get(), entry);
      bool subEmpty = static_cast<bool>(sub);
      if (sub)
        ForEachEntry(sub.Get(), [&](const char*, unsigned char, ino_t) { subEmpty = false; });
      empty = empty && subEmpty;
    } else {
      empty = false;
    }
  });
  return empty;
}

}  // namespace

const files::TFieldNames& BookkeepingFields() {
  // mbsync marks the copies it stores to find them again; offlineimap marks messages it uploads
  // to a server that cannot tell it their new UID.
  static const files::TFieldNames names{"X-TUID", "X-OfflineIMAP"};
  return names;
}

std::string_view UniquePart(std::string_view fileName) {
  return fileName.substr(0, fileName.find(":2,"));
}

void TSnapshot::AddDirectory(int dir, bool inNew) {
  ForEachEntry(dir, [&](const char* name, unsigned char type, ino_t ino) {
    if (name[0] == '.' || !IsRegularFileAt(dir, name, type)) return;
    std::string_view view(name);
    FFiles.push_back({static_cast<std::uint64_t>(ino), static_cast<std::uint32_t>(FNames.size()),
                      static_cast<std::uint32_t>(view.size()), inNew ? 1u : 0u});
    FNames.append(view);
  });
}

TSnapshot TSnapshot::Take(int cur, int newDir) {
  TSnapshot snapshot;
  if (cur >= 0) snapshot.AddDirectory(cur, false);
  if (newDir >= 0) snapshot.AddDirectory(newDir, true);
  std::vector<TFile> files = snapshot.FFiles;
  const std::string& names = snapshot.FNames;
  auto nameOf = [&](const TFile& f) { return std::string_view(names.data() + f.Offset, f.Length); };
  std::sort(files.begin(), files.end(), [&](const TFile& a, const TFile& b) {
    int order = nameOf(a).compare(nameOf(b));
    return order != 0 ? order < 0 : a.InNew < b.InNew;
  });
  snapshot.FFiles = std::move(files);
  return snapshot;
}

HRESULT OpenMessageFile(int dir, const char* name, TFd& file, struct stat& st) {
  // O_NONBLOCK so that a FIFO put in place of a message cannot hang the read; it has no effect
  // on a regular file. O_NOATIME so that a scan of old mail does not rewrite every file's inode;
  // it is refused for files of other owners, which are then opened without it.
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  file = TFd(openat(dir, name, kFlags | O_NOATIME));
  if (!file && errno == EPERM) file = TFd(openat(dir, name, kFlags));
  if (!file) return StatusFromErrno(errno);
  if (fstat(file.Get(), &st) != 0) return StatusFromErrno(errno);
  if (!S_ISREG(st.st_mode)) return com::kE_ACCESSDENIED;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxMessageBytes) return com::ErrnoStatus(EFBIG);
  return com::kS_OK;
}

HRESULT ReadMessageBytes(int file, std::size_t size, std::string& bytes) {
  // One byte more than the size, so that a file that grew is noticed and read on.
  bytes.resize(size + 1);
  std::size_t done = 0;
  for (;;) {
    if (done == bytes.size()) {
      // Grown while read: another program writes it. It stays within the cap or is passed over.
      if (done > kMaxMessageBytes) {
        std::string().swap(bytes);
        return com::ErrnoStatus(EFBIG);
      }
      bytes.resize(std::min<std::size_t>(2 * bytes.size(), kMaxMessageBytes + 1));
    }
    const std::size_t wanted = bytes.size() - done;
    const ssize_t got = read(file, bytes.data() + done, wanted);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      bytes.clear();
      return StatusFromErrno(error);
    }
    done += static_cast<std::size_t>(got);
    // A regular file reads short only at its end: no second call to learn that.
    if (static_cast<std::size_t>(got) < wanted) break;
  }
  files::THeaderFilter filter(BookkeepingFields());
  bytes.resize(filter.Filter(bytes.data(), done, true).Kept);
  return com::kS_OK;
}

HRESULT ReadSource(int dir, const char* name, std::u16string& text) {
  TFd file;
  struct stat st;
  HRESULT hr = OpenMessageFile(dir, name, file, st);
  if (com::Failed(hr)) return hr;
  std::string bytes;
  hr = ReadMessageBytes(file.Get(), static_cast<std::size_t>(st.st_size), bytes);
  if (com::Succeeded(hr)) codec::AppendDecodedSource(bytes, true, text);
  return hr;
}

std::string NameForAnotherFolder(std::string_view name) {
  std::string result(name);
  const std::size_t infoAt = std::min(result.find(":2,"), result.size());
  const std::size_t at = result.rfind(",U=", infoAt);
  if (at == std::string::npos) return result;
  std::size_t end = at + 3;
  while (end < infoAt && result[end] >= '0' && result[end] <= '9') ++end;
  if (end == at + 3) return result;
  result.erase(at, end - at);
  return result;
}

HRESULT MoveNoReplace(int fromDir, const char* name, int toDir) {
  const std::string target = NameForAnotherFolder(name);
  if (files::RenameNoReplace(fromDir, name, toDir, target.c_str()) == 0) return com::kS_OK;
  if (errno != EEXIST) return StatusFromErrno(errno);
  const std::string_view unique = UniquePart(target);
  const std::string_view rest = std::string_view(target).substr(unique.size());
  for (int n = 1;; ++n) {
    std::string other(unique);
    other += '.';
    other += std::to_string(n);
    other += rest;
    if (files::RenameNoReplace(fromDir, name, toDir, other.c_str()) == 0) return com::kS_OK;
    if (errno != EEXIST) return StatusFromErrno(errno);
  }
}

HRESULT OpenNewTrashCur(int root, const char* name, TFd& trashCur) {
  TFd trash = OpenDirectory(root, name);
  if (!trash && errno == ENOENT) {
    static std::atomic<unsigned> serial{0};
    TFd stagingParent = OpenDirectory(root, "tmp");
    const int parent = stagingParent ? stagingParent.Get() : root;
    char staging[64];
    std::snprintf(staging, sizeof staging, "%s%ld.%u", kStagingPrefix, static_cast<long>(getpid()),
                  serial++);
    if (!BuildMaildir(parent, staging)) {
      const int error = errno;
      RemoveMaildir(parent, staging);
      return StatusFromErrno(error);
    }
    // Someone else may have made a .Trash meanwhile: theirs is kept and ours discarded.
    if (files::RenameNoReplace(parent, staging, root, name) != 0) {
      RemoveMaildir(parent, staging);
    }
    trash = OpenDirectory(root, name);
  }
  if (!trash) return StatusFromErrno(errno);
  if (!IsMaildir(trash.Get())) return com::kE_ACCESSDENIED;
  trashCur = OpenDirectory(trash.Get(), "cur");
  return trashCur ? com::kS_OK : StatusFromErrno(errno);
}

}  // namespace pairsweep::store::maildir

namespace pairsweep::store::maildir {

void RemoveStaleTrashStaging(int root) {
  auto sweep = [](int parent) {
    std::vector<std::string> stale;
    ForEachEntry(parent, [&](const char* name, unsigned char, ino_t) {
      const std::string_view view(name);
      if (!view.starts_with(kStagingPrefix)) return;
      struct stat st;
      if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
      const long pid = std::strtol(name + sizeof kStagingPrefix - 1, nullptr, 10);
      const bool ownerRuns =
          pid > 0 && pid != getpid() && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
      if (ownerRuns && time(nullptr) - st.st_mtime < kStagingMaxAge) return;
      stale.emplace_back(name);
    });
    for (const std::string& name : stale) {
      if (IsEmptySkeleton(parent, name.c_str())) RemoveMaildir(parent, name.c_str());
    }
  };
  if (TFd tmp = OpenDirectory(root, "tmp")) sweep(tmp.Get());
  sweep(root);
}

}  // namespace pairsweep::store::maildir
