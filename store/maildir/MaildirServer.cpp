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

#include "base/ComObject.h"
#include "store/OEStore.h"
#include "store/files/ReadAhead.h"
#include "store/files/SourceDecoding.h"
#include "store/files/TakenSource.h"
#include "store/maildir/MaildirFiles.h"
#include "store/maildir/MaildirTree.h"

namespace pairsweep::store::maildir {
namespace {

template <class TInterface>
HRESULT QueryOne(TInterface* self, const TGuid& iid, const TGuid& ownIid, void** object) {
  *object = nullptr;
  if (iid == com::kIID_IUnknown || iid == ownIid) {
    self->AddRef();
    *object = self;
    return com::kS_OK;
  }
  return com::kE_NOINTERFACE;
}

// A stored message's identity on disk: it survives a rename, and a hard link or a second path to
// the same file (a bind mount) has the same one.
struct TIdentity {
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  friend bool operator==(const TIdentity&, const TIdentity&) = default;
};

TIdentity IdentityOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The identities of the messages delivered in one walk: open addressing over one array, since
// it is asked once per message and a node-based set costs a cache miss more. No real file has
// inode 0, which marks a free slot.
class TIdentitySet {
 public:
  bool Contains(const TIdentity& id) const {
    if (FSlots.empty()) return false;
    for (std::size_t i = Home(id);; i = (i + 1) & (FSlots.size() - 1)) {
      if (FSlots[i] == id) return true;
      if (FSlots[i].Inode == 0) return false;
    }
  }
  void Insert(const TIdentity& id) {
    if (id.Inode == 0 || Contains(id)) return;
    if (2 * (FCount + 1) > FSlots.size()) Grow();
    std::size_t i = Home(id);
    while (FSlots[i].Inode != 0) i = (i + 1) & (FSlots.size() - 1);
    FSlots[i] = id;
    ++FCount;
  }

 private:
  std::size_t Home(const TIdentity& id) const {
    const std::uint64_t h =
        (id.Inode ^ (id.Device << 32 | id.Device >> 32)) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(h >> 32) & (FSlots.size() - 1);
  }
  void Grow() {
    std::vector<TIdentity> old(std::max<std::size_t>(1024, FSlots.size() * 2));
    old.swap(FSlots);
    FCount = 0;
    for (const TIdentity& id : old) {
      if (id.Inode != 0) Insert(id);
    }
  }

  std::vector<TIdentity> FSlots;  // a power of two in size, at most half full
  std::size_t FCount = 0;
};

// One listing of one folder, kept for the whole walk so that a message met in it can be found
// again after its folder object is gone (see RecallSource).
struct TListing {
  std::string DirName;  // the folder's path below the root
  TSnapshot Snapshot;
  // Per file: its identity as listed, replaced by the identity of the file actually read.
  std::vector<TIdentity> Identities;
  // Per file: its source was refused as a second sighting; it is never acted on.
  std::vector<bool> SeenBefore;
};

// What the objects of one walk share: the store's root, every listing and the identity of every
// message delivered.
struct TStore {
  TFd Root;
  TAccountTree Tree;
  TFd TrashCur;  // opened on the first move to Deleted Items
  std::vector<std::shared_ptr<TListing>> Listings;
  TIdentitySet Delivered;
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
HRESULT WithFile(const TFolderDirs& dirs, const TListing& listing, std::size_t index,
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

// Reads the file `name` of `dir` into `bytes` (see ReadMessageBytes) when it is the message
// `expected`, or, without `expected`, when it is a message not delivered before in this walk.
HRESULT ReadIfIdentity(TStore& store, int dir, const std::string& name, const TIdentity* expected,
                       TIdentity& identity, std::string& bytes) {
  TFd file;
  struct stat st;
  HRESULT hr = OpenMessageFile(dir, name.c_str(), file, st);
  if (com::Failed(hr)) return hr;
  identity = IdentityOf(st);
  if (expected ? !(identity == *expected) : store.Delivered.Contains(identity)) {
    return expected ? com::kOE_E_NOT_THE_SAME : com::kOE_E_DELIVERED_BEFORE;
  }
  return ReadMessageBytes(file.Get(), static_cast<std::size_t>(st.st_size), bytes);
}

class TMaildirFolder;

class TMaildirMessage final : public files::TFileMessage {
 public:
  TMaildirMessage(TMaildirFolder* folder, std::shared_ptr<TListing> listing,
                  std::uint32_t listingNumber, std::int32_t index);
  ~TMaildirMessage() override;

  HRESULT MessageId(std::int32_t* messageId) override {
    *messageId = FIndex;
    return com::kS_OK;
  }
  // The listing and the file's place in it, and the identity of the file as read.
  HRESULT MessageLocation(TMessageLocation* location) override {
    const TIdentity& identity = FListing->Identities[static_cast<std::size_t>(FIndex)];
    *location = {{(std::uint64_t{FListingNumber} << 32) | static_cast<std::uint32_t>(FIndex),
                  identity.Device, identity.Inode}};
    return com::kS_OK;
  }

 private:
  void TakeSource(files::TTakenSource& taken) override;

  com::TComPtr<TMaildirFolder> FFolder;
  std::shared_ptr<TListing> FListing;
  std::uint32_t FListingNumber;
  std::int32_t FIndex;
};

class TMaildirFolder final : public com::TComObject<IOEFolder> {
 public:
  TMaildirFolder(std::shared_ptr<TStore> store, std::size_t index)
      : FStore(std::move(store)), FIndex(index), FDirName(FStore->Tree.Folders[index].Path) {}

  HRESULT QueryInterface(const TGuid& iid, void** object) override {
    return QueryOne<IOEFolder>(this, iid, kIID_IOEFolder, object);
  }

  HRESULT FolderSkipValue(std::int32_t* skipValue) override {
    *skipValue = FStore->Tree.Folders[FIndex].SkipValue;
    return com::kS_OK;
  }

  HRESULT FirstMessage(IOEMessage** message) override {
    *message = nullptr;
    FReadAhead.reset();
    FListing.reset();
    FByUnique = {};
    FNext = 0;
    HRESULT hr = FDirs.Open(FStore->Root.Get(), FDirName);
    if (com::Failed(hr)) return hr;
    auto listing = std::make_shared<TListing>();
    listing->DirName = FDirName;
    listing->Snapshot = TSnapshot::Take(FDirs.Cur.Get(), FDirs.New.Get());
    struct stat cur, fresh;
    const bool haveDevices =
        fstat(FDirs.Cur.Get(), &cur) == 0 && fstat(FDirs.New.Get(), &fresh) == 0;
    const std::size_t size = listing->Snapshot.Size();
    listing->Identities.resize(size);
    listing->SeenBefore.resize(size);
    for (std::size_t i = 0; i < size && haveDevices; ++i) {
      const struct stat& dir = listing->Snapshot.InNew(i) ? fresh : cur;
      listing->Identities[i] = {static_cast<std::uint64_t>(dir.st_dev), listing->Snapshot.Inode(i)};
    }
    FListingNumber = static_cast<std::uint32_t>(FStore->Listings.size());
    FStore->Listings.push_back(listing);
    if (size > 0) StartReadAhead(listing);
    FListing = std::move(listing);
    return NextMessage(message);
  }

  HRESULT NextMessage(IOEMessage** message) override {
    *message = nullptr;
    if (!FListing || FNext >= FListing->Snapshot.Size()) return com::kS_FALSE;
    *message =
        new TMaildirMessage(this, FListing, FListingNumber, static_cast<std::int32_t>(FNext++));
    return com::kS_OK;
  }

  // Acts on the file only while it is the one that was read (or, unread, the one listed).
  HRESULT DeleteMessage(std::int32_t messageId, std::int32_t permanent,
                        std::int32_t* result) override {
    if (!FListing || messageId < 0 ||
        static_cast<std::size_t>(messageId) >= FListing->Snapshot.Size() ||
        (permanent != 0 && permanent != 1)) {
      return com::kE_INVALIDARG;
    }
    const auto index = static_cast<std::size_t>(messageId);
    if (FListing->SeenBefore[index]) return com::kOE_E_DELIVERED_BEFORE;
    const TIdentity expected = FListing->Identities[index];
    HRESULT hr =
        WithFile(FDirs, *FListing, index, FByUnique, [&](int dir, const std::string& name) {
          struct stat st;
          if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return StatusFromErrno(errno);
          if (!(IdentityOf(st) == expected)) return com::kOE_E_NOT_THE_SAME;
          if (permanent == 1) {
            return unlinkat(dir, name.c_str(), 0) == 0 ? com::kS_OK : StatusFromErrno(errno);
          }
          // Already in Deleted Items: nothing to move.
          if (IsTrash() && dir == FDirs.Cur.Get()) return com::kS_OK;
          if (!FStore->TrashCur) {
            HRESULT trashHr = OpenTrashCur();
            if (com::Failed(trashHr)) return trashHr;
          }
          return MoveNoReplace(dir, name.c_str(), FStore->TrashCur.Get());
        });
    if (com::Succeeded(hr)) *result = 1;
    return hr;
  }

  // Gives the room of a message's bytes to the reads still to come.
  void Recycle(std::string bytes) {
    if (FReadAhead) FReadAhead->Recycle(std::move(bytes));
  }

  // Takes the bytes of entry `index` of `listing` (this folder's current one), unless its file
  // was delivered before in this walk: as read ahead while the file is still the one read, else
  // read now.
  void TakeSource(TListing& listing, std::size_t index, files::TTakenSource& taken) {
    taken.Status = TakeReadAhead(listing, index, taken);
    if (taken.Status != com::kS_FALSE) return;
    TIdentity identity;
    HRESULT hr = WithFile(FDirs, listing, index, FByUnique, [&](int dir, const std::string& name) {
      return ReadIfIdentity(*FStore, dir, name, nullptr, identity, taken.Bytes);
    });
    taken.Status = Delivered(listing, index, identity, hr);
    taken.OwnUtf8Form = com::Succeeded(hr) && files::IsOwnUtf8Form(taken.Bytes);
  }

 private:
  // The walk's bookkeeping for a file read as entry `index` of `listing` with status `hr`.
  HRESULT Delivered(TListing& listing, std::size_t index, const TIdentity& identity, HRESULT hr) {
    if (hr == com::kOE_E_DELIVERED_BEFORE) listing.SeenBefore[index] = true;
    if (com::Failed(hr)) return hr;
    FStore->Delivered.Insert(identity);
    listing.Identities[index] = identity;
    return com::kS_OK;
  }

  // Reads the files of `listing` ahead of the scan, in its order, each opened by its listed name.
  void StartReadAhead(const std::shared_ptr<TListing>& listing) {
    const int cur = FDirs.Cur.Get();
    const int fresh = FDirs.New.Get();
    auto open = [cur, fresh, listing](std::size_t i, files::TReadAhead::TItem& item) {
      const TSnapshot& snapshot = listing->Snapshot;
      item.Status = OpenMessageFile(snapshot.InNew(i) ? fresh : cur,
                                    std::string(snapshot.Name(i)).c_str(), item.File, item.Stat);
      return com::Succeeded(item.Status) ? static_cast<std::size_t>(item.Stat.st_size) : 0;
    };
    auto read = [](std::size_t, files::TReadAhead::TItem& item) {
      item.Status = ReadMessageBytes(item.File.Get(), static_cast<std::size_t>(item.Stat.st_size),
                                     item.Bytes);
      item.OwnUtf8Form = com::Succeeded(item.Status) && files::IsOwnUtf8Form(item.Bytes);
    };
    FReadAhead = std::make_unique<files::TReadAhead>(listing->Snapshot.Size(), open, read);
  }

  // Entry `index` as read ahead: kS_FALSE when there is none to rely on (the scan went back, the
  // name was gone when it was opened, or the file has changed or gone since it was read).
  HRESULT TakeReadAhead(TListing& listing, std::size_t index, files::TTakenSource& taken) {
    if (!FReadAhead || &listing != FListing.get() || index < FReadAhead->Next()) {
      return com::kS_FALSE;
    }
    files::TReadAhead::TItem item = FReadAhead->Take(index);
    if (item.Status == com::kE_FILE_NOT_FOUND ||
        (com::Succeeded(item.Status) && !files::Unchanged(item.File.Get(), item.Stat))) {
      return com::kS_FALSE;
    }
    FReadAhead->Release(std::move(item.File));
    const TIdentity identity = com::Succeeded(item.Status) ? IdentityOf(item.Stat) : TIdentity();
    HRESULT hr = item.Status;
    if (com::Succeeded(hr) && FStore->Delivered.Contains(identity))
      hr = com::kOE_E_DELIVERED_BEFORE;
    hr = Delivered(listing, index, identity, hr);
    if (com::Succeeded(hr)) {
      taken.Bytes = std::move(item.Bytes);
      taken.OwnUtf8Form = item.OwnUtf8Form;
    }
    return hr;
  }

  bool IsTrash() const { return FStore->Tree.Trash == FIndex; }

  // The account's Deleted Items, or a new one in its layout when it has none.
  HRESULT OpenTrashCur() {
    const TAccountTree& tree = FStore->Tree;
    if (!tree.Trash) {
      return OpenNewTrashCur(FStore->Root.Get(), tree.NewTrashPath.c_str(), FStore->TrashCur);
    }
    TFd trash = OpenFolder(FStore->Root.Get(), tree.Folders[*tree.Trash].Path);
    if (!trash) return StatusFromErrno(errno);
    if (!IsMaildir(trash.Get())) return com::kE_ACCESSDENIED;
    FStore->TrashCur = OpenDirectory(trash.Get(), "cur");
    return FStore->TrashCur ? com::kS_OK : StatusFromErrno(errno);
  }

  std::shared_ptr<TStore> FStore;
  std::size_t FIndex;    // in the account's tree
  std::string FDirName;  // the folder's path below the root
  TFolderDirs FDirs;
  std::shared_ptr<TListing> FListing;
  std::uint32_t FListingNumber = 0;
  std::size_t FNext = 0;
  TUniqueIndex FByUnique;
  // Of FListing; stopped before the handles in FDirs that its workers read through go.
  std::unique_ptr<files::TReadAhead> FReadAhead;
};

TMaildirMessage::TMaildirMessage(TMaildirFolder* folder, std::shared_ptr<TListing> listing,
                                 std::uint32_t listingNumber, std::int32_t index)
    : FFolder(folder), FListing(std::move(listing)), FListingNumber(listingNumber), FIndex(index) {}

TMaildirMessage::~TMaildirMessage() { FFolder->Recycle(std::move(FTaken.Bytes)); }

void TMaildirMessage::TakeSource(files::TTakenSource& taken) {
  FFolder->TakeSource(*FListing, static_cast<std::size_t>(FIndex), taken);
}

class TMaildirFolderManager final : public com::TComObject<IOEFolderManager, IOEMessageRecall> {
 public:
  explicit TMaildirFolderManager(std::filesystem::path root) : FRoot(std::move(root)) {}

  HRESULT QueryInterface(const TGuid& iid, void** object) override {
    return QueryOwn(iid, object, {kIID_IOEFolderManager, kIID_IOEMessageRecall});
  }

  HRESULT FirstFolder(IOEFolder** folder) override {
    *folder = nullptr;
    FNext = 0;
    // Opened afresh each time, so that a store made after the first walk is seen by the next.
    auto store = std::make_shared<TStore>();
    store->Root = TFd(open(FRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!store->Root) {
      FStore.reset();
      return errno == ENOENT ? com::kS_FALSE : StatusFromErrno(errno);
    }
    if (!std::exchange(FSwept, true)) RemoveStaleTrashStaging(store->Root.Get());
    FRecallListing = kNoListing;
    store->Tree = ReadAccountTree(store->Root.Get());
    FStore = std::move(store);
    return NextFolder(folder);
  }

  HRESULT NextFolder(IOEFolder** folder) override {
    *folder = nullptr;
    if (!FStore || FNext >= FStore->Tree.Folders.size()) return com::kS_FALSE;
    *folder = new TMaildirFolder(FStore, FNext++);
    return com::kS_OK;
  }

  HRESULT RecallSource(const TMessageLocation& location, std::u16string* source) override {
    const std::size_t number = location.Words[0] >> 32;
    const std::size_t index = location.Words[0] & 0xFFFFFFFFu;
    if (!FStore || number >= FStore->Listings.size()) return com::kE_INVALIDARG;
    const TListing& listing = *FStore->Listings[number];
    if (index >= listing.Snapshot.Size()) return com::kE_INVALIDARG;
    const TIdentity expected{location.Words[1], location.Words[2]};
    // Kept copies come in runs from one folder: its handles are kept from one recall to the next.
    TFolderDirs& dirs = FRecallDirs;
    if (FRecallListing != number) {
      FRecallListing = kNoListing;
      HRESULT hr = dirs.Open(FStore->Root.Get(), listing.DirName);
      if (com::Failed(hr)) return hr;
      FRecallListing = number;
    }
    TUniqueIndex byUnique;
    std::string bytes;
    HRESULT hr = WithFile(dirs, listing, index, byUnique, [&](int dir, const std::string& name) {
      TIdentity identity;
      return ReadIfIdentity(*FStore, dir, name, &expected, identity, bytes);
    });
    if (com::Succeeded(hr)) files::AppendDecodedSource(bytes, true, *source);
    return hr;
  }

 private:
  static constexpr std::size_t kNoListing = ~std::size_t{0};

  std::filesystem::path FRoot;
  std::shared_ptr<TStore> FStore;
  std::size_t FNext = 0;
  bool FSwept = false;
  TFolderDirs FRecallDirs;                  // of listing FRecallListing of this walk
  std::size_t FRecallListing = kNoListing;  // stale Trash staging removed, once per connection
};

class TMaildirClassFactory final : public com::TComObject<IClassFactory> {
 public:
  // Without a root, each instance serves DefaultMaildirRoot() as it is when it is created.
  explicit TMaildirClassFactory(std::optional<std::filesystem::path> root)
      : FRoot(std::move(root)) {}

  HRESULT QueryInterface(const TGuid& iid, void** object) override {
    return QueryOne<IClassFactory>(this, iid, com::kIID_IUnknown, object);
  }

  HRESULT CreateInstance(const TGuid& iid, void** object) override {
    *object = nullptr;
    auto manager = com::TComPtr<TMaildirFolderManager>::Attach(
        new TMaildirFolderManager(FRoot ? *FRoot : DefaultMaildirRoot()));
    return manager->QueryInterface(iid, object);
  }

 private:
  std::optional<std::filesystem::path> FRoot;
};

TRegistration Register(std::optional<std::filesystem::path> root) {
  auto factory = com::TComPtr<IClassFactory>::Attach(new TMaildirClassFactory(std::move(root)));
  return RegisterClassFactory(kCLASS_OEFolderManager, factory.Get());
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
