// Test helper (for *_test.cpp files only): the local node daemon's cluster
// port as the relay sees it. A TLS listener on a loopback port with the
// node's server pair, trusting the cluster client certificate; it accepts
// connections one after another, reassembles the frames of each and keeps
// the alert text of every "alert_data" message, unsealed with the key. It
// reads a connection until the relay ends it, then closes it, as the node
// does. PauseReading makes it stop reading (as a node stopped by SIGSTOP),
// with a small receive buffer so that the relay's writes soon stall.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "toolchains/base/base64.hpp"
#include "toolchains/net_tools/tls_listener.hpp"
#include "toolchains/net_tools/tls_testing.hpp"
#include "vt_common/encrypted_item.hpp"
#include "vt_common/frame_reassembler.hpp"
#include "vt_common/vt_common_typedef/interaction.hpp"
#include "vt_common/vt_constants/paths.hpp"

namespace vt_relay_net_client::testing {

// Writes the node's server pair and the cluster client pair into the
// certificate directory of `paths`.
inline void WriteNodeCerts(const vt_constants::TevraPaths& paths) {
  (void)toolchains::net::testing::MakeCertPair(paths.SslDir(), "vt_cluster_server");
  (void)toolchains::net::testing::MakeCertPair(paths.SslDir(), "vt_cluster_client");
}

class FakeNode {
 public:
  // Listens on `port` (0: any free one) with the server pair `server_pair`
  // (a path without ".crt"/".key"; the node's own pair when empty).
  FakeNode(const vt_constants::TevraPaths& paths, std::string key, uint16_t port = 0,
           std::string server_pair = "")
      : key_(std::move(key)) {
    const std::string dir = paths.SslDir();
    if (server_pair.empty()) server_pair = dir + "vt_cluster_server";
    auto ctx = toolchains::net::TlsServerContext::Create(server_pair + ".crt", server_pair + ".key",
                                                         dir + "vt_cluster_client.crt");
    if (!ctx) {
      ADD_FAILURE() << ctx.error().message();
      return;
    }
    auto listener = toolchains::net::TlsListener::Listen("127.0.0.1", port, *ctx);
    if (!listener) {
      ADD_FAILURE() << listener.error().message();
      return;
    }
    listener_ = std::move(*listener);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeNode() {
    if (!listener_) return;
    listener_->Close();
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    CloseConnection();
    thread_.join();
  }

  [[nodiscard]] std::string Port() const {
    return listener_ ? std::to_string(listener_->Port()) : "1";
  }

  // Waits until `n` alerts have arrived, or until none has arrived for 10
  // seconds (a slow sanitizer build still makes progress); returns them all.
  std::vector<std::string> WaitForAlerts(size_t n) {
    std::unique_lock lock(mu_);
    size_t seen = alerts_.size();
    while (alerts_.size() < n) {
      cv_.wait_for(lock, std::chrono::seconds(10), [&] { return alerts_.size() != seen; });
      if (alerts_.size() == seen) break;
      seen = alerts_.size();
    }
    return alerts_;
  }
  std::vector<std::string> Alerts() {
    std::lock_guard lock(mu_);
    return alerts_;
  }
  // Waits until a client has completed the handshake.
  bool WaitConnected() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return conn_ != nullptr; });
  }
  // Ends the current connection cleanly (the client reads "EOF").
  void CloseConnection() {
    std::lock_guard lock(mu_);
    if (conn_) conn_->Close();
  }
  void PauseReading() {
    std::lock_guard lock(mu_);
    paused_ = true;
  }
  void ResumeReading() {
    std::lock_guard lock(mu_);
    paused_ = false;
    cv_.notify_all();
  }
  [[nodiscard]] int Connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }
  [[nodiscard]] std::vector<std::string> Problems() {
    std::lock_guard lock(mu_);
    return problems_;
  }

 private:
  void Serve() {
    for (;;) {
      auto accepted = listener_->Accept();
      if (!accepted) return;
      std::shared_ptr<toolchains::net::TlsConn> conn = std::move(*accepted);
      const int rcvbuf = 64 * 1024;
      (void)::setsockopt(conn->SocketForTest(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
      if (!conn->Handshake(toolchains::net::Deadline::After(std::chrono::seconds(5)))) continue;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        conn_ = conn;
        ++connections_;
        cv_.notify_all();
      }
      ReadFrames(*conn);
      conn->Close();
    }
  }

  void ReadFrames(toolchains::net::TlsConn& conn) {
    vt_common::FrameReassembler frames;
    std::string buffer(1 << 16, '\0');
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !paused_ || stopping_; });
      }
      auto n = conn.Read(buffer, {});
      if (!n) return;
      auto outcome = frames.Feed(std::string_view(buffer.data(), *n));
      if (outcome.StopsReceiving()) return Problem("bad frame");
      if (outcome.status == vt_common::FeedStatus::kComplete) Take(outcome.message);
    }
  }

  void Take(std::string_view base64) {
    auto json = toolchains::base64::Decode(base64);
    if (!json) return Problem("bad base64");
    auto received = vt_common_typedef::UnmarshalInteraction(*json);
    if (!received || received->interaction.Flag != "alert_data" || !received->interaction.Data ||
        received->interaction.Data->size() != 1) {
      return Problem("unexpected message " + *json);
    }
    auto text = vt_common::ReadEncryptedItem(key_, (*received->interaction.Data)[0]);
    if (!text) return Problem(text.error().message());
    std::lock_guard lock(mu_);
    alerts_.push_back(std::move(*text));
    cv_.notify_all();
  }

  void Problem(std::string what) {
    std::lock_guard lock(mu_);
    problems_.push_back(std::move(what));
  }

  const std::string key_;
  std::unique_ptr<toolchains::net::TlsListener> listener_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<toolchains::net::TlsConn> conn_;
  bool stopping_ = false;
  bool paused_ = false;
  int connections_ = 0;
  std::vector<std::string> alerts_;
  std::vector<std::string> problems_;
  std::thread thread_;
};

}  // namespace vt_relay_net_client::testing
