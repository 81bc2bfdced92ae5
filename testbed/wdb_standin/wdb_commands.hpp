// The command language of the stand-in database daemon: one command text
// in, one reply text out.
//
//   agent <id> sql <statement>          "ok " + rows as a JSON array
//   global sql <statement>              (an empty array for a change)
//   global get-agent-info <id>          "ok " + [the agent's row] or "ok []"
//   global update-agent-data <json>     "ok"; the record replaces the row
//   agent <id> <operation> <item>       "ok"; the inventory save, CVE insert
//                                       and assessment insert commands
//
// Failures: "err Cannot execute SQL query: <detail>" for anything SQLite or
// a row refused; "err Invalid agent ID", "err Invalid JSON syntax",
// "err Invalid DB query syntax" otherwise. No error text contains "ok" or
// echoes the command. Thread-safe through the store.
#pragma once

#include <string>
#include <string_view>

#include "testbed/wdb_standin/wdb_store.hpp"

namespace testbed {

// The reply starts after `headroom` zero bytes (room for a frame header).
[[nodiscard]] std::string WdbAnswer(WdbStore& store, std::string_view command, size_t max_reply,
                                    size_t headroom = 0);

}  // namespace testbed
