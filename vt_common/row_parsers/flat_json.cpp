/*
 * Reads JSON text piece by piece for the row decoder, moving one cursor forward and never back.
 * Strings are decoded into a buffer of their own, while keys and number literals come back as
 * views into the input, which must outlive them. SetNumber then converts a literal to the type of
 * its field. A false result means the whole attempt is given up, so the cursor and the outputs may
 * be left half-way.
 */
#include "vt_common/row_parsers/flat_json.hpp"

#include <charconv>

#include "vt_common/vt_common_typedef/utf8_text.hpp"

namespace vt_common::flat_json {
namespace {

// Reads exactly four hex digits, shifting the value left by four bits for each, so "00e9" gives
// 0xE9. On a bad digit p stays on it and out holds a partial value.
bool Hex4(const char*& p, const char* end, uint32_t& out) {
  if (end - p < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i, ++p) {
    const char c = *p;
    out <<= 4;
    if (c >= '0' && c <= '9') {
      out |= c - '0';
    } else if (c >= 'a' && c <= 'f') {
      out |= c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      out |= c - 'A' + 10;
    } else {
      return false;
    }
  }
  return true;
}

// Picks the shortest form for the code point: 0xE9 becomes C3 A9, since 0xE9 >> 6 is 3 and the low
// six bits are 0x29. Escape refuses lone surrogates before calling this, so none is encoded here.
void AppendUtf8(std::string& out, uint32_t rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

// One escape after its backslash; `p` moves past it.
bool Escape(const char*& p, const char* end, std::string& out) {
  if (p == end) return false;
  const char c = *p++;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out += c;
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'u':
      break;
    default:
      return false;
  }
  uint32_t rune = 0;
  if (!Hex4(p, end, rune)) return false;
  if (rune >= 0xDC00 && rune <= 0xDFFF) return false;  // a low surrogate alone
  if (rune >= 0xD800 && rune <= 0xDBFF) {
    uint32_t low = 0;
    if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
    p += 2;
    if (!Hex4(p, end, low) || low < 0xDC00 || low > 0xDFFF) return false;
    rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
  }
  AppendUtf8(out, rune);
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool Scanner::String(std::string& out) {
  out.clear();
  // start marks the first byte not yet copied. Plain runs are appended in one go when a quote, an
  // escape or a bad byte ends them.
  const char* start = ++p_;  // past the opening quote
  while (p_ < end_) {
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      out.append(start, p_);
      ++p_;
      return true;
    }
    if (c == '\\') {
      out.append(start, p_);
      ++p_;
      if (!Escape(p_, end_, out)) return false;
      // The escape's result is already in out, so the next run begins after it.
      start = p_;
    } else if (c < 0x20) {
      return false;
    } else if (c >= 0x80) {
      const size_t n = vt_common_typedef::Utf8SequenceLength(
          std::string_view(p_, static_cast<size_t>(end_ - p_)), 0);
      // One bad byte is replaced at a time and the scan resumes at the next, so two stray bytes
      // give two replacement characters.
      if (n == 0) {  // a byte that is not UTF-8 reads as U+FFFD
        out.append(start, p_);
        out += vt_common_typedef::kReplacementCharacter;
        start = ++p_;
      } else {
        p_ += n;
      }
    } else {
      ++p_;
    }
  }
  return false;
}

bool Scanner::RawKey(std::string_view& out) {
  const char* start = ++p_;
  while (p_ < end_) {
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      out = std::string_view(start, p_ - start);
      ++p_;
      return true;
    }
    // An escape, control or non-ASCII byte gives up, because the key is returned as raw text and
    // compared without decoding.
    if (c == '\\' || c < 0x20 || c >= 0x80) return false;
    ++p_;
  }
  return false;
}

bool Scanner::Number(std::string_view& literal, bool& integral) {
  SkipSpace();
  const char* begin = p_;
  if (p_ < end_ && *p_ == '-') ++p_;
  if (p_ == end_) return false;
  // After a leading 0 no further digit is taken. "01" therefore yields the literal "0" and leaves
  // "1", which fails when the caller looks for a comma or a closing brace.
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  } else {
    return false;
  }
  // A fraction or an exponent clears this flag even when the value is whole, as in 1.0 or 1e3.
  integral = true;
  if (p_ < end_ && *p_ == '.') {
    integral = false;
    ++p_;
    if (p_ == end_ || !IsDigit(*p_)) return false;
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    integral = false;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !IsDigit(*p_)) return false;
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  literal = std::string_view(begin, p_ - begin);
  return true;
}

bool Scanner::Word(std::string_view word) {
  SkipSpace();
  // The length is compared first so that the view never reaches past end_.
  if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
    return false;
  }
  p_ += word.size();
  return true;
}

bool SkipScalar(Scanner& s) {
  std::string ignored;
  std::string_view literal;
  bool integral = false;
  // Peek has already skipped white space, so String finds the quote at the cursor. An opening
  // brace or bracket, or the end of the text, falls to the default case, where Number refuses it.
  switch (s.Peek()) {
    case '"':
      return s.String(ignored);
    case 'n':
      return s.Word("null");
    case 't':
      return s.Word("true");
    case 'f':
      return s.Word("false");
    default: {
      // A number the general decoder refuses (one that overflows a double)
      // must not pass here either: out of range gives up.
      double value = 0;
      return s.Number(literal, integral) && SetNumber(literal, integral, value);
    }
  }
}

bool SetNumber(std::string_view literal, bool integral, int64_t& out) {
  if (!integral) return false;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), out);
  // Both checks matter: ec reports overflow, and end shows that the whole literal was used.
  return ec == std::errc() && end == literal.data() + literal.size();
}

bool SetNumber(std::string_view literal, bool, double& out) {
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), out);
  return ec == std::errc() && end == literal.data() + literal.size();
}

}  // namespace vt_common::flat_json
