// The forms a message takes inside the program, and every conversion between them. One unit, so
// that the forms cannot drift apart:
//
// - Stored bytes: the message as a file-based store keeps it (a Maildir file, an mbox entry less
//   its "From " line and bookkeeping lines). What an exported ".eml" file holds.
// - Source text: UTF-16, what IOEMessage::MessageSource delivers. Stored bytes decode into it
//   injectively: valid UTF-8 becomes UTF-16 (a four-byte sequence a surrogate pair), and every
//   byte that does not belong to a valid UTF-8 sequence becomes the lone surrogate U+DC00 + byte
//   (U+DC80 to U+DCFF). Valid UTF-8 never yields a lone surrogate, so re-encoding the text (a
//   surrogate pair as four bytes, U+DC80 to U+DCFF as its byte, anything else as UTF-8) gives the
//   stored bytes back.
// - Source bytes: every UTF-16 code unit of the source text encoded by itself as in UTF-8, so a
//   surrogate pair becomes two three-byte sequences and a lone surrogate is kept. What the
//   fingerprint hashes, and the form the program carries a message in. Two texts give equal
//   source bytes exactly when they are equal, and so do two stored byte strings.
//
// Stored bytes that are valid UTF-8 without four-byte sequences (ASCII and most mail) are their
// own source bytes: IsOwnUtf8Form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pairsweep::codec {

// Stored bytes to text: appends the text of `stored` to `text` and returns how many bytes it
// consumed. When `final` is false, a trailing UTF-8 sequence that may yet be completed by the
// bytes that follow (at most three bytes) is left unconsumed: the caller passes it again in front
// of the next piece. When `final` is true every byte is consumed. Decoding piece by piece this way
// gives the same text as decoding whole.
std::size_t AppendDecodedSource(std::string_view stored, bool final, std::u16string& text);
std::u16string DecodeSource(std::string_view stored);

// True when `stored` are their own source bytes: valid UTF-8 without four-byte sequences.
bool IsOwnUtf8Form(std::string_view stored);

// Stored bytes to source bytes, without the text in between; `stored` and `bytes` are distinct.
void AppendSourceBytesOfStored(std::string_view stored, std::string& bytes);
// The same in place: `bytes` holds stored bytes before and their source bytes after.
void ToSourceBytes(std::string& bytes);

// Text to source bytes. A text of n code units gives n to 3n bytes.
void AppendSourceBytes(std::u16string_view source, std::string& bytes);
std::string SourceBytes(std::u16string_view source);

// Source bytes to text: each one- to three-byte sequence one code unit. `bytes` must be source
// bytes (as every server and SourceBytes deliver them).
std::u16string TextOfSourceBytes(std::string_view bytes);

// Text to stored bytes: UTF-8, each surrogate pair as one four-byte sequence, each unpaired
// U+DC80 to U+DCFF as the single byte 0x80 to 0xFF it stands for, and any other unpaired surrogate
// as its three bytes. The inverse of the decoding; what an exported file holds.
std::string MessageBytes(std::u16string_view source);
// The same from source bytes.
std::string MessageBytesOfSource(std::string_view bytes);

// The encoder behind SourceBytes. There is one portable implementation and, on x86-64, vector
// ones for the instruction sets the processor may have. EncodeSourceUnits picks the fastest one
// the processor runs, once, the first time it is called; all give the same bytes. The others are
// reachable by name so that tests can hold each against the portable one.
enum class TSourceEncoder {
  kScalar,  // any processor
  kSse2,    // x86-64 baseline: runs of ASCII sixteen units at a time, the rest unit by unit
  kAvx2,    // AVX2: every unit class in vector blocks
  kAvx512,  // AVX-512 BW, VL, VBMI and VBMI2: byte compression of whole blocks
};

// Bytes that `count` code units can take at most; the size an output buffer needs.
constexpr std::size_t MaxSourceBytes(std::size_t count) { return 3 * count; }

// Encodes the units [first, last) into `out`, which must have room for
// MaxSourceBytes(last - first) bytes, and returns the end of the bytes written. Reads nothing
// outside [first, last) and writes nothing outside that room.
char* EncodeSourceUnits(const char16_t* first, const char16_t* last, char* out);
char* EncodeSourceUnitsWith(TSourceEncoder encoder, const char16_t* first, const char16_t* last,
                            char* out);
// The implementations this processor runs, kScalar first and the one EncodeSourceUnits uses last.
std::vector<TSourceEncoder> AvailableSourceEncoders();
const char* SourceEncoderName(TSourceEncoder encoder);

}  // namespace pairsweep::codec
