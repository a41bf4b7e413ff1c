// The real scan over Maildirs that other programs change while it runs, as a mail client or a
// sync tool does beside it, and over stores that refuse to be changed. Whatever happens, every
// distinct message is still in the store afterwards, outside the Trash.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scan/StoreScan.h"
#include "store/maildir/MaildirServer.h"
#include "tests/store/maildir/MaildirFixture.h"
#include "tests/support/TestHost.h"

namespace pairsweep::store::maildir {
namespace {

using testing::MakeMaildir;
using testing::ReadFile;
using testing::WriteFile;
namespace fs = std::filesystem;

// INBOX first, then the folders in the order the walk reaches them. A large INBOX: a listing of
// a large directory takes many reads of it, and renames between them are what lists a file twice.
const char* const kFolders[] = {"", ".A", ".B", ".C"};
constexpr int kMessagesIn[] = {4500, 500, 500, 500};

// A store of distinct messages, one in twenty with a true copy in another folder, all read
// already (in cur/ with the S flag) so that a mail client's "mark as read" has work to do.
std::set<std::string> BuildStore(const fs::path& root, unsigned seed) {
  std::mt19937 random(seed);
  std::set<std::string> distinct;
  for (const char* folder : kFolders) MakeMaildir(root / folder);
  int serial = 0;
  for (int f = 0; f < 4; ++f) {
    for (int i = 0; i < kMessagesIn[f]; ++i) {
      const std::string content = "Subject: message " + std::to_string(f) + "." +
                                  std::to_string(i) + "\r\n\r\n" +
                                  std::string(100 + random() % 2000, 'x') + "\r\n";
      distinct.insert(content);
      const auto write = [&](int folder) {
        const std::string name = "1700000000." + std::to_string(++serial) + ".host:2,S";
        WriteFile(root / kFolders[folder] / "cur" / name, content);
      };
      write(f);
      if (i % 20 == 0) write(static_cast<int>(random() % 4));
    }
  }
  return distinct;
}

// The contents of every message file outside the Trash.
std::multiset<std::string> ContentsOutsideTrash(const fs::path& root) {
  std::multiset<std::string> contents;
  for (const char* folder : kFolders) {
    for (const char* sub : {"cur", "new"}) {
      for (const auto& entry : fs::directory_iterator(root / folder / sub)) {
        contents.insert(ReadFile(entry.path()));
      }
    }
  }
  return contents;
}

std::vector<std::string> NamesIn(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// What another program does to the store while the scan runs. Each sets `busy` once it is at
// work and runs until told to stop.
using TMutator = void (*)(const fs::path& root, std::atomic<bool>& busy,
                          const std::atomic<bool>& stop);

// A mail client marking everything as read and unread again: every file renamed for a flag
// change, over and over, in all folders at once.
void FlipFlags(const fs::path& root, std::atomic<bool>& busy, const std::atomic<bool>& stop) {
  std::vector<std::pair<fs::path, std::string>> files;  // (cur directory, current name)
  std::size_t longest = 0;
  std::vector<std::vector<std::string>> names;
  for (const char* folder : kFolders) {
    names.push_back(NamesIn(root / folder / "cur"));
    longest = std::max(longest, names.back().size());
  }
  for (std::size_t i = 0; i < longest; ++i) {
    for (std::size_t f = 0; f < names.size(); ++f) {
      if (i < names[f].size()) files.emplace_back(root / kFolders[f] / "cur", names[f][i]);
    }
  }
  while (!stop) {
    for (auto& [cur, name] : files) {
      if (stop) return;
      const bool read = name.ends_with(":2,S");
      std::string other = name.substr(0, name.find(":2,")) + (read ? ":2,RS" : ":2,S");
      if (std::rename((cur / name).c_str(), (cur / other).c_str()) == 0) name = std::move(other);
      busy = true;
    }
  }
}

// The user filing messages: renamed into the next folder, the last folder's back into INBOX.
void FileIntoLaterFolders(const fs::path& root, std::atomic<bool>& busy,
                          const std::atomic<bool>& stop) {
  std::mt19937 random(3);
  while (!stop) {
    for (int f = 0; f < 4 && !stop; ++f) {
      const fs::path from = root / kFolders[f] / "cur";
      const fs::path to = root / kFolders[(f + 1) % 4] / "cur";
      for (const std::string& name : NamesIn(from)) {
        if (stop) return;
        if (random() % 4 == 0) std::rename((from / name).c_str(), (to / name).c_str());
        busy = true;
      }
    }
  }
}

// A sync tool applying a move from the server: the message is delivered into the next folder as
// a new file, then the original is unlinked.
void CopyThenUnlink(const fs::path& root, std::atomic<bool>& busy, const std::atomic<bool>& stop) {
  int serial = 0;
  while (!stop) {
    for (int f = 0; f < 4 && !stop; ++f) {
      const fs::path from = root / kFolders[f] / "cur";
      const fs::path to = root / kFolders[(f + 1) % 4];
      for (const std::string& name : NamesIn(from)) {
        if (stop) return;
        if (++serial % 3 != 0) continue;
        std::string content;
        try {
          content = ReadFile(from / name);
        } catch (const std::runtime_error&) {
          continue;  // gone meanwhile
        }
        const std::string copy = "1800000000." + std::to_string(serial) + ".sync";
        WriteFile(to / "tmp" / copy, content);
        fs::rename(to / "tmp" / copy, to / "new" / copy);
        fs::remove(from / name);
        busy = true;
      }
    }
  }
}

struct TLiveCase {
  const char* Name;
  TMutator Mutator;
  friend void PrintTo(const TLiveCase& c, std::ostream* out) { *out << c.Name; }
};

class LiveStoreTest : public ::testing::TestWithParam<TLiveCase> {};

// The scan runs while the mutator changes the store; a few rounds, each on a new store, so that
// the races have their chance. Force delete: a message wrongly taken for a copy is gone for good.
TEST_P(LiveStoreTest, EveryDistinctMessageSurvives) {
  for (unsigned round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::TTempDir temp;
    const fs::path root = temp.Path() / "Maildir";
    const std::set<std::string> distinct = BuildStore(root, round);
    TRegistration registration = RegisterMaildirServer(root);
    testing::TTestHost host;
    std::atomic<bool> busy{false}, stop{false};
    std::thread other(GetParam().Mutator, root, std::ref(busy), std::cref(stop));
    while (!busy) std::this_thread::yield();
    const std::int32_t result = host.ScanStore(scan::daForceDelete, u"");
    stop = true;
    other.join();

    EXPECT_GE(result, 0);
    const std::multiset<std::string> after = ContentsOutsideTrash(root);
    int lost = 0;
    for (const std::string& content : distinct) lost += after.count(content) == 0;
    ASSERT_EQ(lost, 0) << "of " << distinct.size() << " distinct messages";
  }
}

INSTANTIATE_TEST_SUITE_P(Mutators, LiveStoreTest,
                         ::testing::Values(TLiveCase{"FlagChanges", FlipFlags},
                                           TLiveCase{"FilingIntoLaterFolders",
                                                     FileIntoLaterFolders},
                                           TLiveCase{"SyncToolMoves", CopyThenUnlink}),
                         [](const auto& info) { return std::string(info.param.Name); });

// One folder reachable a second time, later in the walk: through a bind mount where this test
// may mount, else through a hard link for each of its files. Every file met there is a message
// met before, and is left alone.
TEST(LiveStoreSecondPathTest, FolderReachedTwiceLosesNothing) {
  testing::TTempDir temp;
  const fs::path root = temp.Path() / "Maildir";
  const std::set<std::string> distinct = BuildStore(root, 7);
  const fs::path again = root / ".Z";
  MakeMaildir(again);
  const bool mounted = testing::PrivateMounts() &&
                       mount((root / ".A").c_str(), again.c_str(), nullptr, MS_BIND, nullptr) == 0;
  std::size_t linked = 0;
  if (!mounted) {
    for (const std::string& name : NamesIn(root / ".A/cur")) {
      fs::create_hard_link(root / ".A/cur" / name, again / "cur" / name);
      ++linked;
    }
  }
  const std::multiset<std::string> before = ContentsOutsideTrash(root);

  TRegistration registration = RegisterMaildirServer(root);
  testing::TTestHost host;
  const std::int32_t result = host.ScanStore(scan::daForceDelete, u"");
  if (mounted) umount2(again.c_str(), MNT_DETACH);

  SCOPED_TRACE(mounted ? "bind mount" : "hard links");
  // The store's own copies are removed and nothing else: each message stays exactly once.
  EXPECT_EQ(result, static_cast<std::int32_t>(before.size() - distinct.size()));
  const std::multiset<std::string> after = ContentsOutsideTrash(root);
  for (const std::string& content : distinct) ASSERT_EQ(after.count(content), 1u);
  EXPECT_EQ(NamesIn(again / "cur").size(), linked) << "a second sighting is not touched";
}

}  // namespace
}  // namespace pairsweep::store::maildir
