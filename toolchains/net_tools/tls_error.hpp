// The one place where TLS and socket failures become error texts.
//
//   - the peer's close_notify, or the TCP stream ending at a record boundary:
//       exactly "EOF"
//   - the TCP stream ending inside a record: exactly "unexpected EOF"
//   - a failed send or recv: "<op> tcp <local>-><remote>: <op>: <errno text>",
//       the errno text in lower case ("broken pipe", "connection reset by
//       peer")
//   - anything OpenSSL reports: "tls: " and the reasons drained from the
//       thread's OpenSSL error queue ("tls: certificate verify failed
//       (self-signed certificate)", "tls: tlsv13 alert certificate required")
//
// Internal to net_tools. Stateless; call on the thread that made the failed
// SSL call, right after it (the OpenSSL error queue is per thread).
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <string_view>

#include "toolchains/base/result.hpp"
#include "toolchains/net_tools/socket_bio.hpp"

namespace toolchains::net {

// The errno's text as the rest of the system prints it: lower-case first
// letter ("broken pipe", "connection refused").
[[nodiscard]] std::string ErrnoText(int err);

// Empties this thread's OpenSSL error queue into one text, reasons joined by
// "; " (duplicates dropped); empty when the queue was empty.
[[nodiscard]] std::string DrainSslErrors();

// Error for a failed SSL_* call whose SSL_get_error() was `ssl_error` (any
// result but SSL_ERROR_WANT_READ/WRITE). `addrs` is "<local>-><remote>".
// Drains the error queue.
[[nodiscard]] Error MapSslFailure(const SSL* ssl, int ssl_error, const SocketBioState& bio,
                                  std::string_view addrs);

}  // namespace toolchains::net
