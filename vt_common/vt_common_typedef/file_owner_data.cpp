/*
 * Reads the ownership table in two levels: the top-level object is walked entry by entry, and
 * TakeText fetches the two texts of each. The first wrong shape returns an error, so a partly
 * filled table is never handed out.
 */
#include "vt_common/vt_common_typedef/file_owner_data.hpp"

#include <nlohmann/json.hpp>

#include "vt_common/vt_common_typedef/peer_json.hpp"

namespace vt_common_typedef {
namespace {

// A missing or null member leaves out untouched, which means empty here because the caller passes
// a fresh record.
toolchains::Status TakeText(const nlohmann::json& entry, const char* key, std::string& out) {
  const auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return {};
  if (!it->is_string()) return toolchains::Fail(std::string("member ") + key + " is not a text");
  out = it->get<std::string>();
  return {};
}

}  // namespace

toolchains::Result<TVTFileOwnerData> UnmarshalFileOwnerData(std::string_view json) {
  auto parsed = ParsePeerJson(json);
  if (!parsed) return std::unexpected(parsed.error());
  const nlohmann::json& doc = *parsed;
  TVTFileOwnerData table;
  if (doc.is_null()) return table;
  if (!doc.is_object()) return toolchains::Fail("ownership table is not a JSON object");
  for (const auto& [name, entry] : doc.items()) {
    TVTFileOwnerDataInternals internals;
    if (!entry.is_null()) {
      if (!entry.is_object()) return toolchains::Fail("entry " + name + " is not a JSON object");
      if (auto s = TakeText(entry, "owner", internals.Owner); !s) return std::unexpected(s.error());
      if (auto s = TakeText(entry, "group", internals.Group); !s) return std::unexpected(s.error());
    }
    // A null entry gets here too, so its name stays in the table with empty texts.
    table.insert_or_assign(name, std::move(internals));
  }
  return table;
}

}  // namespace vt_common_typedef
