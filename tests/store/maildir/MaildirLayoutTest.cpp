// The trees that mail programs and sync tools write, as the Maildir server offers them.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "store/maildir/MaildirServer.h"
#include "store/maildir/MaildirTree.h"
#include "tests/store/maildir/MaildirFixture.h"
#include "tests/support/TestHost.h"

namespace pairsweep::store::maildir {
namespace {

using com::TComPtr;
using testing::MakeMaildir;
using testing::ReadFile;
using testing::WriteFile;
namespace fs = std::filesystem;

// (skip value, the folder's path) for every folder of the store at `root`, in the server's order.
// Each folder of a test tree holds one message whose text is the folder's path.
std::vector<std::pair<std::int32_t, std::string>> Walk(const fs::path& root) {
  // The registration is held across the whole walk, and the manager is created after it, so the
  // manager walks this root's store.
  TRegistration registration = RegisterMaildirServer(root);
  TComPtr<IOEFolderManager> manager;
  CreateInstance(kCLASS_OEFolderManager, kIID_IOEFolderManager,
                 reinterpret_cast<void**>(manager.Put()));
  std::vector<std::pair<std::int32_t, std::string>> folders;
  TComPtr<IOEFolder> folder;
  for (manager->FirstFolder(folder.Put()); folder; manager->NextFolder(folder.Put())) {
    // -1 is neither of the expected values 0 and 1, so a folder whose skip value is not written
    // fails the comparison.
    std::int32_t skip = -1;
    folder->FolderSkipValue(&skip);
    std::string path;
    for (const std::u16string& source : testing::Sources(folder.Get())) {
      // Narrows each UTF-16 unit to a char; the test texts are ASCII folder paths, so this
      // rebuilds the path text unchanged.
      path += std::string(source.begin(), source.end());
    }
    folders.emplace_back(skip, path);
  }
  return folders;
}

// Each folder gets one message whose text is its path; the root, whose path is empty, gets
// "(root)" so that it still shows in Walk's result.
void BuildTree(const fs::path& root, const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    MakeMaildir(root / folder);
    WriteFile(root / folder / "cur/1.m:2,S", folder.empty() ? "(root)" : folder);
  }
}

TEST(MaildirLayoutTest, EveryLayoutsFoldersInOrderWithTheAccountsOwnTrash) {
  using TFolders = std::vector<std::pair<std::int32_t, std::string>>;
  struct TCase {
    const char* Name;
    std::vector<std::string> Tree;
    TFolders Expected;
  };
  // Expected: the inbox or root first, then the other folders in byte order of their paths, which
  // here also puts the trash last. Skip is 1 for the account's trash and, in the mirror layouts,
  // for every folder except the one holding all mail. Directories without cur/new/tmp, such as
  // Archive and Projects in the second case, are not folders.
  const TCase cases[] = {
      {"Maildir++ (Dovecot, Evolution, mbsync)",
       {"", ".Sent", ".Archive", ".Archive.2024", ".Trash"},
       {{0, "(root)"}, {0, ".Archive"}, {0, ".Archive.2024"}, {0, ".Sent"}, {1, ".Trash"}}},
      {"mbsync Verbatim, a container that is no folder",
       {"Archive/2024", "Inbox", "Trash", "Sent", "Projects/A", "Projects/B"},
       {{0, "Inbox"},
        {0, "Archive/2024"},
        {0, "Projects/A"},
        {0, "Projects/B"},
        {0, "Sent"},
        {1, "Trash"}}},
      {"offlineimap",
       {"INBOX", "Archive", "Archive.2024", "Deleted Items"},
       {{0, "INBOX"}, {0, "Archive"}, {0, "Archive.2024"}, {1, "Deleted Items"}}},
      {"KMail",
       {"inbox", "outbox", "trash", "sent-mail", ".inbox.directory/lists"},
       {{0, "inbox"},
        {0, ".inbox.directory/lists"},
        {0, "outbox"},
        {0, "sent-mail"},
        {1, "trash"}}},
      {"Dovecot LAYOUT=fs, a second trash-like name below the top",
       {"", "Archive", "Archive/2024", "Archive/Trash", "bin"},
       {{0, "(root)"}, {0, "Archive"}, {0, "Archive/2024"}, {0, "Archive/Trash"}, {1, "bin"}}},
      {"Gmail mirror: only All Mail is walked",
       {"INBOX", "Work", "[Gmail]/All Mail", "[Gmail]/Sent Mail", "[Gmail]/Trash", "Trash"},
       {{1, "INBOX"},
        {1, "Trash"},
        {1, "Work"},
        {0, "[Gmail]/All Mail"},
        {1, "[Gmail]/Sent Mail"},
        {1, "[Gmail]/Trash"}}},
      {"Gmail mirror in Russian, Maildir++, names in modified UTF-7",
       {"", ".[Google Mail].&BBIEQQRP- &BD8EPgRHBEIEMA-", ".[Google Mail].&BBoEPgRABDcEOAQ9BDA-",
        ".Work"},
       {{1, "(root)"},
        {1, ".Work"},
        {0, ".[Google Mail].&BBIEQQRP- &BD8EPgRHBEIEMA-"},
        {1, ".[Google Mail].&BBoEPgRABDcEOAQ9BDA-"}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::TTempDir temp;
    // Each case gets a fresh temporary directory, so no tree carries over into the next.
    BuildTree(temp.Path() / "account", c.Tree);
    EXPECT_EQ(Walk(temp.Path() / "account"), c.Expected);
  }
}

// A duplicate goes into the trash the account already has, with one rename and without the
// sync tool's UID; an account without one gets one in its own layout, and never a second one.
TEST(MaildirLayoutTest, MovesGoIntoTheAccountsTrashWithoutTheSyncToolsUid) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Tree;
    std::string Inbox;
    std::string Trash;
  };
  const TCase cases[] = {
      {"mbsync Verbatim, existing Trash", {"Inbox", "Trash"}, "Inbox", "Trash"},
      {"Maildir++ without a trash", {""}, "", ".Trash"},
      {"nested without a trash", {"INBOX", "Sent"}, "INBOX", "Trash"},
      {"KMail without a trash", {"inbox", "outbox"}, "inbox", "trash"},
      {"Gmail mirror", {"[Gmail]/All Mail", "[Gmail]/Bin"}, "[Gmail]/All Mail", "[Gmail]/Bin"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::TTempDir temp;
    const fs::path root = temp.Path() / "account";
    for (const std::string& folder : c.Tree) MakeMaildir(root / folder);
    // Both messages differ only in the X-TUID value, which is left out when messages are compared,
    // so they count as one message; ScanStore reports one duplicate moved.
    const std::string copy = "Subject: same\r\nX-TUID: abc\r\n\r\nbody\r\n";
    WriteFile(root / c.Inbox / "cur/1700000000.1.host,U=17:2,S", copy);
    WriteFile(root / c.Inbox / "cur/1700000000.2.host,U=18:2,S",
              "Subject: same\r\nX-TUID: xyz\r\n\r\nbody\r\n");
    TRegistration registration = RegisterMaildirServer(root);
    testing::TTestHost host;
    EXPECT_EQ(host.ScanStore(scan::daMoveToDeleted, u""), 1);
    EXPECT_EQ(ReadFile(root / c.Inbox / "cur/1700000000.1.host,U=17:2,S"), copy)
        << "the kept file is never changed";
    // The moved file keeps its name except for the sync tool's ",U=18" part:
    // 1700000000.2.host,U=18:2,S arrives in the trash as 1700000000.2.host:2,S.
    EXPECT_TRUE(fs::exists(root / c.Trash / "cur/1700000000.2.host:2,S"));
    // Counts top-level entries named like any of the three trash forms; at most one means no
    // second trash was made beside the one the account already has.
    std::size_t trashes = 0;
    for (const auto& entry : fs::directory_iterator(root)) {
      const std::string name = entry.path().filename().string();
      trashes += name == "Trash" || name == ".Trash" || name == "trash";
    }
    EXPECT_LE(trashes, 1u);
  }
}

// FindAccounts returns the account roots below a directory in sorted order; a directory that is
// itself an account yields just that directory.
TEST(MaildirLayoutTest, AccountsAreFoundBelowADirectoryOfAccounts) {
  testing::TTempDir temp;
  const fs::path mail = temp.Path() / "Mail";
  BuildTree(mail / "work", {"Inbox", "Archive/2024"});  // mbsync Verbatim
  BuildTree(mail / "home", {"", ".Sent"});              // Maildir++
  BuildTree(mail / "old", {"archive/2019/Inbox"});      // deeper than two levels: not mail here
  BuildTree(mail / ".notmuch", {"xapian"});             // a tool's own state
  fs::create_directories(mail / "empty/sub");
  // .notmuch is left out although it holds a Maildir, and so is "old", whose Maildir sits deeper
  // than two levels; home comes before work because of the sort.
  EXPECT_EQ(FindAccounts(mail), (std::vector<fs::path>{mail / "home", mail / "work"}));
  EXPECT_EQ(FindAccounts(mail / "work"), (std::vector<fs::path>{mail / "work"}));
  EXPECT_EQ(FindAccounts(mail / "home"), (std::vector<fs::path>{mail / "home"}));
  EXPECT_TRUE(FindAccounts(mail / "empty").empty());
  // A missing directory gives an empty list rather than an error.
  EXPECT_TRUE(FindAccounts(temp.Path() / "missing").empty());
}

// DecodeModifiedUtf7 returns UTF-8. "&-" stands for a literal "&", and input that is not valid
// modified UTF-7, such as a bad character or a missing closing "-", is returned unchanged.
TEST(MaildirLayoutTest, ModifiedUtf7FolderNames) {
  EXPECT_EQ(DecodeModifiedUtf7("Entw&APw-rfe"), "Entw\xC3\xBCrfe");
  EXPECT_EQ(DecodeModifiedUtf7("&BBIEQQRP- &BD8EPgRHBEIEMA-"), "Вся почта");
  EXPECT_EQ(DecodeModifiedUtf7("Tom &- Jerry"), "Tom & Jerry");
  EXPECT_EQ(DecodeModifiedUtf7("&2D3eAA-"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(DecodeModifiedUtf7("A&B!-"), "A&B!-") << "not modified UTF-7: left as it is";
  EXPECT_EQ(DecodeModifiedUtf7("no end &AMk"), "no end &AMk");
}

}  // namespace
}  // namespace pairsweep::store::maildir
