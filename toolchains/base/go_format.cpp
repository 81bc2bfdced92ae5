/*
 * Builds each text form by appending to a local string that is returned by value. Quoting walks
 * its input one UTF-8 sequence at a time, and the decoded length and code point decide whether the
 * bytes are copied, escaped as one code point or, when invalid, escaped singly. The list and map
 * forms join their elements without quoting, so an element that holds a blank looks like two.
 * Durations are split with integer arithmetic, so no digit is rounded away.
 */
#include "toolchains/base/go_format.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace toolchains {
namespace {

// Decodes one UTF-8 sequence at `text[i]`; returns its length, or 0 when
// the bytes there are not valid UTF-8.
size_t DecodeRune(std::string_view text, size_t i, uint32_t* rune) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  size_t len = 0;
  uint32_t value = 0;
  uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0)
    len = 2, value = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0)
    len = 3, value = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0)
    len = 4, value = b0 & 0x07, min = 0x10000;
  else
    return 0;
  // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
  // gives 0 instead of a read past it.
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six low bits: C2 85 starts as 0x02 and becomes (0x02 << 6) |
    // 0x05 = 0x85.
    value = (value << 6) | (b & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, which is below 0x80. Surrogates and
  // values past the Unicode range are refused as well.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *rune = value;
  return len;
}

// Works by exclusion: a code point not ruled out here is copied into the quoted text as it is.
bool IsPrintableRune(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;  // C1 controls
  if (r == 0xAD || r == 0xFEFF || r == 0x2028 || r == 0x2029) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

// `digits` is the width of a full fraction, so `frac` must stay below 10^digits. Padding keeps
// leading zeros and the loop drops trailing ones: whole 1, frac 500000, digits 6 gives 1.5, while
// frac 5 with digits 3 gives .005.
void FormatFraction(std::string& out, int64_t whole, int64_t frac, int digits) {
  out += std::to_string(whole);
  if (frac == 0) return;
  std::string f = fmt::format("{:0{}d}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  out += '.';
  out += f;
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    uint32_t rune = 0;
    const size_t len = DecodeRune(text, i, &rune);
    // Only one byte is consumed here, so decoding starts afresh at the next byte and valid text
    // after a bad byte is kept.
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (rune) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintableRune(rune))
          out.append(text.substr(i, len));
        else if (rune < 0x80)
          out += fmt::format("\\x{:02x}", rune);
        else if (rune < 0x10000)
          out += fmt::format("\\u{:04x}", rune);
        else
          out += fmt::format("\\U{:08x}", rune);
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string PlainValue(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string PlainMap(const std::map<std::string, std::string>& items) {
  std::string out = "map[";
  for (const auto& [key, value] : items) {
    // "map[" has four characters, so a longer string means an entry is already there; even an
    // empty key and value leave a colon.
    if (out.size() > 4) out += ' ';
    out += key + ":" + value;
  }
  out += ']';
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds duration) {
  int64_t ns = duration.count();
  if (ns == 0) return "0s";
  std::string out;
  if (ns < 0) {
    out += '-';
    ns = -ns;
  }
  if (ns < 1'000'000'000) {
    // Below one second: the largest unit that keeps a whole part.
    if (ns < 1'000) return out + std::to_string(ns) + "ns";
    if (ns < 1'000'000) {
      FormatFraction(out, ns / 1'000, ns % 1'000, 3);
      return out + "µs";
    }
    FormatFraction(out, ns / 1'000'000, ns % 1'000'000, 6);
    return out + "ms";
  }
  // Each unit is taken off before the next is computed: 3723.5 s gives 1 hour, then 2 minutes from
  // 123.5 s, and 3.5 s remain.
  const int64_t hours = ns / 3'600'000'000'000;
  ns -= hours * 3'600'000'000'000;
  const int64_t minutes = ns / 60'000'000'000;
  ns -= minutes * 60'000'000'000;
  if (hours) out += std::to_string(hours) + "h";
  // Zero minutes are still printed after hours, so 3605 s reads 1h0m5s.
  if (hours || minutes) out += std::to_string(minutes) + "m";
  FormatFraction(out, ns / 1'000'000'000, ns % 1'000'000'000, 9);
  return out + "s";
}

}  // namespace toolchains
