// Thunderbird's local mail, read from its profiles.ini and the profile's prefs.js, without
// Thunderbird: the Local Folders account and every POP3 account, each with its mail directory.
// Never an IMAP or news account, whose folders are only a cache of a server.
#pragma once

#include <filesystem>
#include <optional>

#include "store/mbox/MboxServer.h"

namespace pairsweep::store::mbox {

// The profile that Thunderbird starts with, below `root` (~/.thunderbird or its snap or Flatpak
// place): the installation's default profile in profiles.ini, else the one marked default, else
// the only one. Nothing when there is none.
std::optional<std::filesystem::path> DefaultProfile(const std::filesystem::path& root);

// The local mail of `profile`: Local Folders first, then the POP3 accounts in the order
// Thunderbird lists them. Accounts whose directory does not exist are left out.
TMboxStore LocalMail(const std::filesystem::path& profile);

}  // namespace pairsweep::store::mbox
