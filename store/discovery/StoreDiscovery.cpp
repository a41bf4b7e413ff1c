/*
 * Searches a fixed list of places under the home directory, plus $MAILDIR and $MAIL, for Maildir
 * trees, Thunderbird profiles and mbox files, and pairs each store found with a closure that
 * registers its server. DiscoverStores visits the places in a fixed order and adds each to Places
 * whether or not anything is there. A set of canonical paths shared by all the steps means the
 * first place to reach a store lists it, and later places that resolve to the same directory or
 * file are skipped. The anonymous helpers only read: KindOf guesses the sync tool from marker
 * files, while MaildirsIn and HasSubfolders decide whether $MAILDIR names a whole account or one
 * folder of it.
 */
#include "store/discovery/StoreDiscovery.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>
#include <utility>

#include "store/maildir/MaildirServer.h"
#include "store/maildir/MaildirTree.h"
#include "store/mbox/MboxServer.h"
#include "store/mbox/ThunderbirdProfile.h"

namespace pairsweep::store {
namespace {

namespace fs = std::filesystem;

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool IsDirectory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// True when a file name in `dir` contains `part`; looks at the first few hundred names only.
bool NameContains(const fs::path& dir, std::string_view part) {
  DIR* stream = opendir(dir.c_str());
  if (!stream) return false;
  bool found = false;
  // The cap means a marker that sits only past the 500th name goes unseen, and the kind falls
  // through to a later test.
  for (int seen = 0; !found && seen < 500; ++seen) {
    const dirent* entry = readdir(stream);
    if (!entry) break;
    found = std::string_view(entry->d_name).find(part) != std::string_view::npos;
  }
  closedir(stream);
  return found;
}

// What the tool that keeps a Maildir tree leaves in it: mbsync its ".mbsyncstate" in each
// folder, offlineimap its ",FMD5=" in file names, Dovecot its "dovecot-uidlist".
std::string KindOf(const fs::path& root) {
  // The root counts as a folder of its own; only its direct subdirectories are added, and
  // symlinked ones are not looked into.
  std::vector<fs::path> folders{root};
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(root, error)) {
    if (entry.is_directory(error) && !entry.is_symlink(error)) folders.push_back(entry.path());
  }
  // The tests run in a fixed order, so a tree holding both ".mbsyncstate" and ",FMD5=" names is
  // reported as "mbsync".
  for (const fs::path& folder : folders) {
    if (fs::exists(folder / ".mbsyncstate", error)) return "mbsync";
  }
  for (const fs::path& folder : folders) {
    if (NameContains(folder / "cur", ",FMD5=") || NameContains(folder / "new", ",FMD5=")) {
      return "offlineimap";
    }
  }
  // Dovecot's file is looked for at the root only, not in each folder.
  if (fs::exists(root / "dovecot-uidlist", error)) return "Dovecot";
  return "Maildir";
}

// True when a file directly in `dir` is an mbox with mail in it.
bool HoldsMbox(const fs::path& dir) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    // Index files (".msf") are passed over; a file shorter than five bytes fails the read and does
    // not count.
    if (!entry.is_regular_file(error) || entry.path().extension() == ".msf") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    char head[5] = {};
    if (in.read(head, 5) && std::string_view(head, 5) == "From ") return true;
  }
  return false;
}

// How many of the directories in `dir` are Maildirs.
int MaildirsIn(const fs::path& dir) {
  int count = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    // Each bool adds 0 or 1; for example, INBOX/{cur,new}, Sent/{cur,new} and a plain notes/ give
    // 2.
    count += entry.is_directory(error) && !entry.is_symlink(error) &&
             IsDirectory(entry.path() / "cur") && IsDirectory(entry.path() / "new");
  }
  return count;
}

// True when `dir` has Maildir++ folders of its own (".Name" Maildirs).
bool HasSubfolders(const fs::path& dir) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    // The name must begin with a dot and have more after it: ".Sent" holding cur and new counts, a
    // plain "Sent" does not.
    if (name.size() > 1 && name[0] == '.' && entry.is_directory(error) &&
        IsDirectory(entry.path() / "cur") && IsDirectory(entry.path() / "new")) {
      return true;
    }
  }
  return false;
}

// Each format's registration, as a store found offers it.
std::function<TRegistration()> MaildirServerAt(fs::path root) {
  // The path is held by value, so the closure outlives discovery; nothing is registered until it
  // is called, and each call registers anew.
  return [root = std::move(root)] { return maildir::RegisterMaildirServer(root); };
}

std::function<TRegistration()> MboxServerOf(mbox::TMboxStore store) {
  return [store = std::move(store)] { return mbox::RegisterMboxServer(store); };
}

}  // namespace

fs::path UserHome() {
  // An empty $HOME counts as unset, and the password database is asked instead.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  const passwd* user = getpwuid(getuid());
  return user && user->pw_dir ? fs::path(user->pw_dir) : fs::path();
}

TDiscovery DiscoverStores(const fs::path& home, const std::string& maildir,
                          const std::string& mail) {
  TDiscovery found;
  std::set<fs::path> seen;
  // Stores are keyed by canonical path, but Root keeps the path as given; a root that cannot be
  // made canonical is dropped, and an empty kind lets KindOf guess.
  auto add = [&](const fs::path& root, std::string kind) {
    std::error_code error;
    fs::path canonical = fs::canonical(root, error);
    if (error || !seen.insert(canonical).second) return;
    found.Stores.push_back(
        {kind.empty() ? KindOf(root) : std::move(kind), root, MaildirServerAt(root)});
  };
  // One store: the tree itself, when it holds mail.
  auto single = [&](const fs::path& root, const std::string& kind) {
    // Adds the root as one store, not one per account, and only when FindAccounts finds at least
    // one account in it.
    if (IsDirectory(root) && !maildir::FindAccounts(root).empty()) add(root, kind);
  };
  auto accounts = [&](const fs::path& dir) {
    // Unlike single, each account found becomes a store of its own, with its kind guessed.
    for (const fs::path& account : maildir::FindAccounts(dir)) add(account, "");
  };

  if (!maildir.empty()) {
    found.Places.push_back("$MAILDIR");
    // $MAILDIR may name one folder of a larger account, as mutt users point it at a sync tool's
    // INBOX: the account is the tree the folder stands in, so that its own trash is used.
    const fs::path folder = fs::path(maildir).lexically_normal();
    const fs::path parent =
        folder.has_filename() ? folder.parent_path() : folder.parent_path().parent_path();
    const auto accounts = maildir::FindAccounts(parent);
    // The parent stands in for the folder only if the folder exists, the parent is itself exactly
    // one account, it holds at least two Maildirs, and the folder has no ".Name" folders that
    // would make it an account itself.
    if (IsDirectory(folder) && accounts.size() == 1 && accounts.front() == parent &&
        MaildirsIn(parent) > 1 && !HasSubfolders(folder)) {
      single(parent, "");
    } else {
      single(maildir, "");
    }
  }
  // Without a home, only $MAILDIR is searched; even $MAIL is skipped.
  if (home.empty()) return found;
  found.Places.push_back("~/Maildir");
  single(home / "Maildir", "");
  // Unlike ~/Maildir, each of these may yield several stores, one per account.
  for (const char* name : {"Mail", ".mail", "mail"}) {
    found.Places.push_back(std::string("~/") + name);
    accounts(home / name);
  }
  found.Places.push_back("~/.local/share/local-mail");
  single(home / ".local/share/local-mail", "KMail");
  found.Places.push_back("~/.local/share/evolution/mail/local");
  single(home / ".local/share/evolution/mail/local", "Evolution");

  for (const char* root : {".thunderbird", "snap/thunderbird/common/.thunderbird",
                           ".var/app/org.mozilla.Thunderbird/.thunderbird"}) {
    found.Places.push_back(std::string("~/") + root);
    const auto profile = mbox::DefaultProfile(home / root);
    if (!profile) continue;
    mbox::TMboxStore local = mbox::LocalMail(*profile);
    // A profile with no local accounts gives no store.
    if (local.Accounts.empty()) continue;
    std::error_code error;
    // The same profile reached through a snap or Flatpak link is listed once.
    if (!seen.insert(fs::canonical(*profile, error)).second) continue;
    found.Stores.push_back({"Thunderbird", *profile, MboxServerOf(std::move(local))});
  }

  // Single mbox files, and a ~/Mail of mbox files.
  auto mboxFile = [&](const fs::path& file) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return;
    const fs::path canonical = fs::canonical(file, error);
    if (error || !seen.insert(canonical).second) return;
    mbox::TMboxStore store;
    // One account named after the file; its directory is the file's parent, and its only folder is
    // the file itself.
    store.Accounts.push_back(
        {file.filename().string(), file.parent_path(), {file.filename().string()}});
    found.Stores.push_back({"mbox", file, MboxServerOf(std::move(store))});
  };
  if (!mail.empty()) {
    found.Places.push_back("$MAIL");
    mboxFile(mail);
  }
  found.Places.push_back("~/mbox");
  mboxFile(home / "mbox");
  // ~/Mail is taken as a directory of mbox files only when no Maildir account was found in it.
  if (IsDirectory(home / "Mail") && maildir::FindAccounts(home / "Mail").empty()) {
    std::error_code error;
    const fs::path canonical = fs::canonical(home / "Mail", error);
    mbox::TMboxStore store;
    store.Accounts.push_back({"Mail", home / "Mail", {}});
    // It is added only when some file directly in it starts with "From "; only then is its
    // canonical path claimed in the set.
    if (!error && HoldsMbox(home / "Mail") && seen.insert(canonical).second) {
      found.Stores.push_back({"mbox", home / "Mail", MboxServerOf(std::move(store))});
    }
  }
  return found;
}

TDiscovery DiscoverStores() {
  const char* maildir = std::getenv("MAILDIR");
  const char* mail = std::getenv("MAIL");
  // An unset variable is passed as an empty string, so it is treated the same as one set to
  // nothing.
  return DiscoverStores(UserHome(), maildir ? maildir : "", mail ? mail : "");
}

// An empty root gives a server with no folders.
TRegistration RegisterNoStore() { return maildir::RegisterMaildirServer(fs::path()); }

std::string HomeRelative(const fs::path& path, const fs::path& home) {
  const std::string text = path.lexically_normal().string();
  const std::string base = home.lexically_normal().string();
  // A home of "/" or empty would otherwise turn every absolute path into "~/...", so the path is
  // returned as it is.
  if (base.empty() || base == "/") return text;
  // The trailing slash keeps "/home/u" from matching "/home/user2/x"; with home "/home/u",
  // "/home/u/Mail" becomes "~/Mail" and "/home/u" becomes "~".
  const std::string prefix = base.back() == '/' ? base : base + "/";
  if (text == base || text + "/" == prefix) return "~";
  if (text.starts_with(prefix)) return "~/" + text.substr(prefix.size());
  return text;
}

}  // namespace pairsweep::store
