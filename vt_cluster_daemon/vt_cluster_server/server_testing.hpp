// Test helpers for the listener and the link, used only by *_test.cpp
// files: a log that tests can wait on, and a node state in a temporary
// directory with its role and key material set as Init would set them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "toolchains/base/log_fn.hpp"
#include "toolchains/crypt/ecdsa_key.hpp"
#include "toolchains/crypt/random.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"
#include "vt_common/frame.hpp"

namespace vt_cluster_server::testing {

class LogCapture {
 public:
  [[nodiscard]] toolchains::LogFn Fn() {
    return [this](int, std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      changed_.notify_all();
    };
  }

  [[nodiscard]] std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // Lines containing `part`.
  [[nodiscard]] int Count(std::string_view part) const {
    std::lock_guard lock(mu_);
    return CountLocked(part);
  }

  // Waits until at least `times` lines contain `part`.
  [[nodiscard]] bool WaitFor(std::string_view part, int times = 1,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return CountLocked(part) >= times; });
  }

  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  [[nodiscard]] int CountLocked(std::string_view part) const {
    int n = 0;
    for (const auto& line : lines_) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// A state rooted at `root` for a node of `node_type` ("master"/"worker"),
// with a fresh exchange pair and, when given, the master key in memory.
inline std::unique_ptr<vt_cluster_state::TVTClusterState> MakeState(
    const std::string& root, const std::string& node_type, toolchains::LogFn log,
    const std::string& master_key = "", const std::string& master_port = "31000") {
  auto state = std::make_unique<vt_cluster_state::TVTClusterState>(
      std::move(log), vt_constants::TevraPaths{.root = root});
  state->Config.VcCluster = vt_tevra::TVTevraConfigCluster{
      .NodeType = node_type, .ClientDestPort = master_port, .MasterIP = "127.0.0.1"};
  auto pair = toolchains::crypt::GenerateECDSAKeyPair();
  if (pair) {
    state->EcdsaPrivKey = std::move(pair->private_key);
    state->EcdsaPubKey = std::move(pair->public_key);
  }
  if (!master_key.empty()) state->SetMasterKey(master_key);
  return state;
}

inline std::string Frame(std::string flag, std::optional<std::vector<std::string>> data) {
  return vt_common::EncodeInteraction(
      vt_common_typedef::TVTInteraction{std::move(flag), std::move(data)});
}

}  // namespace vt_cluster_server::testing
