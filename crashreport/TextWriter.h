// TTextWriter: text written into a buffer that the caller owns, for code that may run inside a
// signal handler. It allocates nothing, calls no C library function but memcpy, and never writes
// past the buffer: what does not fit is dropped, and Full() says so. The buffer outlives the
// writer; the writer does not null-terminate it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace pairsweep::crashreport {

class TTextWriter {
 public:
  TTextWriter(char* buffer, std::size_t capacity) : FBuffer(buffer), FCapacity(capacity) {}

  TTextWriter& operator<<(std::string_view text) {
    const std::size_t room = FCapacity - FSize;
    const std::size_t count = text.size() < room ? text.size() : room;
    if (count) std::memcpy(FBuffer + FSize, text.data(), count);
    FSize += count;
    FFull = FFull || count < text.size();
    return *this;
  }
  TTextWriter& operator<<(char c) { return *this << std::string_view(&c, 1); }

  // `value` in decimal, with leading zeros up to `width` digits.
  TTextWriter& Decimal(std::uint64_t value, int width = 0) { return Number(value, 10, width); }
  TTextWriter& Signed(std::int64_t value) {
    if (value < 0) *this << '-';
    return Decimal(value < 0 ? 0 - static_cast<std::uint64_t>(value) : value);
  }
  // `value` in lower-case hexadecimal, with leading zeros up to `width` digits, without "0x".
  TTextWriter& Hex(std::uint64_t value, int width = 0) { return Number(value, 16, width); }
  // `count` blanks.
  TTextWriter& Blanks(std::size_t count) {
    while (count--) *this << ' ';
    return *this;
  }

  // The printf conversions that the disassembler's printer uses (d i u x X c s %, with a width
  // and the # and 0 flags), for its formatting hook. Returns the number of bytes written.
  int Format(const char* format, va_list arguments);

  std::string_view View() const { return {FBuffer, FSize}; }
  std::size_t Size() const { return FSize; }
  bool Full() const { return FFull; }

 private:
  TTextWriter& Number(std::uint64_t value, unsigned base, int width, bool upper = false) {
    char digits[24];
    int count = 0;
    do {
      digits[count++] = "0123456789abcdef0123456789ABCDEF"[value % base + (upper ? 16 : 0)];
      value /= base;
    } while (value);
    for (int i = count; i < width; ++i) *this << '0';
    while (count) *this << digits[--count];
    return *this;
  }

  char* FBuffer;
  std::size_t FCapacity;
  std::size_t FSize = 0;
  bool FFull = false;
};

inline int TTextWriter::Format(const char* format, va_list arguments) {
  const std::size_t start = FSize;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') {
      *this << *p;
      continue;
    }
    bool alternate = false, zero = false;
    while (*++p == '#' || *p == '0' || *p == '-' || *p == '+' || *p == ' ') {
      alternate = alternate || *p == '#';
      zero = zero || *p == '0';
    }
    int width = 0;
    if (*p == '*') width = va_arg(arguments, int), ++p;
    for (; *p >= '0' && *p <= '9'; ++p) width = width * 10 + (*p - '0');
    if (*p == '.' && *++p == '*') va_arg(arguments, int), ++p;
    while (*p >= '0' && *p <= '9') ++p;
    bool isLong = false;
    for (; *p == 'l' || *p == 'h' || *p == 'z' || *p == 'j' || *p == 't'; ++p) {
      isLong = isLong || *p != 'h';
    }
    if (!*p) break;
    // The field goes into a small buffer first, so that it can be padded to its width.
    char field[32];
    TTextWriter out(field, sizeof field);
    if (*p == 's') {
      const char* text = va_arg(arguments, const char*);
      *this << (text ? text : "(null)");
      continue;
    }
    if (*p == 'd' || *p == 'i') {
      out.Signed(isLong ? va_arg(arguments, long long) : va_arg(arguments, int));
    } else if (*p == 'u' || *p == 'x' || *p == 'X') {
      const std::uint64_t value =
          isLong ? va_arg(arguments, unsigned long long) : va_arg(arguments, unsigned);
      if (alternate && *p != 'u' && value) out << "0x";
      out.Number(value, *p == 'u' ? 10 : 16, 0, *p == 'X');
    } else {
      out << (*p == 'c' ? static_cast<char>(va_arg(arguments, int)) : *p);
    }
    for (int i = static_cast<int>(out.Size()); i < width; ++i) *this << (zero ? '0' : ' ');
    *this << out.View();
  }
  return static_cast<int>(FSize - start);
}

}  // namespace pairsweep::crashreport
