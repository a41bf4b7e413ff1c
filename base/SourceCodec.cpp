#include "base/SourceCodec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/Utf8.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace pairsweep::codec {
namespace {

constexpr std::ptrdiff_t kInvalid = 0;
constexpr std::ptrdiff_t kIncomplete = -1;

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence that starts at `p` (2 to 4), kInvalid when the bytes
// cannot begin one, or kIncomplete when the `available` bytes are a valid beginning cut short.
// Overlong forms, encoded surrogates and code points above U+10FFFF are invalid.
std::ptrdiff_t MultiByteLength(const unsigned char* p, std::size_t available) {
  const unsigned char lead = p[0];
  std::size_t length;
  unsigned char secondMin = 0x80, secondMax = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) secondMin = 0xA0;
    if (lead == 0xED) secondMax = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) secondMin = 0x90;
    if (lead == 0xF4) secondMax = 0x8F;
  } else {
    return kInvalid;
  }
  if (available < 2) return kIncomplete;
  if (p[1] < secondMin || p[1] > secondMax) return kInvalid;
  for (std::size_t i = 2; i < length; ++i) {
    if (i >= available) return kIncomplete;
    if (!IsContinuation(p[i])) return kInvalid;
  }
  return static_cast<std::ptrdiff_t>(length);
}

}  // namespace

std::size_t AppendDecodedSource(std::string_view bytes, bool final, std::u16string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // Every byte gives at most one code unit (a four-byte sequence gives two).
  const std::size_t start = text.size();
  text.resize(start + n);
  char16_t* out = text.data() + start;
  std::size_t o = 0;
  std::size_t i = 0;
  while (i < n) {
    // Mail is mostly ASCII: take it sixteen bytes at a time.
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    while (i + 16 <= n) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      // Widened whole even when it holds a byte above 0x7F: only its ASCII front is kept, and
      // what follows is written over. The room is there, as o - start never exceeds i.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm_unpacklo_epi8(block, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o + 8), _mm_unpackhi_epi8(block, zero));
      const int high = _mm_movemask_epi8(block);
      if (high != 0) {
        const int ascii = __builtin_ctz(static_cast<unsigned>(high));
        i += static_cast<std::size_t>(ascii);
        o += static_cast<std::size_t>(ascii);
        break;
      }
      i += 16;
      o += 16;
    }
#else
    while (i + 16 <= n) {
      std::uint64_t a, b;
      std::memcpy(&a, p + i, 8);
      std::memcpy(&b, p + i + 8, 8);
      if ((a | b) & 0x8080808080808080ULL) break;
      for (int k = 0; k < 16; ++k) out[o + k] = p[i + k];
      i += 16;
      o += 16;
    }
#endif
    if (i >= n) break;
    const unsigned char lead = p[i];
    if (lead < 0x80) {
      out[o++] = lead;
      ++i;
      continue;
    }
    const std::ptrdiff_t length = MultiByteLength(p + i, n - i);
    if (length == kIncomplete && !final) break;
    if (length <= 0) {
      out[o++] = static_cast<char16_t>(0xDC00 + lead);
      ++i;
      continue;
    }
    std::uint32_t codePoint = lead & (0x7F >> length);
    for (std::ptrdiff_t k = 1; k < length; ++k) codePoint = (codePoint << 6) | (p[i + k] & 0x3F);
    if (codePoint >= 0x10000) {
      codePoint -= 0x10000;
      out[o++] = static_cast<char16_t>(0xD800 + (codePoint >> 10));
      out[o++] = static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF));
    } else {
      out[o++] = static_cast<char16_t>(codePoint);
    }
    i += static_cast<std::size_t>(length);
  }
  text.resize(start + o);
  return i;
}

std::u16string DecodeSource(std::string_view bytes) {
  std::u16string text;
  AppendDecodedSource(bytes, true, text);
  return text;
}

bool IsOwnUtf8Form(std::string_view bytes) {
  // Runs over every byte a store delivers, on mail that is mostly ASCII with a multi-byte
  // character every few dozen bytes: the ASCII is skipped sixteen bytes at a time, and the two-
  // and three-byte sequences are checked in line.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* const end = p + bytes.size();
  while (p < end) {
#ifdef __SSE2__
    if (end - p >= 16) {
      const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
      if (high == 0) {
        p += 16;
        continue;
      }
      p += __builtin_ctz(static_cast<unsigned>(high));
    }
#endif
    const unsigned lead = *p;
    if (lead < 0x80) {
      ++p;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      if (end - p < 2 || (p[1] & 0xC0) != 0x80) return false;
      p += 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      // Overlong forms and encoded surrogates are not valid UTF-8. A four-byte sequence is, but
      // becomes a surrogate pair, two three-byte forms: never its own form either.
      const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
      const unsigned high = lead == 0xED ? 0x9F : 0xBF;
      if (end - p < 3 || p[1] < low || p[1] > high || (p[2] & 0xC0) != 0x80) return false;
      p += 3;
    } else {
      return false;
    }
  }
  return true;
}

namespace {

// One code unit as its one to three bytes.
void AppendUnit(std::uint32_t u, std::string& out) {
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
}

// AppendSourceBytesOfStored for bytes that are not their own form.
void AppendConverted(std::string_view stored, std::string& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(stored.data());
  const std::size_t n = stored.size();
  bytes.reserve(bytes.size() + n + n / 2);
  std::size_t i = 0;
  while (i < n) {
    std::size_t ascii = i;
    while (ascii < n && p[ascii] < 0x80) ++ascii;
    bytes.append(stored.data() + i, ascii - i);
    i = ascii;
    if (i >= n) break;
    const std::ptrdiff_t length = MultiByteLength(p + i, n - i);
    if (length == 2 || length == 3) {
      bytes.append(stored.data() + i, static_cast<std::size_t>(length));
    } else if (length == 4) {
      std::uint32_t codePoint = p[i] & 0x07;
      for (int k = 1; k < 4; ++k) codePoint = (codePoint << 6) | (p[i + k] & 0x3F);
      codePoint -= 0x10000;
      AppendUnit(0xD800 + (codePoint >> 10), bytes);
      AppendUnit(0xDC00 + (codePoint & 0x3FF), bytes);
    } else {
      AppendUnit(0xDC00 + p[i], bytes);
      i += 1;
      continue;
    }
    i += static_cast<std::size_t>(length);
  }
}

}  // namespace

void AppendSourceBytesOfStored(std::string_view stored, std::string& bytes) {
  if (IsOwnUtf8Form(stored)) {
    bytes.append(stored);
  } else {
    AppendConverted(stored, bytes);
  }
}

void ToSourceBytes(std::string& bytes) {
  if (IsOwnUtf8Form(bytes)) return;
  std::string converted;
  AppendConverted(bytes, converted);
  bytes.swap(converted);
}

void AppendSourceBytes(std::u16string_view source, std::string& bytes) {
  const std::size_t start = bytes.size();
  bytes.resize(start + MaxSourceBytes(source.size()));
  char* end = EncodeSourceUnits(source.data(), source.data() + source.size(), bytes.data() + start);
  bytes.resize(static_cast<std::size_t>(end - bytes.data()));
}

std::string SourceBytes(std::u16string_view source) {
  std::string bytes;
  AppendSourceBytes(source, bytes);
  return bytes;
}

std::u16string TextOfSourceBytes(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::u16string text;
  text.reserve(n);
  for (std::size_t i = 0; i < n;) {
    const unsigned char lead = p[i];
    if (lead < 0x80 || i + 1 >= n) {
      text += static_cast<char16_t>(lead);
      i += 1;
    } else if (lead < 0xE0 || i + 2 >= n) {
      text += static_cast<char16_t>(((lead & 0x1F) << 6) | (p[i + 1] & 0x3F));
      i += 2;
    } else {
      text += static_cast<char16_t>(((lead & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) |
                                    (p[i + 2] & 0x3F));
      i += 3;
    }
  }
  return text;
}

std::string MessageBytes(std::u16string_view source) {
  std::string out;
  out.reserve(source.size());
  const std::size_t n = source.size();
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = source[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && source[i + 1] >= 0xDC00 &&
        source[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (source[++i] - 0xDC00);
    } else if (c >= 0xDC80 && c <= 0xDCFF) {
      out += static_cast<char>(c - 0xDC00);
      continue;
    }
    AppendUtf8(c, out);
  }
  return out;
}

std::string MessageBytesOfSource(std::string_view bytes) {
  // Stored bytes that are their own source bytes come back as they are; others are rare.
  if (IsOwnUtf8Form(bytes)) return std::string(bytes);
  return MessageBytes(TextOfSourceBytes(bytes));
}

}  // namespace pairsweep::codec
