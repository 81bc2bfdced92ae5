// The agent-keys file entry parser on every line of the input (split at
// "\n", as the file is read). The log text of a line must never show the
// line's key: checked for keys long enough and without blanks that no other
// field contains, which a log text can then only hold by showing the key.
#include "vt_cluster_daemon/vt_cluster_state/client_keys_entry.hpp"

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "vt_common/vt_constants/manager_patterns.hpp"

namespace {

bool KeyMustStayHidden(const vt_cluster_state::TVTClientKeysEntry& e) {
  if (e.Key.size() < 16 || e.Key.find_first_of(" \t\r\n\v\f") != std::string::npos) return false;
  for (const std::string* field : {&e.ID, &e.Name, &e.IP}) {
    if (field->find(e.Key) != std::string::npos) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const RE2 pattern(vt_constants::kClientKeysPattern);
  std::string_view rest = vt_fuzz::AsText(data, size);
  while (true) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    const auto entry = vt_cluster_state::ParseClientKeysEntry(pattern, line);
    const std::string shown = vt_cluster_state::ClientKeysEntryLogText(pattern, line);
    if (entry && KeyMustStayHidden(*entry) && shown.find(entry->Key) != std::string::npos) {
      __builtin_trap();
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return 0;
}
