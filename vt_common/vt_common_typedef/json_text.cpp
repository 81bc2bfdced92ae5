#include "vt_common/vt_common_typedef/json_text.hpp"

#include <array>
#include <cstdint>

#include "toolchains/base/text_scan.hpp"
#include "vt_common/vt_common_typedef/utf8_text.hpp"

namespace vt_common_typedef {
namespace {

// True for bytes copied unchanged: printable ASCII other than " \ < > &.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

// Emits exactly four hex digits, so code must fit in 16 bits: 0x2028 yields the nibbles 2, 0, 2,
// 8.
void AppendUnicodeEscape(uint32_t code, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

// Escapes the byte or sequence at text[i]; returns the bytes consumed.
size_t AppendEscaped(std::string_view text, size_t i, std::string& out) {
  const auto c = static_cast<unsigned char>(text[i]);
  switch (c) {
    case '"':
      out += "\\\"";
      return 1;
    case '\\':
      out += "\\\\";
      return 1;
    case '\n':
      out += "\\n";
      return 1;
    case '\r':
      out += "\\r";
      return 1;
    case '\t':
      out += "\\t";
      return 1;
    case '\b':
      out += "\\b";
      return 1;
    case '\f':
      out += "\\f";
      return 1;
    default:
      break;
  }
  if (c < 0x80) {  // other control characters and < > &
    AppendUnicodeEscape(c, out);
    return 1;
  }
  uint32_t rune = 0;
  const size_t len = Utf8SequenceLength(text, i, &rune);
  // Consumes one byte, not the whole broken sequence, so scanning resumes at the very next byte.
  if (len == 0) {
    out += "\\ufffd";
    return 1;
  }
  if (rune == 0x2028 || rune == 0x2029) {
    AppendUnicodeEscape(rune, out);
  } else {
    out.append(text.substr(i, len));
  }
  return len;
}

}  // namespace

// Appends without clearing out. text must not view into out, since growing it may move the buffer.
void AppendJSONString(std::string_view text, std::string& out) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    size_t j = toolchains::PlainJsonRunEnd(text, i);
    while (j < text.size() && kPlain[static_cast<unsigned char>(text[j])]) {
      j = toolchains::PlainJsonRunEnd(text, j + 1);  // a DEL, written as it is
    }
    out.append(text.substr(i, j - i));
    if (j == text.size()) break;
    i = j + AppendEscaped(text, j, out);
  }
  out += '"';
}

}  // namespace vt_common_typedef
