// Entries of the agent keys file client.keys: one line of four fields
// (agent ID, name, address, key) found by the entry pattern ReClientKeys.
// Each field is taken by replacing the pattern's matches with one group
// (see regex_fields.hpp), so a line with text before its ID yields fields
// that all begin with that text.
//
// Log texts never carry an agent key: ClientKeysEntryLogText is the one way
// an entry is shown in a log line or an error text.
// Stateless; any thread.
#pragma once

#include <re2/re2.h>

#include <optional>
#include <string>
#include <string_view>

namespace vt_cluster_state {

struct TVTClientKeysEntry {
  std::string ID;
  std::string Name;
  std::string IP;
  std::string Key;
};

// Fields of `line`, or nullopt when the pattern finds no match in it.
[[nodiscard]] std::optional<TVTClientKeysEntry> ParseClientKeysEntry(const RE2& re,
                                                                     std::string_view line);

// ID, name and address joined by single spaces; a line that does not parse
// is shown as its first whitespace-separated field only ("" when it has none).
[[nodiscard]] std::string ClientKeysEntryLogText(const RE2& re, std::string_view line);

}  // namespace vt_cluster_state
