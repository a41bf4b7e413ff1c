#include "scan/StoreScan.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "scan/Fingerprint.h"
#include "store/OEFolderManager.h"

namespace pairsweep::scan {
namespace {

using com::TComPtr;
using store::IOEFolder;
using store::IOEMessage;
using store::IOEMessageLocation;
using store::IOEMessageRecall;
using store::IOEMessageSourceBytes;

// Releases the scan's references and frees its objects in the one order the store server may rely
// on, however the scan ends: message, folder, connection, hash object, seen-set.
struct TScanObjects {
  std::unique_ptr<TSeenSet> SeenSet;
  std::unique_ptr<TLbSHA1> Hash;
  std::unique_ptr<store::TOEFolderManager> Store;
  TComPtr<IOEFolder> Folder;
  TComPtr<IOEMessage> Message;
  TComPtr<IOEMessageRecall> Recall;  // asked for at the first duplicate

  ~TScanObjects() {
    Message.Reset();
    Folder.Reset();
    Recall.Reset();
    Store.reset();
    Hash.reset();
    SeenSet.reset();
  }
};

// Where the message that the scan has just read is, if its server can tell.
void Locate(const TComPtr<IOEMessage>& message, THashData& data) {
  TComPtr<IOEMessageLocation> locator;
  data.Located = com::Succeeded(message.As(store::kIID_IOEMessageLocation, locator)) && locator &&
                 com::Succeeded(locator->MessageLocation(&data.Location));
}

// One message's source as the scan reads it: its source bytes (see base/SourceCodec.h), and
// their digest when the server computed it as it read them.
class TMessageSource {
 public:
  // Reads the source of `message`: its bytes from the server when the server has them, else its
  // text, encoded here. False when the message's source cannot be had.
  bool Read(const TComPtr<IOEMessage>& message) {
    FHaveDigest = false;
    TComPtr<IOEMessageSourceBytes> source;
    if (com::Succeeded(message.As(store::kIID_IOEMessageSourceBytes, source)) && source) {
      if (com::Failed(source->MessageSourceBytes(&FBytes))) return false;
      FHaveDigest = source->SourceDigest(&FDigest) == com::kS_OK;
      return true;
    }
    FText.clear();
    if (com::Failed(message->MessageSource(&FText))) return false;
    FEncoded.clear();
    AppendSourceBytes(FText, FEncoded);
    FBytes = FEncoded;
    return true;
  }

  // Valid while the message read is held.
  std::string_view Bytes() const { return FBytes; }
  const TDigest* Digest() const { return FHaveDigest ? &FDigest : nullptr; }

 private:
  std::u16string FText;  // its room is used again from one message to the next
  std::string FEncoded;
  std::string_view FBytes;
  TDigest FDigest{};
  bool FHaveDigest = false;
};

}  // namespace

void TScanHost::FingerprintSource(TLbSHA1& hash, std::string_view sourceBytes,
                                  const TDigest* computed, TDigest& digest) {
  if (computed) {
    digest = *computed;
    return;
  }
  hash.HashString(sourceBytes);
  hash.GetDigest(digest);
}

void TScanHost::DisposeHashData(TSeenSet&, THashData* data) {
  data->HashText.Clear();
  delete data;
}

std::int32_t TScanHost::ScanStore(TDuplicateAction action, const std::u16string& directory) {
  FStopRequested = false;
  FLeftInPlace = {};
  std::int32_t result = -1;
  std::int32_t duplicateCount = 0;

  TScanObjects objects;
  objects.SeenSet = std::make_unique<TSeenSet>(kSeenSetBuckets);
  objects.Hash = std::make_unique<TLbSHA1>();
  objects.Store = std::make_unique<store::TOEFolderManager>();
  objects.SeenSet->SetOnDisposeData(
      [this](TSeenSet& sender, THashData* data) { DisposeHashData(sender, data); });
  store::TOEFolderManager& folders = *objects.Store;
  TComPtr<IOEFolder>& folder = objects.Folder;
  TComPtr<IOEMessage>& message = objects.Message;

  // Counting pass: it gives the progress bar its maximum.
  std::int32_t folderCount = 0;
  folders.FirstFolder(folder.Put());
  while (folder && !FStopRequested) {
    ProcessMessages();
    ++folderCount;
    folders.NextFolder(folder.Put());
  }
  IProgressBar& progress = ScanProgressBar();
  progress.SetMax(folderCount);
  progress.SetPosition(0);

  // True while the first copy recorded in `data` is still in the store with exactly `source`.
  std::string kept;
  bool recallAsked = false;
  auto keptCopyIsThere = [&](const THashData& data, std::string_view source) {
    if (!std::exchange(recallAsked, true)) {
      folders.DefaultInterface()->QueryInterface(store::kIID_IOEMessageRecall,
                                                 reinterpret_cast<void**>(objects.Recall.Put()));
    }
    if (!data.Located || !objects.Recall) return false;
    kept.clear();
    return com::Succeeded(objects.Recall->RecallSourceBytes(data.Location, &kept)) &&
           kept == source;
  };

  TMessageSource read;
  TDigest digest;
  folders.FirstFolder(folder.Put());
  while (folder && !FStopRequested) {
    std::int32_t skipValue = 0;
    folder->FolderSkipValue(&skipValue);
    progress.SetPosition(progress.Position() + 1);
    if (skipValue > 0) {
      folders.NextFolder(folder.Put());
      continue;
    }
    folder->FirstMessage(message.Put());
    while (message && !FStopRequested) {
      // A message whose source cannot be read is passed over: read as the empty text it would
      // be taken for a copy of every other unreadable or empty message, and deleted unread. A
      // server also refuses the source of a message it has delivered before in this walk.
      if (read.Read(message)) {
        FingerprintSource(*objects.Hash, read.Bytes(), read.Digest(), digest);
        const std::string fingerprint = DigestToHex(digest.data(), 20);
        THashData* first = nullptr;
        if (!objects.SeenSet->Exists(fingerprint, &first)) {
          auto data = std::make_unique<THashData>();
          data->HashText.Assign(fingerprint);
          Locate(message, *data);
          objects.SeenSet->Add(fingerprint, data.release());
        } else if (keptCopyIsThere(*first, read.Bytes())) {
          // Likewise a duplicate without an id: a stale id could name another message.
          std::int32_t messageId = 0;
          if (com::Succeeded(message->MessageId(&messageId))) {
            const TDisposal disposal =
                DisposeDuplicate(action, directory, folder.Get(), message, messageId, read.Bytes());
            if (disposal.Done) {
              ++duplicateCount;
            } else if (!disposal.Reason.empty()) {
              ++FLeftInPlace.Count;
              auto& reasons = FLeftInPlace.Reasons;
              if (std::find(reasons.begin(), reasons.end(), disposal.Reason) == reasons.end()) {
                reasons.push_back(disposal.Reason);
              }
            }
          }
        }
      }
      ProcessMessages();
      folder->NextMessage(message.Put());
    }
    folders.NextFolder(folder.Put());
  }

  if (!FStopRequested) result = duplicateCount;
  return result;
}

}  // namespace pairsweep::scan
