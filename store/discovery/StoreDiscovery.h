// Finds the user's mail stores where Linux mail programs keep them, without asking and without a
// setting of the program's own. Places, in this order:
//   $MAILDIR                              a Maildir, or one account's tree
//   ~/Maildir                             one store
//   ~/Mail, ~/.mail, ~/mail               one account's tree, or a directory of accounts: one
//                                         store per account (~/Mail/work, ~/Mail/home)
//   ~/.local/share/local-mail             KMail's local folders
//   ~/.local/share/evolution/mail/local   Evolution's local folders
//   ~/.thunderbird, and its snap and       the default profile's local mail (Local Folders and
//   Flatpak places                         the POP3 accounts), one store per profile
//   $MAIL, ~/mbox                          an mbox file
//   ~/Mail                                 a directory of mbox files, when it holds no Maildir
// A place reached twice (a link, $MAILDIR naming ~/Maildir) gives one store. Nothing is written.
//
// Each store found comes with its format's own registration, so that a caller connects a scan to
// it without knowing the format. A new kind of store is a server under store/ and the lines of
// StoreDiscovery.cpp that find it; this header and its callers stay as they are.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "store/Registration.h"

namespace pairsweep::store {

struct TStoreLocation {
  // Which program keeps it, as far as its files tell: "mbsync", "offlineimap", "Dovecot",
  // "KMail", "Evolution", "Maildir", "Thunderbird" or "mbox".
  std::string Kind;
  std::filesystem::path Root;
  // Registers the server of this store as the store the next scan connects to; always set by
  // DiscoverStores. It may be called again for every scan, each registration on its own.
  std::function<TRegistration()> Register;
};

struct TDiscovery {
  std::vector<TStoreLocation> Stores;
  // Every place looked at, written as the user knows it ("$MAILDIR", "~/Maildir", ...).
  std::vector<std::string> Places;
};

// Looks below `home`; `maildir` and `mail` are $MAILDIR's and $MAIL's values, empty when unset.
TDiscovery DiscoverStores(const std::filesystem::path& home, const std::string& maildir,
                          const std::string& mail = {});

// The same for the environment this program runs in.
TDiscovery DiscoverStores();

// The user's home directory: $HOME, else the account's; empty when there is none.
std::filesystem::path UserHome();

// Registers a server with no folders: a scan of it finds nothing.
[[nodiscard]] TRegistration RegisterNoStore();

// `path` with the home directory written as "~".
std::string HomeRelative(const std::filesystem::path& path, const std::filesystem::path& home);

}  // namespace pairsweep::store
