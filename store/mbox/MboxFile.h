// One mbox folder file: its messages found, read, and changed the way Thunderbird and mutt do.
// Internal to the mbox server; every function reports failure as a status and never throws for a
// file-system error.
//
// A message begins with a "From " line at the start of the file or after an empty line, and the
// line must look like one ("From <sender> <date with hh:mm>"); a "From " line elsewhere is body
// text. The message runs to the empty line before the next such line, or to the end of the file.
// Its source is the message as it was received: without the "From " line, without the header
// lines that mail programs keep there for themselves (MboxBookkeepingFields), and with the
// ">From " escaping undone (one ">" less before "From " at a line's start).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/files/FileHandles.h"
#include "store/files/HeaderFilter.h"

namespace pairsweep::store::mbox {

using com::HRESULT;

// X-Mozilla-Status bits that the server reads and writes.
constexpr std::uint16_t kStatusRead = 0x0001;
constexpr std::uint16_t kStatusExpunged = 0x0008;

// X-Mozilla-Status, X-Mozilla-Status2, X-Mozilla-Keys, Status, X-Status, X-Keywords, X-UID,
// X-IMAP, X-IMAPbase, Content-Length: two copies that differ only there are one message.
const files::TFieldNames& MboxBookkeepingFields();

struct TMboxMessage {
  std::uint64_t Start;         // the "From " line
  std::uint64_t ContentStart;  // after the "From " line
  std::uint64_t ContentEnd;    // before the empty line that ends the message
  std::uint64_t End;           // the next message's "From " line, or the end of the file
  std::uint64_t StatusAt;      // the four hex digits of X-Mozilla-Status, or 0 when it has none
  std::uint16_t Status;        // X-Mozilla-Status, or 0
};

// The messages of one mbox file at one moment, in file order.
struct TMboxIndex {
  std::vector<TMboxMessage> Messages;
  struct stat File {};  // the file as it was indexed (device, inode, size, time)
};

// Indexes the open file `fd`. A file that is not an mbox (it neither is empty nor begins with a
// "From " line) fails with kE_INVALIDARG.
HRESULT IndexMbox(int fd, TMboxIndex& index);

// Indexes an mbox file a part at a time, so that its first messages can be had without waiting
// for the whole file to be read (a folder file may hold gigabytes). Gives the messages IndexMbox
// gives, in the same order. Only the part being indexed is held in memory, read with pread from
// the handle given to Start, which must stay open until Done or Stop; the file is never mapped,
// so another program that truncates it meanwhile only makes it end sooner.
class TMboxIndexer {
 public:
  TMboxIndexer() = default;
  TMboxIndexer(const TMboxIndexer&) = delete;
  TMboxIndexer& operator=(const TMboxIndexer&) = delete;

  // Starts on the open file `fd`: fills index.File and empties index.Messages. Fails as
  // IndexMbox fails.
  HRESULT Start(int fd, TMboxIndex& index);
  // Reads about `bytes` more of the file and appends the messages that they complete. False
  // once the whole file is indexed.
  bool More(TMboxIndex& index, std::size_t bytes);
  bool Done() const { return FDone; }
  // The file was written anew as the open file `fd`, described by `file`, without the bytes
  // [from, to) of a message that was indexed already: indexing goes on in it.
  HRESULT Moved(int fd, const struct stat& file, std::uint64_t from, std::uint64_t to);
  // Indexes no more and lets go of the handle: the file is gone from under it.
  void Stop();

 private:
  // The bytes [from, to) of the file: from the part read last when it holds them, else read now
  // into `scratch`. Fewer when the file ends sooner.
  std::string_view Bytes(std::uint64_t from, std::uint64_t to, std::string& scratch) const;
  bool IsFromLineAt(std::uint64_t at) const;
  void Add(TMboxIndex& index, std::uint64_t start, std::uint64_t end) const;

  int FFd = -1;                // borrowed
  std::uint64_t FSize = 0;     // as the file was when started, or shorter as read since
  std::uint64_t FScanned = 0;  // searched up to here
  std::uint64_t FPending = 0;  // where the message that is not complete yet starts
  std::string FPart;           // the bytes read last, from FPartStart on
  std::uint64_t FPartStart = 0;
  bool FDone = true;
};

// True when the file at `path` of `dir` is an mbox: a regular file, empty or beginning with a
// "From " line.
bool IsMboxFile(int dir, const char* name);

// Reads the raw bytes [from, to) of `fd`. A file that ends sooner fails with kOE_E_NOT_THE_SAME,
// unless `shorter` allows it: then `bytes` holds what there is.
HRESULT ReadRange(int fd, std::uint64_t from, std::uint64_t to, std::string& bytes,
                  bool shorter = false);

// The source bytes of a message's raw content (see the file comment).
std::string SourceOfContent(std::string_view content);

// The same in place: turns the `size` bytes at `data` into the source bytes, which are never
// more, and returns how many they are.
std::size_t ContentToSource(char* data, std::size_t size);

// A hash of a message's raw bytes, every one of them, to confirm that the message at a place is
// still the one that was read. Fast rather than strong: it stands against another program's
// change, not against an attacker.
std::uint64_t HashBytes(std::string_view bytes);

// Sets `bits` in the message's X-Mozilla-Status in place (four bytes) and flushes the file.
HRESULT WriteStatus(int fd, const TMboxMessage& message, std::uint16_t bits);

// Writes the folder `name` of `dir`, whose open handle is `fd` and whose state was `before`,
// anew without the bytes [from, to): a whole file in its place or none (files::TWholeFile, under
// the temporary name "<name>.pairsweep-<pid>.<n>" until it is renamed over the old one). The caller
// holds the file's TMailLock. Fails, leaving the old file as it was, when anything fails or the
// file changed meanwhile. On success `after` is the new file's state.
HRESULT RewriteWithout(int dir, const char* name, int fd, const struct stat& before,
                       std::uint64_t from, std::uint64_t to, struct stat& after);

// The locks that mail programs take before they change an mbox file: a "<name>.lock" file beside
// it (holding our process id), where the directory lets one be made, and an fcntl write lock on
// the file itself. Both are held while the object lives. A lock file left by a process that no
// longer runs, or older than ten minutes, is stale and taken over, as mail programs do. Note that
// closing any other handle of the same file in this process gives up the fcntl lock: keep the
// file's handles open until the lock goes.
class TMailLock {
 public:
  TMailLock() = default;
  ~TMailLock();
  TMailLock(const TMailLock&) = delete;
  TMailLock& operator=(const TMailLock&) = delete;

  // Takes both locks for the file `name` of `dir`, open as `fd` for writing. Fails with
  // kOE_E_STORE_IN_USE, holding nothing, when another program holds either.
  HRESULT Lock(int dir, const std::string& name, int fd);

 private:
  int FDir = -1;
  std::string FDotLock;  // the ".lock" file made, or empty
  int FFd = -1;
};

// Appends `message` (a whole mbox entry, its "From " line first) to the mbox `name` of `dir`,
// creating the file when it is missing, so that it stands as a message of its own, and flushes
// it; under TMailLock.
HRESULT AppendMessage(int dir, const char* name, std::string_view message);

}  // namespace pairsweep::store::mbox
