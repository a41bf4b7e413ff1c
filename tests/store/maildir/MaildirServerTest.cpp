/*
 * Tests for the Maildir folder manager, covering which directories become folders and in what
 * order, how a folder lists and snapshots its messages, and how a message's source reads as text
 * and as bytes with a digest. They also cover moving a message to Trash or deleting it, refusing
 * files that changed or were met twice, recalling a kept copy, clearing stale Trash staging, and
 * finding the store through the environment. Most tests go through a fixture that registers the
 * server at a temporary root, connects a fresh manager for each walk, and keeps the last one in
 * FManager for later queries.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/SourceCodec.h"
#include "store/OEFolderManager.h"
#include "store/maildir/MaildirFiles.h"
#include "store/maildir/MaildirServer.h"
#include "tests/store/maildir/MaildirFixture.h"
#include "tests/support/TestHost.h"

namespace pairsweep::store::maildir {
namespace {

using codec::DecodeSource;
using com::TComPtr;
using testing::MakeMaildir;
using testing::ReadFile;
using testing::Sources;
using testing::TreeContents;
using testing::WriteFile;
namespace fs = std::filesystem;

// The members are built in declaration order, so FTemp exists before FRoot reads its path. They
// are destroyed in reverse, so FManager is released before the registration and the temporary
// directory go. The server is registered at FRoot before anything is created there, which the
// missing-store test relies on.
class MaildirServerTest : public ::testing::Test {
 protected:
  MaildirServerTest()
      : FRoot(FTemp.Path() / "Maildir"), FRegistration(RegisterMaildirServer(FRoot)) {}

  TComPtr<IOEFolderManager> Connect() {
    TComPtr<IOEFolderManager> manager;
    // A failed creation is recorded as a test failure, and the pointer returned is then empty.
    EXPECT_EQ(CreateInstance(kCLASS_OEFolderManager, kIID_IOEFolderManager,
                             reinterpret_cast<void**>(manager.Put())),
              com::kS_OK);
    return manager;
  }

  // Every folder as (skip value, the sources of its messages joined by "|").
  std::vector<std::pair<std::int32_t, std::u16string>> Folders() {
    std::vector<std::pair<std::int32_t, std::u16string>> folders;
    TComPtr<IOEFolderManager> manager = Connect();
    TComPtr<IOEFolder> folder;
    manager->FirstFolder(folder.Put());
    while (folder) {
      // The starting value is one no folder reports, so a call that leaves it unwritten shows up
      // as -7 in the comparison.
      std::int32_t skip = -7;
      folder->FolderSkipValue(&skip);
      std::u16string joined;
      // The first source is added without a separator, so the sources "one" and "<failed>" give
      // "one|<failed>".
      for (const auto& source : Sources(folder.Get()))
        joined += (joined.empty() ? u"" : u"|") + source;
      folders.emplace_back(skip, joined);
      // NextFolder overwrites the same pointer, and the walk ends when it comes back empty.
      manager->NextFolder(folder.Put());
    }
    return folders;
  }

  // The folder at `index` of the enumeration.
  TComPtr<IOEFolder> FolderAt(int index) {
    // Each call connects anew and keeps the manager in FManager, so later calls such as the recall
    // query and the forked child's release act on the manager that produced this folder.
    FManager = Connect();
    TComPtr<IOEFolder> folder;
    FManager->FirstFolder(folder.Put());
    // The walk stops early if the enumeration runs out, returning an empty pointer. Index 0 is the
    // inbox whenever the root itself is a Maildir.
    for (int i = 0; i < index && folder; ++i) FManager->NextFolder(folder.Put());
    return folder;
  }

  testing::TTempDir FTemp;
  fs::path FRoot;
  TRegistration FRegistration;
  TComPtr<IOEFolderManager> FManager;
};

TEST_F(MaildirServerTest, FoldersAreInboxThenEveryMaildirInByteOrderOfPath) {
  MakeMaildir(FRoot);
  WriteFile(FRoot / "cur/1:2,", "inbox");
  // The names are created out of order, so the expected order can only come from sorting. Each
  // folder's one message holds its own name, so its source tells which folder it is.
  for (const char* name : {".B", ".A.B", ".A", ".Trash", ".Trash.Old", ".\xE9t\xE9"}) {
    MakeMaildir(FRoot / name);
    WriteFile(FRoot / name / "new/1", name);
  }
  // Not folders: each is missing something or is a link.
  fs::create_directories(FRoot / ".NoNew/cur");
  WriteFile(FRoot / ".NoNew/cur/1", "no new");
  fs::create_directories(FRoot / ".NoCur/new");
  WriteFile(FRoot / ".NoCur/new/1", "no cur");
  WriteFile(FRoot / ".File", "a file");
  MakeMaildir(FTemp.Path() / "outside");
  WriteFile(FTemp.Path() / "outside/new/1", "outside");
  // A link to a complete Maildir is not followed.
  fs::create_directory_symlink(FTemp.Path() / "outside", FRoot / ".Link");
  fs::create_directories(FRoot / ".CurLink/new");
  // This folder has a real new/ but a linked cur/, and it is left out as well.
  fs::create_directory_symlink(FTemp.Path() / "outside/cur", FRoot / ".CurLink/cur");
  // Folders of other layouts in the same tree: an odd Maildir++ name, a nested folder.
  MakeMaildir(FRoot / ".X..Y");
  // A doubled dot in a subfolder name still makes a folder, listed with the source "dots".
  WriteFile(FRoot / ".X..Y/new/1", "dots");
  MakeMaildir(FRoot / "NoDot");
  // A Maildir without a leading dot is listed too. Because '.' sorts before 'N', it comes after
  // every dotted folder.
  WriteFile(FRoot / "NoDot/new/1", "no dot");
  // The whole temporary tree is snapshotted, so the final check proves the walks created nothing,
  // not even Trash.
  const auto before = TreeContents(FTemp.Path());

  using F = std::pair<std::int32_t, std::u16string>;
  // The inbox comes first. The rest follow unsigned byte order: ".A" < ".A.B" < ".B" < ".Trash" <
  // ".Trash.Old" < ".X..Y", then the name starting with byte 0xE9 (above 'X'), then "NoDot". Only
  // .Trash reports skip value 1.
  const std::vector<F> expected = {
      F{0, u"inbox"},  F{0, u".A"},         F{0, u".A.B"}, F{0, u".B"},
      F{1, u".Trash"}, F{0, u".Trash.Old"}, F{0, u"dots"}, F{0, DecodeSource(".\xE9t\xE9")},
      F{0, u"no dot"}};
  EXPECT_EQ(Folders(), expected);
  // Folders() connects a new manager each time, so this checks that a fresh walk yields the same
  // list.
  EXPECT_EQ(Folders(), expected) << "a second walk must start over";
  EXPECT_EQ(TreeContents(FTemp.Path()), before);
}

TEST_F(MaildirServerTest, StoreWithoutInboxStillHasItsSubfolders) {
  // The root exists here only as the parent of .A, with no cur/ or new/ of its own, so there is no
  // inbox entry.
  MakeMaildir(FRoot / ".A");
  WriteFile(FRoot / ".A/cur/1", "a");
  using F = std::pair<std::int32_t, std::u16string>;
  EXPECT_EQ(Folders(), (std::vector<F>{F{0, u"a"}}));
}

TEST_F(MaildirServerTest, MissingStoreHasNoFoldersAndIsNotCreated) {
  EXPECT_TRUE(Folders().empty());
  EXPECT_FALSE(fs::exists(FRoot));
  // One that appears later is seen by the next walk of the same folder manager.
  TComPtr<IOEFolderManager> manager = Connect();
  TComPtr<IOEFolder> folder;
  manager->FirstFolder(folder.Put());
  EXPECT_FALSE(folder);
  MakeMaildir(FRoot);
  manager->FirstFolder(folder.Put());
  EXPECT_TRUE(folder);
}

TEST_F(MaildirServerTest, MessagesAreTheFilesOfCurAndNewInNameOrder) {
  MakeMaildir(FRoot);
  // Name order interleaves the two directories: new's "0999…" comes before cur's "1000…" and
  // "1001…".
  WriteFile(FRoot / "cur/1000.b.host:2,S", "second");
  WriteFile(FRoot / "new/0999.a.host", "first");
  WriteFile(FRoot / "cur/1001.c.host:2,RS", "third");
  // A dot file, a file in tmp/, a link, a directory and a fifo are all placed here. None of them
  // may be listed, which leaves exactly three sources.
  WriteFile(FRoot / "new/.hidden", "hidden");
  WriteFile(FRoot / "tmp/0000.tmp", "being delivered");
  WriteFile(FTemp.Path() / "secret", "outside the store");
  fs::create_symlink(FTemp.Path() / "secret", FRoot / "cur/0001.link");
  fs::create_directories(FRoot / "cur/0002.dir");
  ASSERT_EQ(mkfifo((FRoot / "new/0003.fifo").c_str(), 0600), 0);

  TComPtr<IOEFolder> inbox = FolderAt(0);
  EXPECT_EQ(Sources(inbox.Get()), (std::vector<std::u16string>{u"first", u"second", u"third"}));
  TComPtr<IOEMessage> message;
  inbox->FirstMessage(message.Put());
  // Ids are the positions in the listing, counted from 0 with no gaps.
  for (std::int32_t expectedId = 0; message; ++expectedId) {
    std::int32_t id = -1;
    EXPECT_EQ(message->MessageId(&id), com::kS_OK);
    EXPECT_EQ(id, expectedId);
    inbox->NextMessage(message.Put());
  }
}

TEST_F(MaildirServerTest, FirstMessageTakesTheSnapshot) {
  MakeMaildir(FRoot);
  WriteFile(FRoot / "cur/2", "two");
  WriteFile(FRoot / "cur/4", "four");
  TComPtr<IOEFolder> inbox = FolderAt(0);
  TComPtr<IOEMessage> message;
  inbox->FirstMessage(message.Put());
  // These files are added after FirstMessage, so this walk's listing must not contain them.
  WriteFile(FRoot / "cur/1", "one");
  WriteFile(FRoot / "cur/3", "three");
  std::vector<std::u16string> seen;
  for (; message; inbox->NextMessage(message.Put()))
    seen.push_back(testing::SourceOf(message.Get()));
  // Sources lists the folder again. The new files are read, while "two" and "four", already
  // delivered in this walk, come back as "<failed>".
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"two", u"four"}));
  // A new listing sees the new files; those read already are not delivered twice in one walk.
  EXPECT_EQ(Sources(inbox.Get()),
            (std::vector<std::u16string>{u"one", u"<failed>", u"three", u"<failed>"}));
}

TEST_F(MaildirServerTest, SourceIsTheWholeFileDecoded) {
  MakeMaildir(FRoot);
  // An empty file must give an empty source and still succeed.
  WriteFile(FRoot / "cur/1-empty", "");
  // Larger than the server's read size, with a four-byte sequence and a bad byte across the
  // boundaries of its reads.
  std::string big(100u << 20, 'x');
  // A five-byte run is written at 65534 and every 65536 bytes after it. At 65534 the four-byte
  // sequence fills 65534–65537 across the boundary at 65536, and the lone byte sits at 65538. The
  // bound at+8 stops before the tail.
  for (std::size_t at = 65536 - 2; at + 8 < big.size(); at += 65536) {
    big.replace(at, 5, "\xF0\x9F\x98\x80\xE9");
  }
  // The file ends in a non-ASCII byte with nothing after it, so decoding must also handle a
  // truncated end.
  big.back() = '\xE2';
  WriteFile(FRoot / "cur/2-big", big);

  TComPtr<IOEFolder> inbox = FolderAt(0);
  TComPtr<IOEMessage> message;
  inbox->FirstMessage(message.Put());
  std::u16string source = u"not cleared";
  source.clear();
  EXPECT_EQ(message->MessageSource(&source), com::kS_OK);
  EXPECT_EQ(source, u"");
  inbox->NextMessage(message.Put());
  EXPECT_EQ(message->MessageSource(&source), com::kS_OK);
  // EXPECT_TRUE on == is used so that a mismatch prints only the size, not 100 MB of text.
  EXPECT_TRUE(source == DecodeSource(big)) << "sizes " << source.size();
}

// The source bytes and their digest, made straight from a file's bytes on the read-ahead's
// workers, are what the text gave before: the same fingerprint for every message, and the same
// bytes in an exported file. Over a corpus of random bytes drawn where UTF-8 has its edges.
TEST_F(MaildirServerTest, FingerprintsAndExportsAreWhatTheTextGave) {
  MakeMaildir(FRoot);
  const unsigned char alphabet[] = {0x0A, 0x41, 0x7F, 0x80, 0xA0, 0xBF, 0xC2, 0xDF, 0xE0, 0xE2,
                                    0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0x82, 0x98, 0x9F};
  // The fixed seed makes the 300 random messages the same on every run.
  std::mt19937 random(12);
  std::vector<std::string> corpus = {"", "Subject: plain\r\n\r\nASCII\r\n",
                                     "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "Latin-1 caf\xE9",
                                     "\xED\xB2\x80 encoded surrogate"};
  for (int i = 0; i < 300; ++i) {
    // Each message is 0 to 199 bytes long, and about one byte in three is drawn from the edge
    // alphabet.
    std::string bytes(random() % 200, 'm');
    for (char& byte : bytes) {
      if (random() % 3 == 0) byte = static_cast<char>(alphabet[random() % sizeof alphabet]);
    }
    corpus.push_back(bytes);
  }
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    // The offset gives every name six digits, so name order equals corpus order, which the loop
    // below relies on when it indexes corpus[i]. Without it, "10" would sort before "2".
    WriteFile(FRoot / "cur" / (std::to_string(100000 + i) + ".host:2,S"), corpus[i]);
  }
  TComPtr<IOEFolder> inbox = FolderAt(0);
  TComPtr<IOEMessage> message;
  std::size_t i = 0;
  for (inbox->FirstMessage(message.Put()); message; inbox->NextMessage(message.Put()), ++i) {
    ASSERT_LT(i, corpus.size());
    TComPtr<IOEMessageSourceBytes> source;
    ASSERT_EQ(message.As(kIID_IOEMessageSourceBytes, source), com::kS_OK);
    std::string_view bytes;
    TDigest digest{};
    ASSERT_EQ(source->MessageSourceBytes(&bytes), com::kS_OK);
    ASSERT_EQ(source->SourceDigest(&digest), com::kS_OK);
    // The expected digest comes from hashing the decoded text, so the byte path is held to the
    // result of the text path.
    TLbSHA1 before;
    before.HashSource(DecodeSource(corpus[i]));
    TDigest expected;
    before.GetDigest(expected);
    EXPECT_EQ(digest, expected) << i;
    // Both round trips must agree: the bytes must match the text path's bytes and the file's
    // original bytes.
    EXPECT_EQ(codec::MessageBytesOfSource(bytes), codec::MessageBytes(DecodeSource(corpus[i])))
        << i;
    EXPECT_EQ(codec::MessageBytesOfSource(bytes), corpus[i]) << i;
  }
  EXPECT_EQ(i, corpus.size());
}

// Two copies that differ only in the lines a sync tool adds are the same message; the lines
// are left out.
TEST_F(MaildirServerTest, SourceLeavesOutTheSyncToolsBookkeepingLines) {
  const std::string plain = "From: a\r\nSubject: caf\xC3\xA9\r\n\r\nX-TUID: in the body\r\n";
  const std::string marked =
      "From: a\r\nX-TUID: Cu3v+xQ1\r\nSubject: caf\xC3\xA9\r\nX-OfflineIMAP: 1-2\r\n\r\n"
      "X-TUID: in the body\r\n";
  MakeMaildir(FRoot);
  WriteFile(FRoot / "cur/1:2,S", marked);
  // ReadSource reads by name relative to an open directory descriptor, so cur/ is opened as a
  // directory first.
  TFd cur(open((FRoot / "cur").c_str(), O_RDONLY | O_DIRECTORY));
  std::u16string text;
  ASSERT_EQ(ReadSource(cur.Get(), "1:2,S", text), com::kS_OK);
  // Only the header lines are dropped. The same line in the body stays, since the result equals
  // plain.
  EXPECT_EQ(text, DecodeSource(plain));
}

TEST_F(MaildirServerTest, SourceFailsWhenTheFileIsGoneOrCannotBeRead) {
  struct TCase {
    const char* Name;
    void (*Spoil)(const fs::path& file, const fs::path& temp);
  };
  const TCase cases[] = {
      {"removed", [](const fs::path& file, const fs::path&) { fs::remove(file); }},
      {"replaced by a directory",
       [](const fs::path& file, const fs::path&) {
         fs::remove(file);
         fs::create_directory(file);
       }},
      {"replaced by a link out of the store",
       [](const fs::path& file, const fs::path& temp) {
         WriteFile(temp / "secret", "secret");
         fs::remove(file);
         fs::create_symlink(temp / "secret", file);
       }},
      {"replaced by a fifo",
       [](const fs::path& file, const fs::path&) {
         fs::remove(file);
         mkfifo(file.c_str(), 0600);
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(FRoot);
    MakeMaildir(FRoot);
    WriteFile(FRoot / "cur/1", "message");
    TComPtr<IOEFolder> inbox = FolderAt(0);
    TComPtr<IOEMessage> message;
    inbox->FirstMessage(message.Put());
    // The listing was taken by FirstMessage, so the listed name now names something other than the
    // file that was listed.
    c.Spoil(FRoot / "cur/1", FTemp.Path());
    std::u16string source;
    EXPECT_TRUE(com::Failed(message->MessageSource(&source)));
    // On failure the output string must be left empty.
    EXPECT_EQ(source, u"");
  }
}

// Open descriptors of this process: the read-ahead holds each file it has read open until the
// message is taken.
std::size_t OpenDescriptors() {
  // /proc/self/fd is specific to Linux. The iterator's own descriptor is counted each time, and
  // the test only compares counts against a baseline, so that extra entry cancels out.
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Files read ahead of the scan and then changed by another program are delivered as they are
// now, never as they were read, and their source bytes and digest are those of what they hold now.
TEST_F(MaildirServerTest, AMessageReadAheadIsDeliveredAsItIsWhenAskedFor) {
  MakeMaildir(FRoot);
  const std::vector<std::string> names = {"1.a:2,S", "2.b:2,S", "3.c:2,S", "4.d:2,S", "5.e:2,S"};
  for (const std::string& name : names) WriteFile(FRoot / "cur" / name, "was " + name + "\n");
  TComPtr<IOEFolder> inbox = FolderAt(0);
  // The baseline is taken after connecting but before FirstMessage starts the read-ahead.
  const std::size_t before = OpenDescriptors();
  TComPtr<IOEMessage> message;
  inbox->FirstMessage(message.Put());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The test waits up to ten seconds for one more descriptor per file, meaning the read-ahead has
  // opened all five, so the changes below happen after the reads. Past the deadline the test goes
  // on anyway.
  while (OpenDescriptors() < before + names.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  // The files are changed in four ways: one is removed, one is replaced by a rename, one is
  // rewritten longer, and one is rewritten with a byte that is not UTF-8.
  fs::remove(FRoot / "cur" / names[1]);
  WriteFile(FRoot / "cur/other", "another message, longer\n");
  fs::rename(FRoot / "cur/other", FRoot / "cur" / names[2]);
  WriteFile(FRoot / "cur" / names[3], "rewritten in place, and longer\n");
  WriteFile(FRoot / "cur" / names[4], "caf\xE9 in Latin-1\n");

  struct TExpected {
    bool Read;
    std::string Text;
  };
  const TExpected expected[] = {{true, "was 1.a:2,S\n"},
                                {false, ""},
                                {true, "another message, longer\n"},
                                {true, "rewritten in place, and longer\n"},
                                {true, "caf\xE9 in Latin-1\n"}};
  for (const TExpected& want : expected) {
    ASSERT_TRUE(message);
    std::u16string source;
    const HRESULT hr = message->MessageSource(&source);
    EXPECT_EQ(com::Succeeded(hr), want.Read) << want.Text;
    if (want.Read) {
      EXPECT_EQ(source, DecodeSource(want.Text));
      TComPtr<IOEMessageSourceBytes> sourceBytes;
      ASSERT_EQ(message.As(kIID_IOEMessageSourceBytes, sourceBytes), com::kS_OK);
      std::string_view bytes;
      ASSERT_EQ(sourceBytes->MessageSourceBytes(&bytes), com::kS_OK);
      // The source bytes must be the encoding of the current text, not of what was read ahead.
      EXPECT_EQ(bytes, codec::SourceBytes(DecodeSource(want.Text)));
      TDigest digest{}, expected{};
      ASSERT_EQ(sourceBytes->SourceDigest(&digest), com::kS_OK);
      TLbSHA1 hash;
      // The digest must be the hash of exactly the bytes just returned.
      hash.HashString(bytes);
      hash.GetDigest(expected);
      EXPECT_EQ(digest, expected) << want.Text;
    }
    inbox->NextMessage(message.Put());
  }
  EXPECT_FALSE(message);
}

TEST_F(MaildirServerTest, SourceFailsForAFileWithoutReadPermission) {
  MakeMaildir(FRoot);
  WriteFile(FRoot / "cur/1", "message");
  // With no permission bits set, a user other than root cannot open the file.
  fs::permissions(FRoot / "cur/1", fs::perms::none);
  TComPtr<IOEFolder> inbox = FolderAt(0);
  // Listed, and read ahead, by the process that reads: a forked child has none of its threads.
  auto readFails = [&] {
    TComPtr<IOEMessage> message;
    inbox->FirstMessage(message.Put());
    std::u16string source;
    return com::Failed(message->MessageSource(&source)) && source.empty();
  };
  if (geteuid() != 0) {
    EXPECT_TRUE(readFails());
    return;
  }
  // Root reads any file: ask from a child that has given up root.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // If the child cannot change its ids, it exits with 2, and the parent's check for status 0
    // fails.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const bool failed = readFails();
    // _exit runs no destructor: release the folder here, so that its reading threads, started in
    // this child, are joined before the child ends.
    inbox.Reset();
    FManager.Reset();
    // Exit status 0 means the read failed and left the source empty, which is the expected result.
    _exit(failed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(MaildirServerTest, MoveToDeletedItemsCreatesTrashAndRenamesTheFileOnly) {
  MakeMaildir(FRoot);
  WriteFile(FRoot / "cur/1.a:2,S", "first");
  WriteFile(FRoot / "new/2.b", "second");
  WriteFile(FRoot / "cur/3.c:2,", "third");
  MakeMaildir(FRoot / ".Other");
  WriteFile(FRoot / ".Other/cur/2.b", "same name elsewhere");
  auto expected = TreeContents(FRoot);

  TComPtr<IOEFolder> inbox = FolderAt(0);
  TComPtr<IOEMessage> message;
  inbox->FirstMessage(message.Put());
  // The second listed message is new/2.b, with id 1. The test then drops its reference and deletes
  // by id through the folder.
  inbox->NextMessage(message.Put());
  std::int32_t id = -1, result = 0;
  message->MessageId(&id);
  message.Reset();
  EXPECT_EQ(inbox->DeleteMessage(id, 0, &result), com::kS_OK);
  // The enumeration goes on after the moved message.
  inbox->NextMessage(message.Put());
  // The walk position survives the move, so the next message is the third one.
  EXPECT_EQ(testing::SourceOf(message.Get()), u"third");

  expected.erase("new/2.b");
  // The Trash is created as a complete Maildir with a maildirfolder marker. The file keeps its
  // name and lands in .Trash/cur, even though it came from new/. The same-named file in .Other is
  // untouched.
  for (const char* dir : {".Trash", ".Trash/cur", ".Trash/new", ".Trash/tmp"})
    expected[dir] = "<dir>";
  expected[".Trash/maildirfolder"] = "";
  expected[".Trash/cur/2.b"] = "second";
  EXPECT_EQ(TreeContents(FRoot), expected);
}

TEST_F(MaildirServerTest, MoveToDeletedItemsNeverReplacesAFileInTrash) {
  MakeMaildir(FRoot);
  MakeMaildir(FRoot / ".Trash");
  WriteFile(FRoot / "cur/1.a:2,S", "moved");
  WriteFile(FRoot / ".Trash/cur/1.a:2,S", "already in trash");
  WriteFile(FRoot / ".Trash/cur/1.a.1:2,S", "also in trash");
  TComPtr<IOEFolder> inbox = FolderAt(0);
  std::int32_t result = 0;
  TComPtr<IOEMessage> message;
  inbox->FirstMessage(message.Put());
  message.Reset();
  // Both "1.a:2,S" and "1.a.1:2,S" already exist in Trash, so the counter is inserted before ":2,"
  // and raised until a name is free: .1 is taken, so .2 is used.
  EXPECT_EQ(inbox->DeleteMessage(0, 0, &result), com::kS_OK);
  EXPECT_EQ(ReadFile(FRoot / ".Trash/cur/1.a:2,S"), "already in trash");
  EXPECT_EQ(ReadFile(FRoot / ".Trash/cur/1.a.1:2,S"), "also in trash");
  EXPECT_EQ(ReadFile(FRoot / ".Trash/cur/1.a.2:2,S"), "moved");
  EXPECT_FALSE(fs::exists(FRoot / "cur/1.a:2,S"));
}

TEST_F(MaildirServerTest, ForceDeleteRemovesTheFileAndNothingElse) {
  MakeMaildir(FRoot);
  WriteFile(FRoot / "cur/1:2,S", "first");
  WriteFile(FRoot / "cur/2:2,S", "second");
  auto expected = TreeContents(FRoot);
  TComPtr<IOEFolder> inbox = FolderAt(0);
  TComPtr<IOEMessage> message;
  inbox->FirstMessage(message.Put());
  message.Reset();
  std::int32_t result = 0;
  // Permanent flag 1 unlinks only that file. No Trash is created and the other message stays.
  EXPECT_EQ(inbox->DeleteMessage(0, 1, &result), com::kS_OK);
  expected.erase("cur/1:2,S");
  EXPECT_EQ(TreeContents(FRoot), expected);
}

// A mail client that reads the message meanwhile moves it from new/ to cur/ and adds flags.
TEST_F(MaildirServerTest, MessageIsFollowedThroughAFlagChange) {
  for (std::int32_t permanent : {0, 1}) {
    SCOPED_TRACE(permanent);
    fs::remove_all(FRoot);
    MakeMaildir(FRoot);
    WriteFile(FRoot / "new/1.a", "first");
    WriteFile(FRoot / "new/2.b", "second");
    TComPtr<IOEFolder> inbox = FolderAt(0);
    TComPtr<IOEMessage> message;
    inbox->FirstMessage(message.Put());
    inbox->NextMessage(message.Put());
    // The rename happens after listing but before reading. The read still finds the message under
    // its new name.
    fs::rename(FRoot / "new/2.b", FRoot / "cur/2.b:2,S");
    EXPECT_EQ(testing::SourceOf(message.Get()), u"second");
    // This second rename happens after reading, and the delete below must act on a name that was
    // never listed.
    fs::rename(FRoot / "cur/2.b:2,S", FRoot / "cur/2.b:2,RS");
    message.Reset();
    std::int32_t result = 0;
    EXPECT_EQ(inbox->DeleteMessage(1, permanent, &result), com::kS_OK);
    EXPECT_FALSE(fs::exists(FRoot / "cur/2.b:2,RS"));
    EXPECT_EQ(fs::exists(FRoot / ".Trash/cur/2.b:2,RS"), permanent == 0);
    // The first message, which was not acted on, stays where it was.
    EXPECT_TRUE(fs::exists(FRoot / "new/1.a"));
  }
}

TEST_F(MaildirServerTest, DeleteThatCannotBeDoneTouchesNothing) {
  struct TCase {
    const char* Name;
    std::int32_t Id;
    std::int32_t Permanent;
    void (*Prepare)(const fs::path& root, const fs::path& temp);
  };
  auto none = [](const fs::path&, const fs::path&) {};
  const TCase cases[] = {
      {"file gone, move", 0, 0,
       [](const fs::path& root, const fs::path&) { fs::remove(root / "cur/1:2,"); }},
      {"file gone, delete", 0, 1,
       [](const fs::path& root, const fs::path&) { fs::remove(root / "cur/1:2,"); }},
      {"trash is a link", 0, 0,
       [](const fs::path& root, const fs::path& temp) {
         MakeMaildir(temp / "elsewhere");
         fs::create_directory_symlink(temp / "elsewhere", root / ".Trash");
       }},
      {"trash has no cur", 0, 0,
       [](const fs::path& root, const fs::path&) { fs::create_directories(root / ".Trash/new"); }},
      {"trash is a file", 0, 0,
       [](const fs::path& root, const fs::path&) { WriteFile(root / ".Trash", ""); }},
      {"id below range", -1, 1, none},
      {"id above range", 2, 1, none},
      {"unknown flag", 0, 2, none},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The whole temporary directory is rebuilt because some cases create things outside the store.
    fs::remove_all(FTemp.Path());
    fs::create_directories(FTemp.Path());
    MakeMaildir(FRoot);
    WriteFile(FRoot / "cur/1:2,", "first");
    WriteFile(FRoot / "cur/2:2,", "second");
    TComPtr<IOEFolder> inbox = FolderAt(0);
    TComPtr<IOEMessage> message;
    inbox->FirstMessage(message.Put());
    message.Reset();
    c.Prepare(FRoot, FTemp.Path());
    const auto before = TreeContents(FTemp.Path());
    // The result starts at a sentinel, so the check can show that a failed delete leaves it
    // untouched.
    std::int32_t result = 42;
    // The listing holds two messages, so the valid ids are 0 and 1. Flag values other than 0 and 1
    // are refused, as are a missing file and a Trash that is a link, a file, or lacks cur/.
    EXPECT_TRUE(com::Failed(inbox->DeleteMessage(c.Id, c.Permanent, &result)));
    EXPECT_EQ(result, 42);
    EXPECT_EQ(TreeContents(FTemp.Path()), before);
  }
}

// One stored message, one sighting: a file met again in the same walk, however it is reached, is
// refused and never acted on.
TEST_F(MaildirServerTest, AFileMetAgainInTheWalkIsRefusedAndNeverActedOn) {
  MakeMaildir(FRoot);
  MakeMaildir(FRoot / ".Later");
  WriteFile(FRoot / "cur/1:2,S", "one");
  // Listed under two names, as a listing taken during a rename may list it, and reachable from a
  // later folder.
  fs::create_hard_link(FRoot / "cur/1:2,S", FRoot / "cur/1:2,RS");
  // The three names share one file. The second name in the inbox and the name in .Later are both
  // later sightings of it.
  fs::create_hard_link(FRoot / "cur/1:2,S", FRoot / ".Later/cur/2:2,");
  const auto before = TreeContents(FRoot);
  // Each later sighting reads as "<failed>", including the one in the other folder.
  EXPECT_EQ(Folders(), (std::vector<std::pair<std::int32_t, std::u16string>>{{0, u"one|<failed>"},
                                                                             {0, u"<failed>"}}));

  TComPtr<IOEFolder> inbox = FolderAt(0);
  EXPECT_EQ(Sources(inbox.Get()), (std::vector<std::u16string>{u"one", u"<failed>"}));
  TComPtr<IOEMessage> message;
  inbox->FirstMessage(message.Put());
  inbox->NextMessage(message.Put());
  std::u16string source;
  EXPECT_EQ(message->MessageSource(&source), com::kOE_E_DELIVERED_BEFORE);
  message.Reset();
  std::int32_t result = 0;
  for (std::int32_t permanent : {0, 1}) {
    // Both the move and the permanent delete are refused with the same status, and the final
    // snapshot shows nothing moved.
    EXPECT_EQ(inbox->DeleteMessage(1, permanent, &result), com::kOE_E_DELIVERED_BEFORE);
  }
  EXPECT_EQ(TreeContents(FRoot), before);
}

// Another file under the name of the one that was read is not the message that was read.
TEST_F(MaildirServerTest, DeleteActsOnlyOnTheFileThatWasRead) {
  for (std::int32_t permanent : {0, 1}) {
    SCOPED_TRACE(permanent);
    fs::remove_all(FRoot);
    MakeMaildir(FRoot);
    WriteFile(FRoot / "cur/1:2,S", "as read");
    TComPtr<IOEFolder> inbox = FolderAt(0);
    TComPtr<IOEMessage> message;
    inbox->FirstMessage(message.Put());
    EXPECT_EQ(testing::SourceOf(message.Get()), u"as read");
    message.Reset();
    WriteFile(FTemp.Path() / "replacement", "another message");
    // The rename puts a new file under the old name, so the name alone no longer identifies the
    // message that was read.
    fs::rename(FTemp.Path() / "replacement", FRoot / "cur/1:2,S");
    const auto before = TreeContents(FRoot);
    std::int32_t result = 0;
    EXPECT_EQ(inbox->DeleteMessage(0, permanent, &result), com::kOE_E_NOT_THE_SAME);
    EXPECT_EQ(TreeContents(FRoot), before);
  }
}

// The scan reads the kept copy again before it removes a later one: found through a flag change,
// refused once it has gone or another file has its name.
TEST_F(MaildirServerTest, RecallFindsTheReadMessageOnlyWhileItIsThere) {
  struct TCase {
    const char* Name;
    void (*Change)(const fs::path& root, const fs::path& temp);
    HRESULT Status;
  };
  const TCase cases[] = {
      {"untouched", [](const fs::path&, const fs::path&) {}, com::kS_OK},
      {"flag change",
       [](const fs::path& root, const fs::path&) {
         fs::rename(root / "new/1.a", root / "cur/1.a:2,S");
       },
       com::kS_OK},
      {"removed", [](const fs::path& root, const fs::path&) { fs::remove(root / "new/1.a"); },
       com::kE_FILE_NOT_FOUND},
      {"moved to another folder",
       [](const fs::path& root, const fs::path&) {
         fs::rename(root / "new/1.a", root / ".Other/cur/1.a:2,S");
       },
       com::kE_FILE_NOT_FOUND},
      {"replaced",
       [](const fs::path& root, const fs::path& temp) {
         // The replacement holds the same bytes but is a different file, which yields
         // kOE_E_NOT_THE_SAME instead of a match.
         WriteFile(temp / "replacement", "kept copy");  // even the same bytes: another file
         fs::rename(temp / "replacement", root / "new/1.a");
       },
       com::kOE_E_NOT_THE_SAME},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(FRoot);
    MakeMaildir(FRoot);
    MakeMaildir(FRoot / ".Other");
    WriteFile(FRoot / "new/1.a", "kept copy");
    TComPtr<IOEFolder> inbox = FolderAt(0);
    TComPtr<IOEMessage> message;
    inbox->FirstMessage(message.Put());
    EXPECT_EQ(testing::SourceOf(message.Get()), u"kept copy");
    TComPtr<IOEMessageLocation> locator;
    ASSERT_EQ(message.As(kIID_IOEMessageLocation, locator), com::kS_OK);
    TMessageLocation location;
    ASSERT_EQ(locator->MessageLocation(&location), com::kS_OK);
    // Every folder object is released, so the recall depends only on the manager and the saved
    // location.
    locator.Reset();
    message.Reset();
    inbox.Reset();
    c.Change(FRoot, FTemp.Path());

    TComPtr<IOEMessageRecall> recall;
    ASSERT_EQ(FManager.As(kIID_IOEMessageRecall, recall), com::kS_OK);
    std::string bytes;
    EXPECT_EQ(recall->RecallSourceBytes(location, &bytes), c.Status);
    // On any failure the output bytes stay empty.
    EXPECT_EQ(bytes, c.Status == com::kS_OK ? "kept copy" : "");
  }
}

// A run killed while it built a Trash leaves a staging folder; the next connection removes it,
// but not one that a running process is building now, nor anything that is not its own.
TEST_F(MaildirServerTest, StaleTrashStagingIsRemovedOnConnecting) {
  MakeMaildir(FRoot);
  auto staging = [&](const std::string& name) {
    MakeMaildir(FRoot / "tmp" / name);
    WriteFile(FRoot / "tmp" / name / "maildirfolder", "");
  };
  staging("pairsweep-trash.999999999.0");  // above any process id: its owner is dead
  // The staging name carries a process id. Process 1 is alive, so its folder is kept.
  staging("pairsweep-trash.1.0");          // init runs, and this was made just now
  staging("pairsweep-trash.999999999.1");
  // A staging folder holding a message is not removed, even when its owner is dead.
  WriteFile(FRoot / "tmp/pairsweep-trash.999999999.1/cur/mail", "not ours to remove");
  // An ordinary delivery in tmp/ must also survive the cleanup.
  WriteFile(FRoot / "tmp/1700000000.1.host", "a delivery in progress");
  auto expected = TreeContents(FRoot);
  // Only the entries under the first staging folder are expected to disappear.
  for (auto it = expected.begin(); it != expected.end();) {
    it = it->first.starts_with("tmp/pairsweep-trash.999999999.0") ? expected.erase(it)
                                                                  : std::next(it);
  }
  // Connecting is enough to run the cleanup, so the returned folder is discarded.
  FolderAt(0);
  EXPECT_EQ(TreeContents(FRoot), expected);
}

TEST(MaildirRegistration, StoreIsFoundAtMaildirElseInHomeWhenConnecting) {
  testing::TTempDir temp;
  MakeMaildir(temp.Path() / "env");
  WriteFile(temp.Path() / "env/cur/1", "from MAILDIR");
  MakeMaildir(temp.Path() / "home/Maildir");
  WriteFile(temp.Path() / "home/Maildir/cur/1", "from HOME");
  testing::TEnvGuard home("HOME", (temp.Path() / "home").c_str());
  // Passing nullptr unsets MAILDIR for the first lookup.
  testing::TEnvGuard maildir("MAILDIR", nullptr);
  // Registration is given no path, so the store is resolved each time a manager is built, as the
  // changing results below show.
  TRegistration registration = RegisterMaildirServer();

  auto firstSource = [] {
    // The manager is built directly rather than through CreateInstance, and it is destroyed before
    // the next lookup.
    TOEFolderManager manager;
    TComPtr<IOEFolder> folder;
    manager.FirstFolder(folder.Put());
    return folder ? Sources(folder.Get()) : std::vector<std::u16string>{};
  };
  EXPECT_EQ(firstSource(), std::vector<std::u16string>{u"from HOME"});
  {
    testing::TEnvGuard set("MAILDIR", (temp.Path() / "env").c_str());
    EXPECT_EQ(firstSource(), std::vector<std::u16string>{u"from MAILDIR"});
  }
  {
    testing::TEnvGuard empty("MAILDIR", "");
    // An empty MAILDIR counts as unset, so the lookup falls back to HOME/Maildir.
    EXPECT_EQ(firstSource(), std::vector<std::u16string>{u"from HOME"});
  }
}

}  // namespace
}  // namespace pairsweep::store::maildir
