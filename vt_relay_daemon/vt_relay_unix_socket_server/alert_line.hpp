// Alert lines of the relay socket. A line (without its line break) is an
// alert line when it matches "--([a-zA-Z0-9_-]+):(.*)$" (searched, not
// anchored at the start, leftmost match first) with "json_data" as the
// name; the alert text is the rest of the line after that name's colon,
// further colons included. Every other line carries no alert.
//
// Lines that begin with "--json_data:", which is every line the manager
// writes, are recognised by that prefix alone (the leftmost match starts
// at offset 0 and its name ends at the first colon); only other lines go
// through the regular expression. Bytes are taken as they are: the text
// may hold any byte but "\n".
// Stateless; any thread.
#pragma once

#include <optional>
#include <string_view>

namespace vt_relay_unix_socket_server {

// The alert text of `line` (a view into it), or nullopt.
[[nodiscard]] std::optional<std::string_view> AlertTextOf(std::string_view line);

}  // namespace vt_relay_unix_socket_server
