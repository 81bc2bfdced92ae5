// TlsListener: a TCP listener whose connections speak TLS with the server
// settings of a TlsServerContext.
//
// Accept returns the next connection WITHOUT running its handshake: the
// caller hands it to a thread of its own, which calls Handshake, so a slow
// or hostile peer never holds up the accept loop.
//
// Accept fails with kind kExhausted while the process or the system is out
// of descriptors, memory or socket buffers (EMFILE, ENFILE, ENOMEM,
// ENOBUFS): the pending connection stays queued, and the caller should
// pause before accepting again (accept_pacing.hpp).
//
// Close stops the listener: an Accept blocked in another thread, and every
// later one, fails with "use of closed network connection". Connections
// already accepted are not affected. The socket is released by the
// destructor.
//
// Thread-safety: one thread in Accept at a time; Close, Port and Addr from
// any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "toolchains/base/result.hpp"
#include "toolchains/net_tools/tls_conn.hpp"
#include "toolchains/net_tools/tls_context.hpp"

namespace toolchains::net {

class TlsListener {
 public:
  // Listens on IPv4 `host` ("0.0.0.0" for every address, "127.0.0.1", ...)
  // and `port`; port 0 picks a free port (see Port()).
  [[nodiscard]] static Result<std::unique_ptr<TlsListener>> Listen(
      const std::string& host, uint16_t port, std::shared_ptr<const TlsServerContext> ctx);
  ~TlsListener();
  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;

  [[nodiscard]] Result<std::unique_ptr<TlsConn>> Accept();
  void Close();

  [[nodiscard]] uint16_t Port() const { return port_; }
  [[nodiscard]] std::string Addr() const { return addr_; }  // "0.0.0.0:31000"

 private:
  TlsListener(int fd, int wake_fd, uint16_t port, std::string addr,
              std::shared_ptr<const TlsServerContext> ctx);

  const int fd_;
  const int wake_fd_;  // eventfd written by Close to wake Accept
  const uint16_t port_;
  const std::string addr_;
  const std::shared_ptr<const TlsServerContext> ctx_;
  std::atomic<bool> closed_{false};
};

}  // namespace toolchains::net
