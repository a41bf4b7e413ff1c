/*
 * Turns digest bytes into fingerprint text, two capital hexadecimal digits per byte.
 */
#include "scan/Fingerprint.h"

namespace pairsweep::scan {

std::string DigestToHex(const std::uint8_t* buffer, int count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  if (count <= 0) return text;
  // Example: bytes 0x0F 0xA2 give "0FA2".
  text.resize(2 * static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    text[2 * i] = kDigits[buffer[i] >> 4];
    text[2 * i + 1] = kDigits[buffer[i] & 0x0F];
  }
  return text;
}

}  // namespace pairsweep::scan
