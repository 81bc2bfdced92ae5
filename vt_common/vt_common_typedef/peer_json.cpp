/*
 * Walks the text once with a depth counter and an in-string flag, and gives it to the JSON parser
 * only after that scan has passed.
 */
#include "vt_common/vt_common_typedef/peer_json.hpp"

#include <string>

namespace vt_common_typedef {

bool JsonDepthWithin(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        // Without the check a stray closing bracket would wrap the unsigned counter. With it,
        // "]]]][[" stays at 0, then climbs to 2, and a limit of 1 refuses it.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

toolchains::Result<nlohmann::json> ParsePeerJson(std::string_view text) {
  if (!JsonDepthWithin(text, kMaxJsonDepth)) {
    return toolchains::Fail("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return toolchains::Fail(e.what());
  }
}

}  // namespace vt_common_typedef
