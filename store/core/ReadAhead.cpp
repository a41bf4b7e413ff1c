#include "store/core/ReadAhead.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>

namespace pairsweep::store::core {
namespace {

constexpr int kWorkerNice = 10;
// Rooms kept for reuse: enough for the usual message, few enough to cost little.
constexpr std::size_t kSpares = 16;
constexpr std::size_t kLargestSpare = 256 * 1024;

// Runs a reader callback on a worker. Whatever it meets (a failed allocation for a message larger
// than memory, any other error) becomes that item's failure: an exception that left a worker
// would end the program.
template <class TCall>
void Guarded(TReadAhead::TItem& item, TCall call) {
  try {
    call();
  } catch (const std::bad_alloc&) {
    item.Status = com::kE_OUTOFMEMORY;
  } catch (...) {
    item.Status = com::kE_FAIL;
  }
  if (com::Failed(item.Status)) std::string().swap(item.Bytes);
}

}  // namespace

TReadAhead::TReadAhead(std::size_t count, TOpener open, TReader read, std::size_t first,
                       TLimits limits, bool complete)
    : FCount(count),
      FOpen(std::move(open)),
      FRead(std::move(read)),
      FLimits(limits),
      FSlots(std::max<std::size_t>(1, limits.Items)),
      FTaken(first),
      FClaimed(first),
      FFirstPlace(count),
      FComplete(complete) {
  if (first < count) AddWorker();
}

void TReadAhead::AddWorker() {
  FWorkers.emplace_back([this] { Work(); });
  pthread_setname_np(FWorkers.back().native_handle(), "pairsweep-read");
}

TReadAhead::~TReadAhead() {
  {
    std::lock_guard lock(FMutex);
    FStop = true;
  }
  FRoom.notify_all();
  FBudget.notify_all();
  for (std::thread& worker : FWorkers) worker.join();
}

std::size_t TReadAhead::Next() const {
  std::lock_guard lock(FMutex);
  return FTaken;
}

void TReadAhead::Release(TFd file) {
  std::lock_guard lock(FMutex);
  FReleased.push_back(std::move(file));
}

void TReadAhead::Extend(std::vector<TPlace> places, bool complete) {
  std::lock_guard lock(FMutex);
  FPlaces.insert(FPlaces.end(), places.begin(), places.end());
  FCount += places.size();
  FComplete = complete;
  if (FWorkers.empty() && FClaimed < FCount) AddWorker();
  FRoom.notify_all();
}

void TReadAhead::Recycle(std::string bytes) {
  if (bytes.capacity() > kLargestSpare) return;
  bytes.clear();
  std::lock_guard lock(FMutex);
  if (FSpare.size() < kSpares) FSpare.push_back(std::move(bytes));
}

void TReadAhead::Work() {
  // Below the taker: from a warm cache the workers copy faster than the taker works through what
  // they copied, and the taker should never wait for a core while they fill the window.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kWorkerNice);
  std::unique_lock lock(FMutex);
  for (;;) {
    FRoom.wait(lock, [&] {
      return FStop || (FClaimed >= FCount ? FComplete : FClaimed - FTaken < FSlots.size());
    });
    if (!FReleased.empty()) {
      std::vector<TFd> released = std::move(FReleased);
      FReleased.clear();
      lock.unlock();
      released.clear();
      lock.lock();
      continue;  // the window may have changed meanwhile
    }
    if (FStop || (FClaimed >= FCount && FComplete)) return;
    if (FClaimed >= FCount) continue;
    const std::size_t index = FClaimed++;
    TItem item;
    if (index >= FFirstPlace && index - FFirstPlace < FPlaces.size()) {
      item.Place = FPlaces[index - FFirstPlace];
    }
    if (!FSpare.empty()) {
      item.Bytes = std::move(FSpare.back());
      FSpare.pop_back();
    }
    lock.unlock();
    std::size_t size = 0;
    Guarded(item, [&] { size = FOpen(index, item); });
    if (com::Failed(item.Status)) size = 0;
    std::size_t reserved = 0;
    lock.lock();
    if (com::Succeeded(item.Status) && index >= FTaken) {
      // The item the taker waits for is read whatever its size; the others wait for room.
      ++FBudgetWaiters;
      FBudget.wait(lock, [&] { return FStop || index <= FTaken || FHeld + size <= FLimits.Bytes; });
      --FBudgetWaiters;
      if (FStop) return;
      if (index >= FTaken) {
        reserved = size;
        FHeld += size;
        lock.unlock();
        Guarded(item, [&] { FRead(index, item); });
        lock.lock();
      }
    }
    if (index < FTaken) {
      // Passed over by the taker while it was read.
      FHeld -= reserved;
      continue;
    }
    TSlot& slot = SlotOf(index);
    slot.Item = std::move(item);
    slot.Reserved = reserved;
    slot.Ready = true;
    if (FWaitingFor == index) FReady.notify_one();
  }
}

TReadAhead::TItem TReadAhead::Take(std::size_t index) {
  std::unique_lock lock(FMutex);
  for (std::size_t skipped = FTaken; skipped < index && skipped < FClaimed; ++skipped) {
    TSlot& slot = SlotOf(skipped);
    if (slot.Ready) {
      FHeld -= slot.Reserved;
      slot = TSlot();
    }
  }
  FTaken = std::max(FTaken, index);
  FClaimed = std::max(FClaimed, index);
  TSlot& slot = SlotOf(index);
  if (!slot.Ready) {
    // The reads do not keep up: from a cold disk many at once come back sooner than one after
    // another. From a warm cache one worker keeps ahead, and more would only take turns.
    if (FWorkers.size() < std::min<std::size_t>(FLimits.Threads, FCount - index)) AddWorker();
    // Nothing may be in flight for this index yet (the taker jumped ahead): wake the workers.
    FRoom.notify_all();
    FBudget.notify_all();
    FWaitingFor = index;
    FReady.wait(lock, [&] { return slot.Ready || FStop; });
    FWaitingFor = kNobody;
  }
  TItem item = std::move(slot.Item);
  FHeld -= slot.Reserved;
  slot = TSlot();
  FTaken = index + 1;
  // Workers are woken in batches, when half of the window is free, rather than one per item
  // taken: each wake-up costs the taker a system call and a switch.
  if (FClaimed - FTaken <= FSlots.size() / 2) FRoom.notify_all();
  if (FBudgetWaiters > 0) FBudget.notify_all();
  return item;
}

}  // namespace pairsweep::store::core
