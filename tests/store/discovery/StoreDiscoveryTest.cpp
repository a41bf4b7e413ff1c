// Finding the stores in a home directory laid out as Linux mail programs lay it out.
#include <gtest/gtest.h>

#include <utility>

#include "store/discovery/StoreDiscovery.h"
#include "tests/store/maildir/MaildirFixture.h"
#include "tests/support/TestHost.h"

namespace pairsweep::store {
namespace {

namespace fs = std::filesystem;
using testing::MakeMaildir;
using testing::WriteFile;

std::vector<std::pair<std::string, fs::path>> KindsAndRoots(const TDiscovery& found) {
  std::vector<std::pair<std::string, fs::path>> result;
  for (const TStoreLocation& store : found.Stores) result.emplace_back(store.Kind, store.Root);
  return result;
}

const std::vector<std::string> kPlaces = {"~/Maildir",
                                          "~/Mail",
                                          "~/.mail",
                                          "~/mail",
                                          "~/.local/share/local-mail",
                                          "~/.local/share/evolution/mail/local"};

TEST(StoreDiscoveryTest, EveryPlaceInOrderEachAccountAStoreOfItsOwn) {
  testing::TTempDir temp;
  const fs::path home = temp.Path();
  MakeMaildir(home / "Maildir");  // Dovecot or mutt: one Maildir++ store
  WriteFile(home / "Maildir/dovecot-uidlist", "3 V1 N1\n");
  MakeMaildir(home / "Mail/work/Inbox");  // mbsync Verbatim, one account of two
  WriteFile(home / "Mail/work/Inbox/.mbsyncstate", "");
  MakeMaildir(home / "Mail/home/INBOX");  // offlineimap
  WriteFile(home / "Mail/home/INBOX/cur/1700000000_0.1.host,U=1,FMD5=abc:2,S", "m");
  fs::create_directories(home / "Mail/.notmuch/xapian");
  fs::create_directories(home / "mail");  // nothing there
  MakeMaildir(home / ".local/share/local-mail/inbox");
  MakeMaildir(home / ".local/share/evolution/mail/local");
  fs::create_directory_symlink(home / "Maildir", home / ".mail");  // the same store again

  const TDiscovery found = DiscoverStores(home, "");
  EXPECT_EQ(KindsAndRoots(found), (std::vector<std::pair<std::string, fs::path>>{
                                      {"Dovecot", home / "Maildir"},
                                      {"offlineimap", home / "Mail/home"},
                                      {"mbsync", home / "Mail/work"},
                                      {"KMail", home / ".local/share/local-mail"},
                                      {"Evolution", home / ".local/share/evolution/mail/local"}}));
  EXPECT_EQ(found.Places, kPlaces);

  // $MAILDIR comes first and is one store, whatever it holds.
  const TDiscovery withVariable = DiscoverStores(home, (home / "Mail/work").string());
  ASSERT_FALSE(withVariable.Stores.empty());
  EXPECT_EQ(withVariable.Stores[0].Root, home / "Mail/work");
  EXPECT_EQ(withVariable.Places.front(), "$MAILDIR");
  EXPECT_EQ(withVariable.Stores.size(), found.Stores.size()) << "named twice, offered once";
}

TEST(StoreDiscoveryTest, AnEmptyHomeHasNoStoreAndSaysWhereItLooked) {
  testing::TTempDir temp;
  const TDiscovery found = DiscoverStores(temp.Path(), (temp.Path() / "missing").string());
  EXPECT_TRUE(found.Stores.empty());
  std::vector<std::string> places = kPlaces;
  places.insert(places.begin(), "$MAILDIR");
  EXPECT_EQ(found.Places, places);
}

TEST(StoreDiscoveryTest, PathsBelowTheHomeDirectoryStartWithATilde) {
  EXPECT_EQ(HomeRelative("/home/ann/Mail/work", "/home/ann"), "~/Mail/work");
  EXPECT_EQ(HomeRelative("/home/ann", "/home/ann/"), "~");
  EXPECT_EQ(HomeRelative("/home/anna/Mail", "/home/ann"), "/home/anna/Mail");
  EXPECT_EQ(HomeRelative("/srv/mail", ""), "/srv/mail");
}

}  // namespace
}  // namespace pairsweep::store
