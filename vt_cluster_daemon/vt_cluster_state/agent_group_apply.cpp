// A worker applies the master's groups: for each agent the group file under
// the manager's agent-groups directory, then the agent's row of the global
// database. Runs on the thread that handles the master's messages.
//
// Names come from the master and become file contents and, in the manager,
// directory names: a name the check of vt_common/agent_group_params.hpp
// refuses is logged and that pair skipped. Files are replaced whole
// (temporary file + rename): an existing file keeps its mode and owner, a
// new one gets 0660 with group AgentGroupFileGroup. After the first
// database time-out the remaining files are still written, but their
// database updates are skipped (one line), so a hung daemon costs one wait.
#include <errno.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "toolchains/file_tools/atomic_replace.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"
#include "vt_common/agent_group_params.hpp"
#include "vt_common/row_parsers/agent_id.hpp"

namespace vt_cluster_state {
namespace {

namespace ft = toolchains::file_tools;
constexpr std::string_view kPrefix = "TVTClusterClient:ProcessAgentGroupUpdates:";

// Creates `dir` and its missing parents, each 0770.
toolchains::Status MakeDirs(const std::filesystem::path& dir) {
  if (dir.empty() || std::filesystem::is_directory(dir)) return {};
  if (auto parent = MakeDirs(dir.parent_path()); !parent) return parent;
  if (::mkdir(dir.c_str(), 0770) != 0 && errno != EEXIST) {
    return toolchains::Fail("mkdir " + dir.string() + ": " + std::strerror(errno));
  }
  return {};
}

// The SQL of one agent's group; single quotes doubled.
std::string GroupUpdateStatement(const std::string& id, std::string_view name) {
  const int64_t number = *vt_common::ParseDecimal(id);
  if (name.empty())
    return fmt::format(R"(UPDATE agent SET "group" = NULL WHERE "id" = {};)", number);
  std::string quoted;
  for (const char c : name) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  return fmt::format(R"(UPDATE agent SET "group" = '{}' WHERE "id" = {};)", quoted, number);
}

}  // namespace

// The file step of one agent; false (logged) when it failed.
static bool WriteGroupFile(TVTClusterState& state, const std::string& id, const std::string& name) {
  const std::string path = state.Paths.AgentGroupsDir() + "/" + id;
  if (name.empty()) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    state.Log(0, fmt::format("{}error - Failed to remove group file for agent {}: {}", kPrefix, id,
                             std::strerror(errno)));
    return false;
  }
  if (auto made = MakeDirs(state.Paths.AgentGroupsDir()); !made) {
    state.Log(0, fmt::format("{}error - Failed to create agent-groups directory: {}", kPrefix,
                             made.error().message()));
    return false;
  }
  ft::TReplaceOptions options{.Mode = 0660, .KeepExistingMode = true, .KeepExistingOwner = true};
  if (auto gid = ft::LookupGroupId(state.AgentGroupFileGroup)) {
    options.Owner = ft::TFileOwner{::getuid(), *gid};
  }
  if (auto written = ft::FileReplaceAtomic(path, name + "\n", options); !written) {
    state.Log(0, fmt::format("{}error - Failed to write group file for agent {}: {}", kPrefix, id,
                             written.error().message()));
    return false;
  }
  return true;
}

void TVTClusterState::ApplyAgentGroupUpdates(const TVTAgentGroupMap& updates) {
  bool database_skipped = false;
  for (const auto& [raw_id, name] : updates) {
    auto id = vt_common::FormatAgentID(raw_id);
    if (!id) {
      Log(0, fmt::format("{}error - Invalid agent id '{}': {}", kPrefix, raw_id,
                         id.error().message()));
      continue;
    }
    if (*id == "000") {
      Log(0, fmt::format("{}info - Skipping agent 000 (local manager agent)", kPrefix));
      continue;
    }
    if (auto checked = vt_common::AgentGroupNameCheck(name); !checked) {
      Log(0, fmt::format("{}error - Refused group name for agent {}: {}", kPrefix, *id,
                         checked.error().message()));
      continue;
    }
    if (!WriteGroupFile(*this, *id, name) || database_skipped) continue;
    auto updated = DBGlobalUpdate(GroupUpdateStatement(*id, name));
    if (updated) {
      Metrics.SyncSucceeded(TVTSyncKind::kGroups, Now());
      Log(0, fmt::format("{}info - Updated agent {} group to '{}'", kPrefix, *id, name));
      continue;
    }
    Log(0, fmt::format("{}error - Failed to update agent {} group to '{}': {}", kPrefix, *id, name,
                       updated.error().message()));
    if (updated.error().Is(toolchains::ErrorKind::kTimeout)) {
      database_skipped = true;
      Log(0, fmt::format("{}warning - Database timed out; the remaining group files are written "
                         "without database updates",
                         kPrefix));
    }
  }
}

}  // namespace vt_cluster_state
