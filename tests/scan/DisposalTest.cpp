/*
 * Tests DisposeDuplicate, which gets rid of one duplicate message in one of three ways: moving it
 * to deleted items, deleting it, or exporting its bytes to a file named by a fresh GUID and then
 * deleting it. The file also tests ExportFileName, NewGuidText and codec::MessageBytes. The
 * fixture makes an in-memory store with an Inbox of one message and opens it through
 * TOEFolderManager as the scan does, so Message holds a reference that disposal must release.
 * FixedGuid makes file names predictable, and the store's log lets tests check the order of
 * release and deletion. Each failure case checks that the message stays in the store and that no
 * file is left behind.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "base/Errors.h"
#include "scan/Disposal.h"
#include "scan/Fingerprint.h"
#include "store/OEFolderManager.h"
#include "tests/support/TestHost.h"

namespace pairsweep::scan {
namespace {

namespace fs = std::filesystem;
using store::memory::TMemoryStore;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::TTempDir;
using testing::TTestHost;

// NewGuidText gives this text while FixedGuid's override is alive, as NewGuidTextTest checks.
constexpr char kFixedGuid[] = "{00112233-4455-6677-8899-AABBCCDDEEFF}";

TGuidSourceOverride FixedGuid() {
  // Byte i is set to 0x11 * i and the source reports success; tests keep the returned object in a
  // local for as long as they need fixed names.
  return TGuidSourceOverride([](std::uint8_t(&bytes)[16]) {
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(0x11 * i);
    return true;
  });
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// directory_iterator's order is unspecified, so callers only compare against a single file,
// emptiness or counts by content.
std::vector<fs::path> FilesIn(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
  return files;
}

// One folder holding one message, reached the way the scan reaches it.
class DisposalTest : public ::testing::Test {
 protected:
  // Inbox is the first folder added, so FirstFolder and FirstMessage reach the one message; the
  // ASSERT stops the test if they do not.
  void SetUp() override {
    Inbox = Store->AddFolder("Inbox");
    Store->AddDeletedItems();
    Id = Store->AddMessage(Inbox, Text);
    Manager.FirstFolder(Folder.Put());
    Folder->FirstMessage(Message.Put());
    ASSERT_TRUE(Message);
  }

  // True when the release is logged and comes before the first DeleteMessage; with no deletion
  // logged, remove is end() and any logged release passes.
  bool ReleasedBeforeDeletion() const {
    const auto& log = Store->Log();
    auto release = std::find(log.begin(), log.end(), "Release message Inbox#1");
    auto remove = std::find_if(log.begin(), log.end(),
                               [](const std::string& e) { return e.starts_with("DeleteMessage"); });
    return release != log.end() && release < remove;
  }

  // The explicit length of 16 units keeps the text after the embedded NUL.
  std::u16string Text = std::u16string(u"Subject: \U0001F600\0\r\n\xD800x", 16);
  std::string Source = codec::SourceBytes(Text);
  std::shared_ptr<TMemoryStore> Store = TMemoryStore::Create();
  store::TRegistration Registration = Store->Register();
  store::TOEFolderManager Manager;
  com::TComPtr<store::IOEFolder> Folder;
  com::TComPtr<store::IOEMessage> Message;
  std::size_t Inbox = 0;
  std::int32_t Id = 0;
  TTempDir Dir;
};

TEST_F(DisposalTest, MoveToDeletedItems) {
  // The moved message must keep the same source text in deleted items, and the caller's reference
  // must be cleared.
  DisposeDuplicate(daMoveToDeleted, u"", Folder.Get(), Message, Id, Source);
  EXPECT_FALSE(Message);
  EXPECT_TRUE(ReleasedBeforeDeletion());
  EXPECT_THAT(Store->Folder(Inbox).Messages, IsEmpty());
  ASSERT_EQ(Store->Folder(*Store->DeletedItems()).Messages.size(), 1u);
  EXPECT_EQ(Store->Folder(*Store->DeletedItems()).Messages[0].Source, Text);
}

TEST_F(DisposalTest, ForceDelete) {
  DisposeDuplicate(daForceDelete, u"", Folder.Get(), Message, Id, Source);
  EXPECT_FALSE(Message);
  EXPECT_TRUE(ReleasedBeforeDeletion());
  EXPECT_THAT(Store->Folder(Inbox).Messages, IsEmpty());
  EXPECT_THAT(Store->Folder(*Store->DeletedItems()).Messages, IsEmpty());
}

TEST_F(DisposalTest, ExportWritesTheMessageBytesThenDeletes) {
  auto guid = FixedGuid();
  DisposeDuplicate(daMoveToFolder, Dir.Path().u16string(), Folder.Get(), Message, Id, Source);
  EXPECT_FALSE(Message);
  EXPECT_TRUE(ReleasedBeforeDeletion());
  // The log entry records the deletion of this message from Inbox.
  EXPECT_THAT(Store->Log(), Contains("DeleteMessage Inbox 1 1"));
  EXPECT_THAT(Store->Folder(Inbox).Messages, IsEmpty());
  // Exactly one file, named by the fixed GUID, in the export directory.
  EXPECT_THAT(FilesIn(Dir.Path()), ElementsAre(Dir.Path() / (std::string(kFixedGuid) + ".eml")));
  const std::string bytes = ReadFile(Dir.Path() / (std::string(kFixedGuid) + ".eml"));
  // The exported file's bytes, written as hex, are compared exactly.
  EXPECT_EQ(DigestToHex(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                        static_cast<int>(bytes.size())),
            "5375626A6563743A20F09F988000"
            "0D0AEDA08078");
}

TEST_F(DisposalTest, ActionsOutsideTheRangeDoNothing) {
  // Each value is passed with the same still-held message, and none may release, move or write it.
  for (int action : {3, 7, 255}) {
    DisposeDuplicate(static_cast<TDuplicateAction>(action), Dir.Path().u16string(), Folder.Get(),
                     Message, Id, Source);
    EXPECT_TRUE(Message);
  }
  EXPECT_EQ(Store->Folder(Inbox).Messages.size(), 1u);
  EXPECT_THAT(FilesIn(Dir.Path()), IsEmpty());
}

TEST_F(DisposalTest, NoGuidLeavesTheMessageAlone) {
  TGuidSourceOverride failing([](std::uint8_t(&)[16]) { return false; });
  // A failing GUID source gives empty text, and the export is skipped without an exception.
  EXPECT_EQ(NewGuidText(), "");
  DisposeDuplicate(daMoveToFolder, Dir.Path().u16string(), Folder.Get(), Message, Id, Source);
  EXPECT_TRUE(Message);
  EXPECT_EQ(Store->Folder(Inbox).Messages.size(), 1u);
  EXPECT_THAT(FilesIn(Dir.Path()), IsEmpty());
}

TEST_F(DisposalTest, UncreatableFileRaisesAndKeepsTheMessage) {
  auto guid = FixedGuid();
  // A plain file, so using it as a directory fails with "Not a directory".
  std::ofstream(Dir.Path() / "plain-file") << "x";
  struct TCase {
    fs::path Directory;
    std::string Reason;
  };
  const TCase cases[] = {
      {Dir.Path() / "missing", "No such file or directory"},
      {Dir.Path() / "plain-file", "Not a directory"},
      // A relative, unnormalised name is reported as the absolute, normalised path.
      {fs::relative(Dir.Path(), fs::current_path()) / "sub" / ".." / "missing",
       "No such file or directory"},
  };
  for (const TCase& c : cases) {
    // The message carries the absolute, lexically normalised file path; for example,
    // "<rel>/sub/../missing" becomes "<abs>/missing/{...}.eml".
    const fs::path expected =
        (fs::absolute(c.Directory) / (std::string(kFixedGuid) + ".eml")).lexically_normal();
    try {
      DisposeDuplicate(daMoveToFolder, c.Directory.u16string(), Folder.Get(), Message, Id, Source);
      ADD_FAILURE() << "no error for " << c.Directory;
    } catch (const EInOutError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Cannot create file \"" + expected.string() + "\". " + c.Reason);
    }
    // After the throw the caller still holds the message.
    EXPECT_TRUE(Message);
  }
  EXPECT_EQ(Store->Folder(Inbox).Messages.size(), 1u);
  EXPECT_THAT(Store->Log(), Not(Contains("DeleteMessage Inbox 1 1")));
}

// Restores the file size limit and SIGXFSZ's disposition.
class TFileSizeLimit {
 public:
  // SIGXFSZ is ignored so that going past the limit makes the write fail instead of killing the
  // process; only the soft limit is lowered.
  explicit TFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &FSaved);
    FSavedHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = FSaved;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~TFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &FSaved);
    signal(SIGXFSZ, FSavedHandler);
  }

 private:
  rlimit FSaved{};
  sighandler_t FSavedHandler;
};

TEST_F(DisposalTest, FileSystemRefusingTheBytesKeepsTheMessage) {
  auto guid = FixedGuid();
  const std::string large(100000, 'x');  // the kernel writes the first 4096 bytes, then refuses
  const fs::path file = Dir.Path() / (std::string(kFixedGuid) + ".eml");
  try {
    // The limit lives inside the try block, so it is lifted before the catch block runs its
    // checks.
    TFileSizeLimit limit(4096);
    DisposeDuplicate(daMoveToFolder, Dir.Path().u16string(), Folder.Get(), Message, Id, large);
    ADD_FAILURE() << "no error";
  } catch (const EInOutError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot write file \"" + file.string() + "\". File too large");
  }
  EXPECT_TRUE(Message);
  EXPECT_EQ(Store->Folder(Inbox).Messages.size(), 1u);
  EXPECT_THAT(FilesIn(Dir.Path()), IsEmpty()) << "no incomplete copy under any name";
}

TEST_F(DisposalTest, RefusedDeletionTakesTheExportBack) {
  auto guid = FixedGuid();
  // The first DeleteMessage call fails, after the file has been written.
  Store->FailCall("DeleteMessage", 1, store::memory::TFault::kFailStatus);
  const TDisposal disposal =
      DisposeDuplicate(daMoveToFolder, Dir.Path().u16string(), Folder.Get(), Message, Id, Source);
  // A refused deletion is returned as a result with the store's reason, not thrown, and the
  // written file is removed.
  EXPECT_FALSE(disposal.Done);
  EXPECT_EQ(disposal.Reason, "Unspecified error");
  EXPECT_EQ(Store->Folder(Inbox).Messages.size(), 1u);
  EXPECT_THAT(FilesIn(Dir.Path()), IsEmpty()) << "a rerun would export the message again";
}

TEST(ExportFileNameTest, JoinsDirectoryAndGuid) {
  struct TCase {
    std::u16string Directory;
    std::string Expected;
  };
  // A trailing "/" is not doubled, an empty directory means the root, non-BMP text becomes UTF-8,
  // and a lone surrogate becomes "?".
  const TCase cases[] = {
      {u"/home/u/saved", "/home/u/saved/{G}.eml"},
      {u"/home/u/saved/", "/home/u/saved/{G}.eml"},
      {u"/", "/{G}.eml"},
      {u"", "/{G}.eml"},
      {u"C:\\mail\\", "C:\\mail\\/{G}.eml"},  // only "/" separates
      {u"/m\u00E9l/\U0001F600", "/m\xC3\xA9l/\xF0\x9F\x98\x80/{G}.eml"},
      {std::u16string{u'/', char16_t(0xDC80), u'x'}, "/?x/{G}.eml"},
  };
  for (const TCase& c : cases) EXPECT_EQ(ExportFileName(c.Directory, "{G}"), c.Expected);
}

TEST(NewGuidTextTest, BracedUpperCaseAndNewEachTime) {
  const std::regex form("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");
  const std::string first = NewGuidText();
  EXPECT_TRUE(std::regex_match(first, form)) << first;
  // Two calls give different GUIDs, and with the override alive the text is the fixed one.
  EXPECT_NE(first, NewGuidText());
  auto guid = FixedGuid();
  EXPECT_EQ(NewGuidText(), kFixedGuid);
}

TEST(ExportScanTest, ExportedFilesAreTheKeptCopysBytesAndPrivate) {
  auto store = TMemoryStore::Create();
  auto registration = store->Register();
  // Four distinct sources, three copies each: 12 messages, 8 duplicates to export and 4 to keep.
  const auto inbox = store->AddFolder("Inbox");
  const std::u16string sources[] = {u"", u"plain ascii\r\n", u"\U0001F600 and \xD800 lone",
                                    std::u16string(u"nul\0inside", 10)};
  for (const auto& source : sources) {
    store->AddMessage(inbox, source);
    store->AddMessage(inbox, source);
    store->AddMessage(inbox, source);
  }
  TTempDir dir;
  TTestHost host;
  // With umask 0, the files come out owner-only only if the exporting code sets their mode itself.
  const mode_t savedMask = umask(0);  // the mode must not depend on a lax umask
  EXPECT_EQ(host.ScanStore(daMoveToFolder, dir.Path().u16string() + u"/"), 8);
  umask(savedMask);

  std::map<std::string, int> exported;
  for (const auto& file : FilesIn(dir.Path())) {
    // Files are counted by content, so each kept source must match exactly two exported files.
    ++exported[ReadFile(file)];
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
  ASSERT_EQ(store->Folder(inbox).Messages.size(), 4u);
  for (const auto& kept : store->Folder(inbox).Messages) {
    EXPECT_EQ(exported[codec::MessageBytes(kept.Source)], 2) << "two copies of each, in two files";
  }
}

// The bytes a file-based store holds, back from the text it made of them.
TEST(MessageBytesTest, InverseOfTheFileDecoding) {
  struct TCase {
    const char* Name;
    std::u16string Source;
    std::string Bytes;
  };
  const TCase cases[] = {
      {"empty", u"", ""},
      {"ascii with CRLF and NUL", std::u16string(u"a\r\n\0b", 5), std::string("a\r\n\0b", 5)},
      {"two and three bytes", u"\u00E9\u07FF\u0800\uFFFF",
       "\xC3\xA9\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {"pair as four bytes", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"raw bytes", {char16_t(0xDC80), char16_t(0xDCE9), char16_t(0xDCFF)}, "\x80\xE9\xFF"},
      {"lone high surrogate", {char16_t(0xD83D), u'x'}, "\xED\xA0\xBDx"},
      {"lone low surrogate outside the byte range", {char16_t(0xDE00)}, "\xED\xB8\x80"},
      {"pair reversed", {char16_t(0xDE00), char16_t(0xD83D)}, "\xED\xB8\x80\xED\xA0\xBD"},
      {"high surrogate at the end", {u'a', char16_t(0xDBFF)}, "a\xED\xAF\xBF"},
  };
  for (const TCase& c : cases) EXPECT_EQ(codec::MessageBytes(c.Source), c.Bytes) << c.Name;
}

}  // namespace
}  // namespace pairsweep::scan
