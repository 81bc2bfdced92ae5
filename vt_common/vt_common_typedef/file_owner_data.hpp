// TVTFileOwnerData: the ownership table owner_data.json, a JSON object from
// a file's base name to the user and group that a synced copy of the file
// is given: {"tevra.conf": {"owner": "root", "group": "tevra"}, ...}.
//
// Reading follows the usual decoder rules: members other than "owner" and
// "group" are ignored, a missing or null member leaves its text empty, a
// null entry is an entry with two empty texts, and a top-level null is an
// empty table. Any other shape (not an object, a member that is not a text)
// fails the whole read, as does text nested deeper than kMaxJsonDepth
// (peer_json.hpp). Stateless; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "toolchains/base/result.hpp"

namespace vt_common_typedef {

struct TVTFileOwnerDataInternals {
  std::string Owner;  // "owner"
  std::string Group;  // "group"

  bool operator==(const TVTFileOwnerDataInternals&) const = default;
};

using TVTFileOwnerData = std::map<std::string, TVTFileOwnerDataInternals, std::less<>>;

[[nodiscard]] toolchains::Result<TVTFileOwnerData> UnmarshalFileOwnerData(std::string_view json);

}  // namespace vt_common_typedef
