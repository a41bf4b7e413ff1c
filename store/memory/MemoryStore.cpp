/*
 * Serves an in-memory store through the same folder-manager interfaces as a real store. Each call
 * is logged with Record, and faults planned by call name and occurrence, looked up in TakeFault,
 * can change what a call returns. The factory's CreateInstance makes a folder manager, and
 * FirstFolder starts a TWalk that the manager shares with every folder it delivers, and each
 * folder with every message. Sightings recorded by MessageSource are therefore what DeleteMessage
 * and RecallSourceBytes check later. Folders enumerate messages by serial, and every object
 * reports each reference taken or released through CountReference.
 */
#include "store/memory/MemoryStore.h"

#include <algorithm>

#include "base/SourceCodec.h"

namespace pairsweep::store::memory {
namespace {

using com::kS_OK;
using com::TComPtr;

// Reference counting that reports to the store: every AddRef and Release is counted, and every
// Release is logged as "Release <kind> <label>".
template <class... TInterfaces>
class TMemObject : public TInterfaces... {
 public:
  std::uint32_t AddRef() override {
    FStore->CountReference(+1);
    return ++FRefCount;
  }
  // Logs every release, including ones that leave references behind, and deletes the object when
  // the count reaches zero; nothing may touch it after its last Release.
  std::uint32_t Release() override {
    FStore->CountReference(-1);
    FStore->Record("Release " + FKind + (FLabel.empty() ? "" : " " + FLabel));
    std::uint32_t remaining = --FRefCount;
    if (remaining == 0) delete this;
    return remaining;
  }

 protected:
  // The object starts with one reference, FRefCount's initial 1, and counts it here, so the
  // store's reference tally balances only once the creator releases it.
  TMemObject(std::shared_ptr<TMemoryStore> store, std::string kind, std::string label)
      : FStore(std::move(store)), FKind(std::move(kind)), FLabel(std::move(label)) {
    FStore->CountReference(+1);
  }
  virtual ~TMemObject() = default;

  // Hands out `self` cast to the requested interface with one added reference, which the caller
  // owns and must release.
  template <class I>
  HRESULT Deliver(I* self, void** object) {
    AddRef();
    *object = self;
    return kS_OK;
  }

  std::shared_ptr<TMemoryStore> FStore;

 private:
  std::string FKind;
  std::string FLabel;
  std::uint32_t FRefCount = 1;
};

std::string MessageLabel(const TMemoryStore::TFolder& folder, std::int32_t id) {
  return folder.Name + "#" + std::to_string(id);
}

// What the objects of one walk (FirstFolder to the next FirstFolder) share: every stored message
// delivered in it, by serial, with where it was delivered and the source it had then.
struct TWalk {
  struct TSighting {
    std::size_t Folder;
    std::int32_t Id;
    std::u16string Source;
  };
  // Keyed by serial, so a message counts as delivered at most once per walk, whichever folder
  // object it came through.
  std::map<std::uint64_t, TSighting> Delivered;
};

class TMemMessage final : public TMemObject<IOEMessage, IOEMessageLocation> {
 public:
  TMemMessage(std::shared_ptr<TMemoryStore> store, std::shared_ptr<TWalk> walk,
              std::size_t folderIndex, const TMemoryStore::TFolder& folder,
              const TMemoryStore::TMessage& message)
      : TMemObject(std::move(store), "message", MessageLabel(folder, message.Id)),
        FWalk(std::move(walk)),
        FLabel(MessageLabel(folder, message.Id)),
        FSource(message.Source),
        FId(message.Id),
        FFolderIndex(folderIndex),
        FSerial(message.Serial) {}

  HRESULT QueryInterface(const TGuid& iid, void** object) override {
    *object = nullptr;
    if (iid == com::kIID_IUnknown || iid == kIID_IOEMessage)
      return Deliver<IOEMessage>(this, object);
    if (iid == kIID_IOEMessageLocation) return Deliver<IOEMessageLocation>(this, object);
    return com::kE_NOINTERFACE;
  }

  // The folder and the message's arrival: a message moved elsewhere arrives anew.
  HRESULT MessageLocation(TMessageLocation* location) override {
    *location = {{FFolderIndex, FSerial, 0}};
    return kS_OK;
  }

  HRESULT MessageSource(std::u16string* source) override {
    FStore->Record("MessageSource " + FLabel);
    // A kFailStatus fault returns before the sighting is taken, so the message can still be
    // delivered by a later call. A kEmptyText fault records the sighting and then yields empty
    // text.
    auto fault = FStore->TakeFault("MessageSource");
    if (fault == TFault::kFailStatus) return com::kE_FAIL;
    // The first source request records this serial in the walk. If another message object already
    // did, for example after FirstMessage restarted the folder, the source is withheld. FDelivered
    // lets this same object return its source again.
    if (!FDelivered) {
      if (!FWalk->Delivered.try_emplace(FSerial, TWalk::TSighting{FFolderIndex, FId, FSource})
               .second) {
        return com::kOE_E_DELIVERED_BEFORE;
      }
      FDelivered = true;
    }
    if (fault == TFault::kEmptyText) {
      source->clear();
      return kS_OK;
    }
    *source = FSource;
    return kS_OK;
  }

  HRESULT MessageId(std::int32_t* messageId) override {
    FStore->Record("MessageId " + FLabel);
    if (FStore->TakeFault("MessageId") == TFault::kFailStatus) return com::kE_FAIL;
    *messageId = FId;
    return kS_OK;
  }

 private:
  std::shared_ptr<TWalk> FWalk;
  std::string FLabel;
  std::u16string FSource;
  std::int32_t FId;
  std::size_t FFolderIndex;
  std::uint64_t FSerial;
  bool FDelivered = false;  // this object's source counts as the message's sighting
};

class TMemFolder final : public TMemObject<IOEFolder> {
 public:
  TMemFolder(std::shared_ptr<TMemoryStore> store, std::shared_ptr<TWalk> walk, std::size_t index)
      : TMemObject(store, "folder", store->Folder(index).Name),
        FWalk(std::move(walk)),
        FIndex(index) {}

  HRESULT QueryInterface(const TGuid& iid, void** object) override {
    *object = nullptr;
    if (iid == com::kIID_IUnknown || iid == kIID_IOEFolder) return Deliver<IOEFolder>(this, object);
    return com::kE_NOINTERFACE;
  }

  HRESULT FolderSkipValue(std::int32_t* skipValue) override {
    FStore->Record("FolderSkipValue " + Data().Name);
    if (FStore->TakeFault("FolderSkipValue") == TFault::kFailStatus) return com::kE_FAIL;
    *skipValue = Data().SkipValue;
    return kS_OK;
  }

  HRESULT FirstMessage(IOEMessage** message) override {
    // Restarting forgets what this enumeration listed, so DeleteMessage accepts only ids delivered
    // after the restart.
    FLastSerial = 0;
    FListed.clear();
    return DeliverNext("FirstMessage", message);
  }

  HRESULT NextMessage(IOEMessage** message) override { return DeliverNext("NextMessage", message); }

  HRESULT DeleteMessage(std::int32_t messageId, std::int32_t permanent,
                        std::int32_t* result) override {
    FStore->Record("DeleteMessage " + Data().Name + " " + std::to_string(messageId) + " " +
                   std::to_string(permanent));
    auto fault = FStore->TakeFault("DeleteMessage");
    if (fault == TFault::kFailStatus) return com::kE_FAIL;
    // kDeleteDoesNothing reports success while the message stays in place.
    if (fault == TFault::kDeleteDoesNothing) return kS_OK;
    const auto listed = FListed.find(messageId);
    // Only ids delivered by this folder object's current enumeration may be deleted; an id never
    // delivered here, or already deleted here, is an invalid argument.
    if (listed == FListed.end()) return com::kE_INVALIDARG;
    // A later sighting of a message delivered elsewhere in this walk is never acted on.
    const auto sighting = FWalk->Delivered.find(listed->second.Serial);
    if (sighting != FWalk->Delivered.end() &&
        (sighting->second.Folder != FIndex || sighting->second.Id != messageId)) {
      return com::kOE_E_DELIVERED_BEFORE;
    }
    auto& messages = FStore->MutableFolder(FIndex).Messages;
    auto it = std::find_if(messages.begin(), messages.end(),
                           [&](const TMemoryStore::TMessage& m) { return m.Id == messageId; });
    // The message may already be gone, for instance removed through another folder object of the
    // same folder.
    if (it == messages.end()) return com::kE_FILE_NOT_FOUND;
    // The same id with another serial or source means the message was replaced after it was
    // listed.
    if (it->Serial != listed->second.Serial || it->Source != listed->second.Source) {
      return com::kOE_E_NOT_THE_SAME;
    }
    FListed.erase(listed);
    TMemoryStore::TMessage moved = std::move(*it);
    messages.erase(it);
    // A move into Deleted Items from Deleted Items itself only removes the message. Otherwise the
    // message is appended there with a fresh id and serial, Deleted Items is created if the store
    // has none, and a later walk sees it as a new arrival.
    if (permanent == 0 && FStore->DeletedItems() != FIndex) {
      std::size_t target = FStore->DeletedItemsForMove();
      moved.Id = FStore->NextId();
      moved.Serial = FStore->NextSerial();
      FStore->MutableFolder(target).Messages.push_back(std::move(moved));
    }
    *result = 0;
    return kS_OK;
  }

 private:
  const TMemoryStore::TFolder& Data() const { return FStore->Folder(FIndex); }

  // The first message that arrived after the one last delivered, so a deletion in between does
  // not disturb the walk.
  HRESULT DeliverNext(const char* call, IOEMessage** message) {
    const auto& messages = Data().Messages;
    auto it = std::find_if(messages.begin(), messages.end(),
                           [&](const TMemoryStore::TMessage& m) { return m.Serial > FLastSerial; });
    auto fault = FStore->TakeFault(call);
    // A kNullReference or kFailStatus fault while messages remain still moves FLastSerial past the
    // next message, so that message is skipped for the rest of this enumeration. TakeFault runs
    // even at the end of the list, so that call also counts as an occurrence.
    if (it == messages.end() || fault == TFault::kNullReference || fault == TFault::kFailStatus) {
      FStore->Record(std::string(call) + " null");
      if (it != messages.end()) FLastSerial = it->Serial;
      return fault == TFault::kFailStatus ? com::kE_FAIL : com::kS_FALSE;
    }
    FLastSerial = it->Serial;
    FStore->Record(std::string(call) + " " + MessageLabel(Data(), it->Id));
    // Keeps a copy as delivered, keyed by id, for DeleteMessage to compare against later.
    FListed.insert_or_assign(it->Id, *it);
    *message = new TMemMessage(FStore, FWalk, FIndex, Data(), *it);
    return kS_OK;
  }

  std::shared_ptr<TWalk> FWalk;
  std::size_t FIndex;
  std::uint64_t FLastSerial = 0;
  // Each message delivered by this enumeration, by id, as it was then: what DeleteMessage may
  // act on.
  std::map<std::int32_t, TMemoryStore::TMessage> FListed;
};

class TMemFolderManager final
    : public TMemObject<IOEFolderManager, IConnectionPoint, IOEMessageRecall> {
 public:
  explicit TMemFolderManager(std::shared_ptr<TMemoryStore> store)
      : TMemObject(std::move(store), "manager", "") {}

  HRESULT QueryInterface(const TGuid& iid, void** object) override {
    *object = nullptr;
    if (iid == com::kIID_IUnknown) return Deliver<IOEFolderManager>(this, object);
    if (iid == kIID_IOEFolderManager) {
      auto fault = FStore->TakeFault("QueryInterface");
      // Faults apply only to requests for IOEFolderManager itself: kFailStatus refuses it, and
      // kNullReference succeeds with a null pointer. IUnknown is delivered regardless of faults.
      if (fault == TFault::kFailStatus) return com::kE_NOINTERFACE;
      if (fault == TFault::kNullReference) return kS_OK;
      return Deliver<IOEFolderManager>(this, object);
    }
    if (iid == kIID_IConnectionPoint) return Deliver<IConnectionPoint>(this, object);
    if (iid == kIID_IOEMessageRecall) return Deliver<IOEMessageRecall>(this, object);
    return com::kE_NOINTERFACE;
  }

  // Only a message read in this walk, from the folder it was read in, and only while it still
  // has the source that was read.
  HRESULT RecallSourceBytes(const TMessageLocation& location, std::string* bytes) override {
    const auto fault = FStore->TakeFault("RecallSource");
    // Words holds the folder index and serial set by MessageLocation. The fault is taken before
    // the lookup, so every call counts as an occurrence.
    const auto sighting = FWalk->Delivered.find(location.Words[1]);
    const TMemoryStore::TMessage* found = nullptr;
    // The folder index is checked against the store's size before Folder is used, and a sighting
    // recorded in another folder is not recalled.
    if (sighting != FWalk->Delivered.end() && sighting->second.Folder == location.Words[0] &&
        location.Words[0] < FStore->Folders().size()) {
      for (const auto& m : FStore->Folder(location.Words[0]).Messages) {
        if (m.Serial == location.Words[1]) found = &m;
      }
    }
    // A kFailStatus fault is reported the same way as a message that is gone.
    if (!found || fault == TFault::kFailStatus) {
      FStore->Record("RecallSource gone");
      return com::kE_FILE_NOT_FOUND;
    }
    // The comparison uses the source recorded when the message was delivered, not when it was
    // listed.
    if (found->Source != sighting->second.Source) {
      FStore->Record("RecallSource changed");
      return com::kOE_E_NOT_THE_SAME;
    }
    FStore->Record("RecallSource " + MessageLabel(FStore->Folder(location.Words[0]), found->Id));
    *bytes = codec::SourceBytes(found->Source);
    return kS_OK;
  }

  HRESULT FirstFolder(IOEFolder** folder) override {
    FPosition = 0;
    // Each FirstFolder begins a fresh walk, while folders and messages handed out earlier keep the
    // old one, so their sightings no longer affect the new walk.
    FWalk = std::make_shared<TWalk>();
    return DeliverFolder("FirstFolder", folder);
  }

  HRESULT NextFolder(IOEFolder** folder) override {
    ++FPosition;
    return DeliverFolder("NextFolder", folder);
  }

  HRESULT Advise(IOEFolderManagerEvents* sink, std::uint32_t* cookie) override {
    FStore->Record("Advise");
    if (FStore->TakeFault("Advise") == TFault::kFailStatus) return com::kE_FAIL;
    // Cookies start at 1 and rise with each Advise, so 0 is never handed out.
    FSinks.emplace_back(++FLastCookie, TComPtr<IOEFolderManagerEvents>(sink));
    *cookie = FLastCookie;
    return kS_OK;
  }

  HRESULT Unadvise(std::uint32_t cookie) override {
    FStore->Record("Unadvise");
    auto it = std::find_if(FSinks.begin(), FSinks.end(),
                           [&](const auto& entry) { return entry.first == cookie; });
    // An unknown or already removed cookie fails.
    if (it == FSinks.end()) return com::kCONNECT_E_NOCONNECTION;
    FSinks.erase(it);
    return kS_OK;
  }

 private:
  HRESULT DeliverFolder(const char* call, IOEFolder** folder) {
    auto fault = FStore->TakeFault(call);
    // Past the last folder the result is S_FALSE and *folder is left untouched. FPosition keeps
    // rising on further NextFolder calls, and every call still uses up a fault occurrence.
    if (FPosition >= FStore->Folders().size() || fault == TFault::kNullReference ||
        fault == TFault::kFailStatus) {
      FStore->Record(std::string(call) + " null");
      return fault == TFault::kFailStatus ? com::kE_FAIL : com::kS_FALSE;
    }
    FStore->Record(std::string(call) + " " + FStore->Folder(FPosition).Name);
    *folder = new TMemFolder(FStore, FWalk, FPosition);
    return kS_OK;
  }

  // Set before any FirstFolder, so RecallSourceBytes on a fresh manager searches an empty walk.
  std::shared_ptr<TWalk> FWalk = std::make_shared<TWalk>();
  std::size_t FPosition = 0;
  std::uint32_t FLastCookie = 0;
  std::vector<std::pair<std::uint32_t, TComPtr<IOEFolderManagerEvents>>> FSinks;
};

class TMemFactory final : public TMemObject<IClassFactory> {
 public:
  explicit TMemFactory(std::shared_ptr<TMemoryStore> store)
      : TMemObject(std::move(store), "factory", "") {}

  HRESULT QueryInterface(const TGuid& iid, void** object) override {
    *object = nullptr;
    if (iid == com::kIID_IUnknown) return Deliver<IClassFactory>(this, object);
    return com::kE_NOINTERFACE;
  }

  HRESULT CreateInstance(const TGuid& iid, void** object) override {
    *object = nullptr;
    FStore->Record("CreateInstance");
    if (FStore->TakeFault("CreateInstance") == TFault::kFailStatus) {
      return com::kCO_E_SERVER_EXEC_FAILURE;
    }
    // Attach takes over the new manager's initial reference and QueryInterface adds the caller's.
    // When `manager` goes out of scope, the manager is deleted if the query failed and lives on
    // with the caller's reference otherwise.
    TComPtr<com::IUnknown> manager = TComPtr<com::IUnknown>::Attach(FStore->NewFolderManager());
    return manager->QueryInterface(iid, object);
  }
};

}  // namespace

std::size_t TMemoryStore::AddFolder(std::string name, std::int32_t skipValue) {
  FFolders.push_back({std::move(name), skipValue, {}});
  return FFolders.size() - 1;
}

std::size_t TMemoryStore::AddDeletedItems(std::int32_t skipValue, std::string name) {
  // A second call replaces the earlier Deleted Items as the target for moves, and the old folder
  // stays as an ordinary folder.
  FDeletedItems = AddFolder(std::move(name), skipValue);
  return *FDeletedItems;
}

std::size_t TMemoryStore::DeletedItemsForMove() {
  // Created on first use when the store was built without one.
  if (!FDeletedItems) AddDeletedItems();
  return *FDeletedItems;
}

std::int32_t TMemoryStore::AddMessage(std::size_t folder, std::u16string source,
                                      std::optional<std::int32_t> id) {
  std::int32_t messageId = id ? *id : NextId();
  // An explicit id raises FLastId to at least that id.
  if (id) FLastId = std::max(FLastId, *id);
  // at throws std::out_of_range for a folder index that was never added.
  FFolders.at(folder).Messages.push_back({std::move(source), messageId, NextSerial()});
  return messageId;
}

// Plans are kept in the order added, and TakeFault returns the first one that matches.
void TMemoryStore::FailCall(std::string call, int occurrence, TFault fault) {
  FFaults[std::move(call)].push_back({occurrence, fault});
}

std::optional<TFault> TMemoryStore::TakeFault(const std::string& call) {
  // Every call is counted by name, planned or not, so occurrences start at 1:
  // FailCall("NextMessage", 2, f) hits the second NextMessage of the store's life, and occurrence
  // 0 matches every call.
  const int count = ++FCallCounts[call];
  auto it = FFaults.find(call);
  if (it == FFaults.end()) return std::nullopt;
  for (const TPlannedFault& planned : it->second) {
    if (planned.Occurrence == 0 || planned.Occurrence == count) return planned.Fault;
  }
  return std::nullopt;
}

com::IUnknown* TMemoryStore::NewFolderManager() {
  // The static_cast picks the IOEFolderManager base so the pointer is an unambiguous IUnknown; the
  // caller receives the single initial reference.
  return static_cast<IOEFolderManager*>(new TMemFolderManager(shared_from_this()));
}

TRegistration TMemoryStore::Register() {
  TComPtr<IClassFactory> factory =
      TComPtr<IClassFactory>::Attach(new TMemFactory(shared_from_this()));
  return RegisterClassFactory(kCLASS_OEFolderManager, factory.Get());
}

TRegistration TMemoryStore::RegisterRunning() {
  TComPtr<com::IUnknown> manager = TComPtr<com::IUnknown>::Attach(NewFolderManager());
  return RegisterActiveObject(kCLASS_OEFolderManager, manager.Get());
}

}  // namespace pairsweep::store::memory
