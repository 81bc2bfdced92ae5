// An in-memory Conn pair for testing protocol code without sockets.
//
// MakeMemConnPair returns two connected ends. What one end writes the other
// reads, with the frame boundaries kept: one Read returns bytes of at most
// one written frame, split further when the reader's buffer is smaller.
// Writes never block (the queues are unbounded), so write deadlines never
// expire. Closing an end makes the peer's reads end with "EOF" once the
// frames already written are read, and the peer's writes fail with
// "broken pipe"; the closed end's own calls fail with
// "use of closed network connection".
//
// Error switches, for fakes of a failing transport:
//   InjectWriteError(e) - while set, Write fails with e and sends nothing.
//   InjectReadError(e)  - once the frames already written are read, Read
//                         fails with e (instead of waiting or "EOF").
//
// Thread-safety: as Conn; both ends share one lock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "toolchains/net_tools/conn.hpp"

namespace toolchains::net {

struct MemLink;

class MemConn final : public Conn {
 public:
  MemConn(std::shared_ptr<MemLink> link, int side, std::string remote_addr);
  ~MemConn() override;

  // No handshake in memory: always ok.
  [[nodiscard]] Status Handshake(const Deadline& /*deadline*/) override { return {}; }
  [[nodiscard]] Result<size_t> Read(std::span<char> buf, const Deadline& deadline) override;
  [[nodiscard]] Status Write(std::string_view frame, const Deadline& deadline) override;
  void Close() override;
  // Frames written by the peer and not yet read whole.
  [[nodiscard]] bool HasBufferedInput() const override;
  [[nodiscard]] std::string RemoteIP() const override;
  [[nodiscard]] std::string RemoteAddr() const override { return remote_addr_; }

  void InjectWriteError(std::optional<Error> error);
  void InjectReadError(Error error);

 private:
  const std::shared_ptr<MemLink> link_;
  const int side_;  // 0 or 1: which inbox this end reads
  const std::string remote_addr_;
};

struct MemConnPair {
  std::shared_ptr<MemConn> a;
  std::shared_ptr<MemConn> b;
};

// `a_addr` and `b_addr` are the ends' own addresses ("ip:port"), so
// a->RemoteAddr() == b_addr and b->RemoteAddr() == a_addr.
[[nodiscard]] MemConnPair MakeMemConnPair(std::string a_addr = "127.0.0.1:40000",
                                          std::string b_addr = "127.0.0.1:31000");

}  // namespace toolchains::net
