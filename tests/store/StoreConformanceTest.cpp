// What every store server must do for the scan, run against each one: the in-memory server, the
// Maildir server in each layout and the mbox server in each of its forms. A new server adds one
// instantiation at the bottom; a case that needs what a store cannot do is skipped with a reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/maildir/MaildirServer.h"
#include "store/mbox/MboxServer.h"
#include "store/memory/MemoryStore.h"
#include "tests/store/maildir/MaildirFixture.h"
#include "tests/support/TestHost.h"

namespace pairsweep::store {
namespace {

using com::TComPtr;
namespace fs = std::filesystem;

// The store every test starts from, in folders the scan meets in this order; Trash last. Every
// text ends with a line break, as every message of an mbox file does.
const std::vector<std::string> kFolders = {"inbox", "Archive", "Lists", "Trash"};
constexpr std::size_t kTrash = 3;

// One server's store, built in its own form and read back behind the server's back.
class TStoreUnderTest {
 public:
  virtual ~TStoreUnderTest() = default;
  // Fills the folders of kFolders with `contents` (ASCII), in order.
  virtual void Build(const std::vector<std::vector<std::string>>& contents) = 0;
  virtual TRegistration Register() = 0;
  // The contents of a folder as they are now, in delivery order.
  virtual std::vector<std::string> Contents(std::size_t folder) = 0;
  // Another program removes the `index`-th message of `folder`.
  virtual void RemoveBehindTheBack(std::size_t folder, std::size_t index) = 0;
  // Another program puts a different message, `text`, where the `index`-th message of `folder`
  // is: under the same name, at the same place of the folder, under the same id.
  virtual void ReplaceBehindTheBack(std::size_t folder, std::size_t index,
                                    const std::string& text) = 0;
  // Another program adds `text` at the end of `folder`.
  virtual void AddBehindTheBack(std::size_t folder, const std::string& text) = 0;
  // Makes the `index`-th message of `folder` reachable a second time, from the folder `later`:
  // the same stored message, not a copy of it. False when the store has no way to.
  virtual bool ReachTwice(std::size_t folder, std::size_t index, std::size_t later) = 0;
  // Before the walk: the `index`-th message of `folder` has just been delivered and not been
  // seen by any mail client yet. False for a store that keeps no such state in names.
  virtual bool PutInNew(std::size_t, std::size_t) { return false; }
  // A mail client flags the `index`-th message of `folder`, which renames its file. False for a
  // store that keeps no flags in names.
  virtual bool ChangeFlags(std::size_t, std::size_t) { return false; }
  // Another program puts a message larger than kMaxMessageBytes after the others of `folder`
  // (sparse: it costs no disk). False when the store cannot hold one.
  virtual bool AddHuge(std::size_t) { return false; }
};

class TMemoryUnderTest final : public TStoreUnderTest {
 public:
  void Build(const std::vector<std::vector<std::string>>& contents) override {
    for (std::size_t f = 0; f < kFolders.size(); ++f) {
      const std::size_t index =
          f == kTrash ? FStore->AddDeletedItems(1, kFolders[f]) : FStore->AddFolder(kFolders[f]);
      for (const std::string& text : contents[f]) {
        FStore->AddMessage(index, std::u16string(text.begin(), text.end()));
      }
    }
  }
  TRegistration Register() override { return FStore->Register(); }
  std::vector<std::string> Contents(std::size_t folder) override {
    std::vector<std::string> texts;
    for (const auto& m : FStore->Folder(folder).Messages)
      texts.emplace_back(m.Source.begin(), m.Source.end());
    return texts;
  }
  void RemoveBehindTheBack(std::size_t folder, std::size_t index) override {
    auto& messages = FStore->MutableFolder(folder).Messages;
    messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(index));
  }
  void ReplaceBehindTheBack(std::size_t folder, std::size_t index,
                            const std::string& text) override {
    FStore->MutableFolder(folder).Messages.at(index).Source = {text.begin(), text.end()};
  }
  void AddBehindTheBack(std::size_t folder, const std::string& text) override {
    FStore->AddMessage(folder, {text.begin(), text.end()});
  }
  bool ReachTwice(std::size_t folder, std::size_t index, std::size_t later) override {
    FStore->MutableFolder(later).Messages.push_back(FStore->Folder(folder).Messages.at(index));
    return true;
  }

 private:
  std::shared_ptr<memory::TMemoryStore> FStore = memory::TMemoryStore::Create();
};

// A Maildir tree in one layout: `paths` gives each folder of kFolders its directory.
class TMaildirUnderTest final : public TStoreUnderTest {
 public:
  explicit TMaildirUnderTest(std::vector<std::string> paths) : FPaths(std::move(paths)) {}
  void Build(const std::vector<std::vector<std::string>>& contents) override {
    for (std::size_t f = 0; f < kFolders.size(); ++f) {
      testing::MakeMaildir(Dir(f));
      int serial = 100;
      for (const std::string& text : contents[f]) {
        testing::WriteFile(
            Dir(f) / "cur" / ("1700000000." + std::to_string(++serial) + ".host:2,S"), text);
      }
    }
  }
  TRegistration Register() override {
    return maildir::RegisterMaildirServer(FTemp.Path() / "account");
  }
  std::vector<std::string> Contents(std::size_t folder) override {
    std::vector<std::string> texts;
    for (const fs::path& file : Files(folder)) texts.push_back(testing::ReadFile(file));
    return texts;
  }
  void RemoveBehindTheBack(std::size_t folder, std::size_t index) override {
    fs::remove(Files(folder).at(index));
  }
  // A new file renamed over the old one, as every Maildir writer does.
  void ReplaceBehindTheBack(std::size_t folder, std::size_t index,
                            const std::string& text) override {
    testing::WriteFile(Dir(folder) / "tmp" / "replacement", text);
    fs::rename(Dir(folder) / "tmp" / "replacement", Files(folder).at(index));
  }
  // Delivered into "new" under a name that sorts after every other.
  void AddBehindTheBack(std::size_t folder, const std::string& text) override {
    const std::string name = "1800000000." + std::to_string(++FAdded) + ".host";
    testing::WriteFile(Dir(folder) / "tmp" / name, text);
    fs::rename(Dir(folder) / "tmp" / name, Dir(folder) / "new" / name);
  }
  bool ReachTwice(std::size_t folder, std::size_t index, std::size_t later) override {
    const fs::path file = Files(folder).at(index);
    fs::create_hard_link(file, Dir(later) / "cur" / file.filename());
    return true;
  }
  bool PutInNew(std::size_t folder, std::size_t index) override {
    const fs::path file = Files(folder).at(index);
    fs::rename(file, Dir(folder) / "new" / UniquePart(file));
    return true;
  }
  bool ChangeFlags(std::size_t folder, std::size_t index) override {
    const fs::path file = Files(folder).at(index);
    fs::rename(file, Dir(folder) / "cur" / (UniquePart(file) + ":2,FS"));
    return true;
  }
  bool AddHuge(std::size_t folder) override {
    const fs::path file = Dir(folder) / "cur" / "1900000000.1.host:2,S";
    testing::WriteFile(file, "Subject: huge\n\n");
    fs::resize_file(file, kMaxMessageBytes + 100);
    return true;
  }

 private:
  fs::path Dir(std::size_t folder) const { return FTemp.Path() / "account" / FPaths[folder]; }
  static std::string UniquePart(const fs::path& file) {
    const std::string name = file.filename().string();
    return name.substr(0, name.find(":2,"));
  }
  // The message files of "cur" and "new", in the server's order: by name.
  std::vector<fs::path> Files(std::size_t folder) const {
    std::vector<fs::path> files;
    for (const char* sub : {"cur", "new"}) {
      for (const auto& entry : fs::directory_iterator(Dir(folder) / sub)) {
        files.push_back(entry.path());
      }
    }
    std::sort(files.begin(), files.end(),
              [](const fs::path& x, const fs::path& y) { return x.filename() < y.filename(); });
    return files;
  }
  int FAdded = 0;
  testing::TTempDir FTemp;
  std::vector<std::string> FPaths;
};

// An account directory of mbox files, Thunderbird's (each message with X-Mozilla-Status) or
// mutt's (none: a deletion writes the file anew).
class TMboxUnderTest final : public TStoreUnderTest {
 public:
  explicit TMboxUnderTest(bool thunderbird) : FThunderbird(thunderbird) {}
  void Build(const std::vector<std::vector<std::string>>& contents) override {
    for (std::size_t f = 0; f < kFolders.size(); ++f) {
      std::string file;
      for (const std::string& text : contents[f]) file += kFromLine + Entry(text);
      testing::WriteFile(Path(f), file);
    }
  }
  TRegistration Register() override {
    return mbox::RegisterMboxServer({{}, {{"Local Folders", FTemp.Path(), {}}}});
  }
  std::vector<std::string> Contents(std::size_t folder) override {
    std::vector<std::string> texts;
    for (std::string entry : Entries(folder)) {
      entry.pop_back();  // the empty line that ends an entry
      if (entry.starts_with("X-Mozilla-Status: ")) {
        if (std::stoi(entry.substr(18, 4), nullptr, 16) & 0x0008) continue;
        entry.erase(0, entry.find('\n') + 1);
      }
      texts.push_back(entry);
    }
    return texts;
  }
  void RemoveBehindTheBack(std::size_t folder, std::size_t index) override {
    // Another program compacts the folder without the message: a new file in its place.
    std::vector<std::string> entries = Entries(folder);
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
    std::string file;
    for (const std::string& entry : entries) file += kFromLine + entry;
    testing::WriteFile(FTemp.Path() / "compacted", file);
    fs::rename(FTemp.Path() / "compacted", Path(folder));
  }
  // Rewritten in place, as mutt writes a folder back: the same file, the other message's bytes
  // where the message's were.
  void ReplaceBehindTheBack(std::size_t folder, std::size_t index,
                            const std::string& text) override {
    std::vector<std::string> entries = Entries(folder);
    entries.at(index) = Entry(text);
    std::string file;
    for (const std::string& entry : entries) file += kFromLine + entry;
    testing::WriteFile(Path(folder), file);
  }
  void AddBehindTheBack(std::size_t folder, const std::string& text) override {
    std::ofstream out(Path(folder), std::ios::binary | std::ios::app);
    out << kFromLine << Entry(text);
  }
  // The later folder's file becomes a second name of the whole folder file.
  bool ReachTwice(std::size_t folder, std::size_t, std::size_t later) override {
    fs::remove(Path(later));
    fs::create_hard_link(Path(folder), Path(later));
    return true;
  }
  bool AddHuge(std::size_t folder) override {
    AddBehindTheBack(folder, "Subject: huge\n");
    fs::resize_file(Path(folder), fs::file_size(Path(folder)) + kMaxMessageBytes);
    std::ofstream(Path(folder), std::ios::binary | std::ios::app) << "\n";
    return true;
  }

 private:
  static constexpr const char* kFromLine = "From - Sat Dec 12 13:00:00 2026\n";
  // A message's entry after its "From " line.
  std::string Entry(const std::string& text) const {
    return (FThunderbird ? "X-Mozilla-Status: 0001\n" : "") + text + "\n";
  }
  fs::path Path(std::size_t folder) const {
    const char* names[] = {"Inbox", "Archive", "Lists", "Trash"};
    return FTemp.Path() / names[folder];
  }
  // The file's entries after their "From " lines.
  std::vector<std::string> Entries(std::size_t folder) const {
    const std::string file = testing::ReadFile(Path(folder));
    std::vector<std::string> entries;
    const std::string from = kFromLine;
    for (std::size_t at = 0; at < file.size();) {
      const std::size_t next = file.find("\n" + from, at);
      const std::size_t end = next == std::string::npos ? file.size() : next + 1;
      entries.push_back(file.substr(at + from.size(), end - at - from.size()));
      at = end;
    }
    return entries;
  }
  bool FThunderbird;
  testing::TTempDir FTemp;
};

// Thunderbird's other storage: a folder is a directory whose "cur" holds one file per message.
class TMessageFilesUnderTest final : public TStoreUnderTest {
 public:
  void Build(const std::vector<std::vector<std::string>>& contents) override {
    for (std::size_t f = 0; f < kFolders.size(); ++f) {
      fs::create_directories(Path(f) / "cur");
      fs::create_directories(Path(f) / "tmp");
      int serial = 100;
      for (const std::string& text : contents[f]) {
        testing::WriteFile(Path(f) / "cur" / std::to_string(++serial),
                           "X-Mozilla-Status: 0001\n" + text);
      }
    }
  }
  TRegistration Register() override {
    return mbox::RegisterMboxServer({{}, {{"Local Folders", FTemp.Path(), {}}}});
  }
  std::vector<std::string> Contents(std::size_t folder) override {
    std::vector<std::string> texts;
    for (const fs::path& file : Files(folder)) {
      const std::string bytes = testing::ReadFile(file);
      texts.push_back(bytes.substr(bytes.find('\n') + 1));
    }
    return texts;
  }
  void RemoveBehindTheBack(std::size_t folder, std::size_t index) override {
    fs::remove(Files(folder).at(index));
  }
  void ReplaceBehindTheBack(std::size_t folder, std::size_t index,
                            const std::string& text) override {
    testing::WriteFile(Path(folder) / "tmp" / "replacement", "X-Mozilla-Status: 0001\n" + text);
    fs::rename(Path(folder) / "tmp" / "replacement", Files(folder).at(index));
  }
  // Under a name that sorts after every other.
  void AddBehindTheBack(std::size_t folder, const std::string& text) override {
    const std::string name = std::to_string(900 + ++FAdded);
    testing::WriteFile(Path(folder) / "tmp" / name, "X-Mozilla-Status: 0001\n" + text);
    fs::rename(Path(folder) / "tmp" / name, Path(folder) / "cur" / name);
  }
  bool ReachTwice(std::size_t folder, std::size_t index, std::size_t later) override {
    const fs::path file = Files(folder).at(index);
    fs::create_hard_link(file, Path(later) / "cur" / file.filename());
    return true;
  }
  bool AddHuge(std::size_t folder) override {
    AddBehindTheBack(folder, "Subject: huge\n\n");
    fs::resize_file(Files(folder).back(), kMaxMessageBytes + 100);
    return true;
  }

 private:
  fs::path Path(std::size_t folder) const {
    const char* names[] = {"Inbox", "Archive", "Lists", "Trash"};
    return FTemp.Path() / names[folder];
  }
  std::vector<fs::path> Files(std::size_t folder) const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(Path(folder) / "cur")) {
      files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
  }
  int FAdded = 0;
  testing::TTempDir FTemp;
};

struct TServer {
  const char* Name;
  std::function<std::unique_ptr<TStoreUnderTest>()> Make;
  friend void PrintTo(const TServer& server, std::ostream* out) { *out << server.Name; }
};

std::string Narrow(const std::u16string& text) { return {text.begin(), text.end()}; }

class StoreConformanceTest : public ::testing::TestWithParam<TServer> {
 protected:
  void SetUp() override { StartOver(); }

  // A store as every test starts from, made afresh, and a folder manager connected to it; the
  // walk begins with the first FirstFolder, so a test may still change the store before it.
  void StartOver() {
    FManager.Reset();
    FRegistration.Revoke();
    FStore = GetParam().Make();
    FStore->Build({{"a\n", "b\n", "c\n"}, {"d\n"}, {}, {"old\n"}});
    FRegistration = FStore->Register();
    ASSERT_EQ(CreateInstance(kCLASS_OEFolderManager, kIID_IOEFolderManager,
                             reinterpret_cast<void**>(FManager.Put())),
              com::kS_OK);
  }

  // Every folder as (skip value, its sources joined by "|").
  std::vector<std::pair<std::int32_t, std::string>> Walk() {
    std::vector<std::pair<std::int32_t, std::string>> folders;
    TComPtr<IOEFolder> folder;
    for (FManager->FirstFolder(folder.Put()); folder; FManager->NextFolder(folder.Put())) {
      std::int32_t skip = -1;
      folder->FolderSkipValue(&skip);
      std::string joined;
      for (const std::u16string& source : testing::Sources(folder.Get())) {
        joined += (joined.empty() ? "" : "|") + Narrow(source);
      }
      folders.emplace_back(skip, joined);
    }
    return folders;
  }

  std::vector<std::vector<std::string>> AllContents() {
    std::vector<std::vector<std::string>> all;
    for (std::size_t f = 0; f < kFolders.size(); ++f) all.push_back(FStore->Contents(f));
    return all;
  }

  // The inbox, with its first message read and `message` on the second, read too.
  TComPtr<IOEFolder> InboxAtSecondMessage(TComPtr<IOEMessage>& message, std::int32_t& id) {
    TComPtr<IOEFolder> inbox;
    FManager->FirstFolder(inbox.Put());
    inbox->FirstMessage(message.Put());
    testing::SourceOf(message.Get());
    inbox->NextMessage(message.Put());
    EXPECT_EQ(testing::SourceOf(message.Get()), u"b\n");
    message->MessageId(&id);
    return inbox;
  }

  // Reads the inbox's first two messages and walks on through the next folder, as the scan does
  // before it meets a duplicate there; gives the second message's location and the folder
  // manager's recall. Empty when the server lacks one of the two, with the interface it lacks.
  std::string LocateSecondAndWalkOn(TMessageLocation& location, TComPtr<IOEMessageRecall>& recall) {
    if (com::Failed(FManager.As(kIID_IOEMessageRecall, recall)) || !recall) {
      return "IOEMessageRecall";
    }
    TComPtr<IOEMessage> message;
    std::int32_t id = -1;
    TComPtr<IOEFolder> folder = InboxAtSecondMessage(message, id);
    TComPtr<IOEMessageLocation> locator;
    if (com::Failed(message.As(kIID_IOEMessageLocation, locator)) || !locator) {
      return "IOEMessageLocation";
    }
    EXPECT_EQ(locator->MessageLocation(&location), com::kS_OK);
    locator.Reset();
    message.Reset();
    FManager->NextFolder(folder.Put());
    EXPECT_EQ(testing::Sources(folder.Get()), std::vector<std::u16string>{u"d\n"});
    return {};
  }

  std::unique_ptr<TStoreUnderTest> FStore;
  TRegistration FRegistration;
  TComPtr<IOEFolderManager> FManager;
};

TEST_P(StoreConformanceTest, FoldersAndMessagesInOrderAndEachWalkStartsOver) {
  using F = std::vector<std::pair<std::int32_t, std::string>>;
  const F expected = {{0, "a\n|b\n|c\n"}, {0, "d\n"}, {0, ""}, {1, "old\n"}};
  EXPECT_EQ(Walk(), expected);
  FManager.Reset();
  ASSERT_EQ(CreateInstance(kCLASS_OEFolderManager, kIID_IOEFolderManager,
                           reinterpret_cast<void**>(FManager.Put())),
            com::kS_OK);
  EXPECT_EQ(Walk(), expected);
}

TEST_P(StoreConformanceTest, DeletesForGoodAndTheWalkGoesOnAfterIt) {
  TComPtr<IOEMessage> message;
  std::int32_t id = -1, result = 0;
  TComPtr<IOEFolder> inbox = InboxAtSecondMessage(message, id);
  message.Reset();
  EXPECT_TRUE(com::Succeeded(inbox->DeleteMessage(id, 1, &result)));
  inbox->NextMessage(message.Put());
  EXPECT_EQ(testing::SourceOf(message.Get()), u"c\n");
  EXPECT_EQ(FStore->Contents(0), (std::vector<std::string>{"a\n", "c\n"}));
  EXPECT_EQ(FStore->Contents(kTrash), (std::vector<std::string>{"old\n"}));
}

TEST_P(StoreConformanceTest, MovesIntoDeletedItems) {
  TComPtr<IOEMessage> message;
  std::int32_t id = -1, result = 0;
  TComPtr<IOEFolder> inbox = InboxAtSecondMessage(message, id);
  message.Reset();
  EXPECT_TRUE(com::Succeeded(inbox->DeleteMessage(id, 0, &result)));
  inbox->NextMessage(message.Put());
  EXPECT_EQ(testing::SourceOf(message.Get()), u"c\n");
  EXPECT_EQ(FStore->Contents(0), (std::vector<std::string>{"a\n", "c\n"}));
  auto trash = FStore->Contents(kTrash);
  std::sort(trash.begin(), trash.end());
  EXPECT_EQ(trash, (std::vector<std::string>{"b\n", "old\n"}));
}

// Another program removes the message that was read, or puts another one in its place, before
// the scan deletes it: nothing is deleted or moved.
TEST_P(StoreConformanceTest, AMessageGoneOrReplacedIsNeitherDeletedNorMoved) {
  struct TCase {
    const char* Name;
    std::function<void(TStoreUnderTest&)> Change;
    std::vector<std::string> Inbox;  // afterwards
    std::optional<HRESULT> Status;   // of DeleteMessage, when it is a particular failure
  };
  const TCase cases[] = {
      {"Removed",
       [](TStoreUnderTest& store) { store.RemoveBehindTheBack(0, 1); },
       {"a\n", "c\n"},
       std::nullopt},
      {"Replaced",
       [](TStoreUnderTest& store) { store.ReplaceBehindTheBack(0, 1, "x\n"); },
       {"a\n", "x\n", "c\n"},
       com::kOE_E_NOT_THE_SAME},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(StartOver());
    TComPtr<IOEMessage> message;
    std::int32_t id = -1, result = 0;
    TComPtr<IOEFolder> inbox = InboxAtSecondMessage(message, id);
    message.Reset();
    c.Change(*FStore);
    for (std::int32_t permanent : {0, 1}) {
      const HRESULT hr = inbox->DeleteMessage(id, permanent, &result);
      EXPECT_TRUE(com::Failed(hr)) << permanent;
      if (c.Status) {
        EXPECT_EQ(hr, *c.Status) << permanent;
      }
    }
    EXPECT_EQ(FStore->Contents(0), c.Inbox);
    EXPECT_EQ(FStore->Contents(kTrash), (std::vector<std::string>{"old\n"}));
  }
}

// One stored message that the walk reaches twice (a hard link in a later folder, a second name of
// a folder file) is delivered once; its later sighting is refused and never acted on.
TEST_P(StoreConformanceTest, AMessageReachedTwiceIsDeliveredOnceAndNeverActedOnAgain) {
  constexpr std::size_t kLists = 2;
  if (!FStore->ReachTwice(0, 1, kLists)) {
    GTEST_SKIP() << "the store has no way to reach one message twice";
  }
  const auto before = AllContents();
  std::vector<std::string> delivered;
  int refused = 0;
  TComPtr<IOEFolder> folder;
  std::size_t f = 0;
  for (FManager->FirstFolder(folder.Put()); folder; FManager->NextFolder(folder.Put()), ++f) {
    TComPtr<IOEMessage> message;
    for (folder->FirstMessage(message.Put()); message; folder->NextMessage(message.Put())) {
      std::u16string source;
      const HRESULT hr = message->MessageSource(&source);
      if (com::Succeeded(hr)) {
        delivered.push_back(Narrow(source));
        continue;
      }
      EXPECT_EQ(f, kLists) << "a first sighting was refused";
      EXPECT_EQ(hr, com::kOE_E_DELIVERED_BEFORE);
      std::int32_t id = -1, result = 0;
      ASSERT_EQ(message->MessageId(&id), com::kS_OK);
      message.Reset();
      for (std::int32_t permanent : {0, 1}) {
        EXPECT_TRUE(com::Failed(folder->DeleteMessage(id, permanent, &result))) << permanent;
      }
      ++refused;
    }
  }
  std::sort(delivered.begin(), delivered.end());
  EXPECT_EQ(delivered, (std::vector<std::string>{"a\n", "b\n", "c\n", "d\n", "old\n"}));
  EXPECT_GE(refused, 1);
  EXPECT_EQ(AllContents(), before);
}

// The scan confirms the kept copy of a duplicate, met earlier in the walk, by recalling it: only
// the very message that was read, only as it was read, and without changing anything.
TEST_P(StoreConformanceTest, RecallGivesTheMessageReadOnlyWhileItIsThereUnchanged) {
  struct TCase {
    const char* Name;
    std::function<void(TStoreUnderTest&)> Change;
    const char* Source;  // recalled; null when the recall fails
  };
  const TCase cases[] = {
      {"Untouched", [](TStoreUnderTest&) {}, "b\n"},
      {"Removed", [](TStoreUnderTest& store) { store.RemoveBehindTheBack(0, 1); }, nullptr},
      {"Replaced", [](TStoreUnderTest& store) { store.ReplaceBehindTheBack(0, 1, "x\n"); },
       nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(StartOver());
    TMessageLocation location;
    TComPtr<IOEMessageRecall> recall;
    if (const std::string missing = LocateSecondAndWalkOn(location, recall); !missing.empty()) {
      GTEST_SKIP() << "the server offers no " << missing;
    }
    c.Change(*FStore);
    const auto before = AllContents();
    std::string bytes;
    const HRESULT hr = recall->RecallSourceBytes(location, &bytes);
    if (c.Source) {
      EXPECT_EQ(hr, com::kS_OK);
      EXPECT_EQ(bytes, c.Source);
    } else {
      EXPECT_TRUE(com::Failed(hr));
      EXPECT_EQ(bytes, "") << "a failed recall delivers nothing";
    }
    EXPECT_EQ(AllContents(), before);
  }
}

// A mail client's flag change renames the message's file, and moves it from "new" to "cur" when
// the message was new: it is still the message that was read.
TEST_P(StoreConformanceTest, RecallFollowsAFlagChange) {
  for (const bool wasNew : {false, true}) {
    SCOPED_TRACE(wasNew ? "from new to cur" : "within cur");
    ASSERT_NO_FATAL_FAILURE(StartOver());
    if (wasNew && !FStore->PutInNew(0, 1)) GTEST_SKIP() << "the store has no new messages";
    TMessageLocation location;
    TComPtr<IOEMessageRecall> recall;
    if (const std::string missing = LocateSecondAndWalkOn(location, recall); !missing.empty()) {
      GTEST_SKIP() << "the server offers no " << missing;
    }
    if (!FStore->ChangeFlags(0, 1)) GTEST_SKIP() << "the store keeps no flags in file names";
    std::string bytes;
    EXPECT_EQ(recall->RecallSourceBytes(location, &bytes), com::kS_OK);
    EXPECT_EQ(bytes, "b\n");
  }
}

// Another program changes the inbox while the walk is in the middle of it: nothing is delivered
// twice, nothing it left alone is lost to the walk, and a deletion acts only on what was read.
TEST_P(StoreConformanceTest, AFolderChangedInTheMiddleOfTheWalk) {
  struct TCase {
    const char* Name;
    std::function<void(TStoreUnderTest&)> Change;  // once "a" and "b" have been read
    std::vector<std::string> Delivered;            // at least these, each once
  };
  const TCase cases[] = {
      {"MessageAdded",
       [](TStoreUnderTest& store) { store.AddBehindTheBack(0, "new\n"); },
       {"a\n", "b\n", "c\n", "d\n", "old\n"}},
      {"ReadMessageRemoved",
       [](TStoreUnderTest& store) { store.RemoveBehindTheBack(0, 0); },
       {"a\n", "b\n", "c\n", "d\n", "old\n"}},
      {"MessageAddedAndUnreadMessageRemoved",
       [](TStoreUnderTest& store) {
         store.AddBehindTheBack(0, "new\n");
         store.RemoveBehindTheBack(0, 2);
       },
       {"a\n", "b\n", "d\n", "old\n"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(StartOver());
    std::map<std::string, int> deliveries;
    std::vector<std::pair<std::int32_t, std::string>> readInInbox;  // by id
    TComPtr<IOEFolder> inbox;
    FManager->FirstFolder(inbox.Put());
    TComPtr<IOEMessage> message;
    std::size_t visited = 0;
    for (inbox->FirstMessage(message.Put()); message; inbox->NextMessage(message.Put())) {
      std::u16string source;
      std::int32_t id = -1;
      if (com::Succeeded(message->MessageSource(&source)) &&
          com::Succeeded(message->MessageId(&id))) {
        ++deliveries[Narrow(source)];
        readInInbox.emplace_back(id, Narrow(source));
      }
      if (++visited == 2) {
        EXPECT_EQ(readInInbox.size(), 2u);
        c.Change(*FStore);
      }
    }
    TComPtr<IOEFolder> folder;
    for (FManager->NextFolder(folder.Put()); folder; FManager->NextFolder(folder.Put())) {
      for (const std::u16string& source : testing::Sources(folder.Get())) {
        if (source != u"<failed>") ++deliveries[Narrow(source)];
      }
    }
    for (const auto& [text, count] : deliveries) EXPECT_EQ(count, 1) << text;
    for (const std::string& text : c.Delivered) EXPECT_TRUE(deliveries.contains(text)) << text;

    for (const auto& [id, text] : readInInbox) {
      std::vector<std::string> expected = FStore->Contents(0);
      std::int32_t result = 0;
      if (com::Succeeded(inbox->DeleteMessage(id, 1, &result))) {
        const auto it = std::find(expected.begin(), expected.end(), text);
        EXPECT_NE(it, expected.end()) << "deleted " << text << ", which had gone already";
        if (it != expected.end()) expected.erase(it);
      }
      EXPECT_EQ(FStore->Contents(0), expected) << "deleting " << text;
    }
    EXPECT_EQ(FStore->Contents(kTrash), (std::vector<std::string>{"old\n"}));
  }
}

// A message larger than any mail program opens is passed over, by every server, without being
// read into memory, and the walk goes on.
TEST_P(StoreConformanceTest, AMessageAboveTheSizeCapIsPassedOver) {
  if (!FStore->AddHuge(0)) GTEST_SKIP() << "the store cannot hold a message that large";
  TComPtr<IOEFolder> inbox;
  FManager->FirstFolder(inbox.Put());
  TComPtr<IOEMessage> message;
  std::vector<std::string> read;
  HRESULT refused = com::kS_OK;
  std::int32_t hugeId = -1;
  for (inbox->FirstMessage(message.Put()); message; inbox->NextMessage(message.Put())) {
    std::u16string source;
    const HRESULT hr = message->MessageSource(&source);
    if (com::Succeeded(hr)) {
      read.push_back(Narrow(source));
    } else {
      refused = hr;
      message->MessageId(&hugeId);
    }
  }
  EXPECT_EQ(read, (std::vector<std::string>{"a\n", "b\n", "c\n"}));
  EXPECT_EQ(refused, com::ErrnoStatus(EFBIG));
  std::int32_t result = 0;
  EXPECT_TRUE(com::Failed(inbox->DeleteMessage(hugeId, 1, &result)))
      << "never read: never acted on";
  TComPtr<IOEFolder> archive;
  FManager->NextFolder(archive.Put());
  EXPECT_EQ(testing::Sources(archive.Get()), std::vector<std::u16string>{u"d\n"});
}

// A server that offers the source bytes gives the same text both ways, from one message object,
// counts it as one sighting, and its digest, when it has one, is theirs.
TEST_P(StoreConformanceTest, TheSourceBytesAreTheSourceText) {
  TComPtr<IOEFolder> inbox;
  FManager->FirstFolder(inbox.Put());
  std::string joined;
  TComPtr<IOEMessage> message;
  for (inbox->FirstMessage(message.Put()); message; inbox->NextMessage(message.Put())) {
    TComPtr<IOEMessageSourceBytes> source;
    if (com::Failed(message.As(kIID_IOEMessageSourceBytes, source)) || !source) {
      if (joined.empty()) GTEST_SKIP() << "the server offers no IOEMessageSourceBytes";
      FAIL() << "only some of the messages offer IOEMessageSourceBytes";
    }
    std::string_view bytes;
    ASSERT_EQ(source->MessageSourceBytes(&bytes), com::kS_OK);
    std::u16string text;
    ASSERT_EQ(message->MessageSource(&text), com::kS_OK);
    EXPECT_EQ(bytes, Narrow(text));
    TDigest digest{};
    if (source->SourceDigest(&digest) == com::kS_OK) {
      TLbSHA1 hash;
      hash.HashString(bytes);
      TDigest expected;
      hash.GetDigest(expected);
      EXPECT_EQ(digest, expected);
    }
    joined += bytes;
  }
  EXPECT_EQ(joined, "a\nb\nc\n");
}

template <class... TPaths>
TServer Maildir(const char* name, TPaths... paths) {
  std::vector<std::string> list{paths...};
  return {name, [list] { return std::make_unique<TMaildirUnderTest>(list); }};
}

INSTANTIATE_TEST_SUITE_P(
    Servers, StoreConformanceTest,
    ::testing::Values(TServer{"Memory", [] { return std::make_unique<TMemoryUnderTest>(); }},
                      Maildir("MaildirPlusPlus", "", ".Archive", ".Lists", ".Trash"),
                      Maildir("MbsyncVerbatim", "Inbox", "Archive", "Lists", "Trash"),
                      Maildir("OfflineImap", "INBOX", "Archive", "Lists", "Trash"),
                      Maildir("KMail", "inbox", "archive", "lists", "trash"),
                      TServer{"ThunderbirdMbox",
                              [] { return std::make_unique<TMboxUnderTest>(true); }},
                      TServer{"PlainMbox", [] { return std::make_unique<TMboxUnderTest>(false); }},
                      TServer{"ThunderbirdMessageFiles",
                              [] { return std::make_unique<TMessageFilesUnderTest>(); }}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace pairsweep::store
