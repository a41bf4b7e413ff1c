/*
 * Removes chosen header fields from a message that arrives in pieces, using a per-line state
 * machine that compacts each piece in place. FState and FLastDropped carry over between calls, so
 * a line split across pieces keeps its fate. The filter hands back the bytes it cannot decide yet,
 * and the caller passes them again in front of the next piece.
 */
#include "store/files/HeaderFilter.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace pairsweep::store::files {
namespace {

// 1 when `data` begins with `name` (lower case, with its colon), 0 when it cannot, -1 when the
// `size` bytes there are a beginning of it.
int MatchName(const char* data, std::size_t size, const std::string& name) {
  // Example for "x-tuid:": the bytes "X-T" give -1 (still a possible beginning), and "X-Ta" gives
  // 0, decided at the fourth byte.
  const std::size_t n = std::min(size, name.size());
  for (std::size_t k = 0; k < n; ++k) {
    if (std::tolower(static_cast<unsigned char>(data[k])) != name[k]) return 0;
  }
  return n == name.size() ? 1 : -1;
}

}  // namespace

TFieldNames::TFieldNames(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    FNames.push_back(lower + ":");
  }
}

THeaderFilter::TResult THeaderFilter::Filter(char* data, std::size_t size, bool final) {
  std::size_t in = 0, out = 0;
  auto keep = [&](std::size_t count) {
    // The kept bytes slide down toward out; memmove is used because the source and destination can
    // overlap.
    if (out != in) std::memmove(data + out, data + in, count);
    out += count;
    in += count;
  };
  while (in < size) {
    switch (FState) {
      case kBody:
        keep(size - in);
        break;
      case kKeep:
      case kDrop: {
        // Without a newline, the line goes on into the next piece, and the kKeep or kDrop state
        // carries over to it.
        const void* newline = std::memchr(data + in, '\n', size - in);
        const std::size_t end =
            newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - data) + 1 : size;
        if (FState == kKeep) {
          keep(end - in);
        } else {
          in = end;
        }
        if (newline) FState = kLineStart;
        break;
      }
      case kLineStart: {
        const char c = data[in];
        if (c == '\n') {
          keep(1);
          FState = kBody;
        } else if (c == '\r') {
          // A '\r' at the very end of a piece waits for the next byte, since "\r\n" would be the
          // empty line that ends the header.
          if (in + 1 >= size && !final) return {out, in};
          const bool emptyLine = in + 1 < size && data[in + 1] == '\n';
          keep(emptyLine ? 2 : 1);
          FState = emptyLine ? kBody : kKeep;
          FLastDropped = false;
        } else if (c == ' ' || c == '\t') {
          // The continuation line is not consumed here; the next pass of the loop runs kKeep or
          // kDrop over it, following the line it continues.
          FState = FLastDropped ? kDrop : kKeep;
        } else {
          bool undecided = false, drop = false;
          const char first = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          for (const std::string& name : FNames) {
            // Only names that share the line's first letter are compared.
            if (name[0] != first) continue;
            const int match = MatchName(data + in, size - in, name);
            drop = drop || match == 1;
            undecided = undecided || (match == -1 && !final);
          }
          // Example: a piece ending in "X-TU", with name "x-tuid:", is undecided, so the piece
          // stops at `in` and those bytes come again with the next piece.
          if (undecided && !drop) return {out, in};
          FState = drop ? kDrop : kKeep;
          FLastDropped = drop;
        }
        break;
      }
    }
  }
  return {out, in};
}

std::string THeaderFilter::FilterAll(std::string_view bytes) {
  std::string copy(bytes);
  // With final set, every byte is decided, so the copy is simply cut down to the bytes kept.
  copy.resize(Filter(copy.data(), copy.size(), true).Kept);
  return copy;
}

}  // namespace pairsweep::store::files
