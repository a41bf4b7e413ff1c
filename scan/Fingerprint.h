// The message fingerprint: which bytes of a message are hashed, the hash, and how the digest
// becomes text.
//
// The fingerprint is the SHA-1 digest of a message's source bytes (see base/SourceCodec.h),
// rendered as 40 capital hexadecimal digits. Nothing is normalised.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/Sha1.h"
#include "base/SourceCodec.h"

namespace pairsweep::scan {

using pairsweep::TDigest;
using pairsweep::TLbSHA1;

using codec::AppendSourceBytes;
using codec::SourceBytes;

// `count` bytes from `buffer` as two capital hexadecimal digits each, high nibble first, without
// separators. A count of 0 or less gives the empty text.
std::string DigestToHex(const std::uint8_t* buffer, int count);

}  // namespace pairsweep::scan
