// The one way the program writes a file that must appear whole or not at all: an exported
// message, a message put into a Trash, a folder file written anew. Nothing here throws for a
// file-system error; failures are errno values.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "store/files/FileHandles.h"

namespace pairsweep::store::files {

// A file that the program puts beside the user's own for a moment (a folder being written anew, a
// lock file being made) carries this extended attribute, so that one a killed run left behind can
// be told from a user's file of a similar name: nothing is ever removed for its name alone.
inline constexpr char kOwnFileMark[] = "user.pairsweep.own";

// Marks the open file `fd` as the program's own: true when the file system keeps the mark.
bool MarkOwn(int fd);
// True when the file `name` of `dir` (not followed if a link) carries the program's mark.
bool IsMarkedOwn(int dir, const char* name);

// renameat2 with RENAME_NOREPLACE. Where the file system lacks it: for a file, a hard link and an
// unlink, which never replace either (a kill in between leaves the file under both names, never
// under none); for a directory, a plain rename once the name is seen free. 0, or -1 with errno.
int RenameNoReplace(int fromDir, const char* from, int toDir, const char* to);

// A new file `name` in the directory `dir` (borrowed; it must stay open while this object
// lives), written through Fd() or Write(), that appears under its name only once Commit has
// flushed it and the directory. Until then it has no name (O_TMPFILE), or, on a file system
// without that, the temporary name given or "." + name + ".part". A file not committed leaves
// nothing behind when this object goes.
//
// Without `replace`, Commit never replaces a file of that name and fails with EEXIST. With it,
// Commit renames over whatever has the name, in one step: readers see the old file or the new
// one, never a part; the file gets its temporary name only for that step, so a run killed while
// writing leaves nothing behind.
class TWholeFile {
 public:
  TWholeFile(int dir, std::string name, bool replace = false, std::string temporaryName = {});
  ~TWholeFile();
  TWholeFile(const TWholeFile&) = delete;
  TWholeFile& operator=(const TWholeFile&) = delete;

  // Makes the file with exactly `mode`, whatever the umask: 0, or the errno of the failure.
  int Create(mode_t mode = 0600);
  int Fd() const { return FFile.Get(); }
  // Marks the file as the program's own (see kOwnFileMark), should its temporary name be left.
  bool MarkOwn() { return files::MarkOwn(FFile.Get()); }
  // Writes every byte: 0, or the errno of the failure.
  int Write(std::string_view bytes) { return WriteAll(FFile.Get(), bytes); }
  // Flushes the file, gives it its name and flushes the directory: 0, or the errno of the
  // failure, and then nothing has the name that did not have it before.
  int Commit();

 private:
  int FDir;
  std::string FName;
  bool FReplace;
  std::string FTemporary;  // the name the file has until it is committed, or empty: none
  bool FNamed = false;     // FTemporary exists
  TFd FFile;
};

}  // namespace pairsweep::store::files
