// Base64 in the standard alphabet (A-Z a-z 0-9 + /) and the URL-safe one
// (A-Z a-z 0-9 - _), always with "=" fill characters on output.
//
// Decoding follows the rules the message readers rely on:
//   - the input is taken in groups of four characters; carriage returns and
//     line feeds anywhere are skipped;
//   - at the first character that does not belong (a byte outside the
//     alphabet, misplaced or missing fill, text after the fill, a final
//     group of one character), decoding stops: the bytes of every complete
//     group before it are kept and the error names the offset, as
//     "illegal base64 data at input byte N";
//   - unused low bits of the last group are not checked.
//
// Table-driven and allocation-free apart from the result string. Stateless;
// any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "toolchains/base/result.hpp"

namespace toolchains::base64 {

enum class Alphabet : unsigned char { kStandard, kUrlSafe };

// Characters produced for `n` input bytes.
[[nodiscard]] constexpr size_t EncodedLen(size_t n) { return (n + 2) / 3 * 4; }
// Room a decoder needs for `n` input characters.
[[nodiscard]] constexpr size_t MaxDecodedLen(size_t n) { return (n + 3) / 4 * 3; }

// Writes exactly EncodedLen(bytes.size()) characters to `out`.
void EncodeTo(std::string_view bytes, Alphabet alphabet, char* out);
[[nodiscard]] std::string Encode(std::string_view bytes, Alphabet alphabet = Alphabet::kStandard);
// Appends the encoding of `bytes` to `out`.
void AppendEncoded(std::string_view bytes, Alphabet alphabet, std::string& out);

// What a decoder produced: `written` bytes are valid; `corrupt_at` is the
// offset of the first offending input character, if any.
struct DecodeStatus {
  size_t written = 0;
  std::optional<size_t> corrupt_at;
  [[nodiscard]] bool ok() const { return !corrupt_at.has_value(); }
};

// Decodes into `out`, which must have room for MaxDecodedLen(text.size()).
[[nodiscard]] DecodeStatus DecodeTo(std::string_view text, Alphabet alphabet, char* out);

// The bytes decoded before the first offending character, with its offset.
struct PartialDecode {
  std::string bytes;
  std::optional<size_t> corrupt_at;
};
[[nodiscard]] PartialDecode DecodePartial(std::string_view text,
                                          Alphabet alphabet = Alphabet::kStandard);

// The whole decoding, or the error "illegal base64 data at input byte N".
[[nodiscard]] Result<std::string> Decode(std::string_view text,
                                         Alphabet alphabet = Alphabet::kStandard);

[[nodiscard]] std::string CorruptInputText(size_t offset);

}  // namespace toolchains::base64
