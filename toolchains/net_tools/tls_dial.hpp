// TlsDial: opens a TLS connection to a listener, as a client with the
// settings of a TlsClientContext.
//
// Resolves `host` (IPv4), connects and completes the handshake, all within
// `timeout` (5 seconds by default, the cluster's connect time-out). The
// connection returned is ready for Read and Write.
//
// Errors: "dial tcp <host>:<port>: <reason>" for resolving and connecting
// ("connect: connection refused", "i/o timeout"); a failed handshake returns
// the handshake's error ("tls: certificate verify failed (...)", "EOF",
// "i/o timeout").
//
// Thread-safety: any thread; blocks the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "toolchains/base/result.hpp"
#include "toolchains/net_tools/tls_conn.hpp"
#include "toolchains/net_tools/tls_context.hpp"

namespace toolchains::net {

inline constexpr std::chrono::seconds kDialTimeout{5};

[[nodiscard]] Result<std::unique_ptr<TlsConn>> TlsDial(
    const std::string& host, uint16_t port, const TlsClientContext& ctx,
    std::chrono::milliseconds timeout = kDialTimeout);

}  // namespace toolchains::net
