/*
 * Checks that THeaderFilter leaves out the named bookkeeping fields, together with their
 * continuation lines, from a message's header and never from its body, and that feeding the bytes
 * in pieces of every size gives the same output as filtering them all at once. Each call to Filter
 * reports how many bytes are kept as output and how many are consumed. The caller feeds the
 * unconsumed rest again in front of the next piece, and an empty piece marks the end.
 */
#include <gtest/gtest.h>

#include <string>

#include "store/files/HeaderFilter.h"

namespace pairsweep::store::files {
namespace {

// Names match regardless of letter case, as the lowercase "x-tuid" case shows, but only as a whole
// field name followed by a colon.
const TFieldNames kNames{"X-TUID", "X-OfflineIMAP"};

// Feeds `bytes` in pieces of `piece` bytes the way a reader does: what the filter leaves
// undecided comes again in front of the next piece.
std::string FilterInPieces(const std::string& bytes, std::size_t piece) {
  THeaderFilter filter(kNames);
  std::string out, pending;
  std::size_t at = 0;
  for (;;) {
    const std::string chunk = bytes.substr(at, piece);
    at += chunk.size();
    const bool final = chunk.empty();  // as a read at the end of the file returns nothing
    std::string data = pending + chunk;
    const auto result = filter.Filter(data.data(), data.size(), final);
    // Only the first Kept bytes of this round's data are output; consumed bytes past Kept belong
    // to a dropped field.
    out.append(data.data(), result.Kept);
    pending = data.substr(result.Consumed);
    // At the end, whatever the filter still left undecided, such as a short "X-T" that might have
    // begun a field name, is output as it stands.
    if (final) return out + pending;
  }
}

TEST(HeaderFilterTest, LeavesOutBookkeepingFieldsOfTheHeaderOnly) {
  struct TCase {
    const char* Name;
    std::string In;
    std::string Out;
  };
  const TCase cases[] = {
      {"mbsync's line", "From: a\r\nX-TUID: Cu3v+x\r\nSubject: s\r\n\r\nbody\r\n",
       "From: a\r\nSubject: s\r\n\r\nbody\r\n"},
      {"any letter case, LF ends", "x-tuid: a\nSubject: s\n\nb\n", "Subject: s\n\nb\n"},
      {"offlineimap's line", "X-OfflineIMAP: 12-34\r\nTo: t\r\n\r\n", "To: t\r\n\r\n"},
      {"its continuation goes with it", "X-TUID: a\r\n\tb\r\n c\r\nTo: t\r\n\r\n", "To: t\r\n\r\n"},
      {"a kept field keeps its continuation", "To: t\r\n u\r\nX-TUID: a\r\n\r\nx",
       "To: t\r\n u\r\n\r\nx"},
      {"in the body it is text", "Subject: s\r\n\r\nX-TUID: quoted\r\n",
       "Subject: s\r\n\r\nX-TUID: quoted\r\n"},
      {"other fields that begin alike", "X-TUIDS: 1\r\nX-TUI: 2\r\nX-TUID 3\r\n\r\n",
       "X-TUIDS: 1\r\nX-TUI: 2\r\nX-TUID 3\r\n\r\n"},
      {"no empty line", "X-TUID: a\r\nTo: t", "To: t"},
      {"ends inside the field", "To: t\r\nX-TUID: a", "To: t\r\n"},
      {"a short name at the end", "To: t\r\nX-T", "To: t\r\nX-T"},
      {"a lone carriage return starts no field", "To: t\r\n\rX-TUID: a\r\n\r\n",
       "To: t\r\n\rX-TUID: a\r\n\r\n"},
      {"empty", "", ""},
      {"empty header", "\r\nX-TUID: body\r\n", "\r\nX-TUID: body\r\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(THeaderFilter(kNames).FilterAll(c.In), c.Out);
    // Every piece size from 1 to the whole input, so every split point is tried, including splits
    // inside a field name and between \r and \n.
    for (std::size_t piece = 1; piece <= c.In.size(); ++piece) {
      ASSERT_EQ(FilterInPieces(c.In, piece), c.Out) << "in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace pairsweep::store::files
