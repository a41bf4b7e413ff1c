#include "store/maildir/MaildirServer.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "store/OEStore.h"
#include "store/core/StoreFormat.h"
#include "store/maildir/MaildirFiles.h"
#include "store/maildir/MaildirTree.h"

namespace pairsweep::store::maildir {
namespace {

using core::TIdentity;
using core::TRead;
using core::TRecord;

// A stored message's identity on disk: it survives a rename, and a hard link or a second path to
// the same file (a bind mount) has the same one.
TIdentity IdentityOf(const struct stat& st) {
  return {{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), 0}};
}

// One listing of one folder: its files' names and where they were.
struct TListed {
  std::string DirName;  // the folder's path below the root
  TSnapshot Snapshot;
  std::vector<TIdentity> Identities;  // per file, as listed
};

// The "cur" and "new" directories of one folder.
struct TFolderDirs {
  TFd Dir, Cur, New;

  HRESULT Open(int root, const std::string& path) {
    Dir = OpenFolder(root, path);
    if (!Dir) return StatusFromErrno(errno);
    Cur = OpenDirectory(Dir.Get(), "cur");
    New = OpenDirectory(Dir.Get(), "new");
    return Cur && New ? com::kS_OK : StatusFromErrno(errno);
  }
};

// A folder's current file names by unique part, for finding a file that a flag change renamed.
// Listing a folder costs as much as reading many messages: the index is rebuilt when an entry of
// it proves stale, but for a name it lacks (a message moved to another folder or removed) at most
// once per kRebuildInterval, so that a folder that is being emptied is not listed once per
// message.
class TUniqueIndex {
 public:
  enum TFreshness { kAsBuilt, kRebuilt, kRebuiltUnlessRecent };

  // The file that now has `unique` as its unique part: (in "new", name), or null.
  const std::pair<bool, std::string>* Find(const TFolderDirs& dirs, const std::string& unique,
                                           TFreshness freshness) {
    const auto now = std::chrono::steady_clock::now();
    if (!FBuilt || freshness == kRebuilt ||
        (freshness == kRebuiltUnlessRecent && now - *FBuilt >= kRebuildInterval)) {
      FBuilt = now;
      FNames.clear();
      TSnapshot listing = TSnapshot::Take(dirs.Cur.Get(), dirs.New.Get());
      for (std::size_t i = 0; i < listing.Size(); ++i) {
        FNames[std::string(UniquePart(listing.Name(i)))] = {listing.InNew(i) != 0,
                                                            std::string(listing.Name(i))};
      }
    }
    auto it = FNames.find(unique);
    return it == FNames.end() ? nullptr : &it->second;
  }

 private:
  static constexpr std::chrono::milliseconds kRebuildInterval{20};
  std::unordered_map<std::string, std::pair<bool, std::string>> FNames;
  std::optional<std::chrono::steady_clock::time_point> FBuilt;
};

// Finds the current file of entry `index` of `listing` and runs `action(dir, name)` on it: the
// listed name first, and when that is gone, the file that now has the same unique part (a mail
// client's flag change renames a file and may move it from "new" to "cur"). `action` returns a
// status; kE_FILE_NOT_FOUND from it means the file was gone.
template <class TAction>
HRESULT WithFile(const TFolderDirs& dirs, const TListed& listing, std::size_t index,
                 TUniqueIndex& byUnique, TAction action) {
  const TSnapshot& snapshot = listing.Snapshot;
  const std::string listed(snapshot.Name(index));
  const bool listedInNew = snapshot.InNew(index);
  HRESULT hr = action(listedInNew ? dirs.New.Get() : dirs.Cur.Get(), listed);
  if (hr != com::kE_FILE_NOT_FOUND) return hr;
  const std::string unique(UniquePart(listed));
  auto tryFound = [&](const std::pair<bool, std::string>* found) {
    if (!found || (found->first == listedInNew && found->second == listed)) return false;
    hr = action(found->first ? dirs.New.Get() : dirs.Cur.Get(), found->second);
    return true;
  };
  const bool tried = tryFound(byUnique.Find(dirs, unique, TUniqueIndex::kAsBuilt));
  if (tried && hr != com::kE_FILE_NOT_FOUND) return hr;
  tryFound(byUnique.Find(dirs, unique,
                         tried ? TUniqueIndex::kRebuilt : TUniqueIndex::kRebuiltUnlessRecent));
  return hr;
}

// What the listings of one walk share: the store's root, its folders, its Deleted Items, and the
// handles of the folder that the last recall read from.
struct TAccount {
  TFd Root;
  TAccountTree Tree;
  TFd TrashCur;  // opened on the first move to Deleted Items
  TFolderDirs RecallDirs;
  const void* RecallOwner = nullptr;  // the listing RecallDirs were opened for
};

// Reads a folder's files by their listed names, through handles of its own.
class TMaildirReader final : public core::IMessageReader {
 public:
  TMaildirReader(std::shared_ptr<const TListed> listed, TFd cur, TFd fresh)
      : FListed(std::move(listed)), FCur(std::move(cur)), FNew(std::move(fresh)) {}

  std::size_t Open(std::size_t index, TRead& read) const override {
    const TSnapshot& snapshot = FListed->Snapshot;
    read.Status = OpenMessageFile(snapshot.InNew(index) ? FNew.Get() : FCur.Get(),
                                  std::string(snapshot.Name(index)).c_str(), read.File, read.Stat);
    return com::Succeeded(read.Status) ? static_cast<std::size_t>(read.Stat.st_size) : 0;
  }
  void Read(std::size_t, TRead& read) const override {
    read.Status =
        ReadMessageBytes(read.File.Get(), static_cast<std::size_t>(read.Stat.st_size), read.Bytes);
    read.Identity = IdentityOf(read.Stat);
  }

 private:
  std::shared_ptr<const TListed> FListed;
  TFd FCur, FNew;
};

// Reads the file `name` of `dir` into `read`, and fails with kOE_E_NOT_THE_SAME when it is not
// the message `expected` (when one is given).
HRESULT ReadFile(int dir, const std::string& name, const TIdentity* expected, TRead& read) {
  HRESULT hr = OpenMessageFile(dir, name.c_str(), read.File, read.Stat);
  if (com::Failed(hr)) return hr;
  read.Identity = IdentityOf(read.Stat);
  if (expected && !(read.Identity == *expected)) return com::kOE_E_NOT_THE_SAME;
  return ReadMessageBytes(read.File.Get(), static_cast<std::size_t>(read.Stat.st_size), read.Bytes);
}

class TMaildirListing final : public core::IFolderListing {
 public:
  TMaildirListing(std::shared_ptr<TAccount> account, std::size_t folder,
                  std::shared_ptr<const TListed> listed, TFolderDirs dirs)
      : FAccount(std::move(account)),
        FFolder(folder),
        FListed(std::move(listed)),
        FDirs(std::move(dirs)) {}

  std::size_t Count() const override { return FListed->Snapshot.Size(); }

  std::shared_ptr<const core::IMessageReader> Reader() override {
    if (Count() == 0 || com::Failed(OpenDirs())) return nullptr;
    return std::make_shared<TMaildirReader>(FListed, Duplicate(FDirs.Cur), Duplicate(FDirs.New));
  }

  bool StillHolds(std::size_t, const TRead& read) override {
    return files::Unchanged(read.File.Get(), read.Stat);
  }

  void ReadNow(std::size_t index, TRead& read) override {
    read.Status = OpenDirs();
    if (com::Failed(read.Status)) return;
    read.Status =
        WithFile(FDirs, *FListed, index, FByUnique, [&](int dir, const std::string& name) {
          read.Bytes.clear();
          return ReadFile(dir, name, nullptr, read);
        });
  }

  HRESULT Recall(std::size_t index, const TRecord& asRead, std::string& stored) override {
    // Kept copies come in runs from one folder: its handles are kept from one recall to the next.
    TFolderDirs& dirs = FAccount->RecallDirs;
    if (FAccount->RecallOwner != this) {
      FAccount->RecallOwner = nullptr;
      HRESULT hr = dirs.Open(FAccount->Root.Get(), FListed->DirName);
      if (com::Failed(hr)) return hr;
      FAccount->RecallOwner = this;
    }
    TUniqueIndex byUnique;
    TRead read;
    HRESULT hr = WithFile(dirs, *FListed, index, byUnique, [&](int dir, const std::string& name) {
      read.Bytes.clear();
      return ReadFile(dir, name, &asRead.Identity, read);
    });
    if (com::Succeeded(hr)) stored = std::move(read.Bytes);
    return hr;
  }

  HRESULT Remove(std::size_t index, bool permanent, std::vector<TRecord>& records,
                 core::ISightings&) override {
    HRESULT hr = OpenDirs();
    if (com::Failed(hr)) return hr;
    const TIdentity expected = records[index].State == TRecord::kRead ? records[index].Identity
                                                                      : FListed->Identities[index];
    return WithFile(FDirs, *FListed, index, FByUnique, [&](int dir, const std::string& name) {
      struct stat st;
      if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return StatusFromErrno(errno);
      if (!(IdentityOf(st) == expected)) return com::kOE_E_NOT_THE_SAME;
      if (permanent) {
        return unlinkat(dir, name.c_str(), 0) == 0 ? com::kS_OK : StatusFromErrno(errno);
      }
      // Already in Deleted Items: nothing to move.
      if (IsTrash() && dir == FDirs.Cur.Get()) return com::kS_OK;
      if (!FAccount->TrashCur) {
        HRESULT trashHr = OpenTrashCur();
        if (com::Failed(trashHr)) return trashHr;
      }
      return MoveNoReplace(dir, name.c_str(), FAccount->TrashCur.Get());
    });
  }

  void Leave() override {
    FDirs = TFolderDirs();
    FByUnique = TUniqueIndex();
  }

  ~TMaildirListing() override {
    if (FAccount->RecallOwner == this) FAccount->RecallOwner = nullptr;
  }

 private:
  HRESULT OpenDirs() {
    if (FDirs.Cur && FDirs.New) return com::kS_OK;
    return FDirs.Open(FAccount->Root.Get(), FListed->DirName);
  }

  static TFd Duplicate(const TFd& fd) { return TFd(fcntl(fd.Get(), F_DUPFD_CLOEXEC, 0)); }

  bool IsTrash() const { return FAccount->Tree.Trash == FFolder; }

  // The account's Deleted Items, or a new one in its layout when it has none.
  HRESULT OpenTrashCur() {
    const TAccountTree& tree = FAccount->Tree;
    if (!tree.Trash) {
      return OpenNewTrashCur(FAccount->Root.Get(), tree.NewTrashPath.c_str(), FAccount->TrashCur);
    }
    TFd trash = OpenFolder(FAccount->Root.Get(), tree.Folders[*tree.Trash].Path);
    if (!trash) return StatusFromErrno(errno);
    if (!IsMaildir(trash.Get())) return com::kE_ACCESSDENIED;
    FAccount->TrashCur = OpenDirectory(trash.Get(), "cur");
    return FAccount->TrashCur ? com::kS_OK : StatusFromErrno(errno);
  }

  std::shared_ptr<TAccount> FAccount;
  std::size_t FFolder;  // in the account's tree
  std::shared_ptr<const TListed> FListed;
  TFolderDirs FDirs;  // opened again after Leave, when needed
  TUniqueIndex FByUnique;
};

class TMaildirWalk final : public core::IStoreWalk {
 public:
  explicit TMaildirWalk(std::shared_ptr<TAccount> account) : FAccount(std::move(account)) {}

  std::size_t FolderCount() const override { return FAccount->Tree.Folders.size(); }
  std::int32_t FolderSkipValue(std::size_t folder) const override {
    return FAccount->Tree.Folders[folder].SkipValue;
  }

  HRESULT ListFolder(std::size_t folder, std::unique_ptr<core::IFolderListing>& listing) override {
    auto listed = std::make_shared<TListed>();
    listed->DirName = FAccount->Tree.Folders[folder].Path;
    TFolderDirs dirs;
    HRESULT hr = dirs.Open(FAccount->Root.Get(), listed->DirName);
    if (com::Failed(hr)) return hr;
    listed->Snapshot = TSnapshot::Take(dirs.Cur.Get(), dirs.New.Get());
    struct stat cur, fresh;
    const bool haveDevices = fstat(dirs.Cur.Get(), &cur) == 0 && fstat(dirs.New.Get(), &fresh) == 0;
    const std::size_t size = listed->Snapshot.Size();
    listed->Identities.resize(size);
    for (std::size_t i = 0; i < size && haveDevices; ++i) {
      const struct stat& dir = listed->Snapshot.InNew(i) ? fresh : cur;
      listed->Identities[i] = {
          {static_cast<std::uint64_t>(dir.st_dev), listed->Snapshot.Inode(i), 0}};
    }
    listing =
        std::make_unique<TMaildirListing>(FAccount, folder, std::move(listed), std::move(dirs));
    return com::kS_OK;
  }

 private:
  std::shared_ptr<TAccount> FAccount;
};

class TMaildirStore final : public core::IStore {
 public:
  explicit TMaildirStore(std::filesystem::path root) : FRoot(std::move(root)) {}

  HRESULT Walk(std::unique_ptr<core::IStoreWalk>& walk) override {
    // Opened afresh each time, so that a store made after the first walk is seen by the next.
    auto account = std::make_shared<TAccount>();
    account->Root = TFd(open(FRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!account->Root) return errno == ENOENT ? com::kS_FALSE : StatusFromErrno(errno);
    // Stale Trash staging is removed once per connection.
    if (!std::exchange(FSwept, true)) RemoveStaleTrashStaging(account->Root.Get());
    account->Tree = ReadAccountTree(account->Root.Get());
    walk = std::make_unique<TMaildirWalk>(std::move(account));
    return com::kS_OK;
  }

 private:
  std::filesystem::path FRoot;
  bool FSwept = false;
};

TRegistration Register(std::optional<std::filesystem::path> root) {
  // Without a root, each connection serves DefaultMaildirRoot() as it is when it is made.
  return core::RegisterServer([root](std::unique_ptr<core::IStore>& store) {
    store = std::make_unique<TMaildirStore>(root ? *root : DefaultMaildirRoot());
    return com::kS_OK;
  });
}

}  // namespace

std::filesystem::path DefaultMaildirRoot() {
  if (const char* maildir = std::getenv("MAILDIR"); maildir && *maildir) return maildir;
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    const passwd* user = getpwuid(getuid());
    home = user ? user->pw_dir : nullptr;
  }
  // Without a home directory there is no store; a relative "Maildir" would be a guess.
  if (!home || !*home) return {};
  return std::filesystem::path(home) / "Maildir";
}

TRegistration RegisterMaildirServer() { return Register(std::nullopt); }

TRegistration RegisterMaildirServer(std::filesystem::path root) {
  return Register(std::move(root));
}

}  // namespace pairsweep::store::maildir
