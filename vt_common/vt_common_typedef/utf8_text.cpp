/*
 * Both text walkers step over ASCII themselves and call Utf8SequenceLength only for other bytes,
 * so to them its 0 means a bad byte.
 */
#include "vt_common/vt_common_typedef/utf8_text.hpp"

namespace vt_common_typedef {

size_t Utf8SequenceLength(std::string_view text, size_t i, uint32_t* rune) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  size_t len = 0;
  uint32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  // Needs i within the text; otherwise the unsigned subtraction would wrap.
  if (text.size() - i < len) return 0;
  // Keeps the lead byte's payload bits. For E2 82 AC the mask is 0x0F, and value goes 0x2, 0x82,
  // 0x20AC.
  uint32_t value = b0 & (0x3F >> (len - 1));
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    value = (value << 6) | (b & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  if (rune != nullptr) *rune = value;
  return len;
}

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t len = Utf8SequenceLength(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t len = Utf8SequenceLength(text, i);
    if (len > 0) {
      i += len;
      continue;
    }
    out.append(text.substr(run, i - run));
    out.append(kReplacementCharacter);
    // Skips one byte only, so the next byte is judged afresh: E2 82 z yields two marks and then z.
    run = ++i;
  }
  out.append(text.substr(run));
  return out;
}

}  // namespace vt_common_typedef
