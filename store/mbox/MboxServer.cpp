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
#include <set>
#include <tuple>
#include <utility>

#include "base/ComObject.h"
#include "store/OEStore.h"
#include "store/files/FileHandles.h"
#include "store/files/ReadAhead.h"
#include "store/files/SourceDecoding.h"
#include "store/files/TakenSource.h"
#include "store/mbox/MboxFile.h"

namespace pairsweep::store::mbox {
namespace {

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
// ("<name>.pairsweep-<pid>.lock", see TMailLock). Never a folder; removed once its run is gone.
bool IsLeftoverCopy(int dir, const std::string& name) {
  const std::size_t at = name.rfind(".pairsweep-");
  if (at == std::string::npos) return false;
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
struct TListing {
  std::size_t Account;
  std::string Path;
  TMboxIndex Index;
  std::vector<std::uint64_t> Hashes;  // per message, of its raw bytes as read; 0 before
  std::vector<bool> Gone;             // per message: written out of the file by this walk
  // A folder of one file per message: the files' names in "cur" and their identities on disk.
  bool OneFilePerMessage = false;
  std::vector<std::string> Names;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> FileIds;
};

struct TIdentity {
  std::uint64_t Device, Inode, Offset;
  friend auto operator<=>(const TIdentity&, const TIdentity&) = default;
};

// What the objects of one walk share.
struct TStore {
  TMboxStore Description;
  std::vector<TFd> AccountDirs;  // per account; invalid when its directory cannot be opened
  std::vector<TFolderRef> Folders;
  std::vector<std::shared_ptr<TListing>> Listings;
  std::set<TIdentity> Delivered;
};

std::vector<TFolderRef> ListFolders(TStore& store) {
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

class TMboxFolder;

class TMboxMessageObject final : public files::TFileMessage {
 public:
  TMboxMessageObject(TMboxFolder* folder, std::uint32_t listing, std::size_t index);
  ~TMboxMessageObject() override;

  HRESULT MessageId(std::int32_t* messageId) override {
    *messageId = static_cast<std::int32_t>(FIndex);
    return com::kS_OK;
  }
  HRESULT MessageLocation(TMessageLocation* location) override {
    *location = {{(std::uint64_t{FListing} << 32) | FIndex, 0, 0}};
    return com::kS_OK;
  }

 private:
  void TakeSource(files::TTakenSource& taken) override;

  com::TComPtr<TMboxFolder> FFolder;
  std::uint32_t FListing;
  std::size_t FIndex;
};

// Reads the raw bytes of message `index` of `listing` as they are now, from its "From " line on,
// while the file is still the one listed.
HRESULT ReadMessage(TStore& store, const TListing& listing, std::size_t index, TFd& file,
                    std::string& raw) {
  const int dir = store.AccountDirs[listing.Account].Get();
  std::string name;
  TFd parent = OpenParent(dir, listing.Path, name);
  if (!parent) return StatusFromErrno(errno);
  file = TFd(openat(parent.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return StatusFromErrno(errno);
  struct stat st;
  if (fstat(file.Get(), &st) != 0) return StatusFromErrno(errno);
  // Compacted or rewritten by another program: the places of the listing mean nothing now.
  if (st.st_dev != listing.Index.File.st_dev || st.st_ino != listing.Index.File.st_ino) {
    return com::kOE_E_NOT_THE_SAME;
  }
  const TMboxMessage& message = listing.Index.Messages[index];
  // Not mail, or not mail anyone could open: passed over rather than read into memory.
  if (message.ContentEnd - message.Start > kMaxMessageBytes) return com::ErrnoStatus(EFBIG);
  HRESULT hr = ReadRange(file.Get(), message.Start, message.ContentEnd, raw);
  if (com::Failed(hr)) return hr;
  if (!raw.starts_with("From ")) return com::kOE_E_NOT_THE_SAME;
  return com::kS_OK;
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
// is the file that was listed.
HRESULT ReadMessageFile(int cur, const TListing& listing, std::size_t index, std::string& raw) {
  TFd file(openat(cur, listing.Names[index].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return StatusFromErrno(errno);
  struct stat st;
  if (fstat(file.Get(), &st) != 0) return StatusFromErrno(errno);
  if (!S_ISREG(st.st_mode)) return com::kE_ACCESSDENIED;
  if (std::make_pair(static_cast<std::uint64_t>(st.st_dev),
                     static_cast<std::uint64_t>(st.st_ino)) != listing.FileIds[index]) {
    return com::kOE_E_NOT_THE_SAME;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxMessageBytes) return com::ErrnoStatus(EFBIG);
  return ReadRange(file.Get(), 0, static_cast<std::uint64_t>(st.st_size), raw);
}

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
// the Trash keeps one file per message (written in "tmp", flushed, renamed), else appended to
// the Trash mbox with a "From " line of its own.
HRESULT PutIntoTrash(int accountDir, const std::string& name, const std::string& raw) {
  TFd trash = OpenDirectory(accountDir, "Trash");
  if (trash) {
    TFd cur = OpenDirectory(trash.Get(), "cur");
    TFd tmp = OpenDirectory(trash.Get(), "tmp");
    if (!cur || !tmp) return StatusFromErrno(errno);
    TFd file(openat(tmp.Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file) return StatusFromErrno(errno);
    if (const int error = files::WriteAll(file.Get(), raw)) {
      unlinkat(tmp.Get(), name.c_str(), 0);
      return StatusFromErrno(error);
    }
    if (fsync(file.Get()) != 0 ||
        renameat2(tmp.Get(), name.c_str(), cur.Get(), name.c_str(), RENAME_NOREPLACE) != 0) {
      const int error = errno;
      unlinkat(tmp.Get(), name.c_str(), 0);
      return StatusFromErrno(error);
    }
    fsync(cur.Get());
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
files::TReadAhead::TPlace PlaceOf(const TMboxMessage& message) {
  constexpr std::uint64_t kExpunged = std::uint64_t{1} << 63;
  return {{message.Start, message.ContentStart,
           message.ContentEnd | ((message.Status & kStatusExpunged) ? kExpunged : 0)}};
}

TMboxMessage MessageAt(const files::TReadAhead::TPlace& place) {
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

class TMboxFolder final : public com::TComObject<IOEFolder> {
 public:
  TMboxFolder(std::shared_ptr<TStore> store, std::size_t index)
      : FStore(std::move(store)), FRef(FStore->Folders[index]) {}

  HRESULT QueryInterface(const TGuid& iid, void** object) override {
    *object = nullptr;
    if (iid != com::kIID_IUnknown && iid != kIID_IOEFolder) return com::kE_NOINTERFACE;
    AddRef();
    *object = static_cast<IOEFolder*>(this);
    return com::kS_OK;
  }

  HRESULT FolderSkipValue(std::int32_t* skipValue) override {
    *skipValue = FRef.SkipValue;
    return com::kS_OK;
  }

  HRESULT FirstMessage(IOEMessage** message) override {
    *message = nullptr;
    FReadAhead.reset();
    FListing.reset();
    FNext = 0;
    std::string name;
    TFd parent = OpenParent(FStore->AccountDirs[FRef.Account].Get(), FRef.Path, name);
    if (!parent) return StatusFromErrno(errno);
    auto listing = std::make_shared<TListing>();
    listing->Account = FRef.Account;
    listing->Path = FRef.Path;
    std::size_t count = 0;
    if (FRef.OneFilePerMessage) {
      TFd folder = OpenDirectory(parent.Get(), name.c_str());
      FFile = folder ? OpenDirectory(folder.Get(), "cur") : TFd();
      if (!FFile) return StatusFromErrno(errno);
      listing->OneFilePerMessage = true;
      for (const auto& [file, isDirectory] : Entries(FFile.Get())) {
        struct stat st;
        if (isDirectory || file.starts_with(".") ||
            fstatat(FFile.Get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          continue;
        }
        listing->Names.push_back(file);
        listing->FileIds.emplace_back(st.st_dev, st.st_ino);
      }
      count = listing->Names.size();
    } else {
      TFd file(openat(parent.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!file) return StatusFromErrno(errno);
      // Indexed as the walk goes (see NextMessage), so that the first messages need not wait
      // for the whole file.
      HRESULT hr = FIndexer.Start(file.Get(), listing->Index);
      if (com::Failed(hr)) return hr;
      FFile = std::move(file);
    }
    listing->Hashes.assign(count, 0);
    listing->Gone.assign(count, false);
    FListingNumber = static_cast<std::uint32_t>(FStore->Listings.size());
    FStore->Listings.push_back(listing);
    FListing = std::move(listing);
    if (count > 0 || !FIndexer.Done()) StartReadAhead();
    return NextMessage(message);
  }

  HRESULT NextMessage(IOEMessage** message) override {
    *message = nullptr;
    if (!FListing) return com::kS_FALSE;
    for (;; ++FNext) {
      while (FNext >= FListing->Hashes.size() && !FIndexer.Done()) IndexMore();
      if (FNext >= FListing->Hashes.size()) return com::kS_FALSE;
      if (FListing->OneFilePerMessage ||
          !(FListing->Index.Messages[FNext].Status & kStatusExpunged)) {
        break;
      }
    }
    *message = new TMboxMessageObject(this, FListingNumber, FNext++);
    return com::kS_OK;
  }

  HRESULT DeleteMessage(std::int32_t messageId, std::int32_t permanent,
                        std::int32_t* result) override {
    if (!FListing || messageId < 0 ||
        static_cast<std::size_t>(messageId) >= FListing->Hashes.size() ||
        (permanent != 0 && permanent != 1)) {
      return com::kE_INVALIDARG;
    }
    const auto index = static_cast<std::size_t>(messageId);
    if (FListing->Hashes[index] == 0) return com::kOE_E_NOT_THE_SAME;  // never read
    if (ProfileInUse(FStore->Description.Profile)) return com::kOE_E_STORE_IN_USE;
    if (FListing->OneFilePerMessage) {
      HRESULT hr = DeleteMessageFile(index, permanent);
      if (com::Succeeded(hr)) *result = 1;
      return hr;
    }

    const int accountDir = FStore->AccountDirs[FRef.Account].Get();
    std::string name;
    TFd parent = OpenParent(accountDir, FRef.Path, name);
    if (!parent) return StatusFromErrno(errno);
    TFd file(openat(parent.Get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return StatusFromErrno(errno);
    TMboxIndex& mbox = FListing->Index;
    struct stat st;
    if (fstat(file.Get(), &st) != 0) return StatusFromErrno(errno);
    if (st.st_dev != mbox.File.st_dev || st.st_ino != mbox.File.st_ino) {
      return com::kOE_E_NOT_THE_SAME;
    }
    // A delivery agent or mail program that follows the locking rules waits while we confirm
    // the message and change the file.
    TMailLock lock;
    HRESULT hr = lock.Lock(parent.Get(), name, file.Get());
    if (com::Failed(hr)) return hr;
    TMboxMessage& message = mbox.Messages[index];
    std::string raw;
    hr = ReadRange(file.Get(), message.Start, message.ContentEnd, raw);
    if (com::Failed(hr)) return hr;
    if ((HashBytes(raw) | 1) != FListing->Hashes[index]) return com::kOE_E_NOT_THE_SAME;

    if (permanent == 0) {
      if (IsTrash()) return com::kS_OK;
      hr = PutIntoTrash(accountDir, std::to_string(st.st_ino) + "." + std::to_string(message.Start),
                        raw);
      if (com::Failed(hr)) return hr;
    }
    // The workers read the index and the file that the change rewrites: they stop first, and
    // read on from the walk's place once it is made.
    FReadAhead.reset();
    struct TRestart {
      TMboxFolder& Folder;
      ~TRestart() { Folder.StartReadAhead(); }
    } restart{*this};
    if (message.StatusAt != 0) {
      hr = WriteStatus(file.Get(), message, kStatusExpunged);
      if (com::Succeeded(hr)) {
        message.Status |= kStatusExpunged;
        fstat(file.Get(), &mbox.File);
      }
    } else {
      hr = RemoveFromFile(parent.Get(), name, file.Get(), index);
    }
    if (com::Failed(hr)) return hr;
    unlinkat(parent.Get(), (name + ".msf").c_str(), 0);
    *result = 1;
    return com::kS_OK;
  }

  // Gives the room of a message's bytes to the reads still to come.
  void Recycle(std::string bytes) {
    if (FReadAhead) FReadAhead->Recycle(std::move(bytes));
  }

  // Message `index` of this folder's listing, unless it was delivered before: as read ahead
  // while its file is unchanged since, else read now.
  //
  // It is read through the handle the folder was indexed with: the bytes are those of the file
  // that was listed, even if another program has put a new file in its place since. Anything
  // done to the message later finds the file by its name again and confirms it.
  void TakeSource(std::size_t index, files::TTakenSource& taken) {
    files::TReadAhead::TItem item;
    if (FReadAhead && index >= FReadAhead->Next()) {
      item = FReadAhead->Take(index);
      const int file = FListing->OneFilePerMessage ? item.File.Get() : FFile.Get();
      if (com::Succeeded(item.Status) && !files::Unchanged(file, item.Stat))
        item.Status = com::kS_FALSE;
      FReadAhead->Release(std::move(item.File));
    } else {
      item.Status = com::kS_FALSE;
    }
    if (item.Status == com::kS_FALSE) ReadNow(index, item);
    taken.Status = item.Status;
    if (com::Failed(item.Status)) return;
    TIdentity identity{0, 0, 0};
    if (FListing->OneFilePerMessage) {
      identity = {FListing->FileIds[index].first, FListing->FileIds[index].second, 0};
    } else {
      identity = {static_cast<std::uint64_t>(FListing->Index.File.st_dev),
                  static_cast<std::uint64_t>(FListing->Index.File.st_ino),
                  FListing->Index.Messages[index].Start};
    }
    if (FStore->Delivered.contains(identity)) {
      taken.Status = com::kOE_E_DELIVERED_BEFORE;
      return;
    }
    FStore->Delivered.insert(identity);
    FListing->Hashes[index] = item.Tag;
    taken.Bytes = std::move(item.Bytes);
    taken.OwnUtf8Form = item.OwnUtf8Form;
  }

  std::uint32_t ListingNumber() const { return FListingNumber; }

 private:
  // Reads message `index` into `item` as a worker of the read-ahead would, on any thread: the
  // bytes whose decoding is its source text, and their raw bytes' hash (never 0) as the tag.
  static void Read(const TListing& listing, int file, files::TReadAhead::TItem& item) {
    std::string& raw = item.Bytes;
    if (listing.OneFilePerMessage) {
      item.Status = ReadRange(file, 0, static_cast<std::uint64_t>(item.Stat.st_size), raw);
      if (com::Failed(item.Status)) return;
      item.Tag = HashBytes(raw) | 1;
      FileToSourceBytes(raw);
    } else {
      const TMboxMessage message = MessageAt(item.Place);
      item.Status = ReadRange(file, message.Start, message.ContentEnd, raw);
      if (com::Failed(item.Status)) return;
      if (!raw.starts_with("From ")) {
        item.Status = com::kOE_E_NOT_THE_SAME;
        return;
      }
      item.Tag = HashBytes(raw) | 1;
      ToSourceBytes(message, raw);
    }
    item.OwnUtf8Form = files::IsOwnUtf8Form(raw);
  }

  // Opens message `index` for Read: a message file by its name in `dir`, while it is the file
  // listed; an mbox message, at item.Place, through `file`. Returns the bytes it will take.
  static std::size_t Open(const TListing& listing, int dir, int file, std::size_t index,
                          files::TReadAhead::TItem& item) {
    if (listing.OneFilePerMessage) {
      item.File = TFd(openat(dir, listing.Names[index].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!item.File || fstat(item.File.Get(), &item.Stat) != 0) {
        item.Status = StatusFromErrno(errno);
      } else if (!S_ISREG(item.Stat.st_mode)) {
        item.Status = com::kE_ACCESSDENIED;
      } else if (std::make_pair(static_cast<std::uint64_t>(item.Stat.st_dev),
                                static_cast<std::uint64_t>(item.Stat.st_ino)) !=
                 listing.FileIds[index]) {
        item.Status = com::kOE_E_NOT_THE_SAME;
      } else if (static_cast<std::uint64_t>(item.Stat.st_size) > kMaxMessageBytes) {
        item.Status = com::ErrnoStatus(EFBIG);
      }
      return com::Succeeded(item.Status) ? static_cast<std::size_t>(item.Stat.st_size) : 0;
    }
    const TMboxMessage message = MessageAt(item.Place);
    if (message.Status & kStatusExpunged) {
      item.Status = com::kE_FILE_NOT_FOUND;  // never delivered
    } else if (message.ContentEnd - message.Start > kMaxMessageBytes) {
      item.Status = com::ErrnoStatus(EFBIG);
    } else if (fstat(file, &item.Stat) != 0) {
      item.Status = StatusFromErrno(errno);
    }
    return com::Succeeded(item.Status)
               ? static_cast<std::size_t>(message.ContentEnd - message.Start)
               : 0;
  }

  void ReadNow(std::size_t index, files::TReadAhead::TItem& item) {
    item = {};
    if (!FListing->OneFilePerMessage) item.Place = PlaceOf(FListing->Index.Messages[index]);
    const int fd = FFile.Get();
    Open(*FListing, fd, fd, index, item);
    if (com::Succeeded(item.Status)) {
      Read(*FListing, FListing->OneFilePerMessage ? item.File.Get() : fd, item);
    }
  }

  // Reads this folder's messages ahead of the scan, in its order, from its place.
  void StartReadAhead() {
    const int fd = FFile.Get();
    std::shared_ptr<const TListing> listing = FListing;
    auto open = [listing, fd](std::size_t index, files::TReadAhead::TItem& item) {
      return Open(*listing, fd, fd, index, item);
    };
    auto read = [listing, fd](std::size_t, files::TReadAhead::TItem& item) {
      Read(*listing, listing->OneFilePerMessage ? item.File.Get() : fd, item);
    };
    if (FListing->OneFilePerMessage) {
      FReadAhead = std::make_unique<files::TReadAhead>(FListing->Hashes.size(), open, read, FNext);
      return;
    }
    // An mbox folder's messages join as its file is indexed; the workers get their places.
    const std::size_t first = std::min(FNext, FListing->Hashes.size());
    FReadAhead = std::make_unique<files::TReadAhead>(first, open, read, first,
                                                     files::TReadAhead::TLimits(), false);
    FReadAhead->Extend(PlacesOf(first), FIndexer.Done());
  }

  // The places of the listed mbox messages from `first` on.
  std::vector<files::TReadAhead::TPlace> PlacesOf(std::size_t first) const {
    const auto& messages = FListing->Index.Messages;
    std::vector<files::TReadAhead::TPlace> places;
    places.reserve(messages.size() - std::min(first, messages.size()));
    for (std::size_t i = first; i < messages.size(); ++i) places.push_back(PlaceOf(messages[i]));
    return places;
  }

  // Indexes the next part of the folder's file: the messages it completes join the listing and
  // the read-ahead.
  void IndexMore() {
    const std::size_t before = FListing->Index.Messages.size();
    const bool more = FIndexer.More(FListing->Index, kIndexPart);
    FListing->Hashes.resize(FListing->Index.Messages.size(), 0);
    FListing->Gone.resize(FListing->Index.Messages.size(), false);
    if (FReadAhead) FReadAhead->Extend(PlacesOf(before), !more);
  }

  // The account's Deleted Items: a move out of it is no move.
  bool IsTrash() const { return FRef.SkipValue > 0; }

  // Deletes, or moves into the account's Trash, the message file `index` of a folder of one file
  // per message, while it is the file that was read.
  HRESULT DeleteMessageFile(std::size_t index, std::int32_t permanent) {
    std::string raw;
    HRESULT hr = ReadMessageFile(FFile.Get(), *FListing, index, raw);
    if (com::Failed(hr)) return hr;
    if ((HashBytes(raw) | 1) != FListing->Hashes[index]) return com::kOE_E_NOT_THE_SAME;
    const int accountDir = FStore->AccountDirs[FRef.Account].Get();
    const std::string& name = FListing->Names[index];
    if (permanent == 0) {
      if (IsTrash()) return com::kS_OK;
      hr = PutIntoTrash(accountDir, name, raw);
      if (com::Failed(hr)) return hr;
    }
    if (unlinkat(FFile.Get(), name.c_str(), 0) != 0) return StatusFromErrno(errno);
    FListing->Gone[index] = true;
    std::string folder;
    if (TFd parent = OpenParent(accountDir, FRef.Path, folder)) {
      unlinkat(parent.Get(), (folder + ".msf").c_str(), 0);
    }
    return com::kS_OK;
  }

  // The folder written anew without message `index`; the listing follows the new file.
  HRESULT RemoveFromFile(int parent, const std::string& name, int fd, std::size_t index) {
    TMboxIndex& mbox = FListing->Index;
    const TMboxMessage removed = mbox.Messages[index];
    struct stat after;
    HRESULT hr =
        RewriteWithout(parent, name.c_str(), fd, mbox.File, removed.Start, removed.End, after);
    if (com::Failed(hr)) return hr;
    const std::uint64_t length = removed.End - removed.Start;
    // The old file's inode may go to the next file written, so what was delivered from it is
    // known by the new file's identity from now on.
    const auto device = static_cast<std::uint64_t>(mbox.File.st_dev);
    const auto oldInode = static_cast<std::uint64_t>(mbox.File.st_ino);
    auto& delivered = FStore->Delivered;
    delivered.erase(delivered.lower_bound({device, oldInode, 0}),
                    delivered.upper_bound({device, oldInode, UINT64_MAX}));
    mbox.File = after;
    FFile = TFd(openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // What is not indexed yet has moved by the same length.
    if (FFile) {
      FIndexer.Moved(FFile.Get(), after, removed.Start, removed.End);
    } else {
      FIndexer.Stop();
    }
    mbox.Messages[index].Status |= kStatusExpunged;
    FListing->Gone[index] = true;
    for (std::size_t j = index + 1; j < mbox.Messages.size(); ++j) {
      TMboxMessage& m = mbox.Messages[j];
      m.Start -= length;
      m.ContentStart -= length;
      m.ContentEnd -= length;
      m.End -= length;
      if (m.StatusAt != 0) m.StatusAt -= length;
    }
    for (std::size_t j = 0; j < mbox.Messages.size(); ++j) {
      if (FListing->Hashes[j] != 0 && !FListing->Gone[j]) {
        delivered.insert({static_cast<std::uint64_t>(after.st_dev),
                          static_cast<std::uint64_t>(after.st_ino), mbox.Messages[j].Start});
      }
    }
    return com::kS_OK;
  }

  std::shared_ptr<TStore> FStore;
  TFolderRef FRef;
  std::shared_ptr<TListing> FListing;
  TFd FFile;  // the file the listing was taken of, for reading
  std::uint32_t FListingNumber = 0;
  std::size_t FNext = 0;
  // Of FListing; stopped before FFile, which its workers read through, goes.
  std::unique_ptr<files::TReadAhead> FReadAhead;
  TMboxIndexer FIndexer;  // of FListing's file, while it is not indexed to its end
};

TMboxMessageObject::TMboxMessageObject(TMboxFolder* folder, std::uint32_t listing,
                                       std::size_t index)
    : FFolder(folder), FListing(listing), FIndex(index) {}

TMboxMessageObject::~TMboxMessageObject() { FFolder->Recycle(std::move(FTaken.Bytes)); }

void TMboxMessageObject::TakeSource(files::TTakenSource& taken) {
  FFolder->TakeSource(FIndex, taken);
}

class TMboxFolderManager final : public com::TComObject<IOEFolderManager, IOEMessageRecall> {
 public:
  explicit TMboxFolderManager(const TMboxStore& description) : FDescription(description) {}

  HRESULT QueryInterface(const TGuid& iid, void** object) override {
    return QueryOwn(iid, object, {kIID_IOEFolderManager, kIID_IOEMessageRecall});
  }

  HRESULT FirstFolder(IOEFolder** folder) override {
    *folder = nullptr;
    FNext = 0;
    auto store = std::make_shared<TStore>();
    store->Description = FDescription;
    for (const TMboxAccount& account : FDescription.Accounts) {
      store->AccountDirs.emplace_back(
          open(account.Directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    store->Folders = ListFolders(*store);
    FStore = std::move(store);
    return NextFolder(folder);
  }

  HRESULT NextFolder(IOEFolder** folder) override {
    *folder = nullptr;
    if (!FStore || FNext >= FStore->Folders.size()) return com::kS_FALSE;
    *folder = new TMboxFolder(FStore, FNext++);
    return com::kS_OK;
  }

  HRESULT RecallSource(const TMessageLocation& location, std::u16string* source) override {
    const std::size_t number = location.Words[0] >> 32;
    const std::size_t index = location.Words[0] & 0xFFFFFFFFu;
    if (!FStore || number >= FStore->Listings.size()) return com::kE_INVALIDARG;
    const TListing& listing = *FStore->Listings[number];
    if (index >= listing.Hashes.size() || listing.Hashes[index] == 0) return com::kE_INVALIDARG;
    if (listing.OneFilePerMessage) {
      if (listing.Gone[index]) return com::kE_FILE_NOT_FOUND;
      std::string name;
      TFd parent = OpenParent(FStore->AccountDirs[listing.Account].Get(), listing.Path, name);
      TFd folder = parent ? OpenDirectory(parent.Get(), name.c_str()) : TFd();
      TFd cur = folder ? OpenDirectory(folder.Get(), "cur") : TFd();
      if (!cur) return StatusFromErrno(errno);
      std::string raw;
      HRESULT hr = ReadMessageFile(cur.Get(), listing, index, raw);
      if (com::Failed(hr)) return hr;
      if ((HashBytes(raw) | 1) != listing.Hashes[index]) return com::kOE_E_NOT_THE_SAME;
      FileToSourceBytes(raw);
      files::AppendDecodedSource(raw, true, *source);
      return com::kS_OK;
    }
    const TMboxMessage& message = listing.Index.Messages[index];
    if (message.Status & kStatusExpunged) return com::kE_FILE_NOT_FOUND;
    TFd file;
    std::string raw;
    HRESULT hr = ReadMessage(*FStore, listing, index, file, raw);
    if (com::Failed(hr)) return hr;
    if ((HashBytes(raw) | 1) != listing.Hashes[index]) return com::kOE_E_NOT_THE_SAME;
    ToSourceBytes(message, raw);
    files::AppendDecodedSource(raw, true, *source);
    return com::kS_OK;
  }

 private:
  TMboxStore FDescription;
  std::shared_ptr<TStore> FStore;
  std::size_t FNext = 0;
};

class TMboxClassFactory final : public com::TComObject<IClassFactory> {
 public:
  explicit TMboxClassFactory(TMboxStore store) : FStore(std::move(store)) {}

  HRESULT QueryInterface(const TGuid& iid, void** object) override {
    *object = nullptr;
    if (iid != com::kIID_IUnknown) return com::kE_NOINTERFACE;
    AddRef();
    *object = static_cast<IClassFactory*>(this);
    return com::kS_OK;
  }

  HRESULT CreateInstance(const TGuid& iid, void** object) override {
    *object = nullptr;
    if (ProfileInUse(FStore.Profile)) {
      com::SetErrorInfo("Thunderbird is running with the profile \"" + FStore.Profile.string() +
                        "\". Close Thunderbird, then press Start again");
      return com::kOE_E_STORE_IN_USE;
    }
    auto manager = com::TComPtr<TMboxFolderManager>::Attach(new TMboxFolderManager(FStore));
    return manager->QueryInterface(iid, object);
  }

 private:
  TMboxStore FStore;
};

}  // namespace

TRegistration RegisterMboxServer(TMboxStore store) {
  auto factory = com::TComPtr<IClassFactory>::Attach(new TMboxClassFactory(std::move(store)));
  return RegisterClassFactory(kCLASS_OEFolderManager, factory.Get());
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
