/*
 * AppendRowsAsJson steps a statement and writes each row into the caller's string, passing texts,
 * blobs and column names to AppendJsonString and real values to AppendJsonReal. Everything is
 * appended in place, so a failure leaves an unfinished array behind and the caller has to cut it
 * off. Input bytes need not be valid UTF-8, as Utf8Length decides what is copied and what is
 * replaced.
 */
#include "testbed/wdb_standin/wdb_json.hpp"

#include <fmt/format.h>

#include <cmath>
#include <vector>

namespace testbed {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t Utf8Length(std::string_view s) {
  // The text must not be empty. Lead bytes C0 and C1 are left out because they could start only
  // overlong forms.
  const auto b0 = static_cast<unsigned char>(s[0]);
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
  if (s.size() < len) return 0;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  // For E2 82 AC the value grows from 0x2 to 0x82 to 0x20AC.
  uint32_t rune = b0 & (0x3F >> (len - 1));
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values past the Unicode range and UTF-16 surrogates.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    size_t utf8 = c >= 0x80 ? Utf8Length(text.substr(i)) : 0;
    if (utf8 > 0) {
      i += utf8;
      continue;
    }
    // Bytes that need no change are copied in one piece when an escape interrupts them, or after
    // the loop.
    out.append(text.substr(run, i - run));
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += "\xEF\xBF\xBD";  // a byte that starts no valid UTF-8 sequence
    }
    // Just one byte is consumed, so the bytes after a bad lead are judged again: E2 82 41 gives
    // two replacement characters and then "A".
    run = ++i;
  }
  out.append(text.substr(run));
  out += '"';
}

void AppendJsonReal(std::string& out, double value) {
  // This is 2^63. The strict comparisons keep the cast to int64_t in range, so 3.0 prints as 3
  // while larger whole values take the general format.
  constexpr double kLimit = 9223372036854775808.0;
  if (!std::isfinite(value)) {
    out += "null";
  } else if (std::trunc(value) == value && value > -kLimit && value < kLimit) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<int64_t>(value));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

toolchains::Status AppendRowsAsJson(sqlite3* db, sqlite3_stmt* stmt, std::string& out,
                                    size_t max_size) {
  const int columns = sqlite3_column_count(stmt);
  std::vector<std::string> keys(columns);
  for (int i = 0; i < columns; ++i) {
    AppendJsonString(keys[i], sqlite3_column_name(stmt, i));
    keys[i] += ':';
  }
  out += '[';
  bool first = true;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return toolchains::Fail(sqlite3_errmsg(db));
    out += first ? "{" : ",{";
    first = false;
    for (int i = 0; i < columns; ++i) {
      if (i > 0) out += ',';
      out += keys[i];
      switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
          fmt::format_to(std::back_inserter(out), "{}", sqlite3_column_int64(stmt, i));
          break;
        case SQLITE_FLOAT:
          AppendJsonReal(out, sqlite3_column_double(stmt, i));
          break;
        case SQLITE_NULL:
          out += "null";
          break;
        default: {
          // Reading text as a blob with an explicit length keeps embedded zero bytes. SQLite
          // returns a null pointer for an empty blob, hence the fallback.
          const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, i));
          AppendJsonString(out,
                           std::string_view(bytes ? bytes : "", sqlite3_column_bytes(stmt, i)));
        }
      }
    }
    out += '}';
    // The check comes after a full row and counts what `out` held before the call, so the string
    // can pass the limit by up to one row before this fails.
    if (out.size() > max_size) return toolchains::Fail("result too large");
  }
  out += ']';
  return {};
}

}  // namespace testbed
