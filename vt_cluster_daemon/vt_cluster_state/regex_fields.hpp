// Taking a field out of a line with a pattern the way the manager's line
// formats are read here: the field is the line with every match of the
// pattern replaced by one capture group. Text outside the matches stays, so
// text in front of an unanchored match prefixes the field.
// Stateless; any thread.
#pragma once

#include <re2/re2.h>

#include <string>
#include <string_view>

namespace vt_cluster_state {

// `group` is 1..9. A line without a match comes back unchanged.
[[nodiscard]] std::string ReplaceMatchesWithGroup(const RE2& re, std::string_view line, int group);

}  // namespace vt_cluster_state
