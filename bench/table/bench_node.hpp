// A node for the table benches: a cluster state of the given role whose
// root is a fresh directory under /tmp, its own stand-in database daemon
// serving the root's database socket, and the state's database socket
// connected. Everything goes when the node does. ReadFrame reads a frame
// of a node's link back into its message.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "testbed/wdb_standin/wdb_standin.hpp"
#include "toolchains/base/base64.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"
#include "vt_common/vt_common_typedef/interaction.hpp"

namespace bench_table {

struct Node {
  std::string root;
  std::unique_ptr<testbed::WdbStandIn> standin;
  std::unique_ptr<vt_cluster_state::TVTClusterState> state;

  Node(std::string_view role, const std::string& master_key) {
    char pattern[] = "/tmp/vt_table_bench_XXXXXX";
    root = ::mkdtemp(pattern);
    std::filesystem::create_directories(root + "/queue/db");
    state = std::make_unique<vt_cluster_state::TVTClusterState>([](int, std::string_view) {},
                                                                vt_constants::TevraPaths{root});
    state->Config.VcCluster = vt_tevra::TVTevraConfigCluster{.NodeType = std::string(role)};
    state->SetMasterKey(master_key);
    auto started = testbed::WdbStandIn::Start(state->Paths.WdbSocket(), root + "/data");
    if (!started) Die(started.error().message());
    standin = std::move(*started);
    auto conn = state->InitDatabaseSocket();
    if (!conn) Die(conn.error().message());
    toolchains::MutexLock lock(&state->DBReadWriteMux);
    state->DBConn = std::move(*conn);
  }
  ~Node() {
    state.reset();
    standin.reset();
    std::filesystem::remove_all(root);
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Runs `command` on the stand-in directly; exits when it is not "ok".
  void Seed(const std::string& command) {
    const std::string answer = standin->AnswerForTest(command);
    if (!answer.starts_with("ok")) Die(command + ": " + answer);
  }

  [[noreturn]] static void Die(const std::string& what) {
    std::fprintf(stderr, "table bench node: %s\n", what.c_str());
    std::exit(1);
  }
};

// A frame as a node's link reads it ("<flag>:<Base64 of the message>");
// exits on a frame that is not one.
inline vt_common_typedef::ReceivedInteraction ReadFrame(const std::string& frame) {
  auto json = toolchains::base64::Decode(std::string_view(frame).substr(frame.find(':') + 1));
  if (!json) Node::Die("a frame that is not Base64");
  auto message = vt_common_typedef::UnmarshalInteraction(*json);
  if (!message) Node::Die("a frame that is not a message");
  return *message;
}

}  // namespace bench_table
