// The folders of one account's tree of Maildirs, in whichever layout a mail program or a sync
// tool wrote it, mixed too:
// - Maildir++ (Dovecot, Evolution, mbsync "SubFolders Maildir++"): the root is the inbox and
//   ".A.B" directories beside its cur/new/tmp are the folders A/B;
// - nested (mbsync "SubFolders Verbatim", Dovecot LAYOUT=fs): every directory holding "cur" and
//   "new", at any depth, is a folder named by its path;
// - offlineimap: "INBOX", "Archive.2024", ... directly under the root, the dots separating levels;
// - KMail: "inbox", "trash", ... with ".X.directory" holding X's subfolders.
// Symbolic links are never followed and nothing is ever written here.
//
// The order is fixed: the inbox first (the root when it is a Maildir, else a top-level folder
// named "inbox" in any letter case), then every other folder in byte order of its path.
//
// Deleted Items is the trash folder the account already has: a top-level folder named Trash,
// Deleted Items, Deleted Messages or Bin in any letter case (Maildir++ ".Trash", KMail "trash"),
// or Gmail's "[Gmail]/Trash" (or "Bin", or its name in the account's language). Its skip value is
// 1. In a mirror of a Gmail account (one with a "[Gmail]" or "[Google Mail]" folder) every folder
// but All Mail has skip value 1: one message with several labels is stored once per label, and
// removing such a "copy" would remove a label on the server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/files/FileHandles.h"

namespace pairsweep::store::maildir {

struct TFolderEntry {
  // Relative to the account's root, levels separated by "/"; "" for a root that is a Maildir.
  std::string Path;
  // The folder's name as a mail program shows it, one element per level, folder names in IMAP's
  // modified UTF-7 decoded ("[Gmail]", "Alle Nachrichten").
  std::vector<std::string> Name;
  std::int32_t SkipValue = 0;
};

struct TAccountTree {
  std::vector<TFolderEntry> Folders;
  // The index in Folders of Deleted Items, if the account has one.
  std::optional<std::size_t> Trash;
  // Where a Deleted Items made for this account goes, in its own layout: ".Trash" in Maildir++,
  // "trash" beside KMail's lower-case "inbox", else "Trash".
  std::string NewTrashPath;
  bool GmailMirror = false;
};

// Reads the tree below `root`, a directory handle. A tree too deep to be mail (more than 16
// levels) is read to that depth.
TAccountTree ReadAccountTree(int root);

// True when `dir` holds "cur" and "new" as directories of its own (not links).
bool IsMaildir(int dir);

// Opens the folder directory `path` (as in TFolderEntry::Path) below `root`, one level at a
// time without following links; errno tells why it failed.
files::TFd OpenFolder(int root, std::string_view path);

// The accounts below `dir`: `dir` itself when it is one account's tree (a Maildir, or a directory
// with Maildirs directly in it), else each of its subdirectories that holds a Maildir within two
// levels, in byte order. Empty when there is no mail there.
std::vector<std::filesystem::path> FindAccounts(const std::filesystem::path& dir);

// IMAP's modified UTF-7 ("&AMk-t&AOk-" for "été") as UTF-8; text that is not valid modified
// UTF-7 is returned unchanged.
std::string DecodeModifiedUtf7(std::string_view name);

}  // namespace pairsweep::store::maildir
