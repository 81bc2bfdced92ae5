// TLS settings of the cluster's listeners and clients, built once and shared
// by every connection made with them.
//
// TlsServerContext (cluster and operator ports): TLS 1.2 or higher; for TLS
// 1.2 exactly the suites ECDHE-RSA-AES256-GCM-SHA384, ECDHE-RSA-AES256-SHA,
// AES256-GCM-SHA384, AES256-SHA in that order, the server's order winning;
// key-exchange groups P-521, P-384, P-256 in that order; a client
// certificate is required and must verify against the pinned certificate
// file (the only trust anchor; host names are not compared). Sessions are
// not resumed: every connection verifies its client afresh.
//
// TlsClientContext (worker link, relay, operator tool): TLS 1.2 or higher;
// presents the client pair; the server's certificate must verify against the
// pinned certificate file (host names are not compared). Empty client
// certificate and key paths make a client that presents no certificate.
//
// Certificate files are PEM; the certificate file may hold a chain; keys may
// be PKCS#1 ("RSA PRIVATE KEY") or PKCS#8. The pinned file may hold several
// certificates; each is a trust anchor, and a peer certificate that is itself
// one of them verifies.
//
// Thread-safety: immutable after Create; share freely. native_handle() is
// for TlsListener/TlsDial, and for tests that change settings before use.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "toolchains/base/result.hpp"

namespace toolchains::net {

class TlsServerContext {
 public:
  [[nodiscard]] static Result<std::shared_ptr<TlsServerContext>> Create(
      const std::string& cert_path, const std::string& key_path,
      const std::string& trusted_client_cert_path);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  [[nodiscard]] SSL_CTX* native_handle() const { return ctx_; }

 private:
  explicit TlsServerContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* const ctx_;
};

class TlsClientContext {
 public:
  [[nodiscard]] static Result<std::shared_ptr<TlsClientContext>> Create(
      const std::string& client_cert_path, const std::string& client_key_path,
      const std::string& trusted_server_cert_path);
  ~TlsClientContext();
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;

  [[nodiscard]] SSL_CTX* native_handle() const { return ctx_; }

 private:
  explicit TlsClientContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* const ctx_;
};

}  // namespace toolchains::net
