// The mail store server's interfaces. A store server hands out folders and messages, gives each
// message's complete source text, and deletes or moves messages by id. The program reaches a
// server only through these interfaces (see TOEFolderManager); a server never knows the program.
//
// All calls come from the one GUI thread. Out references and texts are cleared by the caller
// before each call, so a server that fails may simply leave them alone; out integers keep their
// old value on failure.
//
// A store may be live: a mail program or a sync tool may rename, move, add or delete messages
// while a walk runs. What every server guarantees for one folder manager's walk:
// - One stored message, one sighting. A message is delivered with a readable source at most once
//   per walk (from FirstFolder to the next FirstFolder), however it is reached: listed twice
//   during a rename, moved into a folder the walk reaches later, reachable through two paths. A
//   file-based server knows a message by its identity on disk (device and inode), never by its
//   name alone; MessageSource of a later sighting fails with kOE_E_DELIVERED_BEFORE.
// - DeleteMessage acts only on the message that was read: when the store now holds something else
//   under that id, it fails with kOE_E_NOT_THE_SAME and changes nothing.
// - A message larger than kMaxMessageBytes is passed over: its source fails with
//   com::ErrnoStatus(EFBIG), and it is never read into memory. No mail program opens such a thing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/Com.h"
#include "base/Sha1.h"

namespace pairsweep::store {

using com::HRESULT;
using com::IUnknown;
using com::TGuid;

class IOEMessage;
class IOEFolder;

// The largest message a server delivers, in stored bytes (see the promises above).
inline constexpr std::uint64_t kMaxMessageBytes = std::uint64_t{1} << 30;

// The class of the store server that the program connects to.
inline constexpr TGuid kCLASS_OEFolderManager = {
    0x12BAF0A5, 0x264C, 0x464B, {0x9D, 0x58, 0xC8, 0x3B, 0x37, 0x81, 0xDD, 0x4B}};
inline constexpr TGuid kIID_IOEFolderManager = {
    0x12BAF0C9, 0x264C, 0x464B, {0x9D, 0x58, 0xC8, 0x3B, 0x37, 0x81, 0xDD, 0x4B}};
inline constexpr TGuid kDIID_IOEFolderManagerEvents = {
    0x12BAF091, 0x264C, 0x464B, {0x9D, 0x58, 0xC8, 0x3B, 0x37, 0x81, 0xDD, 0x4B}};
inline constexpr TGuid kIID_IOEFolder = {
    0x12BAF0CA, 0x264C, 0x464B, {0x9D, 0x58, 0xC8, 0x3B, 0x37, 0x81, 0xDD, 0x4B}};
inline constexpr TGuid kIID_IOEMessage = {
    0x12BAF0CB, 0x264C, 0x464B, {0x9D, 0x58, 0xC8, 0x3B, 0x37, 0x81, 0xDD, 0x4B}};
inline constexpr TGuid kIID_IOEMessageLocation = {
    0x12BAF0CC, 0x264C, 0x464B, {0x9D, 0x58, 0xC8, 0x3B, 0x37, 0x81, 0xDD, 0x4B}};
inline constexpr TGuid kIID_IOEMessageRecall = {
    0x12BAF0CD, 0x264C, 0x464B, {0x9D, 0x58, 0xC8, 0x3B, 0x37, 0x81, 0xDD, 0x4B}};
inline constexpr TGuid kIID_IOEMessageSourceBytes = {
    0x12BAF0CF, 0x264C, 0x464B, {0x9D, 0x58, 0xC8, 0x3B, 0x37, 0x81, 0xDD, 0x4B}};
inline constexpr TGuid kIID_IConnectionPoint = {
    0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

// The root of a store: enumerates its folders. The position of the enumeration lives here.
class IOEFolderManager : public IUnknown {
 public:
  // Starts the enumeration afresh: the first folder, or null when the store has none.
  virtual HRESULT FirstFolder(IOEFolder** folder) = 0;
  // The folder after the one last delivered, or null after the last.
  virtual HRESULT NextFolder(IOEFolder** folder) = 0;
};

// One folder of the store. The position of its message enumeration lives in this object.
class IOEFolder : public IUnknown {
 public:
  // Above 0: the folder is passed over by the scan (the store's Deleted Items, for instance).
  virtual HRESULT FolderSkipValue(std::int32_t* skipValue) = 0;
  virtual HRESULT FirstMessage(IOEMessage** message) = 0;
  // The message after the one last delivered, or null after the last; enumeration goes on after
  // a message that was deleted through DeleteMessage of this folder.
  virtual HRESULT NextMessage(IOEMessage** message) = 0;
  // permanent 0: move the message with this id to the store's Deleted Items; 1: delete it for
  // good. The caller holds no reference to the message.
  virtual HRESULT DeleteMessage(std::int32_t messageId, std::int32_t permanent,
                                std::int32_t* result) = 0;
};

// One message of a folder.
class IOEMessage : public IUnknown {
 public:
  // The complete source text, UTF-16, any code unit included.
  virtual HRESULT MessageSource(std::u16string* source) = 0;
  // The id under which DeleteMessage of the same folder finds this message.
  virtual HRESULT MessageId(std::int32_t* messageId) = 0;
};

// Where one stored message is, in a form only the server that filled it understands. Small and
// fixed in size, so that a scan can keep one for every distinct message it meets.
struct TMessageLocation {
  std::uint64_t Words[3] = {};
};

// Offered through QueryInterface by the messages of a server that can find a message again (see
// IOEMessageRecall). The location names this stored message itself, not a name or a position
// that another message may take over.
class IOEMessageLocation : public IUnknown {
 public:
  virtual HRESULT MessageLocation(TMessageLocation* location) = 0;
};

// Offered through QueryInterface by the folder manager of such a server, so that a caller can
// confirm that a message it met earlier in the walk is still there, unchanged, before it relies
// on it. RecallSourceBytes delivers the source bytes (see base/SourceCodec.h) of the message at
// `location` as MessageSourceBytes would deliver them now. It succeeds only when that very
// message is still in the store (a file-based server checks its identity on disk; a flag change
// may have renamed it), and fails, delivering nothing, when it has gone or the place now holds
// another message. It never changes the store, counts as no sighting, and takes locations from
// this folder manager's current walk.
class IOEMessageRecall : public IUnknown {
 public:
  virtual HRESULT RecallSourceBytes(const TMessageLocation& location, std::string* bytes) = 0;
};

// Offered through QueryInterface by the messages of a server that holds a message in the form the
// program carries it in, so that a caller that wants bytes need not have the text made and
// encoded again.
class IOEMessageSourceBytes : public IUnknown {
 public:
  // The source bytes (see base/SourceCodec.h): every UTF-16 code unit of the source text encoded
  // by itself as in UTF-8. `bytes` views them while the caller holds this message. Fails as
  // MessageSource would. Asking this and MessageSource of one message object counts as one
  // sighting, and both give the same text.
  virtual HRESULT MessageSourceBytes(std::string_view* bytes) = 0;
  // S_OK: `digest` is the SHA-1 of those bytes, computed as the server read the message (on a
  // thread of its own, so that the caller need not). S_FALSE: the server has none at hand, and
  // `digest` is left alone. Fails as MessageSource would.
  virtual HRESULT SourceDigest(TDigest* digest) = 0;
};

// The events that a folder manager fires to its advised sinks. The program handles none of them.
class IOEFolderManagerEvents : public IUnknown {
 public:
  virtual void OnFolderCreated(std::int32_t folderId) = 0;
  virtual void OnFolderDeleted(std::int32_t folderId) = 0;
  virtual void OnFolderRenamed(std::int32_t folderId) = 0;
  virtual void OnFolderMoved(std::int32_t folderId) = 0;
  virtual void OnFolderUnreadChanged(std::int32_t folderId) = 0;
  virtual void OnNewMessage(std::int32_t folderId, std::int32_t newMsgId) = 0;
};

// A server object that fires events offers this interface; a sink is advised with it.
class IConnectionPoint : public IUnknown {
 public:
  virtual HRESULT Advise(IOEFolderManagerEvents* sink, std::uint32_t* cookie) = 0;
  virtual HRESULT Unadvise(std::uint32_t cookie) = 0;
};

}  // namespace pairsweep::store
