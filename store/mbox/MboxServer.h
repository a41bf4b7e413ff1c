// The mbox store server: serves mbox folder files (Thunderbird's local mail, mutt's mbox files)
// through the store interfaces.
//
// A store is a list of accounts, each a directory of folder files (Thunderbird: a folder "X" is
// the file "X", its subfolders lie in "X.sbd/"), or a few single files ($MAIL, ~/mbox). Folders:
// account by account; within one, the inbox first (a top-level "Inbox" in any letter case), then
// the others in byte order of their path. A file is a folder when it is an mbox (empty, or
// beginning with a "From " line); summaries (".msf") and everything else are not. So is a
// directory whose "cur" holds one file per message, Thunderbird's other way to store a folder:
// its messages are the files of "cur" in byte order of their names, known by their identity on
// disk; deleting one removes its file, and moving one first puts a copy into the Trash (a file
// of its own there, written in its "tmp" and renamed, or an mbox entry). The account's Deleted
// Items is its top-level "Trash" (skip value 1).
//
// Messages: the messages of the file (see MboxFile.h) in file order, but for those whose
// X-Mozilla-Status says they are deleted already (the expunged bit, 0x0008). A message is known by
// its file's identity on disk and its place in it, and is delivered once per walk (see OEStore.h).
// Before anything is done to a message, its bytes are read again, every one of them: when they are
// not what was read (another program rewrote or compacted the file), it is passed over. So is a
// message of more than 1 GiB, which no mail program could open either. The server is a format of
// the server core (store/core/StoreFormat.h), which reads the folder's messages ahead of the
// caller on worker threads of its own; one read ahead is delivered only while its file is
// unchanged in size and modification time since, and is read again otherwise. A folder file is
// indexed a part at a time as the walk goes, with reads, never a mapping: a file that another
// program truncates meanwhile only ends sooner.
//
// DeleteMessage(id, 1) marks the message deleted as Thunderbird does until it compacts the
// folder: the expunged bit in its X-Mozilla-Status, written in place. A message without that
// header goes with the folder written anew without it (files::TWholeFile: a temporary file beside
// it, flushed, renamed over the old one; a failure leaves the old file). DeleteMessage(id, 0) first
// appends the message to its account's Trash (made when missing) and flushes it. The summary
// (".msf") of every file changed is removed, so that Thunderbird rebuilds it from the file.
//
// A store that belongs to a Thunderbird profile is never written while Thunderbird holds the
// profile: connecting fails then with a description that names the profile (com::TakeErrorInfo),
// and a change asked for later fails with kOE_E_STORE_IN_USE.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "store/Registration.h"

namespace pairsweep::store::mbox {

struct TMboxAccount {
  std::string Name;                 // "Local Folders", "pop.example.org", "mbox"
  std::filesystem::path Directory;  // where its folder files are
  // When not empty, the account is these files of Directory only, not the whole directory.
  std::vector<std::string> Files;
};

struct TMboxStore {
  std::filesystem::path Profile;  // the Thunderbird profile it belongs to, or empty
  std::vector<TMboxAccount> Accounts;
};

// Registers the server of `store` as the class kCLASS_OEFolderManager.
[[nodiscard]] TRegistration RegisterMboxServer(TMboxStore store);

// True while a Thunderbird runs with the profile `profile` (it holds the profile's lock).
bool ProfileInUse(const std::filesystem::path& profile);

}  // namespace pairsweep::store::mbox
