// The real scan over Thunderbird profiles and mbox files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/Errors.h"
#include "scan/StoreScan.h"
#include "store/files/WholeFile.h"
#include "store/mbox/MboxFile.h"
#include "store/mbox/MboxServer.h"
#include "store/mbox/ThunderbirdProfile.h"
#include "tests/store/maildir/MaildirFixture.h"
#include "tests/support/TestHost.h"

namespace pairsweep::store::mbox {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

constexpr char kFrom[] = "From - Sat Dec 12 13:00:00 2026\r\n";

std::string Entry(const std::string& status, const std::string& message) {
  return kFrom + (status.empty() ? "" : "X-Mozilla-Status: " + status + "\r\n") + message + "\r\n";
}

// A profile with Local Folders and a POP3 account, as Thunderbird keeps it, and an IMAP cache.
struct TProfile {
  testing::TTempDir Temp;
  fs::path Profile = Temp.Path() / "p.default";
  fs::path Local = Profile / "Mail/Local Folders";
  fs::path Pop = Profile / "Mail/pop.example.org";

  TProfile() {
    WriteFile(Profile / "prefs.js",
              "user_pref(\"mail.accountmanager.accounts\", \"account1,account2,account3\");\n"
              "user_pref(\"mail.account.account1.server\", \"server1\");\n"
              "user_pref(\"mail.account.account2.server\", \"server2\");\n"
              "user_pref(\"mail.account.account3.server\", \"server3\");\n"
              "user_pref(\"mail.server.server1.type\", \"pop3\");\n"
              "user_pref(\"mail.server.server1.hostname\", \"pop.example.org\");\n"
              "user_pref(\"mail.server.server1.directory-rel\", \"[ProfD]Mail/pop.example.org\");\n"
              "user_pref(\"mail.server.server2.type\", \"imap\");\n"
              "user_pref(\"mail.server.server2.directory-rel\", \"[ProfD]ImapMail/imap\");\n"
              "user_pref(\"mail.server.server3.type\", \"none\");\n"
              "user_pref(\"mail.server.server3.directory-rel\", \"[ProfD]Mail/Local Folders\");\n");
  }
};

const std::string kRead = "Subject: read state\r\n\r\nSame text.\r\n";
const std::string kEscaped = "Subject: escaped\r\n\r\nHello\r\n>From the start of a line\r\n";
const std::string kPlain = "Subject: no status\r\n\r\nThird.\r\n";
const std::string kOnlyOnce = "Subject: only once\r\n\r\nAlone.\r\n";

// Local Folders' Inbox: a message read (0001) and its unread copy in the POP3 inbox; an escaped
// message twice, the copy in a subfolder; a message whose copy in the POP3 inbox has no
// X-Mozilla-Status (so its folder is written anew without it); a message already deleted (0009)
// that would be a copy; an IMAP cache full of copies.
void BuildProfile(const TProfile& p) {
  WriteFile(p.Local / "Inbox", Entry("0001", kRead) + Entry("0001", kEscaped) +
                                   Entry("0009", kOnlyOnce) + Entry("0000", kOnlyOnce));
  WriteFile(p.Local / "Inbox.msf", "// a summary");
  WriteFile(p.Local / "Inbox.sbd/Projects", Entry("0001", kEscaped) + Entry("0001", kPlain));
  WriteFile(p.Local / "Inbox.sbd/Projects.msf", "// a summary");
  WriteFile(p.Local / "Unsent Messages", "");
  WriteFile(p.Pop / "Inbox", Entry("0000", kRead) + Entry("", kPlain));
  WriteFile(p.Pop / "Inbox.msf", "// a summary");
  WriteFile(p.Profile / "ImapMail/imap/INBOX", Entry("0001", kRead) + Entry("0001", kRead));
}

// The messages Thunderbird would show in `file`: not marked deleted.
std::vector<std::string> Shown(const fs::path& file) {
  TMboxIndex index;
  files::TFd fd(open(file.c_str(), O_RDONLY));
  EXPECT_EQ(IndexMbox(fd.Get(), index), com::kS_OK) << file;
  std::vector<std::string> messages;
  for (const TMboxMessage& m : index.Messages) {
    if (m.Status & kStatusExpunged) continue;
    std::string raw;
    ReadRange(fd.Get(), m.ContentStart, m.ContentEnd, raw);
    messages.push_back(SourceOfContent(raw));
  }
  return messages;
}

TEST(MboxServerTest, EachActionOnAThunderbirdProfile) {
  const std::string unescaped = "Subject: escaped\r\n\r\nHello\r\nFrom the start of a line\r\n";
  for (scan::TDuplicateAction action :
       {scan::daMoveToDeleted, scan::daForceDelete, scan::daMoveToFolder}) {
    SCOPED_TRACE(static_cast<int>(action));
    TProfile p;
    BuildProfile(p);
    const std::string imapBefore = ReadFile(p.Profile / "ImapMail/imap/INBOX");
    TRegistration registration = RegisterMboxServer(LocalMail(p.Profile));
    testing::TTestHost host;
    const fs::path exports = p.Temp.Path() / "exports";
    fs::create_directories(exports);
    EXPECT_EQ(host.ScanStore(action, exports.u16string()), 3);

    EXPECT_EQ(Shown(p.Local / "Inbox"), (std::vector<std::string>{kRead, unescaped, kOnlyOnce}));
    EXPECT_EQ(Shown(p.Local / "Inbox.sbd/Projects"), std::vector<std::string>{kPlain});
    EXPECT_EQ(Shown(p.Pop / "Inbox"), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(p.Local / "Inbox.msf")) << "an unchanged folder keeps its summary";
    for (const fs::path& changed : {p.Local / "Inbox.sbd/Projects.msf", p.Pop / "Inbox.msf"}) {
      EXPECT_FALSE(fs::exists(changed)) << "Thunderbird rebuilds the summary of " << changed;
    }
    EXPECT_EQ(ReadFile(p.Profile / "ImapMail/imap/INBOX"), imapBefore) << "a server's cache";
    // The read copy stays read: its header is unchanged.
    EXPECT_EQ(ReadFile(p.Local / "Inbox").substr(0, Entry("0001", kRead).size()),
              Entry("0001", kRead));

    std::multiset<std::string> trash;
    if (fs::exists(p.Local / "Trash")) {
      for (const auto& m : Shown(p.Local / "Trash")) trash.insert(m);
    }
    if (fs::exists(p.Pop / "Trash")) {
      for (const auto& m : Shown(p.Pop / "Trash")) trash.insert(m);
    }
    std::multiset<std::string> exported;
    for (const auto& entry : fs::directory_iterator(exports)) {
      exported.insert(ReadFile(entry.path()));
    }
    const std::multiset<std::string> removed{kRead, unescaped, kPlain};
    EXPECT_EQ(trash, action == scan::daMoveToDeleted ? removed : std::multiset<std::string>{});
    EXPECT_EQ(exported, action == scan::daMoveToFolder ? removed : std::multiset<std::string>{});
    if (action == scan::daMoveToDeleted) {
      EXPECT_TRUE(fs::exists(p.Pop / "Trash")) << "each account's own Trash";
    }
  }
}

// Thunderbird holds the profile: no scan starts, and the error says which profile and what to do.
TEST(MboxServerTest, NeverWritesAProfileThunderbirdHolds) {
  TProfile p;
  BuildProfile(p);
  const auto before = testing::TreeContents(p.Temp.Path());
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    const int fd = open((p.Profile / ".parentlock").c_str(), O_RDWR | O_CREAT, 0644);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    fcntl(fd, F_SETLK, &lock);
    write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  EXPECT_TRUE(ProfileInUse(p.Profile));
  TRegistration registration = RegisterMboxServer(LocalMail(p.Profile));
  testing::TTestHost host;
  try {
    host.ScanStore(scan::daForceDelete, u"");
    ADD_FAILURE() << "the scan ran";
  } catch (const EOleSysError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Thunderbird is running with the profile \"" +
                                                  p.Profile.string() +
                                                  "\". Close Thunderbird, then press Start again"))
        << e.what();
  }
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  fs::remove(p.Profile / ".parentlock");
  EXPECT_EQ(testing::TreeContents(p.Temp.Path()), before);
  EXPECT_FALSE(ProfileInUse(p.Profile));
}

// A delivery agent or mail program that holds the file's lock (a "<name>.lock" file, or an fcntl
// lock) is never written over: the copy stays and the closing message says why.
TEST(MboxServerTest, WaitsForTheMailLocksOfOtherPrograms) {
  for (bool dotLock : {true, false}) {
    SCOPED_TRACE(dotLock ? "lock file" : "fcntl lock");
    testing::TTempDir temp;
    const fs::path inbox = temp.Path() / "inbox";
    const std::string copy = "From a@b Sat Dec 12 13:00:00 2026\nSubject: s\n\nx\n\n";
    WriteFile(inbox, copy + copy);
    pid_t holder = -1;
    if (dotLock) {
      WriteFile(temp.Path() / "inbox.lock", "");
    } else {
      int ready[2];
      ASSERT_EQ(pipe(ready), 0);
      holder = fork();
      if (holder == 0) {
        const int fd = open(inbox.c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        fcntl(fd, F_SETLK, &lock);
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(0);
      }
      char byte;
      ASSERT_EQ(read(ready[0], &byte, 1), 1);
    }
    TRegistration registration = RegisterMboxServer({{}, {{"mbox", temp.Path(), {}}}});
    testing::TTestHost host;
    EXPECT_EQ(host.ScanStore(scan::daForceDelete, u""), 0);
    EXPECT_EQ(host.LeftInPlace().Reasons,
              std::vector<std::string>{"The mail program that keeps the store is running"});
    EXPECT_EQ(ReadFile(inbox), copy + copy);
    if (holder > 0) {
      kill(holder, SIGKILL);
      waitpid(holder, nullptr, 0);
    } else {
      fs::remove(temp.Path() / "inbox.lock");
    }
    EXPECT_EQ(host.ScanStore(scan::daForceDelete, u""), 1) << "once the lock is gone";
    EXPECT_FALSE(fs::exists(temp.Path() / "inbox.lock")) << "our own lock file is removed";
  }
}

// Files that are not quite mbox: each message that can be told apart stays whole, nothing is
// lost, and what is no mbox is no folder.
std::vector<std::array<std::uint64_t, 6>> Fields(const TMboxIndex& index) {
  std::vector<std::array<std::uint64_t, 6>> fields;
  for (const TMboxMessage& m : index.Messages) {
    fields.push_back({m.Start, m.ContentStart, m.ContentEnd, m.End, m.StatusAt, m.Status});
  }
  return fields;
}

// A folder file is indexed a part at a time as the walk goes: whatever the parts' size, and
// after the file is written anew without a message mid-way, the messages are those of indexing
// the file whole, at the same places.
TEST(MboxServerTest, IndexingInPartsFindsWhatIndexingWholeFinds) {
  testing::TTempDir temp;
  const fs::path path = temp.Path() / "Inbox";
  const std::string text = Entry("0001", kRead) + Entry("", kEscaped) + Entry("0009", kPlain) +
                           "From a@b Sat Dec 12 13:00:00 2026\nSubject: lf\n\nFrom here\n\n" +
                           Entry("0000", kOnlyOnce) + Entry("", kRead);
  WriteFile(path, text);
  files::TFd fd(open(path.c_str(), O_RDONLY));
  TMboxIndex whole;
  ASSERT_EQ(IndexMbox(fd.Get(), whole), com::kS_OK);
  ASSERT_EQ(whole.Messages.size(), 6u);
  for (std::size_t part :
       {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{33}, std::size_t{4096}}) {
    TMboxIndex index;
    TMboxIndexer indexer;
    ASSERT_EQ(indexer.Start(fd.Get(), index), com::kS_OK);
    while (indexer.More(index, part)) {
    }
    EXPECT_EQ(Fields(index), Fields(whole)) << "parts of " << part;
  }

  // Written anew without the second message once the first three are indexed.
  TMboxIndex index;
  TMboxIndexer indexer;
  ASSERT_EQ(indexer.Start(fd.Get(), index), com::kS_OK);
  while (index.Messages.size() < 3 && indexer.More(index, 7)) {
  }
  const TMboxMessage removed = index.Messages[1];
  WriteFile(path, text.substr(0, removed.Start) + text.substr(removed.End));
  files::TFd after(open(path.c_str(), O_RDONLY));
  struct stat st;
  ASSERT_EQ(fstat(after.Get(), &st), 0);
  ASSERT_EQ(indexer.Moved(after.Get(), st, removed.Start, removed.End), com::kS_OK);
  while (indexer.More(index, 7)) {
  }
  TMboxIndex rewritten;
  ASSERT_EQ(IndexMbox(after.Get(), rewritten), com::kS_OK);
  auto expected = Fields(rewritten);
  auto got = Fields(index);
  got.erase(got.begin(), got.begin() + 3);
  expected.erase(expected.begin(), expected.begin() + 2);
  EXPECT_EQ(got, expected);
}

TEST(MboxServerTest, BadFilesLoseNothing) {
  testing::TTempDir temp;
  const std::string body = "Subject: s\n\nline\nFrom here on, a sentence\n\nFrom me, again\n";
  const std::string nul("Subject: nul\n\nA\0B\n", 18);
  WriteFile(temp.Path() / "Inbox", "From a@b Sat Dec 12 13:00:00 2026\n" + body + "\n" +
                                       "From a@b Sat Dec 12 13:00:00 2026\n" + body + "\n" +
                                       "From a@b Sat Dec 12 13:00:00 2026\n" + nul + "\n" +
                                       "From a@b Sat Dec 12 13:00:00 2026\n" + nul + "\n" +
                                       "From a@b Sat Dec 12 13:00:00 2026\nSubject: cut");
  WriteFile(temp.Path() / "notes.txt", "From a friend: not mail\n");
  WriteFile(temp.Path() / "Truncated", "From a@b Sat Dec 12 13:00:00 2026\nSubj");
  TRegistration registration = RegisterMboxServer({{}, {{"mbox", temp.Path(), {}}}});
  testing::TTestHost host;
  EXPECT_EQ(host.ScanStore(scan::daForceDelete, u""), 2);
  EXPECT_EQ(Shown(temp.Path() / "Inbox"), (std::vector<std::string>{body, nul, "Subject: cut"}));
  EXPECT_EQ(ReadFile(temp.Path() / "notes.txt"), "From a friend: not mail\n");
  EXPECT_EQ(Shown(temp.Path() / "Truncated"), std::vector<std::string>{"Subj"});
}

// mutt writes a folder back in place when it leaves it with messages deleted. When it does so to
// a folder the walk is still indexing (the folder is indexed a part at a time), the walk must end
// without a crash, deliver nothing twice and delete nothing that is no longer there.
TEST(MboxServerTest, AFolderWrittenBackShorterInPlaceWhileTheWalkIndexesIt) {
  testing::TTempDir temp;
  const fs::path inbox = temp.Path() / "Inbox";
  std::string file;
  for (int i = 0; file.size() < std::size_t{9} << 20; ++i) {
    file += Entry("", "Subject: " + std::to_string(i) + "\r\n\r\n" +
                          std::string(std::size_t{64} << 10, 'x') + "\r\n");
  }
  WriteFile(inbox, file);
  TRegistration registration = RegisterMboxServer({{}, {{"mbox", temp.Path(), {}}}});
  com::TComPtr<IOEFolderManager> manager;
  ASSERT_EQ(CreateInstance(kCLASS_OEFolderManager, kIID_IOEFolderManager,
                           reinterpret_cast<void**>(manager.Put())),
            com::kS_OK);
  com::TComPtr<IOEFolder> folder;
  ASSERT_EQ(manager->FirstFolder(folder.Put()), com::kS_OK);
  com::TComPtr<IOEMessage> message;
  ASSERT_EQ(folder->FirstMessage(message.Put()), com::kS_OK);
  std::u16string source;
  std::int32_t firstId = -1;
  ASSERT_EQ(message->MessageSource(&source), com::kS_OK);
  ASSERT_EQ(message->MessageId(&firstId), com::kS_OK);
  std::set<std::u16string> delivered{source};

  const std::string writtenBack = Entry("", kOnlyOnce);
  {
    std::ofstream out(inbox, std::ios::binary | std::ios::trunc);
    out << writtenBack;
  }
  for (folder->NextMessage(message.Put()); message; folder->NextMessage(message.Put())) {
    source.clear();
    if (com::Succeeded(message->MessageSource(&source))) {
      EXPECT_TRUE(delivered.insert(source).second) << "delivered twice";
    }
  }
  std::int32_t result = 0;
  EXPECT_TRUE(com::Failed(folder->DeleteMessage(firstId, 1, &result)));
  EXPECT_EQ(ReadFile(inbox), writtenBack);
}

// A folder past 2 GiB: messages beyond that offset are found and marked in place, and a message
// too large to read is passed over, not lost. The file is sparse, so it costs no disk.
TEST(MboxServerTest, AFolderOfMoreThanTwoGigabytes) {
  testing::TTempDir temp;
  const fs::path inbox = temp.Path() / "Inbox";
  const std::string small = Entry("0001", "Subject: small\r\n\r\nx\r\n");
  {
    files::TFd fd(open(inbox.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    const std::string huge = std::string(kFrom) + "Subject: huge\r\n\r\n";
    ASSERT_EQ(write(fd.Get(), small.data(), small.size()), static_cast<ssize_t>(small.size()));
    ASSERT_EQ(write(fd.Get(), huge.data(), huge.size()), static_cast<ssize_t>(huge.size()));
    ASSERT_GE(lseek(fd.Get(), off_t{1} << 31, SEEK_CUR), 0);  // 2 GiB of zero bytes in its body
    const std::string tail = "\r\n\r\n" + small;
    ASSERT_EQ(write(fd.Get(), tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
  }
  TRegistration registration = RegisterMboxServer({{}, {{"Local Folders", temp.Path(), {}}}});
  testing::TTestHost host;
  EXPECT_EQ(host.ScanStore(scan::daForceDelete, u""), 1);
  TMboxIndex index;
  files::TFd fd(open(inbox.c_str(), O_RDONLY));
  ASSERT_EQ(IndexMbox(fd.Get(), index), com::kS_OK);
  ASSERT_EQ(index.Messages.size(), 3u);
  EXPECT_EQ(index.Messages[0].Status, 0x0001);
  EXPECT_EQ(index.Messages[1].Status, 0) << "too large to read: left as it is";
  EXPECT_GT(index.Messages[2].Start, std::uint64_t{1} << 31);
  EXPECT_EQ(index.Messages[2].Status, 0x0009) << "the copy past 2 GiB, marked deleted";
}

// Nothing is removed for its name: a user's folder whose name looks like one of the program's
// temporary files is walked as the folder it is. Only a file that carries the program's mark and
// whose run is gone is cleared away, beside a directory of folders and beside a single mbox file.
TEST(MboxServerTest, NothingIsRemovedForItsNameAlone) {
  testing::TTempDir temp;
  const fs::path mail = temp.Path() / "Mail";
  WriteFile(mail / "Inbox", Entry("0001", kRead));
  WriteFile(mail / "Receipts.pairsweep-99999", Entry("0001", kPlain) + Entry("0001", kRead));
  WriteFile(mail / "Inbox.pairsweep-999999999.0", Entry("0001", kRead));
  WriteFile(temp.Path() / "mbox", Entry("", kOnlyOnce));
  WriteFile(temp.Path() / "mbox.pairsweep-999999999.1", Entry("", kOnlyOnce));
  WriteFile(temp.Path() / "mbox.pairsweep-999999999.2", Entry("", kOnlyOnce));
  for (const fs::path& leftover :
       {mail / "Inbox.pairsweep-999999999.0", temp.Path() / "mbox.pairsweep-999999999.1"}) {
    files::TFd fd(open(leftover.c_str(), O_RDONLY));
    if (!files::MarkOwn(fd.Get())) GTEST_SKIP() << "the file system keeps no extended attributes";
  }
  TRegistration registration =
      RegisterMboxServer({{}, {{"Local Folders", mail, {}}, {"mbox", temp.Path(), {"mbox"}}}});
  testing::TTestHost host;
  EXPECT_EQ(host.ScanStore(scan::daForceDelete, u""), 1) << "the copy in the user's folder";
  EXPECT_EQ(Shown(mail / "Receipts.pairsweep-99999"), std::vector<std::string>{kPlain});
  EXPECT_EQ(Shown(mail / "Inbox"), std::vector<std::string>{kRead});
  EXPECT_FALSE(fs::exists(mail / "Inbox.pairsweep-999999999.0")) << "ours, from a run that is gone";
  EXPECT_FALSE(fs::exists(temp.Path() / "mbox.pairsweep-999999999.1"));
  EXPECT_TRUE(fs::exists(temp.Path() / "mbox.pairsweep-999999999.2")) << "not marked: not ours";
}

}  // namespace
}  // namespace pairsweep::store::mbox
