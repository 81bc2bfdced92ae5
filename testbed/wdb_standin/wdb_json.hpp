// JSON text of SQLite result rows, as the database daemon prints them: an
// array of objects keyed by column name. Integers are written as integers,
// real values without a fraction when they are whole, texts and blobs as
// JSON strings (bytes that are not valid UTF-8 become U+FFFD), NULL as null.
// Stateless; any thread (one statement per call).
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "toolchains/base/result.hpp"

namespace testbed {

void AppendJsonString(std::string& out, std::string_view text);
void AppendJsonReal(std::string& out, double value);

// Steps `stmt` to the end and appends its rows to `out` as a JSON array.
// Fails with SQLite's error text, or when `out` would grow past `max_size`.
[[nodiscard]] toolchains::Status AppendRowsAsJson(sqlite3* db, sqlite3_stmt* stmt, std::string& out,
                                                  size_t max_size);

}  // namespace testbed
