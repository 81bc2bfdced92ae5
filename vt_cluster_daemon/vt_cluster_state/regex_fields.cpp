/*
 * Replaces each match in a copy of the line with one of its capture groups, 0 to 9.
 */
#include "vt_cluster_daemon/vt_cluster_state/regex_fields.hpp"

namespace vt_cluster_state {

std::string ReplaceMatchesWithGroup(const RE2& re, std::string_view line, int group) {
  std::string out(line);
  const char rewrite[] = {'\\', static_cast<char>('0' + group), '\0'};
  RE2::GlobalReplace(&out, re, rewrite);
  return out;
}

}  // namespace vt_cluster_state
