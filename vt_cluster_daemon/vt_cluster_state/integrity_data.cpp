// The integrity list integrity_list.json at start and whenever a worker
// receives a new copy: its digest, then its content (the digest is stored
// first, so a copy that does not parse is not parsed again until it
// changes). The caller holds IntegrityMux. Also the check that the two
// settings files a peer may send (cluster.json, integrity_list.json) parse
// and hold what the node needs, before they are sent or written.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "toolchains/file_tools/file_read.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_data.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"
#include "vt_common/vt_common_typedef/peer_json.hpp"

namespace vt_cluster_state {
namespace {

constexpr std::string_view kTag =
    "vt_cluster_state_typedef:TVTClusterState:LaunchIntegrityHasher:error - ";

// A JSON object of prefix -> list of names; a null list is an empty one.
toolchains::Result<TVTIntegrityList> ParseIntegrityList(std::string_view text) {
  auto parsed = vt_common_typedef::ParsePeerJson(text);
  if (!parsed) return std::unexpected(parsed.error());
  const nlohmann::json& doc = *parsed;
  TVTIntegrityList list;
  if (doc.is_null()) return list;
  if (!doc.is_object()) return toolchains::Fail("not an object");
  for (const auto& [prefix, names] : doc.items()) {
    std::vector<std::string>& out = list[prefix];
    if (names.is_null()) continue;
    if (!names.is_array()) return toolchains::Fail("not a list");
    for (const auto& name : names) {
      if (!name.is_string()) return toolchains::Fail("not a text");
      out.push_back(name.get<std::string>());
    }
  }
  return list;
}

}  // namespace

std::vector<std::string> TVTClusterState::IntegrityListedPaths() const {
  std::vector<std::string> paths;
  for (const auto& [prefix, names] : IntegrityUnmarshalledList) {
    for (const std::string& name : names) paths.push_back(prefix + name);
  }
  return paths;
}

toolchains::Status TVTClusterState::SettingsFileCheck(const std::string& path,
                                                      std::string_view bytes) const {
  if (path == Paths.IntegrityListJson()) {
    auto list = ParseIntegrityList(bytes);
    if (!list) return std::unexpected(list.error());
    return {};
  }
  if (path != Paths.ClusterJson()) return {};
  auto parsed = vt_common_typedef::ParsePeerJson(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return toolchains::Fail("cluster.json is not an object");
  return CheckRequiredClusterNumbers(*parsed);
}

toolchains::Status TVTClusterState::InitIntegrityData() {
  const std::string path = Paths.IntegrityListJson();
  auto bytes = toolchains::file_tools::FileReadBytes(path);
  if (!bytes) return toolchains::Fail(fmt::format("{}Failed to read {}", kTag, path));
  auto digest = Hasher.Hash(*bytes, "md5");
  if (!digest) return toolchains::Fail(fmt::format("{}Failed to hash file {}", kTag, path));
  IntegrityListMD5 = std::move(*digest);
  auto list = ParseIntegrityList(*bytes);
  if (!list) return toolchains::Fail(fmt::format("{}Failed to unmarshal integrity list", kTag));
  IntegrityUnmarshalledList = std::move(*list);
  return {};
}

}  // namespace vt_cluster_state
