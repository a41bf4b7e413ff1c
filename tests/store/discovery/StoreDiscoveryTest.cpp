// Finding the stores in a home directory laid out as Linux mail programs lay it out.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "store/OEFolderManager.h"
#include "store/discovery/StoreDiscovery.h"
#include "tests/store/maildir/MaildirFixture.h"
#include "tests/support/TestHost.h"

namespace pairsweep::store {
namespace {

namespace fs = std::filesystem;
using testing::MakeMaildir;
using testing::Sources;
using testing::WriteFile;

std::vector<std::pair<std::string, fs::path>> KindsAndRoots(const TDiscovery& found) {
  std::vector<std::pair<std::string, fs::path>> result;
  for (const TStoreLocation& store : found.Stores) result.emplace_back(store.Kind, store.Root);
  return result;
}

// The sources of every message that the server a store registers serves, folder by folder.
std::vector<std::u16string> Served(const TStoreLocation& store) {
  EXPECT_TRUE(store.Register) << store.Root;
  if (!store.Register) return {};
  TRegistration registration = store.Register();
  TOEFolderManager manager;
  std::vector<std::u16string> served;
  com::TComPtr<IOEFolder> folder;
  manager.FirstFolder(folder.Put());
  while (folder) {
    for (std::u16string& source : Sources(folder.Get())) served.push_back(std::move(source));
    manager.NextFolder(folder.Put());
  }
  return served;
}

const std::vector<std::string> kPlaces = {"~/Maildir",
                                          "~/Mail",
                                          "~/.mail",
                                          "~/mail",
                                          "~/.local/share/local-mail",
                                          "~/.local/share/evolution/mail/local",
                                          "~/.thunderbird",
                                          "~/snap/thunderbird/common/.thunderbird",
                                          "~/.var/app/org.mozilla.Thunderbird/.thunderbird",
                                          "~/mbox"};

// A home with one store in each of several places: stores come out in the order of kPlaces, not
// the order they were made, and both accounts below ~/Mail are listed, home before work. The index
// directory and the empty ~/mail give no store, and the link at ~/.mail gives no second store.
TEST(StoreDiscoveryTest, EveryPlaceInOrderEachAccountAStoreOfItsOwn) {
  testing::TTempDir temp;
  const fs::path home = temp.Path();
  MakeMaildir(home / "Maildir");  // Dovecot or mutt: one Maildir++ store
  WriteFile(home / "Maildir/dovecot-uidlist", "3 V1 N1\n");
  MakeMaildir(home / "Mail/work/Inbox");  // mbsync Verbatim, one account of two
  WriteFile(home / "Mail/work/Inbox/.mbsyncstate", "");
  MakeMaildir(home / "Mail/home/INBOX");  // offlineimap
  WriteFile(home / "Mail/home/INBOX/cur/1700000000_0.1.host,U=1,FMD5=abc:2,S", "m");
  // Has no cur/new/tmp below it, so it must not be taken for an account; only home and work are
  // expected under ~/Mail.
  fs::create_directories(home / "Mail/.notmuch/xapian");
  fs::create_directories(home / "mail");  // nothing there
  MakeMaildir(home / ".local/share/local-mail/inbox");
  MakeMaildir(home / ".local/share/evolution/mail/local");
  // ~/.mail points at the Maildir already found at ~/Maildir, so the expected list holds that root
  // once, under the place reached first.
  fs::create_directory_symlink(home / "Maildir", home / ".mail");  // the same store again

  // No $MAILDIR is given, so Places starts at the first entry of kPlaces rather than at
  // "$MAILDIR".
  const TDiscovery found = DiscoverStores(home, "");
  EXPECT_EQ(KindsAndRoots(found), (std::vector<std::pair<std::string, fs::path>>{
                                      {"Dovecot", home / "Maildir"},
                                      {"offlineimap", home / "Mail/home"},
                                      {"mbsync", home / "Mail/work"},
                                      {"KMail", home / ".local/share/local-mail"},
                                      {"Evolution", home / ".local/share/evolution/mail/local"}}));
  // Places lists all ten places even where nothing was found or the place only repeats another, so
  // a caller can report every place searched.
  EXPECT_EQ(found.Places, kPlaces);

  // $MAILDIR comes first and is one store, whatever it holds.
  const TDiscovery withVariable = DiscoverStores(home, (home / "Mail/work").string());
  ASSERT_FALSE(withVariable.Stores.empty());
  EXPECT_EQ(withVariable.Stores[0].Root, home / "Mail/work");
  EXPECT_EQ(withVariable.Places.front(), "$MAILDIR");
  // The count matches the run without $MAILDIR: Mail/work is taken from $MAILDIR and not offered
  // again where ~/Mail would list it.
  EXPECT_EQ(withVariable.Stores.size(), found.Stores.size()) << "named twice, offered once";
}

// Thunderbird's default profile gives one store of its local accounts, after the Maildirs; then
// the single mbox files. An IMAP account's folders are a cache of its server and never offered.
// Each store registers the server of its own format, serving that store's mail and no other.
TEST(StoreDiscoveryTest, ThunderbirdsLocalMailAndMboxFilesAfterTheMaildirs) {
  testing::TTempDir temp;
  const fs::path home = temp.Path();
  MakeMaildir(home / "Maildir");
  WriteFile(home / "Maildir/cur/1700000000.1.host:2,S", "Subject: Maildir\n\nx\n");
  const fs::path root = home / ".thunderbird";
  const fs::path profile = root / "abcd1234.default-release";
  WriteFile(root / "profiles.ini",
            "[Profile1]\nName=old\nIsRelative=1\nPath=old.default\nDefault=1\n\n"
            "[Profile0]\nName=default-release\nIsRelative=1\nPath=abcd1234.default-release\n\n"
            "[Install4F96D1932A9F858E]\nDefault=abcd1234.default-release\nLocked=1\n");
  fs::create_directories(root / "old.default/Mail/Local Folders");
  WriteFile(
      profile / "prefs.js",
      "// Mozilla User Preferences\n"
      "user_pref(\"mail.accountmanager.accounts\", \"account1,account2,account3\");\n"
      "user_pref(\"mail.account.account1.server\", \"server1\");\n"
      "user_pref(\"mail.account.account2.server\", \"server2\");\n"
      "user_pref(\"mail.account.account3.server\", \"server3\");\n"
      "user_pref(\"mail.server.server1.type\", \"pop3\");\n"
      "user_pref(\"mail.server.server1.hostname\", \"pop.example.org\");\n"
      "user_pref(\"mail.server.server1.directory-rel\", \"[ProfD]Mail/pop.example.org\");\n"
      "user_pref(\"mail.server.server2.type\", \"imap\");\n"
      "user_pref(\"mail.server.server2.directory-rel\", \"[ProfD]ImapMail/imap.example.org\");\n"
      "user_pref(\"mail.server.server3.type\", \"none\");\n"
      "user_pref(\"mail.server.server3.name\", \"Local Folders\");\n"
      "user_pref(\"mail.server.server3.directory-rel\", \"[ProfD]Mail/Local Folders\");\n");
  for (const char* dir :
       {"Mail/Local Folders", "Mail/pop.example.org", "ImapMail/imap.example.org"}) {
    // Each Inbox's subject is its own directory path, so the output of Served shows exactly which
    // account directories a store reads.
    WriteFile(profile / dir / "Inbox",
              std::string("From - Sat Dec 12 13:00:00 2026\nSubject: ") + dir + "\n\nx\n");
  }
  WriteFile(home / "mbox", "From a@example.org Sat Dec 12 13:00:00 2026\nSubject: saved\n\nx\n");
  WriteFile(home / "spool", "From a@example.org Sat Dec 12 13:00:00 2026\nSubject: new\n\nx\n");

  // The third argument plays $MAIL; it names the spool file, which is listed before ~/mbox, as
  // "$MAIL" comes before the last entry of kPlaces in the empty-home test.
  const TDiscovery found = DiscoverStores(home, "", (home / "spool").string());
  // Four stores: the Maildir, the profile, the spool and ~/mbox.
  ASSERT_EQ(found.Stores.size(), 4u);
  EXPECT_EQ(found.Stores[0].Root, home / "Maildir");
  EXPECT_EQ(found.Stores[1].Kind, "Thunderbird");
  EXPECT_EQ(found.Stores[1].Root, profile) << "the installation's default, not the one marked";
  // KindsAndRoots takes a whole TDiscovery, so the braces build one whose Stores are the last two
  // found and whose Places are empty.
  EXPECT_EQ(KindsAndRoots({{found.Stores[2], found.Stores[3]}, {}}),
            (std::vector<std::pair<std::string, fs::path>>{{"mbox", home / "spool"},
                                                           {"mbox", home / "mbox"}}));

  using TServed = std::vector<std::u16string>;
  EXPECT_EQ(Served(found.Stores[0]), TServed{u"Subject: Maildir\n\nx\n"});
  const TServed local{u"Subject: Mail/Local Folders\n\nx\n",
                      u"Subject: Mail/pop.example.org\n\nx\n"};
  EXPECT_EQ(Served(found.Stores[1]), local);
  // Registering the same store a second time must give the same folders and messages as the first
  // time.
  EXPECT_EQ(Served(found.Stores[1]), local) << "registered again for the next scan";
  // The served source starts at the header: the mbox "From " separator line is not part of the
  // message.
  EXPECT_EQ(Served(found.Stores[2]), TServed{u"Subject: new\n\nx\n"});
  EXPECT_EQ(Served(found.Stores[3]), TServed{u"Subject: saved\n\nx\n"});
}

// $MAILDIR at one folder of a sync tool's account (offlineimap's INBOX) stands for the account,
// whose trash is then the one the tool syncs; a Maildir of its own stays one store.
TEST(StoreDiscoveryTest, MaildirAtOneFolderOfAnAccountIsTheAccount) {
  testing::TTempDir temp;
  const fs::path account = temp.Path() / "Mail/work";
  // Three sibling Maildirs make Mail/work an account, so $MAILDIR at one of them is widened to all
  // three.
  for (const char* folder : {"INBOX", "Archive.2024", "Trash"}) MakeMaildir(account / folder);
  // A Maildir with its own dot-subfolder is a store in itself and is not widened to its parent.
  MakeMaildir(temp.Path() / "own");
  MakeMaildir(temp.Path() / "own/.Sent");
  // A Maildir with no sibling folders also stays itself; its parent "alone" is not taken for an
  // account.
  MakeMaildir(temp.Path() / "alone/Maildir");
  struct TCase {
    fs::path Maildir;
    fs::path Store;
  };
  const TCase cases[] = {{account / "INBOX", account},
                         {account / "INBOX/", account},
                         {temp.Path() / "own", temp.Path() / "own"},
                         {temp.Path() / "alone/Maildir", temp.Path() / "alone/Maildir"}};
  for (const TCase& c : cases) {
    // The home directory passed here does not exist, and only the first store, the one from
    // $MAILDIR, is checked.
    const TDiscovery found = DiscoverStores(temp.Path() / "home", c.Maildir.string());
    ASSERT_FALSE(found.Stores.empty()) << c.Maildir;
    EXPECT_EQ(found.Stores[0].Root, c.Store) << c.Maildir;
  }
}

// Even when $MAILDIR and $MAIL name missing paths they count as places searched: "$MAILDIR" comes
// first and "$MAIL" just before ~/mbox.
TEST(StoreDiscoveryTest, AnEmptyHomeHasNoStoreAndSaysWhereItLooked) {
  testing::TTempDir temp;
  const TDiscovery found = DiscoverStores(temp.Path(), (temp.Path() / "missing").string(),
                                          (temp.Path() / "no-spool").string());
  EXPECT_TRUE(found.Stores.empty());
  std::vector<std::string> places = kPlaces;
  places.insert(places.begin(), "$MAILDIR");
  places.insert(places.end() - 1, "$MAIL");
  EXPECT_EQ(found.Places, places);
}

// HomeRelative replaces a leading home directory with "~" and otherwise returns the path
// unchanged.
TEST(StoreDiscoveryTest, PathsBelowTheHomeDirectoryStartWithATilde) {
  EXPECT_EQ(HomeRelative("/home/ann/Mail/work", "/home/ann"), "~/Mail/work");
  // A trailing slash on the home directory is ignored, and the home directory itself becomes a
  // bare "~".
  EXPECT_EQ(HomeRelative("/home/ann", "/home/ann/"), "~");
  // The match is by whole path component: /home/anna is not below /home/ann, even though its text
  // starts the same.
  EXPECT_EQ(HomeRelative("/home/anna/Mail", "/home/ann"), "/home/anna/Mail");
  EXPECT_EQ(HomeRelative("/srv/mail", ""), "/srv/mail");
}

}  // namespace
}  // namespace pairsweep::store
