#include "store/mbox/MboxServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "store/OEStore.h"
#include "store/core/StoreFormat.h"
#include "store/files/FileHandles.h"
#include "store/files/WholeFile.h"
#include "store/mbox/MboxFile.h"

namespace pairsweep::store::mbox {
namespace {

using core::TIdentity;
using core::TRead;
using core::TRecord;
using files::OpenDirectory;
using files::StatusFromErrno;
using files::TFd;
namespace fs = std::filesystem;

constexpr int kMaxDepth = 16;

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// The entries of `dir` (links excluded) as (name, is a directory), in byte order of the name.
std::vector<std::pair<std::string, bool>> Entries(int dir) {
  std::vector<std::pair<std::string, bool>> entries;
  files::ForEachEntry(dir, [&](const char* name, unsigned char, ino_t) {
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) entries.emplace_back(name, S_ISDIR(st.st_mode));
  });
  std::sort(entries.begin(), entries.end());
  return entries;
}

struct TFolderRef {
  std::size_t Account;
  std::string Path;  // below the account's directory, "/"-separated
  std::int32_t SkipValue = 0;
  // Thunderbird's one file per message: the folder is a directory whose "cur" holds the
  // messages, each a file of its own.
  bool OneFilePerMessage = false;
};

// A file that a killed run left beside a folder: a copy of it being written anew
// ("<name>.pairsweep-<pid>.<n>", see RewriteWithout) or a lock file being made
// ("<name>.pairsweep-<pid>.lock", see TMailLock), known by its name and by the program's mark
// (files::kOwnFileMark), never by its name alone: a user's folder may have any name. Never a
// folder; removed once its run is gone.
bool IsLeftoverCopy(int dir, const std::string& name) {
  const std::size_t at = name.rfind(".pairsweep-");
  if (at == std::string::npos || !files::IsMarkedOwn(dir, name.c_str())) return false;
  const long pid = std::strtol(name.c_str() + at + 11, nullptr, 10);
  if (pid > 0 && pid != getpid() && (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
    unlinkat(dir, name.c_str(), 0);
  }
  return true;
}

void WalkAccount(int dir, const std::string& prefix, int depth, std::size_t account,
                 std::vector<TFolderRef>& folders) {
  if (depth > kMaxDepth) return;
  for (const auto& [name, isDirectory] : Entries(dir)) {
    const std::string path = prefix + name;
    if (!isDirectory && IsLeftoverCopy(dir, name)) continue;
    if (!isDirectory) {
      // Summaries and the lock files of mail programs are no folders, even when empty.
      if (!name.ends_with(".msf") && !name.ends_with(".lock") && IsMboxFile(dir, name.c_str())) {
        folders.push_back({account, path, 0});
      }
    } else if (name.ends_with(".sbd")) {
      if (TFd sub = OpenDirectory(dir, name.c_str())) {
        WalkAccount(sub.Get(), path + "/", depth + 1, account, folders);
      }
    } else if (TFd folder = OpenDirectory(dir, name.c_str())) {
      struct stat cur;
      if (fstatat(folder.Get(), "cur", &cur, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(cur.st_mode)) {
        folders.push_back({account, path, 0, true});
      }
    }
  }
}

// Opens the directory that holds the folder file `path` of the account directory `root`, one
// level at a time without following links, and gives the file's own name.
TFd OpenParent(int root, std::string_view path, std::string& name) {
  TFd dir(fcntl(root, F_DUPFD_CLOEXEC, 0));
  std::size_t slash;
  while (dir && (slash = path.find('/')) != std::string_view::npos) {
    dir = OpenDirectory(dir.Get(), std::string(path.substr(0, slash)).c_str());
    path.remove_prefix(slash + 1);
  }
  name = std::string(path);
  return dir;
}

// One listing of one folder file, kept for the whole walk.

// What the listings of one walk share: the store's accounts, their directories and folders.
struct TAccounts {
  TMboxStore Description;
  std::vector<TFd> AccountDirs;  // per account; invalid when its directory cannot be opened
  std::vector<TFolderRef> Folders;
};

std::vector<TFolderRef> ListFolders(TAccounts& store) {
  std::vector<TFolderRef> all;
  for (std::size_t a = 0; a < store.Description.Accounts.size(); ++a) {
    const TMboxAccount& account = store.Description.Accounts[a];
    const int dir = store.AccountDirs[a].Get();
    if (dir < 0) continue;
    std::vector<TFolderRef> folders;
    if (account.Files.empty()) {
      WalkAccount(dir, "", 1, a, folders);
    } else {
      for (const std::string& file : account.Files) {
        if (IsMboxFile(dir, file.c_str())) folders.push_back({a, file, 0});
      }
      // What a killed run left beside a single file ($MAIL, ~/mbox) goes too.
      std::vector<std::string> leftovers;
      files::ForEachEntry(dir, [&](const char* name, unsigned char, ino_t) {
        for (const std::string& file : account.Files) {
          if (std::string_view(name).starts_with(file + ".pairsweep-"))
            leftovers.emplace_back(name);
        }
      });
      for (const std::string& name : leftovers) IsLeftoverCopy(dir, name);
    }
    auto isInbox = [](const TFolderRef& f) { return Lower(f.Path) == "inbox"; };
    std::stable_sort(folders.begin(), folders.end(), [&](const auto& x, const auto& y) {
      if (isInbox(x) != isInbox(y)) return isInbox(x);
      return x.Path < y.Path;
    });
    for (TFolderRef& folder : folders) {
      if (Lower(folder.Path) == "trash") folder.SkipValue = 1;
    }
    all.insert(all.end(), folders.begin(), folders.end());
  }
  return all;
}

// Turns the raw bytes of a message, from its "From " line on, into the bytes whose decoding is
// its source text, in place.
void ToSourceBytes(const TMboxMessage& message, std::string& raw) {
  const std::size_t start = static_cast<std::size_t>(message.ContentStart - message.Start);
  const std::size_t size = ContentToSource(raw.data() + start, raw.size() - start);
  raw.erase(0, start);
  raw.resize(size);
}

// Reads message file `index` of a folder of one file per message whose "cur" is `cur`, while it

// The same for a message file's bytes: without a "From " line if it has one.
void FileToSourceBytes(std::string& raw) {
  std::size_t start = 0;
  if (raw.starts_with("From ")) {
    const std::size_t newline = raw.find('\n');
    start = newline == std::string::npos ? raw.size() : newline + 1;
  }
  const std::size_t size = ContentToSource(raw.data() + start, raw.size() - start);
  raw.erase(0, start);
  raw.resize(size);
}

// Puts a message whose bytes are `raw` into the account's Trash: a new file in its "cur" when
// the Trash keeps one file per message (appearing whole or not at all), else appended to the
// Trash mbox with a "From " line of its own.
HRESULT PutIntoTrash(int accountDir, const std::string& name, const std::string& raw) {
  TFd trash = OpenDirectory(accountDir, "Trash");
  if (trash) {
    TFd cur = OpenDirectory(trash.Get(), "cur");
    if (!cur) return StatusFromErrno(errno);
    files::TWholeFile file(cur.Get(), name);
    int error = file.Create(0600);
    if (error == 0) error = file.Write(raw);
    if (error == 0) error = file.Commit();
    if (error != 0) return StatusFromErrno(error);
    unlinkat(accountDir, "Trash.msf", 0);
    return com::kS_OK;
  }
  const std::string entry =
      raw.starts_with("From ") ? raw : "From - Sat Jan  1 00:00:00 2000\r\n" + raw;
  HRESULT hr = AppendMessage(accountDir, "Trash", entry);
  if (com::Succeeded(hr)) unlinkat(accountDir, "Trash.msf", 0);
  return hr;
}

// What a read-ahead worker needs of an mbox message, which it must not read from the index that

// the walk extends and rewrites: its offsets, and whether it is expunged.
core::TPlace PlaceOf(const TMboxMessage& message) {
  constexpr std::uint64_t kExpunged = std::uint64_t{1} << 63;
  return {{message.Start, message.ContentStart,
           message.ContentEnd | ((message.Status & kStatusExpunged) ? kExpunged : 0)}};
}

TMboxMessage MessageAt(const core::TPlace& place) {
  constexpr std::uint64_t kExpunged = std::uint64_t{1} << 63;
  TMboxMessage message{};
  message.Start = place.Words[0];
  message.ContentStart = place.Words[1];
  message.ContentEnd = place.Words[2] & ~kExpunged;
  message.Status = (place.Words[2] & kExpunged) ? kStatusExpunged : 0;
  return message;
}

// How much of a folder file is indexed at a time: little enough that a message is never long
// in coming, even from a cold disk.
constexpr std::size_t kIndexPart = 4 * 1024 * 1024;

// A confirmation of a message's raw bytes, never 0.
std::uint64_t CheckOf(std::string_view raw) { return HashBytes(raw) | 1; }

TIdentity IdentityOf(const struct stat& st, std::uint64_t offset) {
  return {{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), offset}};
}

// The directory of a folder of one file per message: its "cur", where the messages are.
TFd OpenMessageFiles(const TAccounts& accounts, const TFolderRef& ref) {
  std::string name;
  TFd parent = OpenParent(accounts.AccountDirs[ref.Account].Get(), ref.Path, name);
  TFd folder = parent ? OpenDirectory(parent.Get(), name.c_str()) : TFd();
  return folder ? OpenDirectory(folder.Get(), "cur") : TFd();
}

// The listing of a folder of one file per message.
struct TFilesListed {
  std::vector<std::string> Names;     // in "cur", in byte order
  std::vector<TIdentity> Identities;  // as listed
};

// Opens message file `index` of `cur` while it is the file that was listed.
std::size_t OpenMessageFile(int cur, const TFilesListed& listed, std::size_t index, TRead& read) {
  read.File = TFd(openat(cur, listed.Names[index].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!read.File || fstat(read.File.Get(), &read.Stat) != 0) {
    read.Status = StatusFromErrno(errno);
  } else if (!S_ISREG(read.Stat.st_mode)) {
    read.Status = com::kE_ACCESSDENIED;
  } else if (!(IdentityOf(read.Stat, 0) == listed.Identities[index])) {
    read.Status = com::kOE_E_NOT_THE_SAME;
  } else if (static_cast<std::uint64_t>(read.Stat.st_size) > kMaxMessageBytes) {
    read.Status = com::ErrnoStatus(EFBIG);
  }
  return com::Succeeded(read.Status) ? static_cast<std::size_t>(read.Stat.st_size) : 0;
}

// The raw bytes of the message file that OpenMessageFile opened.
HRESULT ReadRawFile(const TRead& opened, std::string& raw) {
  return ReadRange(opened.File.Get(), 0, static_cast<std::uint64_t>(opened.Stat.st_size), raw);
}

// Reads the message file that OpenMessageFile opened: its raw bytes, checked, as stored bytes.
void ReadMessageFile(TRead& read) {
  read.Status = ReadRawFile(read, read.Bytes);
  if (com::Failed(read.Status)) return;
  read.Check = CheckOf(read.Bytes);
  read.Identity = IdentityOf(read.Stat, 0);
  FileToSourceBytes(read.Bytes);
}

class TMessageFilesReader final : public core::IMessageReader {
 public:
  TMessageFilesReader(std::shared_ptr<const TFilesListed> listed, TFd cur)
      : FListed(std::move(listed)), FCur(std::move(cur)) {}
  std::size_t Open(std::size_t index, TRead& read) const override {
    return OpenMessageFile(FCur.Get(), *FListed, index, read);
  }
  void Read(std::size_t, TRead& read) const override { ReadMessageFile(read); }

 private:
  std::shared_ptr<const TFilesListed> FListed;
  TFd FCur;
};

// Thunderbird's other way to keep a folder: one file per message in its "cur".
class TMessageFilesListing final : public core::IFolderListing {
 public:
  TMessageFilesListing(std::shared_ptr<TAccounts> accounts, TFolderRef ref, TFd cur,
                       std::shared_ptr<const TFilesListed> listed)
      : FAccounts(std::move(accounts)),
        FRef(std::move(ref)),
        FCur(std::move(cur)),
        FListed(std::move(listed)) {}

  std::size_t Count() const override { return FListed->Names.size(); }

  std::shared_ptr<const core::IMessageReader> Reader() override {
    if (Count() == 0 || com::Failed(OpenCur())) return nullptr;
    return std::make_shared<TMessageFilesReader>(FListed,
                                                 TFd(fcntl(FCur.Get(), F_DUPFD_CLOEXEC, 0)));
  }
  bool StillHolds(std::size_t, const TRead& read) override {
    return files::Unchanged(read.File.Get(), read.Stat);
  }
  void ReadNow(std::size_t index, TRead& read) override { Read(index, read); }

  HRESULT Recall(std::size_t index, const TRecord& asRead, std::string& stored) override {
    TRead read;
    Read(index, read);
    if (com::Failed(read.Status)) return read.Status;
    if (read.Check != asRead.Check) return com::kOE_E_NOT_THE_SAME;
    stored = std::move(read.Bytes);
    return com::kS_OK;
  }

  // Deletes the message file, or moves it into the account's Trash, while it is the file that
  // was read.
  HRESULT Remove(std::size_t index, bool permanent, std::vector<TRecord>& records,
                 core::ISightings&) override {
    if (records[index].State != TRecord::kRead) return com::kOE_E_NOT_THE_SAME;
    if (ProfileInUse(FAccounts->Description.Profile)) return com::kOE_E_STORE_IN_USE;
    TRead read;
    std::string raw;
    read.Status = OpenCur();
    if (com::Succeeded(read.Status)) OpenMessageFile(FCur.Get(), *FListed, index, read);
    if (com::Succeeded(read.Status)) read.Status = ReadRawFile(read, raw);
    if (com::Failed(read.Status)) return read.Status;
    if (CheckOf(raw) != records[index].Check) return com::kOE_E_NOT_THE_SAME;
    const int accountDir = FAccounts->AccountDirs[FRef.Account].Get();
    const std::string& name = FListed->Names[index];
    if (!permanent) {
      if (FRef.SkipValue > 0) return com::kS_OK;  // in the Trash already
      HRESULT hr = PutIntoTrash(accountDir, name, raw);
      if (com::Failed(hr)) return hr;
    }
    if (unlinkat(FCur.Get(), name.c_str(), 0) != 0) return StatusFromErrno(errno);
    std::string folder;
    if (TFd parent = OpenParent(accountDir, FRef.Path, folder)) {
      unlinkat(parent.Get(), (folder + ".msf").c_str(), 0);
    }
    return com::kS_OK;
  }

  void Leave() override { FCur.Reset(); }

 private:
  HRESULT OpenCur() {
    if (!FCur) FCur = OpenMessageFiles(*FAccounts, FRef);
    return FCur ? com::kS_OK : StatusFromErrno(errno);
  }
  void Read(std::size_t index, TRead& read) {
    read.Status = OpenCur();
    if (com::Succeeded(read.Status)) OpenMessageFile(FCur.Get(), *FListed, index, read);
    if (com::Succeeded(read.Status)) ReadMessageFile(read);
  }

  std::shared_ptr<TAccounts> FAccounts;
  TFolderRef FRef;
  TFd FCur;  // opened again after Leave, when needed
  std::shared_ptr<const TFilesListed> FListed;
};

// Opens an mbox message at `place` of the open folder file `file` for ReadMbox.
std::size_t OpenMbox(int file, const core::TPlace& place, TRead& read) {
  const TMboxMessage message = MessageAt(place);
  if (message.Status & kStatusExpunged) {
    read.Status = com::kE_FILE_NOT_FOUND;  // never delivered
  } else if (message.ContentEnd - message.Start > kMaxMessageBytes) {
    read.Status = com::ErrnoStatus(EFBIG);
  } else if (fstat(file, &read.Stat) != 0) {
    read.Status = StatusFromErrno(errno);
  }
  return com::Succeeded(read.Status) ? static_cast<std::size_t>(message.ContentEnd - message.Start)
                                     : 0;
}

// The raw bytes of the mbox message `message` of `file`, from its "From " line on.
HRESULT ReadRawEntry(int file, const TMboxMessage& message, std::string& raw) {
  const HRESULT hr = ReadRange(file, message.Start, message.ContentEnd, raw);
  if (com::Failed(hr)) return hr;
  // Not where the index says: another program rewrote the file meanwhile.
  return raw.starts_with("From ") ? com::kS_OK : com::kOE_E_NOT_THE_SAME;
}

// Reads the mbox message at read.Place of `file`, whose identity is `folderFile`'s: its raw bytes,
// checked, as stored bytes.
void ReadMbox(int file, const struct stat& folderFile, TRead& read) {
  const TMboxMessage message = MessageAt(read.Place);
  read.Status = ReadRawEntry(file, message, read.Bytes);
  if (com::Failed(read.Status)) return;
  read.Check = CheckOf(read.Bytes);
  read.Identity = IdentityOf(folderFile, message.Start);
  ToSourceBytes(message, read.Bytes);
}

class TMboxReader final : public core::IMessageReader {
 public:
  TMboxReader(TFd file, const struct stat& folderFile)
      : FFile(std::move(file)), FFolderFile(folderFile) {}
  std::size_t Open(std::size_t, TRead& read) const override {
    return OpenMbox(FFile.Get(), read.Place, read);
  }
  void Read(std::size_t, TRead& read) const override { ReadMbox(FFile.Get(), FFolderFile, read); }

 private:
  TFd FFile;
  struct stat FFolderFile;
};

// An mbox folder file, indexed as the walk goes.
class TMboxListing final : public core::IFolderListing {
 public:
  TMboxListing(std::shared_ptr<TAccounts> accounts, TFolderRef ref)
      : FAccounts(std::move(accounts)), FRef(std::move(ref)) {}

  // Opens the folder file and starts indexing it.
  HRESULT Start() {
    std::string name;
    TFd parent = OpenParent(AccountDir(), FRef.Path, name);
    if (!parent) return StatusFromErrno(errno);
    FFile = TFd(openat(parent.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!FFile) return StatusFromErrno(errno);
    return FIndexer.Start(FFile.Get(), FIndex);
  }

  std::size_t Count() const override { return FIndex.Messages.size(); }
  bool ListsAsItGoes() const override { return true; }
  bool Complete() const override { return FIndexer.Done(); }
  bool ListMore() override { return FIndexer.More(FIndex, kIndexPart); }
  bool Deliverable(std::size_t index) const override {
    return !(FIndex.Messages[index].Status & kStatusExpunged);
  }
  core::TPlace PlaceOf(std::size_t index) const override {
    return mbox::PlaceOf(FIndex.Messages[index]);
  }

  std::shared_ptr<const core::IMessageReader> Reader() override {
    if (!FFile) return nullptr;
    return std::make_shared<TMboxReader>(TFd(fcntl(FFile.Get(), F_DUPFD_CLOEXEC, 0)), FIndex.File);
  }

  bool StillHolds(std::size_t, const TRead& read) override {
    return FFile && files::Unchanged(FFile.Get(), read.Stat);
  }

  // Read through the handle the folder was indexed with: the bytes are those of the file that
  // was listed, even if another program has put a new file in its place since. Anything done to
  // the message later finds the file by its name again and confirms it.
  void ReadNow(std::size_t index, TRead& read) override {
    TFd reopened;
    int file = FFile.Get();
    if (!FFile) {
      read.Status = OpenListed(reopened);
      if (com::Failed(read.Status)) return;
      file = reopened.Get();
    }
    read.Place = PlaceOf(index);
    OpenMbox(file, read.Place, read);
    if (com::Succeeded(read.Status)) ReadMbox(file, FIndex.File, read);
  }

  HRESULT Recall(std::size_t index, const TRecord& asRead, std::string& stored) override {
    TFd file;
    HRESULT hr = OpenListed(file);
    if (com::Failed(hr)) return hr;
    TRead read;
    read.Place = PlaceOf(index);
    OpenMbox(file.Get(), read.Place, read);
    if (com::Succeeded(read.Status)) ReadMbox(file.Get(), FIndex.File, read);
    if (com::Failed(read.Status)) return read.Status;
    if (read.Check != asRead.Check) return com::kOE_E_NOT_THE_SAME;
    stored = std::move(read.Bytes);
    return com::kS_OK;
  }

  bool Rewrites() const override { return true; }

  HRESULT Remove(std::size_t index, bool permanent, std::vector<TRecord>& records,
                 core::ISightings& sightings) override {
    if (records[index].State != TRecord::kRead) return com::kOE_E_NOT_THE_SAME;  // never read
    if (ProfileInUse(FAccounts->Description.Profile)) return com::kOE_E_STORE_IN_USE;
    std::string name;
    TFd parent = OpenParent(AccountDir(), FRef.Path, name);
    if (!parent) return StatusFromErrno(errno);
    TFd file(openat(parent.Get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return StatusFromErrno(errno);
    struct stat st;
    if (fstat(file.Get(), &st) != 0) return StatusFromErrno(errno);
    if (st.st_dev != FIndex.File.st_dev || st.st_ino != FIndex.File.st_ino) {
      return com::kOE_E_NOT_THE_SAME;
    }
    // A delivery agent or mail program that follows the locking rules waits while we confirm
    // the message and change the file.
    TMailLock lock;
    HRESULT hr = lock.Lock(parent.Get(), name, file.Get());
    if (com::Failed(hr)) return hr;
    TMboxMessage& message = FIndex.Messages[index];
    std::string raw;
    hr = ReadRawEntry(file.Get(), message, raw);
    if (com::Failed(hr)) return hr;
    if (CheckOf(raw) != records[index].Check) return com::kOE_E_NOT_THE_SAME;
    if (!permanent) {
      if (FRef.SkipValue > 0) return com::kS_OK;  // in the Trash already
      hr = PutIntoTrash(AccountDir(),
                        std::to_string(st.st_ino) + "." + std::to_string(message.Start), raw);
      if (com::Failed(hr)) return hr;
    }
    if (message.StatusAt != 0) {
      hr = WriteStatus(file.Get(), message, kStatusExpunged);
      if (com::Succeeded(hr)) {
        message.Status |= kStatusExpunged;
        fstat(file.Get(), &FIndex.File);
      }
    } else {
      hr = RemoveFromFile(parent.Get(), name, file.Get(), index, records, sightings);
    }
    if (com::Failed(hr)) return hr;
    unlinkat(parent.Get(), (name + ".msf").c_str(), 0);
    return com::kS_OK;
  }

  void Leave() override {
    FIndexer.Stop();
    FFile.Reset();
  }

 private:
  int AccountDir() const { return FAccounts->AccountDirs[FRef.Account].Get(); }

  // Opens the folder file by its name, while it is still the file that was listed.
  HRESULT OpenListed(TFd& file) {
    std::string name;
    TFd parent = OpenParent(AccountDir(), FRef.Path, name);
    if (!parent) return StatusFromErrno(errno);
    file = TFd(openat(parent.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return StatusFromErrno(errno);
    struct stat st;
    if (fstat(file.Get(), &st) != 0) return StatusFromErrno(errno);
    // Compacted or rewritten by another program: the places of the listing mean nothing now.
    if (st.st_dev != FIndex.File.st_dev || st.st_ino != FIndex.File.st_ino) {
      return com::kOE_E_NOT_THE_SAME;
    }
    return com::kS_OK;
  }

  // The folder written anew without message `index`; the listing, and what was delivered from
  // it, follow the new file.
  HRESULT RemoveFromFile(int parent, const std::string& name, int fd, std::size_t index,
                         std::vector<TRecord>& records, core::ISightings& sightings) {
    const TMboxMessage removed = FIndex.Messages[index];
    struct stat after;
    HRESULT hr =
        RewriteWithout(parent, name.c_str(), fd, FIndex.File, removed.Start, removed.End, after);
    if (com::Failed(hr)) return hr;
    const std::uint64_t length = removed.End - removed.Start;
    FIndex.File = after;
    FFile = TFd(openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // What is not indexed yet has moved by the same length.
    if (FFile) {
      FIndexer.Moved(FFile.Get(), after, removed.Start, removed.End);
    } else {
      FIndexer.Stop();
    }
    FIndex.Messages[index].Status |= kStatusExpunged;
    for (std::size_t j = index + 1; j < FIndex.Messages.size(); ++j) {
      TMboxMessage& m = FIndex.Messages[j];
      m.Start -= length;
      m.ContentStart -= length;
      m.ContentEnd -= length;
      m.End -= length;
      if (m.StatusAt != 0) m.StatusAt -= length;
    }
    // The old file's inode may go to the next file written, so what was delivered from it is
    // known by the new file's identity from now on.
    for (std::size_t j = 0; j < records.size() && j < FIndex.Messages.size(); ++j) {
      if (records[j].State != TRecord::kRead) continue;
      const TIdentity now = j == index ? TIdentity() : IdentityOf(after, FIndex.Messages[j].Start);
      sightings.Replace(records[j].Identity, now);
      records[j].Identity = now;
    }
    return com::kS_OK;
  }

  std::shared_ptr<TAccounts> FAccounts;
  TFolderRef FRef;
  TFd FFile;  // the file the listing was taken of, for reading
  TMboxIndex FIndex;
  TMboxIndexer FIndexer;  // of FFile, while it is not indexed to its end
};

class TMboxWalk final : public core::IStoreWalk {
 public:
  explicit TMboxWalk(std::shared_ptr<TAccounts> accounts) : FAccounts(std::move(accounts)) {}

  std::size_t FolderCount() const override { return FAccounts->Folders.size(); }
  std::int32_t FolderSkipValue(std::size_t folder) const override {
    return FAccounts->Folders[folder].SkipValue;
  }

  HRESULT ListFolder(std::size_t folder, std::unique_ptr<core::IFolderListing>& listing) override {
    const TFolderRef& ref = FAccounts->Folders[folder];
    if (!ref.OneFilePerMessage) {
      auto mbox = std::make_unique<TMboxListing>(FAccounts, ref);
      HRESULT hr = mbox->Start();
      if (com::Failed(hr)) return hr;
      listing = std::move(mbox);
      return com::kS_OK;
    }
    TFd cur = OpenMessageFiles(*FAccounts, ref);
    if (!cur) return StatusFromErrno(errno);
    auto listed = std::make_shared<TFilesListed>();
    for (const auto& [file, isDirectory] : Entries(cur.Get())) {
      struct stat st;
      if (isDirectory || file.starts_with(".") ||
          fstatat(cur.Get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;
      }
      listed->Names.push_back(file);
      listed->Identities.push_back(IdentityOf(st, 0));
    }
    listing =
        std::make_unique<TMessageFilesListing>(FAccounts, ref, std::move(cur), std::move(listed));
    return com::kS_OK;
  }

 private:
  std::shared_ptr<TAccounts> FAccounts;
};

class TMboxConnection final : public core::IStore {
 public:
  explicit TMboxConnection(const TMboxStore& description) : FDescription(description) {}

  HRESULT Walk(std::unique_ptr<core::IStoreWalk>& walk) override {
    auto accounts = std::make_shared<TAccounts>();
    accounts->Description = FDescription;
    for (const TMboxAccount& account : FDescription.Accounts) {
      accounts->AccountDirs.emplace_back(
          open(account.Directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    accounts->Folders = ListFolders(*accounts);
    walk = std::make_unique<TMboxWalk>(std::move(accounts));
    return com::kS_OK;
  }

 private:
  TMboxStore FDescription;
};

}  // namespace

TRegistration RegisterMboxServer(TMboxStore store) {
  return core::RegisterServer([store](std::unique_ptr<core::IStore>& connection) {
    if (ProfileInUse(store.Profile)) {
      com::SetErrorInfo("Thunderbird is running with the profile \"" + store.Profile.string() +
                        "\". Close Thunderbird, then press Start again");
      return com::kOE_E_STORE_IN_USE;
    }
    connection = std::make_unique<TMboxConnection>(store);
    return com::kS_OK;
  });
}

bool ProfileInUse(const fs::path& profile) {
  if (profile.empty()) return false;
  // Thunderbird holds a lock on ".parentlock" while it runs with the profile.
  TFd lock(open((profile / ".parentlock").c_str(), O_RDWR | O_CLOEXEC));
  if (!lock) lock = TFd(open((profile / ".parentlock").c_str(), O_RDONLY | O_CLOEXEC));
  if (lock) {
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    if (fcntl(lock.Get(), F_GETLK, &query) == 0 && query.l_type != F_UNLCK) return true;
  }
  // And a link "lock" to "<address>:+<process id>".
  char target[256];
  const ssize_t length = readlink((profile / "lock").c_str(), target, sizeof target - 1);
  if (length > 0) {
    target[length] = 0;
    if (const char* plus = std::strrchr(target, '+')) {
      const long pid = std::strtol(plus + 1, nullptr, 10);
      if (pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) return true;
    }
  }
  return false;
}

}  // namespace pairsweep::store::mbox
