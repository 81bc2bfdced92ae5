// Test helper: a node's file tree under a temporary root, complete enough
// for Init to succeed (tevra.conf with a cluster section, cluster.json,
// owner_data.json, integrity_list.json, client.keys, a shared
// configuration tree, the alert directories of the fixed test date and a
// listening database socket), a state on it with a recording log and a
// fixed clock. Tests break one piece to see one failure. Test-only.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "toolchains/file_tools/temp_dir_for_test.hpp"
#include "toolchains/net_tools/unix_socket.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace vt_cluster_state::testing {

// Local 2024-03-05 12:00:00: the date whose alert directories exist.
inline TVTClusterState::Clock::time_point FixedTestTime() {
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 5;
  local.tm_hour = 12;
  local.tm_isdst = -1;
  return TVTClusterState::Clock::from_time_t(std::mktime(&local));
}

inline std::string TevraConf(const std::string& cluster_section) {
  return "<tevra_config>\n  <global><email_notification>no</email_notification></global>\n" +
         cluster_section + "</tevra_config>\n";
}

inline std::string ClusterSection(const std::string& node_type,
                                  const std::string& disabled = "no") {
  return "  <vc_cluster>\n    <node_type>" + node_type +
         "</node_type>\n    <client_dst_port>31000</client_dst_port>\n"
         "    <master_ip>198.18.0.1</master_ip>\n    <disabled>" +
         disabled + "</disabled>\n  </vc_cluster>\n";
}

inline constexpr const char* kClusterJson = R"({
  "intervals": {
    "agent_registration_check_sec": 5,
    "master": {"recalculate_integrity_list_min": 1, "sync_shared_configs_sec": 60},
    "worker": {"sync_integrity_files_min": 2, "sync_shared_configs_sec": 30}
  },
  "note": "kept"
})";

inline constexpr const char* kAgentKey =
    "0f5e2a9c4b7d1e3f6a8c0b2d4e6f8a1c3e5b7d9f0a2c4e6b8d1f3a5c7e9b0d2f";

class NodeRootForTest {
 public:
  explicit NodeRootForTest(const std::string& node_type = "master") {
    EXPECT_TRUE(dir_.ok());
    paths_.root = dir_.path();
    for (const char* sub : {"etc/shared/default", "queue/db", "logs/alerts/2024/Mar",
                            "vc-cluster/etc", "vc-cluster/data", "vc-cluster/logs"}) {
      std::filesystem::create_directories(paths_.root + "/" + sub);
    }
    Write(paths_.TevraConf(), TevraConf(ClusterSection(node_type)));
    Write(paths_.ClusterJson(), kClusterJson);
    Write(paths_.OwnerDataJson(), R"({"tevra.conf": {"owner": "root", "group": "tevra"}})");
    Write(paths_.IntegrityListJson(), "{\"" + paths_.root + "/etc/\": [\"tevra.conf\"]}");
    Write(paths_.ClientKeys(), std::string("001 web1 10.0.0.1 ") + kAgentKey + "\n");
    Write(paths_.SharedDir() + "/default/agent.conf", "<agent_config/>\n");
    auto listener = toolchains::net::UnixListener::Listen(paths_.WdbSocket());
    EXPECT_TRUE(listener.has_value());
    if (listener) wdb_ = std::move(*listener);
  }

  static void Write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static unsigned Mode(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
  }

  // A fresh state on this root with the recording log and the fixed clock.
  std::unique_ptr<TVTClusterState> NewState() {
    auto state = std::make_unique<TVTClusterState>(LogFn(), paths_);
    state->Now = [] { return FixedTestTime(); };
    return state;
  }

  // Init with fresh channels; the channels stay reachable through the state.
  bool Init(TVTClusterState& state) {
    return state.Init(LogFn(), std::make_shared<TVTTermChan>(kChanTermCapacity),
                      std::make_shared<TVTMainBlockChan>());
  }

  toolchains::LogFn LogFn() {
    return [this](int id, std::string_view text) {
      EXPECT_EQ(id, 0);
      std::lock_guard lock(mu_);
      lines_.emplace_back(text);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t Count(const std::string& line) {
    const auto lines = Lines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }

  const vt_constants::TevraPaths& paths() const { return paths_; }

 private:
  toolchains::testing::TempDirForTest dir_;
  vt_constants::TevraPaths paths_;
  std::unique_ptr<toolchains::net::UnixListener> wdb_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vt_cluster_state::testing
