// The real scan over Maildir stores that go wrong in the ways real ones do.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "scan/StoreScan.h"
#include "store/maildir/MaildirServer.h"
#include "tests/store/maildir/MaildirFixture.h"
#include "tests/support/TestHost.h"

namespace pairsweep::store::maildir {
namespace {

using testing::MakeMaildir;
using testing::ReadFile;
using testing::TreeContents;
using testing::WriteFile;
namespace fs = std::filesystem;

TEST(MaildirScan, BadStoreLosesNothingAndMovesOnlyTrueCopies) {
  testing::TTempDir temp;
  const fs::path root = temp.Path() / "Maildir";
  const std::string a = "Subject: a\r\n\r\nA\r\n";
  // 100 MB, with a bad byte near the end that a lossy reader would blur with the other one.
  std::string big(100u << 20, 'b');
  big[big.size() - 10] = '\xE9';
  std::string otherBig = big;
  otherBig[otherBig.size() - 10] = '\xE8';

  MakeMaildir(root);
  WriteFile(root / "cur/1:2,S", a);
  WriteFile(root / "cur/2:2,S", "caf\xE9");
  WriteFile(root / "cur/3:2,S", "caf\xE8");  // differs only in a byte that is not UTF-8
  WriteFile(root / "new/4", "");
  WriteFile(root / "new/5", big);
  WriteFile(root / "new/6", otherBig);
  WriteFile(temp.Path() / "outside", a);
  fs::create_symlink(temp.Path() / "outside", root / "cur/0.link:2,");
  fs::create_directories(root / ".NoNew/cur");  // not a folder: its copy of a stays
  WriteFile(root / ".NoNew/cur/1", a);
  const fs::path odd = root / ".Odd\xFF";
  MakeMaildir(odd);
  WriteFile(odd / "cur/1:2,", a);
  WriteFile(odd / "cur/2:2,", "caf\xE9");
  WriteFile(odd / "cur/3:2,", "removed while the scan runs");
  WriteFile(odd / "cur/4:2,", "");
  WriteFile(odd / "cur/5:2,", big);
  WriteFile(odd / "cur/\xFF\xFE:2,", "caf\xE8");

  auto expected = TreeContents(temp.Path());
  TRegistration registration = RegisterMaildirServer(root);
  testing::TTestHost host;
  // Pumps: one per folder while counting (2), one per INBOX message (6), then .Odd's first.
  host.OnPump = [&](int pump) {
    if (pump != 9) return;
    // After .Odd was listed: its first message has been moved already. Read as empty instead of
    // failing, the removed file would count as a copy of the empty message.
    EXPECT_TRUE(fs::exists(root / ".Trash/cur/1:2,"));
    fs::remove(odd / "cur/3:2,");
  };
  EXPECT_EQ(host.ScanStore(scan::daMoveToDeleted, u""), 5);

  const std::string moved[] = {"1:2,", "2:2,", "4:2,", "5:2,", "\xFF\xFE:2,"};
  for (const std::string& name : moved) {
    const std::string from = fs::relative(odd / "cur" / name, temp.Path()).string();
    expected["Maildir/.Trash/cur/" + name] = expected.at(from);
    expected.erase(from);
  }
  expected.erase(fs::relative(odd / "cur/3:2,", temp.Path()).string());
  for (const char* dir : {"", "/cur", "/new", "/tmp"})
    expected[std::string("Maildir/.Trash") + dir] = "<dir>";
  expected["Maildir/.Trash/maildirfolder"] = "";
  const auto after = TreeContents(temp.Path());
  EXPECT_EQ(after.size(), expected.size());
  for (const auto& [path, content] : expected) {
    auto it = after.find(path);
    ASSERT_NE(it, after.end()) << path;
    EXPECT_TRUE(it->second == content) << path;
  }
}

// Every exported file is the message file itself, byte for byte, whatever its bytes are.
TEST(MaildirScan, ExportsAreTheMessageFilesByteForByte) {
  testing::TTempDir temp;
  const fs::path root = temp.Path() / "Maildir";
  const fs::path exports = temp.Path() / "exports";
  fs::create_directories(exports);
  const std::string contents[] = {
      "Subject: smile\r\n\r\n\xF0\x9F\x98\x80\r\n",   // four-byte UTF-8
      "Subject: caf\xE9\r\n\r\ncaf\xE9\n",            // raw Latin-1
      "\xED\xA0\x80 \xC0\xAF \xF4\x90\x80\x80 \x80",  // not UTF-8: surrogate, overlong, too high
      std::string("nul\0inside", 10),
      "line\r\nends\r\n",
      "",
  };
  MakeMaildir(root);
  int serial = 0;
  for (const std::string& content : contents) {
    WriteFile(root / "cur" / (std::to_string(++serial) + ".a:2,S"), content);
    WriteFile(root / "new" / (std::to_string(++serial) + ".b"), content);
  }
  TRegistration registration = RegisterMaildirServer(root);
  testing::TTestHost host;
  EXPECT_EQ(host.ScanStore(scan::daMoveToFolder, exports.u16string()), 6);

  std::multiset<std::string> exported;
  for (const auto& entry : fs::directory_iterator(exports)) {
    exported.insert(ReadFile(entry.path()));
    EXPECT_EQ(entry.status().permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(exported, std::multiset<std::string>(std::begin(contents), std::end(contents)));
}

// A store that refuses every change: nothing counts, the store's reason is kept for the closing
// message, nothing in the store changes, and no export of a message that stays is left behind.
TEST(MaildirScan, ReadOnlyStoreCountsNothingAndKeepsTheReason) {
  for (scan::TDuplicateAction action :
       {scan::daMoveToDeleted, scan::daForceDelete, scan::daMoveToFolder}) {
    SCOPED_TRACE(action);
    testing::TTempDir temp;
    const fs::path root = temp.Path() / "Maildir";
    const fs::path exports = temp.Path() / "exports";
    fs::create_directories(exports);
    MakeMaildir(root);
    WriteFile(root / "cur/1:2,S", "a");
    WriteFile(root / "cur/2:2,S", "b");
    WriteFile(root / "cur/3:2,S", "a");
    WriteFile(root / "new/4", "b");
    const auto before = TreeContents(root);

    std::string reason;
    if (testing::PrivateMounts() &&
        mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
        mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0) {
      reason = "Read-only file system";
    } else if (geteuid() != 0) {
      for (const char* dir : {"", "cur", "new"}) fs::permissions(root / dir, fs::perms(0555));
      reason = "Permission denied";
    } else {
      GTEST_SKIP() << "this setup can neither mount a store read-only nor drop root's rights";
    }
    TRegistration registration = RegisterMaildirServer(root);
    testing::TTestHost host;
    EXPECT_EQ(host.ScanStore(action, exports.u16string()), 0);
    EXPECT_EQ(host.LeftInPlace().Count, 2);
    EXPECT_EQ(host.LeftInPlace().Reasons, std::vector<std::string>{reason});
    umount2(root.c_str(), MNT_DETACH);
    for (const char* dir : {"", "cur", "new"}) fs::permissions(root / dir, fs::perms(0755));
    EXPECT_EQ(TreeContents(root), before);
    EXPECT_TRUE(fs::is_empty(exports));
  }
}

// A file larger than memory among ordinary copies (sparse, so it costs no disk) is passed over, as
// every message above the size cap is, and the scan goes on: reading it whole on a worker would
// have ended the program.
TEST(MaildirScan, AFileLargerThanMemoryIsPassedOverAndTheScanGoesOn) {
  testing::TTempDir temp;
  const fs::path root = temp.Path() / "Maildir";
  MakeMaildir(root);
  const std::string a = "Subject: a\r\n\r\nA\r\n";
  WriteFile(root / "cur/1:2,S", a);
  WriteFile(root / "cur/2:2,S", "Subject: huge\r\n\r\n");
  fs::resize_file(root / "cur/2:2,S", std::uintmax_t{40} << 30);
  WriteFile(root / "cur/3:2,S", a);
  WriteFile(root / "cur/4:2,S", a);
  TRegistration registration = RegisterMaildirServer(root);
  testing::TTestHost host;
  EXPECT_EQ(host.ScanStore(scan::daForceDelete, u""), 2);
  EXPECT_TRUE(fs::exists(root / "cur/1:2,S"));
  EXPECT_EQ(fs::file_size(root / "cur/2:2,S"), std::uintmax_t{40} << 30);
  EXPECT_FALSE(fs::exists(root / "cur/3:2,S"));
  EXPECT_FALSE(fs::exists(root / "cur/4:2,S"));
}

}  // namespace
}  // namespace pairsweep::store::maildir
