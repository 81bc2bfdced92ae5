// Small value types of TVTClusterState's fields and operations.
// Plain values; not synchronised.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "toolchains/file_tools/file_owner.hpp"

namespace vt_cluster_state {

// Room of the queues between the node's threads.
inline constexpr size_t kQueueCapacity = 4096;

// Numeric ids of a user and a group looked up by name.
using TVTUserGroupIds = toolchains::file_tools::TFileOwner;

// Result of the agent keys digest refresh: Changed with the file's bytes
// when the digest differs from the one last stored.
struct TVTClientKeysMD5Update {
  bool Changed = false;
  std::string Bytes;
};

// Integrity list: directory prefix (ending in "/") -> file names.
using TVTIntegrityList = std::map<std::string, std::vector<std::string>>;
// Shared configuration digests: directory key ("root" for the top) ->
// file name -> MD5 digest (16 bytes).
using TVTSharedConfigHashMap = std::map<std::string, std::map<std::string, std::string>>;
// Agent ID -> component -> time stamp text.
using TVTTableTimeStampMap = std::map<std::string, std::map<std::string, std::string>>;
// Agent ID -> table -> sender -> arrival time of the transfer's last row.
using TVTRowQueueLockMap =
    std::map<std::string,
             std::map<std::string, std::map<std::string, std::chrono::system_clock::time_point>>>;

struct TVTQueueDepth {
  std::string Name;
  size_t Size = 0;
  size_t Capacity = 0;
};

// A period member of cluster.json: its path under the top-level object and
// the seconds one unit of it stands for.
struct TVTClusterInterval {
  std::vector<std::string_view> Path;
  int UnitSeconds = 1;
};

// The three periods without default; cluster.json must hold them as numbers.
inline const TVTClusterInterval kAgentRegistrationCheckInterval{
    {"intervals", "agent_registration_check_sec"}, 1};
inline const TVTClusterInterval kRecalculateIntegrityListInterval{
    {"intervals", "master", "recalculate_integrity_list_min"}, 60};
inline const TVTClusterInterval kSyncIntegrityFilesInterval{
    {"intervals", "worker", "sync_integrity_files_min"}, 60};

}  // namespace vt_cluster_state
