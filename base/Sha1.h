// SHA-1 (FIPS 180-1) over OpenSSL's libcrypto: the hash behind every message fingerprint.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

struct evp_md_ctx_st;
struct evp_md_st;

namespace pairsweep {

using TDigest = std::array<std::uint8_t, 20>;

// Each computation starts from the initial state; the object keeps the digest of its last
// computation until the next one. One object per thread: it keeps its state between calls.
// Raises EPairsweepError when libcrypto cannot compute (no memory, no SHA-1 provider).
class TLbSHA1 {
 public:
  TLbSHA1();
  ~TLbSHA1();
  TLbSHA1(const TLbSHA1&) = delete;
  TLbSHA1& operator=(const TLbSHA1&) = delete;

  // Hashes a whole byte string.
  void HashBytes(const void* data, std::size_t size);
  void HashString(std::string_view bytes) { HashBytes(bytes.data(), bytes.size()); }
  // The same a few megabytes at a time, giving up (false, no digest) once `stop` is set: so that
  // a thread asked to stop is not held by a large message.
  bool HashString(std::string_view bytes, const std::atomic<bool>& stop);
  // Hashes the source bytes of a source text (see base/SourceCodec.h). The text is encoded in
  // pieces as it is hashed, so no copy of the whole message is made; the digest equals
  // HashString(SourceBytes(source)).
  void HashSource(std::u16string_view source);

  // Copies the digest of the last computation out.
  void GetDigest(TDigest& digest) const { digest = FDigest; }

 private:
  void Begin();
  void Update(const void* data, std::size_t size);
  void End();

  ::evp_md_ctx_st* FContext;
  ::evp_md_st* FAlgorithm;
  TDigest FDigest{};
};

}  // namespace pairsweep
