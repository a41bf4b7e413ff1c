// The Maildir store server: serves one account's tree of Maildirs through the store interfaces.
//
// Folders: every Maildir of the tree, in any layout and mixed (see MaildirTree.h): the inbox
// first, then the others in byte order of their path. Symbolic links and directories without
// "cur" or "new" are not folders and are never written to. Deleted Items is the account's own
// trash folder (Gmail's in a Gmail mirror, where every folder but All Mail is passed over too);
// its skip value is 1. A store that does not exist has no folders and is never created.
//
// Messages: the regular files of "cur" and "new" whose names do not begin with ".", together, in
// byte order of the file name (a Maildir name begins with its delivery time, so the oldest copy
// comes first). FirstMessage takes a listing; message ids are positions in the folder's latest
// listing. A message is found again by the unique part of its name (before ":2,"), so a flag
// change by a mail client between the listing and the access does not lose it.
//
// A message is known by its identity on disk (device and inode), never by its name alone. Within
// one walk (FirstFolder to the next FirstFolder) a file's source is delivered once: a file met
// again, because a listing taken during a rename listed it twice, because it was moved into a
// folder the walk reaches later, or through a hard link or a bind mount, is refused with
// kOE_E_DELIVERED_BEFORE and never acted on. DeleteMessage acts only on the file that was read
// (unread, the one listed) and fails with kOE_E_NOT_THE_SAME when another file has taken its
// place. A message read in this walk is recalled by its listing and identity and read anew, so
// that the scan can confirm a kept copy.
//
// A message's stored bytes are the file's, less the header lines that sync tools add to their own
// copies (BookkeepingFields: X-TUID, X-OfflineIMAP); a file that has gone or cannot be read
// fails. DeleteMessage(id, 0) moves the file into Deleted Items' "cur" with one rename, under its
// own name less the ",U=<uid>" that a sync tool keeps for the folder it leaves, never replacing a
// file there (a name already taken gets a ".N" after its unique part). An account without a
// trash first gets one in its own layout (".Trash", "Trash" or "trash") with "cur", "new", "tmp"
// and a "maildirfolder" file, whole or not at all. DeleteMessage(id, 1) removes the file. A file
// gone in between leaves everything as it is and fails. Failures of the system keep their reason
// (com::ErrnoStatus). No message file is ever written to, and nothing else in the store is
// touched, but for the empty staging folders of a Trash that an interrupted run left in "tmp",
// which connecting removes.
//
// The server is a format of the server core (store/core/StoreFormat.h), which keeps the walk's
// promises and reads the files ahead of the caller on worker threads of its own; a file read
// ahead is delivered only while it is still linked and unchanged in size and modification time,
// and is read again, by its listed name or its unique part, otherwise.
//
// Memory: the listings of one walk are kept until the next walk (names and identities, for the
// recall), with the identity of every message delivered; a message's bytes are held by its
// message object, and those read ahead by the core, within its window.
#pragma once

#include <filesystem>

#include "store/Registration.h"

namespace pairsweep::store::maildir {

// Registers the server as the class kCLASS_OEFolderManager. Each folder manager it creates serves
// the store at $MAILDIR when that is set and not empty, else at ~/Maildir, as resolved at the
// moment the folder manager is created.
[[nodiscard]] TRegistration RegisterMaildirServer();

// The same for the store at `root`.
[[nodiscard]] TRegistration RegisterMaildirServer(std::filesystem::path root);

// Where RegisterMaildirServer() looks now: $MAILDIR, else the home directory's "Maildir".
std::filesystem::path DefaultMaildirRoot();

}  // namespace pairsweep::store::maildir
