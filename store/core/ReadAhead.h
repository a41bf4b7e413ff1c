// Reads the messages of one folder ahead of the thread that takes them, on worker threads of its
// own: on a cold disk many reads are in flight at once, and on a warm one the copying out of the
// page cache runs beside the taker's own work.
//
// Items are numbered 0 to count - 1 and are read in that order (several at a time) and taken in
// that order. Only the taking thread calls Take; the reader callbacks run on the workers, several
// at once but never twice for one item, and must touch nothing that the taker uses unguarded.
//
// Memory: at most Limits::Bytes of read items are held ahead of the taker, as reserved by the
// opener before the bytes are read, but the item the taker waits for is always read, however
// large. At most Limits::Items items are open or read ahead at any moment, and at most 16
// recycled rooms of at most 256 KiB each are kept.
//
// An opener or reader that throws (std::bad_alloc for a message larger than memory, or anything
// else) fails its item with kE_OUTOFMEMORY or kE_FAIL; nothing a worker meets ends the program.
//
// The destructor stops the workers: a worker finishes the read it is in (one file's, or one
// message's) and reads no more. The held items are dropped.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Com.h"
#include "base/Sha1.h"
#include "store/files/FileHandles.h"

namespace pairsweep::store::core {

using com::HRESULT;
using files::TFd;

// A stored message's identity, in three words its format fills: a file's device and inode, and
// for a message inside a file its place there. What one sighting per walk is counted by. All
// zero: unknown.
struct TIdentity {
  std::uint64_t Words[3] = {};
  bool Known() const { return (Words[0] | Words[1] | Words[2]) != 0; }
  friend bool operator==(const TIdentity&, const TIdentity&) = default;
};

class TReadAhead {
 public:
  struct TLimits {
    std::size_t Bytes = 8 * 1024 * 1024;
    std::size_t Items = 64;
    unsigned Threads = 16;  // at most; one more is started each time the taker has to wait
  };

  // Where an item is, in words only the server understands; given to the workers with the item.
  struct TPlace {
    std::uint64_t Words[3] = {};
  };

  // One message as its reader made it.
  struct TItem {
    TPlace Place;  // as the server gave it (see Extend)
    HRESULT Status = com::kS_OK;
    TFd File;             // kept open, so that the taker can confirm the file is still the same
    struct stat Stat {};  // as opened
    std::string Bytes;
    TIdentity Identity;       // of the stored message read
    std::uint64_t Check = 0;  // whatever else the reader passes on to confirm what it read
    TDigest Digest{};         // SHA-1 of Bytes, once the server core has them
  };

  // Opens item `index` and returns the bytes it will hold (0 when it failed: the status says
  // why). Runs on a worker.
  using TOpener = std::function<std::size_t(std::size_t index, TItem& item)>;
  // Reads the item that its opener opened. Runs on a worker; not called when the opener failed.
  using TReader = std::function<void(std::size_t index, TItem& item)>;

  // Reads items `first` to `count` - 1, and more when `complete` is false and Extend adds them.
  TReadAhead(std::size_t count, TOpener open, TReader read, std::size_t first, TLimits limits,
             bool complete = true);
  TReadAhead(std::size_t count, TOpener open, TReader read, std::size_t first = 0)
      : TReadAhead(count, std::move(open), std::move(read), first, TLimits()) {}
  ~TReadAhead();
  TReadAhead(const TReadAhead&) = delete;
  TReadAhead& operator=(const TReadAhead&) = delete;

  // Adds items after the last, each with its place; `complete`: no more will follow. Only for a
  // read-ahead made incomplete.
  void Extend(std::vector<TPlace> places, bool complete);

  // The index that the next Take may ask for at the least: items below it are gone.
  std::size_t Next() const;

  // Waits for item `index` and hands it over; the items before it that were not taken are
  // dropped. `index` must be at least Next() and below the count.
  TItem Take(std::size_t index);

  // Hands the file of a taken item back, to be closed on a worker rather than on the taker's
  // thread.
  void Release(TFd file);

  // Hands the bytes of a taken item back once they are no longer needed, so that a later read
  // uses their room again instead of new memory that the system must first clear.
  void Recycle(std::string bytes);

 private:
  struct TSlot {
    TItem Item;
    std::size_t Reserved = 0;
    bool Ready = false;
  };

  void AddWorker();
  void Work();
  TSlot& SlotOf(std::size_t index) { return FSlots[index % FSlots.size()]; }

  std::size_t FCount;  // guarded by FMutex, like everything below it
  const TOpener FOpen;
  const TReader FRead;
  const TLimits FLimits;

  mutable std::mutex FMutex;
  std::condition_variable FRoom;    // workers wait for a free slot
  std::condition_variable FBudget;  // a worker with an open item waits for bytes of the window
  std::condition_variable FReady;   // the taker waits for its item
  std::vector<TSlot> FSlots;        // item i in slot i % Items, from FTaken to FClaimed
  std::size_t FTaken = 0;           // items below it are taken or dropped
  std::size_t FClaimed = 0;         // items below it are claimed by a worker
  std::size_t FHeld = 0;            // bytes reserved by the items ahead of the taker
  std::vector<TFd> FReleased;       // closed by the next worker that wakes, or at the end
  std::vector<std::string> FSpare;  // recycled rooms, empty
  std::vector<TPlace> FPlaces;      // of the items from FFirstPlace on, as given to Extend
  std::size_t FFirstPlace = 0;
  bool FComplete = true;
  std::size_t FBudgetWaiters = 0;
  static constexpr std::size_t kNobody = ~std::size_t{0};
  std::size_t FWaitingFor = kNobody;  // the item the taker waits for
  bool FStop = false;
  std::vector<std::thread> FWorkers;
};

}  // namespace pairsweep::store::core
