#include <atomic>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "base/ComObject.h"
#include "base/Sha1.h"
#include "base/SourceCodec.h"
#include "store/OEStore.h"
#include "store/core/StoreFormat.h"

namespace pairsweep::store::core {
namespace {

// The identities of the messages delivered in one walk: open addressing over one array, since it
// is asked once per message and a node-based set costs a cache miss more.
class TIdentitySet final : public ISightings {
 public:
  bool Contains(const TIdentity& id) const override {
    if (FSlots.empty() || !id.Known()) return false;
    for (std::size_t i = Home(id);; i = Next(i)) {
      if (FSlots[i] == id) return true;
      if (!FSlots[i].Known()) return false;
    }
  }

  void Insert(const TIdentity& id) {
    if (!id.Known() || Contains(id)) return;
    if (2 * (FCount + 1) > FSlots.size()) Grow();
    std::size_t i = Home(id);
    while (FSlots[i].Known()) i = Next(i);
    FSlots[i] = id;
    ++FCount;
  }

  void Replace(const TIdentity& before, const TIdentity& now) override {
    if (!Erase(before)) return;
    Insert(now);
  }

 private:
  std::size_t Next(std::size_t i) const { return (i + 1) & (FSlots.size() - 1); }
  std::size_t Home(const TIdentity& id) const {
    std::uint64_t h = id.Words[1] ^ (id.Words[0] << 32 | id.Words[0] >> 32);
    h = (h ^ id.Words[2] * 0xC2B2AE3D27D4EB4FULL) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(h >> 32) & (FSlots.size() - 1);
  }
  // Linear probing without tombstones: the entries after the hole that belong before it move up.
  bool Erase(const TIdentity& id) {
    if (FSlots.empty() || !id.Known()) return false;
    std::size_t hole = Home(id);
    while (!(FSlots[hole] == id)) {
      if (!FSlots[hole].Known()) return false;
      hole = Next(hole);
    }
    FSlots[hole] = {};
    --FCount;
    for (std::size_t i = Next(hole); FSlots[i].Known(); i = Next(i)) {
      const std::size_t home = Home(FSlots[i]);
      // Moves up unless its home lies cyclically in (hole, i].
      const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
      if (!stays) {
        FSlots[hole] = FSlots[i];
        FSlots[i] = {};
        hole = i;
      }
    }
    return true;
  }
  void Grow() {
    std::vector<TIdentity> old(std::max<std::size_t>(1024, FSlots.size() * 2));
    old.swap(FSlots);
    FCount = 0;
    for (const TIdentity& id : old) {
      if (id.Known()) Insert(id);
    }
  }

  std::vector<TIdentity> FSlots;  // a power of two in size, at most half full
  std::size_t FCount = 0;
};

// One listing of one folder and what the walk learnt of its messages, kept for the whole walk so
// that a message met in it can be recalled after its folder object is gone.
struct TListing {
  std::unique_ptr<IFolderListing> Format;
  std::vector<TRecord> Records;  // one per listed message
};

// What the objects of one walk share.
struct TWalk {
  std::unique_ptr<IStoreWalk> Format;
  std::vector<std::shared_ptr<TListing>> Listings;
  TIdentitySet Delivered;
};

// Makes a message read by its format into what the core delivers: its source bytes, within the
// size cap, and their digest. Runs on a worker, or on the walk's thread when a message is read
// there; a worker gives up hashing once `stop` is set.
void Finish(TRead& read, const std::atomic<bool>& stop) {
  if (com::Failed(read.Status)) return;
  if (read.Bytes.size() > kMaxMessageBytes) {
    read.Status = com::ErrnoStatus(EFBIG);
    std::string().swap(read.Bytes);
    return;
  }
  codec::ToSourceBytes(read.Bytes);
  // One hash object per thread: libcrypto's algorithm is fetched once, not once per message.
  thread_local TLbSHA1 hash;
  if (!hash.HashString(read.Bytes, stop)) {
    read.Status = com::kE_ABORT;
    return;
  }
  hash.GetDigest(read.Digest);
}

// Never set: the walk's own thread finishes what it reads.
const std::atomic<bool> kGoOn{false};

// A message's source as its message object took it: once, on the first call that needs it.
struct TTaken {
  HRESULT Status = com::kS_FALSE;  // kS_FALSE: not taken yet
  std::string Bytes;               // source bytes
  TDigest Digest{};                // theirs, once taken
};

class TCoreFolder;

class TCoreMessage final
    : public com::TComObject<IOEMessage, IOEMessageLocation, IOEMessageSourceBytes> {
 public:
  TCoreMessage(TCoreFolder* folder, std::shared_ptr<TListing> listing, std::uint32_t number,
               std::size_t index);
  ~TCoreMessage() override;

  HRESULT QueryInterface(const TGuid& iid, void** object) override {
    return QueryOwn(iid, object,
                    {kIID_IOEMessage, kIID_IOEMessageLocation, kIID_IOEMessageSourceBytes});
  }
  HRESULT MessageSource(std::u16string* source) override {
    const TTaken& taken = Taken();
    if (com::Succeeded(taken.Status)) *source = codec::TextOfSourceBytes(taken.Bytes);
    return taken.Status;
  }
  HRESULT MessageSourceBytes(std::string_view* bytes) override {
    const TTaken& taken = Taken();
    if (com::Succeeded(taken.Status)) *bytes = taken.Bytes;
    return taken.Status;
  }
  HRESULT SourceDigest(TDigest* digest) override {
    const TTaken& taken = Taken();
    if (com::Succeeded(taken.Status)) *digest = taken.Digest;
    return taken.Status;
  }
  HRESULT MessageId(std::int32_t* messageId) override {
    *messageId = static_cast<std::int32_t>(FIndex);
    return com::kS_OK;
  }
  // The listing and the message's place in it; the walk keeps what was read there.
  HRESULT MessageLocation(TMessageLocation* location) override {
    *location = {{(std::uint64_t{FNumber} << 32) | FIndex, 0, 0}};
    return com::kS_OK;
  }

 private:
  const TTaken& Taken();

  com::TComPtr<TCoreFolder> FFolder;
  std::shared_ptr<TListing> FListing;
  std::uint32_t FNumber;
  std::size_t FIndex;
  TTaken FTaken;
};

class TCoreFolder final : public com::TComObject<IOEFolder> {
 public:
  TCoreFolder(std::shared_ptr<TWalk> walk, std::size_t folder)
      : FWalk(std::move(walk)), FFolder(folder) {}
  ~TCoreFolder() override { Leave(); }

  HRESULT QueryInterface(const TGuid& iid, void** object) override {
    return QueryOwn(iid, object, {kIID_IOEFolder});
  }

  HRESULT FolderSkipValue(std::int32_t* skipValue) override {
    *skipValue = FWalk->Format->FolderSkipValue(FFolder);
    return com::kS_OK;
  }

  HRESULT FirstMessage(IOEMessage** message) override {
    *message = nullptr;
    Leave();
    FNext = 0;
    std::unique_ptr<IFolderListing> format;
    HRESULT hr = FWalk->Format->ListFolder(FFolder, format);
    if (com::Failed(hr)) return hr;
    auto listing = std::make_shared<TListing>();
    listing->Format = std::move(format);
    listing->Records.resize(listing->Format->Count());
    FNumber = static_cast<std::uint32_t>(FWalk->Listings.size());
    FWalk->Listings.push_back(listing);
    FListing = std::move(listing);
    StartReading();
    return NextMessage(message);
  }

  HRESULT NextMessage(IOEMessage** message) override {
    *message = nullptr;
    if (!FListing) return com::kS_FALSE;
    IFolderListing& format = *FListing->Format;
    for (;; ++FNext) {
      while (FNext >= format.Count() && ListMore()) {
      }
      if (FNext >= format.Count()) return com::kS_FALSE;
      if (format.Deliverable(FNext)) break;
    }
    *message = new TCoreMessage(this, FListing, FNumber, FNext++);
    return com::kS_OK;
  }

  // Acts only on the message that was read (or, unread, on the one the listing names).
  HRESULT DeleteMessage(std::int32_t messageId, std::int32_t permanent,
                        std::int32_t* result) override {
    if (!FListing || messageId < 0 ||
        static_cast<std::size_t>(messageId) >= FListing->Records.size() ||
        (permanent != 0 && permanent != 1)) {
      return com::kE_INVALIDARG;
    }
    const auto index = static_cast<std::size_t>(messageId);
    TRecord& record = FListing->Records[index];
    if (record.State == TRecord::kSeenBefore) return com::kOE_E_DELIVERED_BEFORE;
    if (record.State == TRecord::kFailed) return com::kOE_E_NOT_THE_SAME;
    if (record.State == TRecord::kGone) return com::kE_FILE_NOT_FOUND;
    IFolderListing& format = *FListing->Format;
    HRESULT hr;
    if (format.Rewrites()) {
      // The workers read what the change rewrites: they stop first, and read on from the walk's
      // place once it is made.
      StopReading();
      hr = format.Remove(index, permanent == 1, FListing->Records, FWalk->Delivered);
      StartReading();
    } else {
      hr = format.Remove(index, permanent == 1, FListing->Records, FWalk->Delivered);
    }
    if (com::Failed(hr)) return hr;
    record.State = TRecord::kGone;
    *result = 1;
    return com::kS_OK;
  }

  // Takes message `index` of `listing`, unless it was delivered before in this walk: as read
  // ahead while its place still holds it, else read now.
  void Take(TListing& listing, std::size_t index, TTaken& taken) {
    TRead read;
    bool ahead = false;
    if (FReadAhead && &listing == FListing.get() && index >= FReadAhead->Next()) {
      read = FReadAhead->Take(index);
      ahead = read.Status != com::kE_FILE_NOT_FOUND &&
              (com::Failed(read.Status) || listing.Format->StillHolds(index, read));
      FReadAhead->Release(std::move(read.File));
    }
    if (!ahead) {
      Recycle(std::move(read.Bytes));
      read = TRead();
      read.Place = listing.Format->PlaceOf(index);
      listing.Format->ReadNow(index, read);
      Finish(read, kGoOn);
    }
    TRecord& record = listing.Records[index];
    taken.Status = read.Status;
    if (com::Failed(read.Status)) {
      record.State = TRecord::kFailed;
      return;
    }
    if (FWalk->Delivered.Contains(read.Identity)) {
      record.State = TRecord::kSeenBefore;
      taken.Status = com::kOE_E_DELIVERED_BEFORE;
      Recycle(std::move(read.Bytes));
      return;
    }
    FWalk->Delivered.Insert(read.Identity);
    record = {read.Identity, read.Check, TRecord::kRead};
    taken.Bytes = std::move(read.Bytes);
    taken.Digest = read.Digest;
  }

  // Gives the room of a message's bytes to the reads still to come.
  void Recycle(std::string bytes) {
    if (FReadAhead) FReadAhead->Recycle(std::move(bytes));
  }

 private:
  // Lists more of a folder that is listed as the walk goes: the messages it adds join the
  // read-ahead.
  bool ListMore() {
    IFolderListing& format = *FListing->Format;
    const std::size_t before = format.Count();
    const bool more = format.ListMore();
    FListing->Records.resize(format.Count());
    if (FReadAhead && format.ListsAsItGoes()) FReadAhead->Extend(PlacesFrom(before), !more);
    return more || format.Count() > before;
  }

  std::vector<TPlace> PlacesFrom(std::size_t first) const {
    const IFolderListing& format = *FListing->Format;
    std::vector<TPlace> places;
    for (std::size_t i = first; i < format.Count(); ++i) places.push_back(format.PlaceOf(i));
    return places;
  }

  // Reads the listing's messages ahead of the walk, from the walk's place on.
  void StartReading() {
    StopReading();
    IFolderListing& format = *FListing->Format;
    std::shared_ptr<const IMessageReader> reader = format.Reader();
    if (!reader) return;
    FStopping = std::make_shared<std::atomic<bool>>(false);
    auto open = [reader](std::size_t index, TRead& read) { return reader->Open(index, read); };
    auto read = [reader, stop = FStopping](std::size_t index, TRead& item) {
      reader->Read(index, item);
      Finish(item, *stop);
    };
    const std::size_t count = format.Count();
    const std::size_t first = std::min(FNext, count);
    if (!format.ListsAsItGoes()) {
      if (first < count) FReadAhead = std::make_unique<TReadAhead>(count, open, read, first);
      return;
    }
    if (first >= count && format.Complete()) return;
    FReadAhead =
        std::make_unique<TReadAhead>(first, open, read, first, TReadAhead::TLimits(), false);
    FReadAhead->Extend(PlacesFrom(first), format.Complete());
  }

  // Stops the workers: a worker finishes the read it is in, but gives up hashing it.
  void StopReading() {
    if (FStopping) *FStopping = true;
    FReadAhead.reset();
  }

  // The walk leaves the folder's current listing: its workers stop, and its handles may go.
  void Leave() {
    StopReading();
    if (FListing) FListing->Format->Leave();
    FListing.reset();
  }

  std::shared_ptr<TWalk> FWalk;
  std::size_t FFolder;
  std::shared_ptr<TListing> FListing;
  std::uint32_t FNumber = 0;
  std::size_t FNext = 0;
  std::unique_ptr<TReadAhead> FReadAhead;        // of FListing
  std::shared_ptr<std::atomic<bool>> FStopping;  // set to stop FReadAhead's workers hashing
};

TCoreMessage::TCoreMessage(TCoreFolder* folder, std::shared_ptr<TListing> listing,
                           std::uint32_t number, std::size_t index)
    : FFolder(folder), FListing(std::move(listing)), FNumber(number), FIndex(index) {}

TCoreMessage::~TCoreMessage() { FFolder->Recycle(std::move(FTaken.Bytes)); }

const TTaken& TCoreMessage::Taken() {
  if (FTaken.Status == com::kS_FALSE) FFolder->Take(*FListing, FIndex, FTaken);
  return FTaken;
}

class TCoreFolderManager final : public com::TComObject<IOEFolderManager, IOEMessageRecall> {
 public:
  explicit TCoreFolderManager(std::unique_ptr<IStore> store) : FStore(std::move(store)) {}

  HRESULT QueryInterface(const TGuid& iid, void** object) override {
    return QueryOwn(iid, object, {kIID_IOEFolderManager, kIID_IOEMessageRecall});
  }

  HRESULT FirstFolder(IOEFolder** folder) override {
    *folder = nullptr;
    FNext = 0;
    FWalk.reset();
    std::unique_ptr<IStoreWalk> format;
    const HRESULT hr = FStore->Walk(format);
    if (hr != com::kS_OK) return hr;
    FWalk = std::make_shared<TWalk>();
    FWalk->Format = std::move(format);
    return NextFolder(folder);
  }

  HRESULT NextFolder(IOEFolder** folder) override {
    *folder = nullptr;
    if (!FWalk || FNext >= FWalk->Format->FolderCount()) return com::kS_FALSE;
    *folder = new TCoreFolder(FWalk, FNext++);
    return com::kS_OK;
  }

  HRESULT RecallSourceBytes(const TMessageLocation& location, std::string* bytes) override {
    const std::size_t number = location.Words[0] >> 32;
    const std::size_t index = location.Words[0] & 0xFFFFFFFFu;
    if (!FWalk || number >= FWalk->Listings.size()) return com::kE_INVALIDARG;
    TListing& listing = *FWalk->Listings[number];
    if (index >= listing.Records.size()) return com::kE_INVALIDARG;
    const TRecord& record = listing.Records[index];
    if (record.State == TRecord::kGone) return com::kE_FILE_NOT_FOUND;
    if (record.State != TRecord::kRead) return com::kE_INVALIDARG;
    std::string stored;
    const HRESULT hr = listing.Format->Recall(index, record, stored);
    if (com::Failed(hr)) return hr;
    codec::ToSourceBytes(stored);
    *bytes = std::move(stored);
    return com::kS_OK;
  }

 private:
  std::unique_ptr<IStore> FStore;
  std::shared_ptr<TWalk> FWalk;
  std::size_t FNext = 0;
};

class TCoreClassFactory final : public com::TComObject<IClassFactory> {
 public:
  explicit TCoreClassFactory(TConnect connect) : FConnect(std::move(connect)) {}

  HRESULT QueryInterface(const TGuid& iid, void** object) override {
    *object = nullptr;
    if (iid != com::kIID_IUnknown) return com::kE_NOINTERFACE;
    AddRef();
    *object = static_cast<IClassFactory*>(this);
    return com::kS_OK;
  }

  HRESULT CreateInstance(const TGuid& iid, void** object) override {
    *object = nullptr;
    std::unique_ptr<IStore> store;
    const HRESULT hr = FConnect(store);
    if (com::Failed(hr)) return hr;
    auto manager =
        com::TComPtr<TCoreFolderManager>::Attach(new TCoreFolderManager(std::move(store)));
    return manager->QueryInterface(iid, object);
  }

 private:
  TConnect FConnect;
};

}  // namespace

TRegistration RegisterServer(TConnect connect) {
  auto factory = com::TComPtr<IClassFactory>::Attach(new TCoreClassFactory(std::move(connect)));
  return RegisterClassFactory(kCLASS_OEFolderManager, factory.Get());
}

}  // namespace pairsweep::store::core
