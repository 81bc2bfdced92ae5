// UTF-8 checks shared by the JSON writers and readers, and the one rule for
// bytes that are not valid UTF-8: every such byte stands for one U+FFFD.
// That is how the peers and the database daemon write such bytes into JSON,
// so a reader that meets them raw reads what a writer would have written.
// Valid means RFC 3629: no overlong forms, no surrogates, nothing above
// U+10FFFF. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vt_common_typedef {

// U+FFFD in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Length of the valid multi-byte sequence at text[i] (its code point in
// *rune), or 0 when the byte there does not start one (ASCII included).
[[nodiscard]] size_t Utf8SequenceLength(std::string_view text, size_t i, uint32_t* rune = nullptr);

[[nodiscard]] bool IsValidUtf8(std::string_view text);

// `text` with every byte that is not part of a valid sequence replaced by
// U+FFFD.
[[nodiscard]] std::string ReplaceInvalidUtf8(std::string_view text);

}  // namespace vt_common_typedef
