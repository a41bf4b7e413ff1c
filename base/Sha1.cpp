#include "base/Sha1.h"

#include <openssl/evp.h>

#include <algorithm>

#include "base/Errors.h"
#include "base/SourceCodec.h"

namespace pairsweep {

namespace {

// libcrypto fails here only when it cannot allocate or its SHA-1 provider is missing.
[[noreturn]] void RaiseHashError() {
  throw EPairsweepError("The SHA-1 digest could not be computed");
}

}  // namespace

// The algorithm is fetched from its provider once: looking it up again for every message costs
// as much as hashing a small one.
TLbSHA1::TLbSHA1()
    : FContext(EVP_MD_CTX_new()), FAlgorithm(EVP_MD_fetch(nullptr, "SHA1", nullptr)) {
  if (!FContext || !FAlgorithm) {
    EVP_MD_free(FAlgorithm);
    EVP_MD_CTX_free(FContext);
    RaiseHashError();
  }
}

TLbSHA1::~TLbSHA1() {
  EVP_MD_CTX_free(FContext);
  EVP_MD_free(FAlgorithm);
}

void TLbSHA1::Begin() {
  if (EVP_DigestInit_ex2(FContext, FAlgorithm, nullptr) != 1) RaiseHashError();
}

void TLbSHA1::Update(const void* data, std::size_t size) {
  if (size != 0 && EVP_DigestUpdate(FContext, data, size) != 1) RaiseHashError();
}

void TLbSHA1::End() {
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(FContext, FDigest.data(), &length) != 1 || length != FDigest.size()) {
    RaiseHashError();
  }
}

void TLbSHA1::HashBytes(const void* data, std::size_t size) {
  Begin();
  Update(data, size);
  End();
}

bool TLbSHA1::HashString(std::string_view bytes, const std::atomic<bool>& stop) {
  constexpr std::size_t kPiece = 4 * 1024 * 1024;
  Begin();
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    if (stop.load(std::memory_order_relaxed)) return false;
    Update(bytes.data() + at, std::min(kPiece, bytes.size() - at));
  }
  End();
  return true;
}

void TLbSHA1::HashSource(std::u16string_view source) {
  // Pieces small enough for the buffer to stay in the first-level cache between the encoder and
  // the hash; a multiple of 64 code units keeps whole ASCII pieces at whole SHA-1 blocks.
  constexpr std::size_t kPieceUnits = 4096;
  char buffer[codec::MaxSourceBytes(kPieceUnits)];
  Begin();
  const char16_t* p = source.data();
  const char16_t* end = p + source.size();
  while (p < end) {
    const char16_t* pieceEnd =
        end - p > static_cast<std::ptrdiff_t>(kPieceUnits) ? p + kPieceUnits : end;
    char* bytesEnd = codec::EncodeSourceUnits(p, pieceEnd, buffer);
    Update(buffer, static_cast<std::size_t>(bytesEnd - buffer));
    p = pieceEnd;
  }
  End();
}

}  // namespace pairsweep
