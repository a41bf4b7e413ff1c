#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "store/core/ReadAhead.h"

namespace pairsweep::store::core {
namespace {

using TItem = TReadAhead::TItem;

std::string ContentOf(std::size_t index, std::size_t size) {
  return std::string(size, static_cast<char>('a' + index % 26));
}

// Items of known sizes whose reads are counted, so that a test can see what is held ahead.
struct TCountingSource {
  explicit TCountingSource(std::vector<std::size_t> sizes) : Sizes(std::move(sizes)) {}

  TReadAhead::TOpener Opener() {
    return [this](std::size_t index, TItem& item) {
      if (Sizes[index] == kFails) {
        item.Status = com::kE_ACCESSDENIED;
        return std::size_t{0};
      }
      Note(Open, MaxOpen, 1);
      return Sizes[index];
    };
  }
  TReadAhead::TReader Reader() {
    return [this](std::size_t index, TItem& item) {
      ++Reads;
      item.Bytes = ContentOf(index, Sizes[index]);
      Note(Held, MaxHeld, Sizes[index]);
    };
  }
  // What the taker does with each item it takes.
  void Taken(std::size_t index, const TItem& item) {
    if (com::Succeeded(item.Status)) {
      Open -= 1;
      Held -= Sizes[index];
    }
  }

  static void Note(std::atomic<std::size_t>& now, std::atomic<std::size_t>& max, std::size_t add) {
    const std::size_t value = now += add;
    std::size_t seen = max;
    while (value > seen && !max.compare_exchange_weak(seen, value)) {
    }
  }

  static constexpr std::size_t kFails = ~std::size_t{0};
  std::vector<std::size_t> Sizes;
  std::atomic<std::size_t> Open{0}, MaxOpen{0}, Held{0}, MaxHeld{0}, Reads{0};
};

// Every item arrives whole and in its place, a failed open keeps its status, and the window
// holds: at most Items open and at most Bytes read ahead, but for the one the taker waits for.
TEST(ReadAhead, DeliversEveryItemInOrderWithinTheWindow) {
  std::mt19937 random(7);
  std::vector<std::size_t> sizes(3000);
  for (std::size_t& size : sizes) size = random() % 4 == 0 ? random() % 40000 : random() % 2000;
  sizes[5] = sizes[2999] = TCountingSource::kFails;
  sizes[10] = 200000;  // larger than the whole window
  TCountingSource source(sizes);
  const TReadAhead::TLimits limits{64 * 1024, 8, 6};
  {
    TReadAhead ahead(sizes.size(), source.Opener(), source.Reader(), 0, limits);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      TItem item = ahead.Take(i);
      if (sizes[i] == TCountingSource::kFails) {
        ASSERT_EQ(item.Status, com::kE_ACCESSDENIED) << i;
        continue;
      }
      ASSERT_EQ(item.Status, com::kS_OK) << i;
      ASSERT_EQ(item.Bytes, ContentOf(i, sizes[i])) << i;
      source.Taken(i, item);
      ahead.Release(std::move(item.File));
    }
  }
  // The item just taken is counted here until the taker is done with it.
  EXPECT_LE(source.MaxOpen, limits.Items + 1);
  EXPECT_LE(source.MaxHeld, limits.Bytes + 200000 + 40000);
}

// Reading may start at any item, and the taker may jump ahead: the items passed over are
// dropped, and the window stays whole for the ones after them.
TEST(ReadAhead, ItemsPassedOverAreDroppedAndTheRestStillArrive) {
  std::vector<std::size_t> sizes(2000, 300);
  TCountingSource source(sizes);
  TReadAhead ahead(sizes.size(), source.Opener(), source.Reader(), 3, {4096, 5, 4});
  EXPECT_EQ(ahead.Next(), 3u);
  for (std::size_t i = 3; i < sizes.size(); i += 1 + i % 7) {
    ASSERT_GE(i, ahead.Next());
    TItem item = ahead.Take(i);
    ASSERT_EQ(item.Bytes, ContentOf(i, 300)) << i;
  }
}

// Whatever an opener or reader throws on a worker (a message larger than memory) fails that item
// alone; it never reaches the thread's edge, where it would end the program.
TEST(ReadAhead, AThrowingReadFailsItsItemAlone) {
  auto open = [](std::size_t index, TItem&) {
    if (index == 3) throw std::runtime_error("no room");
    return std::size_t{1};
  };
  auto read = [](std::size_t index, TItem& item) {
    item.Bytes = "partly read";
    if (index == 1) throw std::bad_alloc();
    item.Bytes = ContentOf(index, 1);
  };
  TReadAhead ahead(5, open, read);
  const HRESULT expected[] = {com::kS_OK, com::kE_OUTOFMEMORY, com::kS_OK, com::kE_FAIL,
                              com::kS_OK};
  for (std::size_t i = 0; i < 5; ++i) {
    TItem item = ahead.Take(i);
    EXPECT_EQ(item.Status, expected[i]) << i;
    EXPECT_EQ(item.Bytes, com::Succeeded(expected[i]) ? ContentOf(i, 1) : "") << i;
  }
}

// Closing the folder stops the reading: the reads in progress finish, and no new one starts.
TEST(ReadAhead, DestroyingItStopsTheWorkersPromptly) {
  std::atomic<std::size_t> reads{0};
  auto open = [](std::size_t, TItem&) { return std::size_t{1}; };
  auto slowRead = [&](std::size_t, TItem& item) {
    ++reads;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    item.Bytes = "x";
  };
  const auto start = std::chrono::steady_clock::now();
  {
    TReadAhead ahead(100000, open, slowRead, 0, {1 << 20, 64, 16});
    ahead.Take(0);
    ahead.Take(1);
  }
  const std::size_t readsAtEnd = reads;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(reads, readsAtEnd);
  EXPECT_LT(readsAtEnd, 100u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace pairsweep::store::core
