/*
 * Turns a client.keys line into its four fields, and into a text for logs that leaves out the key.
 */
#include "vt_cluster_daemon/vt_cluster_state/client_keys_entry.hpp"

#include "vt_cluster_daemon/vt_cluster_state/regex_fields.hpp"

namespace vt_cluster_state {
namespace {

constexpr std::string_view kBlanks = " \t\n\v\f\r";

// Gives an empty view for a line of blanks only, and the rest of the line when no blank follows
// the field.
std::string_view FirstField(std::string_view line) {
  const size_t begin = line.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  line.remove_prefix(begin);
  return line.substr(0, line.find_first_of(kBlanks));
}

}  // namespace

std::optional<TVTClientKeysEntry> ParseClientKeysEntry(const RE2& re, std::string_view line) {
  if (!RE2::PartialMatch(line, re)) return std::nullopt;
  return TVTClientKeysEntry{
      .ID = ReplaceMatchesWithGroup(re, line, 1),
      .Name = ReplaceMatchesWithGroup(re, line, 2),
      .IP = ReplaceMatchesWithGroup(re, line, 3),
      .Key = ReplaceMatchesWithGroup(re, line, 4),
  };
}

std::string ClientKeysEntryLogText(const RE2& re, std::string_view line) {
  if (auto entry = ParseClientKeysEntry(re, line)) {
    return entry->ID + " " + entry->Name + " " + entry->IP;
  }
  // Without a match nobody can tell which part is the key, so only the first field is shown.
  return std::string(FirstField(line));
}

}  // namespace vt_cluster_state
