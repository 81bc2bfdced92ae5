// Test helper, used only by *_test.cpp files: a node root whose bin/ holds
// the test bed's agent_control and agent_groups (symbolic links to the
// built programs, which then read <root>/testbed-state/agents.json and
// record every run in calls.jsonl beside it).
#pragma once

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vt_cluster_state::testing {

class AgentToolsForTest {
 public:
  // Installs both programs under `root`/bin; false when that fails.
  [[nodiscard]] static bool Install(const std::string& root, const std::string& control_bin,
                                    const std::string& groups_bin) {
    std::error_code ec;
    std::filesystem::create_directories(root + "/bin", ec);
    std::filesystem::create_directories(root + "/testbed-state", ec);
    std::filesystem::create_symlink(control_bin, root + "/bin/agent_control", ec);
    if (ec) return false;
    std::filesystem::create_symlink(groups_bin, root + "/bin/agent_groups", ec);
    return !ec;
  }

  // Replaces `root`/bin/agent_control with a shell script of `body`
  // (after "#!/bin/sh"); false when that fails.
  [[nodiscard]] static bool InstallScript(const std::string& root, const std::string& body) {
    const std::string path = root + "/bin/agent_control";
    std::error_code ec;
    std::filesystem::create_directories(root + "/bin", ec);
    std::filesystem::remove(path, ec);
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
    return !ec;
  }

  static void WriteState(const std::string& root, const nlohmann::json& state) {
    std::ofstream(root + "/testbed-state/agents.json") << state.dump();
  }

  // The recorded runs of `program`, as their argument lists, in order.
  [[nodiscard]] static std::vector<std::vector<std::string>> Calls(const std::string& root,
                                                                   const std::string& program) {
    std::vector<std::vector<std::string>> calls;
    std::ifstream in(root + "/testbed-state/calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto call = nlohmann::json::parse(line, nullptr, false);
      if (call.is_object() && call.value("program", "") == program) {
        calls.push_back(call["args"].get<std::vector<std::string>>());
      }
    }
    return calls;
  }
};

}  // namespace vt_cluster_state::testing
