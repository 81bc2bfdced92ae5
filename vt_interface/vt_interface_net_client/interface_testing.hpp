// Test helpers for the operator tool, used only by *_test.cpp files: a node
// root in a temporary directory with the certificates and the master key,
// a print capture, a fake command runner, and a stand-in operator port that
// reads the tool's frames and may answer.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "toolchains/crypt/certificate.hpp"
#include "toolchains/net_tools/tls_context.hpp"
#include "toolchains/net_tools/tls_listener.hpp"
#include "toolchains/os_exec/cmd_result.hpp"
#include "vt_common/frame_reassembler.hpp"
#include "vt_interface/vt_interface_net_client/interface_opts.hpp"
#include "vt_interface/vt_interface_net_client/query_run.hpp"

namespace vt_interface_net_client::testing {

using namespace std::chrono_literals;
namespace net = toolchains::net;

inline const std::string kTestKey(32, 'k');

// Opts for a node rooted at `root`, dialling `port`, with short waits.
inline TVTInterfaceOpts FastOpts(const std::string& root, uint16_t port) {
  TVTInterfaceOpts opts;
  opts.Paths.root = root;
  opts.DestinationPort = std::to_string(port);
  opts.AttemptPause = 20ms;
  opts.DialTimeout = 1s;
  opts.SenderDelay = 20ms;
  opts.ReadTimeout = 2s;
  return opts;
}

// Puts the server and client pairs in the certificate directory of `paths`
// and, when `key` is not empty, the master key file.
inline void ProvisionNode(const vt_constants::TevraPaths& paths, const std::string& key) {
  std::filesystem::create_directories(paths.SslDir());
  std::filesystem::create_directories(paths.LogsDir());
  for (const char* name : {"vt_cluster_server", "vt_cluster_client"}) {
    EXPECT_TRUE(toolchains::crypt::CertificateGenerate("server", paths.SslDir() + name, true));
  }
  if (!key.empty()) std::ofstream(paths.CommsKey(), std::ios::binary) << key;
}

class PrintCapture {
 public:
  [[nodiscard]] PrintFn Fn() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  [[nodiscard]] std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Answers every command with `exit_code` and records the command lines.
class FakeRunner {
 public:
  explicit FakeRunner(int exit_code) : exit_code_(exit_code) {}
  [[nodiscard]] TVTCommandRunner Fn() {
    return [this](bool, const std::string& cmd, const std::vector<std::string>& params) {
      std::string line = cmd;
      for (const auto& p : params) line += " " + p;
      commands.push_back(line);
      return toolchains::os_exec::TCmdResult{.Cmd = cmd, .Params = params, .ExitCode = exit_code_};
    };
  }
  std::vector<std::string> commands;

 private:
  int exit_code_;
};

// A stand-in operator port on 127.0.0.1 with the node's own TLS settings.
// It accepts one connection, collects every complete message (the Base64
// text of each frame) and, after the first message, writes `reply` (if
// any) in one write, or closes the connection when `close_after_first`.
// Otherwise the connection stays open until the stand-in ends.
class NodeStandIn {
 public:
  NodeStandIn(const vt_constants::TevraPaths& paths, std::string reply,
              bool close_after_first = false)
      : NodeStandIn(paths, std::vector<std::string>{std::move(reply)}, close_after_first) {}
  // Writes each of `replies` with a write of its own.
  NodeStandIn(const vt_constants::TevraPaths& paths, std::vector<std::string> replies,
              bool close_after_first = false)
      : replies_(std::move(replies)), close_after_first_(close_after_first) {
    const std::string dir = paths.SslDir();
    auto ctx =
        net::TlsServerContext::Create(dir + "vt_cluster_server.crt", dir + "vt_cluster_server.key",
                                      dir + "vt_cluster_client.crt");
    EXPECT_TRUE(ctx.has_value());
    auto listener = net::TlsListener::Listen("127.0.0.1", 0, *ctx);
    EXPECT_TRUE(listener.has_value());
    listener_ = std::move(*listener);
    thread_ = std::thread([this] { Serve(); });
  }
  ~NodeStandIn() {
    done_ = true;
    listener_->Close();
    thread_.join();
  }

  [[nodiscard]] uint16_t Port() const { return listener_->Port(); }
  [[nodiscard]] std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  void Serve() {
    auto conn = listener_->Accept();
    if (!conn) return;
    vt_common::FrameReassembler reassembler;
    std::vector<char> buf(1 << 16);
    while (!done_) {
      auto n = (*conn)->Read(buf, net::Deadline::After(50ms));
      if (!n) {
        if (net::IsTimeout(n.error())) continue;
        break;
      }
      auto outcome = reassembler.Feed(std::string_view(buf.data(), *n));
      if (outcome.status != vt_common::FeedStatus::kComplete) continue;
      bool first = false;
      {
        std::lock_guard lock(mu_);
        messages_.emplace_back(outcome.message);
        first = messages_.size() == 1;
      }
      for (const std::string& reply : replies_) {
        if (first && !reply.empty()) (void)(*conn)->Write(reply, net::Deadline::After(5s));
      }
      if (first && close_after_first_) break;
    }
    (*conn)->Close();
  }

  const std::vector<std::string> replies_;
  const bool close_after_first_;
  std::unique_ptr<net::TlsListener> listener_;
  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
  std::thread thread_;
};

}  // namespace vt_interface_net_client::testing
