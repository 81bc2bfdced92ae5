// Test helper, used only by *_test.cpp files: a peer connection whose far
// end never reads, as a worker stopped with SIGSTOP looks once its socket
// buffers are full. Every Write waits until its deadline and fails with
// "i/o timeout" (or until Close, "use of closed network connection");
// nothing is ever read. Counts the writes it was asked for.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "toolchains/net_tools/conn.hpp"

namespace vt_cluster_state::testing {

class StalledConnForTest final : public toolchains::net::Conn {
 public:
  explicit StalledConnForTest(std::string addr) : addr_(std::move(addr)) {}

  toolchains::Status Handshake(const toolchains::net::Deadline& /*deadline*/) override {
    return {};
  }
  toolchains::Result<size_t> Read(std::span<char>,
                                  const toolchains::net::Deadline& deadline) override {
    if (!Wait(deadline)) return toolchains::net::FailClosed();
    return toolchains::net::FailTimeout();
  }
  toolchains::Status Write(std::string_view, const toolchains::net::Deadline& deadline) override {
    ++writes_;
    writing_ = true;
    const bool open = Wait(deadline);
    writing_ = false;
    if (!open) return toolchains::net::FailClosed();
    return toolchains::net::FailTimeout();
  }
  void Close() override { closed_ = true; }
  std::string RemoteIP() const override { return addr_.substr(0, addr_.find(':')); }
  std::string RemoteAddr() const override { return addr_; }

  [[nodiscard]] int Writes() const { return writes_; }
  [[nodiscard]] bool Writing() const { return writing_; }
  [[nodiscard]] bool Closed() const { return closed_; }

 private:
  // False when closed before the deadline (a deadline that is not set
  // never passes: only Close ends the wait).
  bool Wait(const toolchains::net::Deadline& deadline) const {
    while (!closed_) {
      if (deadline.Expired()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  const std::string addr_;
  std::atomic<int> writes_{0};
  std::atomic<bool> writing_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace vt_cluster_state::testing
