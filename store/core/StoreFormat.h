// What a store format tells the server core (see ServerCore.h): how to list a folder, read a
// message at a place, confirm that a place still holds what was read, remove a message and move
// it to the trash. The core keeps every promise of the store interfaces (store/OEStore.h) on top
// of these, once for every format: the walk, one sighting per walk, recall, the confirmation
// before anything is removed, the size cap, the read-ahead and the fingerprints on its workers.
//
// A place is whatever the format needs to find a message again: a file's name in a folder, an
// offset in a folder file, a UID on a server. The core never looks inside one.
//
// Threads: everything is called on the walk's thread, but IMessageReader, whose methods run on
// the read-ahead's workers, several at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/Com.h"
#include "store/Registration.h"
#include "store/core/ReadAhead.h"

namespace pairsweep::store::core {

using TRead = TReadAhead::TItem;
using TPlace = TReadAhead::TPlace;

// What the core knows of one listed message.
struct TRecord {
  enum TState : std::uint8_t {
    kUnread,      // not delivered yet
    kRead,        // delivered with its source; Identity and Check are as read
    kSeenBefore,  // its source was refused as a second sighting: never acted on
    kFailed,      // its source could not be had (gone, unreadable, too large): never acted on
    kGone,        // removed or moved by this walk
  };
  TIdentity Identity;
  std::uint64_t Check = 0;
  TState State = kUnread;
};

// The identities of the messages delivered in one walk.
class ISightings {
 public:
  virtual bool Contains(const TIdentity& identity) const = 0;
  // A delivered message's identity changed (its folder file was written anew): it is known by
  // `now` from here on.
  virtual void Replace(const TIdentity& before, const TIdentity& now) = 0;

 protected:
  ~ISightings() = default;
};

// Reads messages of one listing on the read-ahead's workers. It owns what it reads through (its
// own descriptors), so that nothing the walk closes or replaces meanwhile can be read in its
// place, and it reads nothing that the walk changes.
class IMessageReader {
 public:
  virtual ~IMessageReader() = default;
  // Opens message `index` at read.Place: fills read.File and read.Stat, or read.Status. Returns
  // the stored bytes the read will take (0 when it failed). A message above kMaxMessageBytes
  // fails with com::ErrnoStatus(EFBIG).
  virtual std::size_t Open(std::size_t index, TRead& read) const = 0;
  // Reads the message it opened: read.Bytes its stored bytes (see base/SourceCodec.h),
  // read.Identity the stored message read, read.Check whatever confirms later that a place still
  // holds those bytes. Not called when Open failed.
  virtual void Read(std::size_t index, TRead& read) const = 0;
};

// One listing of one folder, for the length of a walk (recall may reach it after its folder
// object is gone).
class IFolderListing {
 public:
  virtual ~IFolderListing() = default;

  // The messages listed so far.
  virtual std::size_t Count() const = 0;
  // True for a format that lists a folder as the walk goes (an mbox file indexed a part at a
  // time): its readers find a message by its place (PlaceOf), given with each read.
  virtual bool ListsAsItGoes() const { return false; }
  // Whether the listing is complete.
  virtual bool Complete() const { return true; }
  // Lists more of the folder, for a format that lists as the walk goes; false once it is
  // complete. The messages it adds join the read-ahead.
  virtual bool ListMore() { return false; }
  // False for a listed message that is not to be delivered (one marked deleted already).
  virtual bool Deliverable(std::size_t) const { return true; }
  // Where message `index` is, for a reader; only for a format that lists as the walk goes.
  virtual TPlace PlaceOf(std::size_t) const { return {}; }

  // A reader of this listing as it is now; made again after a Remove that Rewrites.
  virtual std::shared_ptr<const IMessageReader> Reader() = 0;
  // Whether `read`, read ahead, is still what message `index` holds now (its file unchanged). A
  // read that failed for a name that was gone is never relied on.
  virtual bool StillHolds(std::size_t index, const TRead& read) = 0;
  // Reads message `index` now, as Open and Read would, following a rename by another program.
  virtual void ReadNow(std::size_t index, TRead& read) = 0;
  // The stored bytes of message `index`, read now, while the place still holds the message
  // `asRead` describes: kOE_E_NOT_THE_SAME or kE_FILE_NOT_FOUND otherwise.
  virtual HRESULT Recall(std::size_t index, const TRecord& asRead, std::string& stored) = 0;

  // True when Remove writes what a reader reads (a folder file written anew): the core stops the
  // reader before and makes a new one after.
  virtual bool Rewrites() const { return false; }
  // Removes message `index` (permanent) or moves it to the account's trash, while the place
  // still holds what `records[index]` describes (kOE_E_NOT_THE_SAME when not, changing nothing).
  // A message still kUnread is acted on only where the listing itself names the stored message.
  // May update the identities of `records` and of `sightings` when the removal moves them.
  virtual HRESULT Remove(std::size_t index, bool permanent, std::vector<TRecord>& records,
                         ISightings& sightings) = 0;
  // The walk has left the folder: handles may go. Recall opens what it needs again.
  virtual void Leave() {}
};

// One walk of a store: its folders as they were when the walk began.
class IStoreWalk {
 public:
  virtual ~IStoreWalk() = default;
  virtual std::size_t FolderCount() const = 0;
  // Above 0: passed over by the scan (the account's trash, a view of other folders).
  virtual std::int32_t FolderSkipValue(std::size_t folder) const = 0;
  // Lists folder `folder` afresh.
  virtual HRESULT ListFolder(std::size_t folder, std::unique_ptr<IFolderListing>& listing) = 0;
};

// One connection to a store.
class IStore {
 public:
  virtual ~IStore() = default;
  // Begins a walk. S_FALSE, without a walk: the store does not exist, and has no folders.
  virtual HRESULT Walk(std::unique_ptr<IStoreWalk>& walk) = 0;
};

// Makes a connection, or fails with a status (and a description through com::SetErrorInfo).
using TConnect = std::function<HRESULT(std::unique_ptr<IStore>& store)>;

// Registers the server core over `connect` as the class kCLASS_OEFolderManager.
[[nodiscard]] TRegistration RegisterServer(TConnect connect);

}  // namespace pairsweep::store::core
