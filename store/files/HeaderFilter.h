// Leaves chosen header fields out of a message as its bytes stream by: the bookkeeping lines that
// a mail program or a sync tool adds to its own copy of a message and that no sender wrote, such
// as mbsync's "X-TUID:". Only the header is looked at (up to the first empty line); a field's
// continuation lines go with it. Everything else passes unchanged, so two copies that differ only
// in those lines give the same bytes.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace pairsweep::store::files {

// The names of the fields to leave out. Made once and shared by every filter.
class TFieldNames {
 public:
  // Names without the colon, in any letter case.
  explicit TFieldNames(std::initializer_list<std::string_view> names);

 private:
  friend class THeaderFilter;
  std::vector<std::string> FNames;  // lower case, each with its colon
};

// One message's filter. `names` must outlive it.
class THeaderFilter {
 public:
  explicit THeaderFilter(const TFieldNames& names) : FNames(names.FNames) {}

  struct TResult {
    std::size_t Kept;      // bytes kept, moved to the front of the piece
    std::size_t Consumed;  // bytes of the piece decided; the rest must come again, in front of
                           // the next piece, because a line's fate is not known yet
  };

  // Filters one piece of the message in place. With `final` (no more bytes follow) every byte is
  // decided. At most the longest name plus two bytes are ever left undecided.
  TResult Filter(char* data, std::size_t size, bool final);

  // True once the header has ended: every further byte passes as it is.
  bool InBody() const { return FState == kBody; }

  // The whole of `bytes`, filtered.
  std::string FilterAll(std::string_view bytes);

 private:
  enum TState { kLineStart, kKeep, kDrop, kBody };
  const std::vector<std::string>& FNames;
  TState FState = kLineStart;
  bool FLastDropped = false;  // the fate of the line that a continuation line continues
};

}  // namespace pairsweep::store::files
