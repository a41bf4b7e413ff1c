// The file-system side of the Maildir server: directory handles, folder and message listings,
// reading a message and moving or removing its file. Internal to the server; every function
// reports failure as a status and never throws for a file-system error.
//
// Everything below the store's root is reached through directory handles, one component at a
// time and without following symbolic links, so a link placed in the store can never redirect a
// read or a write to somewhere outside it. The root itself may be a link.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Com.h"
#include "store/files/FileHandles.h"
#include "store/files/HeaderFilter.h"

namespace pairsweep::store::maildir {

using com::HRESULT;
using files::OpenDirectory;
using files::StatusFromErrno;
using files::TFd;

// The unique part of a message file name: everything before ":2,".
std::string_view UniquePart(std::string_view fileName);

// The message files of one folder at one moment, sorted. Names are held in one block.
class TSnapshot {
 public:
  std::size_t Size() const { return FFiles.size(); }
  std::string_view Name(std::size_t i) const {
    return {FNames.data() + FFiles[i].Offset, FFiles[i].Length};
  }
  bool InNew(std::size_t i) const { return FFiles[i].InNew; }
  // The inode number the directory listed for the file.
  std::uint64_t Inode(std::size_t i) const { return FFiles[i].Inode; }

  // Lists the regular files of `cur` and `new` that do not begin with ".". A directory that
  // cannot be read contributes nothing.
  static TSnapshot Take(int cur, int newDir);

 private:
  struct TFile {
    std::uint64_t Inode;
    std::uint32_t Offset;
    std::uint32_t Length : 31;
    std::uint32_t InNew : 1;
  };
  void AddDirectory(int dir, bool inNew);

  std::string FNames;
  std::vector<TFile> FFiles;
};

// The header fields that sync tools add to their own copies of a message and that no sender
// writes; a message's source text leaves them out (see ReadSource).
const files::TFieldNames& BookkeepingFields();

// Opens the message file `name` of `dir` for reading, without following a link and without
// updating its access time, and fills `st`. Fails for anything but a regular file.
HRESULT OpenMessageFile(int dir, const char* name, TFd& file, struct stat& st);

// Reads the open file `file` of `size` bytes (a hint) to its end into `bytes`, without the
// BookkeepingFields lines of its header: the bytes whose decoding is the message's source text.
// Fails, leaving `bytes` empty, when the file cannot be read to its end.
HRESULT ReadMessageBytes(int file, std::size_t size, std::string& bytes);

// OpenMessageFile, ReadMessageBytes and the decoding in one: appends the source text of the file
// `name` of `dir` to `text`.
HRESULT ReadSource(int dir, const char* name, std::u16string& text);

// Removes what an interrupted run left of a Trash it was building: the "pairsweep-trash.*"
// staging folders in the root's "tmp" and in the root, unless the process that made one still
// runs and made it moments ago. Only empty staging folders are removed; nothing else is touched.
void RemoveStaleTrashStaging(int root);

// The name a message file takes in another folder: without the ",U=<uid>" that a sync tool
// (mbsync, offlineimap) keeps in it, which belongs to the folder the file leaves; a moved file
// that kept it would make the tool's next sync stop on a duplicate UID.
std::string NameForAnotherFolder(std::string_view name);

// Moves `name` of `fromDir` into `toDir` under NameForAnotherFolder(name), or when that is taken
// under its unique part with ".1", ".2", ... appended (the rest of the name kept). Never replaces
// a file.
HRESULT MoveNoReplace(int fromDir, const char* name, int toDir);

// Opens "<name>/cur" below `root` for the account's new Deleted Items, first creating `name`
// complete with "cur", "new", "tmp" and "maildirfolder" when it does not exist. A `name` that is
// a link or lacks "cur" or "new" is not used. The new folder is built under "tmp" of the root (or
// under the root itself when it has no "tmp") and renamed into place, so it appears whole or not
// at all.
HRESULT OpenNewTrashCur(int root, const char* name, TFd& trashCur);

}  // namespace pairsweep::store::maildir
