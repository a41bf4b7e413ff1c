/*
 * Tests TWholeFile, which writes a file inside a directory given by a descriptor and makes it
 * visible under its final name only at Commit, and tests RenameNoReplace. SetUp opens the
 * temporary directory as FDir, and each TWholeFile is given that descriptor, the final name,
 * whether an existing file may be replaced, and a temporary name, empty for a file made without a
 * name. Create, Write and Commit return 0 on success and an errno value otherwise. Names checks
 * that no temporary file is left behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "store/files/WholeFile.h"
#include "tests/support/TestHost.h"

namespace pairsweep::store::files {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class WholeFileTest : public ::testing::Test {
 protected:
  // O_DIRECTORY makes open fail unless the path is a directory; TFd holds the descriptor for the
  // whole test.
  void SetUp() override { FDir = TFd(open(FTemp.Path().c_str(), O_RDONLY | O_DIRECTORY)); }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(FTemp.Path())) {
      names.push_back(entry.path().filename().string());
    }
    // directory_iterator yields entries in no set order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TTempDir FTemp;
  TFd FDir;
};

// Each way a file can be made: without a name until committed, or under a temporary name (a file
// system without O_TMPFILE, or a caller that names it).
struct TWay {
  const char* Name;
  bool Replace;
  // An empty string asks for a file without a name until Commit; any other value is the temporary
  // name used before it.
  const char* Temporary;
};

class WholeFileWays : public WholeFileTest, public ::testing::WithParamInterface<TWay> {};

TEST_P(WholeFileWays, AppearsWholeUnderItsNameOnlyOnceCommitted) {
  const TWay& way = GetParam();
  TWholeFile file(FDir.Get(), "message.eml", way.Replace, way.Temporary);
  ASSERT_EQ(file.Create(0640), 0);
  ASSERT_EQ(file.Write("Subject: whole\n\nbody\n"), 0);
  EXPECT_FALSE(fs::exists(FTemp.Path() / "message.eml")) << "a part is never seen";
  ASSERT_EQ(file.Commit(), 0);
  EXPECT_EQ(Read(FTemp.Path() / "message.eml"), "Subject: whole\n\nbody\n");
  // Mode 0640 given to Create must arrive as owner read/write and group read; masking with
  // perms::all leaves the set-id and sticky bits out of the comparison.
  EXPECT_EQ(fs::status(FTemp.Path() / "message.eml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(Names(), std::vector<std::string>{"message.eml"});
}

TEST_P(WholeFileWays, LeavesNothingWhenNotCommitted) {
  const TWay& way = GetParam();
  {
    TWholeFile file(FDir.Get(), "message.eml", way.Replace, way.Temporary);
    ASSERT_EQ(file.Create(), 0);
    ASSERT_EQ(file.Write("half"), 0);
  }
  // Destroying an uncommitted file must remove its temporary name as well, so the directory ends
  // up empty.
  EXPECT_TRUE(Names().empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, WholeFileWays,
                         ::testing::Values(TWay{"Unnamed", false, ""},
                                           TWay{"Temporary", false, ".message.tmp"},
                                           TWay{"Replacing", true, ".message.tmp"}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(WholeFileTest, NeverReplacesUnlessAskedTo) {
  std::ofstream(FTemp.Path() / "message.eml") << "theirs";
  for (const char* temporary : {"", ".message.tmp"}) {
    TWholeFile file(FDir.Get(), "message.eml", false, temporary);
    ASSERT_EQ(file.Create(), 0);
    ASSERT_EQ(file.Write("ours"), 0);
    // Without Replace, Commit refuses with EEXIST in both ways, and the existing file keeps its
    // contents.
    EXPECT_EQ(file.Commit(), EEXIST) << temporary;
  }
  EXPECT_EQ(Read(FTemp.Path() / "message.eml"), "theirs");
  EXPECT_EQ(Names(), std::vector<std::string>{"message.eml"});

  // With Replace and a temporary name, the existing file is overwritten, and still only one name
  // remains.
  TWholeFile file(FDir.Get(), "message.eml", true, ".message.tmp");
  ASSERT_EQ(file.Create(), 0);
  ASSERT_EQ(file.Write("ours"), 0);
  ASSERT_EQ(file.Commit(), 0);
  EXPECT_EQ(Read(FTemp.Path() / "message.eml"), "ours");
  EXPECT_EQ(Names(), std::vector<std::string>{"message.eml"});
}

TEST_F(WholeFileTest, RenameNoReplaceMovesFilesAndFoldersButNeverOverAnother) {
  std::ofstream(FTemp.Path() / "a") << "a";
  std::ofstream(FTemp.Path() / "b") << "b";
  fs::create_directory(FTemp.Path() / "d");
  // RenameNoReplace reports failure the way a system call does: it returns -1 and sets errno.
  EXPECT_EQ(RenameNoReplace(FDir.Get(), "a", FDir.Get(), "b"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(RenameNoReplace(FDir.Get(), "a", FDir.Get(), "c"), 0);
  // Directories move too, as long as the target name is free.
  EXPECT_EQ(RenameNoReplace(FDir.Get(), "d", FDir.Get(), "e"), 0);
  EXPECT_EQ(Names(), (std::vector<std::string>{"b", "c", "e"}));
  EXPECT_EQ(Read(FTemp.Path() / "c"), "a");
}

}  // namespace
}  // namespace pairsweep::store::files
