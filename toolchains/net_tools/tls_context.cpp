/*
 * Builds the SSL_CTX from which server and client connections are made. Both Create functions run
 * a fixed chain: NewContext for the settings common to the two roles, LoadPair for this end's own
 * identity, Pin for whom it accepts; the server applies its cipher and session rules before
 * loading the pair. The first step to fail ends the chain with its error, and CtxPtr frees the
 * half-built context. On success release() passes ownership to the wrapper object, whose
 * destructor frees it.
 */
#include "toolchains/net_tools/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string_view>

#include "toolchains/net_tools/tls_error.hpp"

namespace toolchains::net {
namespace {

constexpr const char* kServerTls12Ciphers =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA:AES256-GCM-SHA384:AES256-SHA";
// Must equal the number of names in the list above: ApplyServerSettings refuses to build a context
// when the two differ.
constexpr int kServerTls12CipherCount = 4;
constexpr const char* kServerGroups = "P-521:P-384:P-256";
constexpr size_t kReadBufferBytes = 64 * 1024;

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

Error SslFailure(const std::string& what) {
  const std::string reasons = DrainSslErrors();
  return Error("tls: " + what + (reasons.empty() ? "" : ": " + reasons));
}

Result<CtxPtr> NewContext(const SSL_METHOD* method) {
  CtxPtr ctx(SSL_CTX_new(method));
  if (!ctx) return std::unexpected(SslFailure("creating context"));
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return std::unexpected(SslFailure("setting the minimum version"));
  }
  // A peer that ends the TCP stream without close_notify is reported by the
  // connection ("EOF" or "unexpected EOF"), not turned into a fatal alert.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // No renegotiation: a handshake message in the middle of the stream would
  // let a read need a write (and the other way round) under one frame.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  // Partial writes stay off: one SSL_write sends the whole frame.
  SSL_CTX_clear_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
  // One recv may fetch many records; SSL_read still returns one at most.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  // Read-ahead can fetch no more than this buffer holds: 64 KB takes three full 16 KB records with
  // their overhead, and part of a fourth.
  SSL_CTX_set_default_read_buffer_len(ctx.get(), kReadBufferBytes);
  return ctx;
}

Status LoadPair(SSL_CTX* ctx, const std::string& cert_path, const std::string& key_path) {
  // The certificate goes in before the key, so the final check has both halves to compare. In a
  // chain file the first certificate is this end's own and the others are sent along as its
  // issuers.
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_path.c_str()) != 1) {
    return std::unexpected(SslFailure("loading certificate " + cert_path));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    return std::unexpected(SslFailure("loading private key " + key_path));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return std::unexpected(SslFailure("private key " + key_path + " does not match " + cert_path));
  }
  return {};
}

// Makes the certificates of `path` the context's only trust anchors and
// requires the peer to verify against them.
Status Pin(SSL_CTX* ctx, const std::string& path, int verify_mode, bool name_as_client_ca) {
  BIO* file = BIO_new_file(path.c_str(), "r");
  if (file == nullptr) return std::unexpected(SslFailure("reading pinned certificate " + path));
  X509_STORE* store = X509_STORE_new();
  int count = 0;
  bool ok = store != nullptr;
  while (ok) {
    X509* cert = PEM_read_bio_X509(file, nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    // The store and the client CA list keep what they need themselves, so this loop's reference is
    // freed on success and failure alike. The CA list holds the names a server sends when it asks
    // for a certificate, which helps a client pick a matching one.
    ok = X509_STORE_add_cert(store, cert) == 1 &&
         (!name_as_client_ca || SSL_CTX_add_client_CA(ctx, cert) == 1);
    X509_free(cert);
    ++count;
  }
  BIO_free(file);
  ERR_clear_error();  // the loop ends on "no start line"
  // A file without a certificate is an error here, at start-up, instead of an empty store that
  // would reject each peer later. The store may be null at this point, which X509_STORE_free
  // accepts.
  if (!ok || count == 0) {
    X509_STORE_free(store);
    return std::unexpected(Error("tls: no usable certificate in pinned file " + path));
  }
  // Lets a chain end at a pinned certificate that is not self-signed; without the flag OpenSSL
  // would go on looking for a root.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_cert_store(ctx, store);  // the context owns it now
  SSL_CTX_set_verify(ctx, verify_mode, nullptr);
  return {};
}

// OpenSSL lists the TLS 1.3 suites along with the configured ones, so they are left out of the
// count. The test is "not 1.3" because older suites such as AES256-SHA report an earlier version
// than TLSv1.2.
int CountTls12Ciphers(const SSL_CTX* ctx) {
  const STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  int count = 0;
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
    if (std::string_view(SSL_CIPHER_get_version(c)) != "TLSv1.3") ++count;
  }
  return count;
}

Status ApplyServerSettings(SSL_CTX* ctx) {
  // SSL_CTX_set_cipher_list succeeds if even one name is usable and silently skips the others.
  // Should the library lack one of the four, the count is 3 and this fails.
  if (SSL_CTX_set_cipher_list(ctx, kServerTls12Ciphers) != 1 ||
      CountTls12Ciphers(ctx) != kServerTls12CipherCount) {
    return std::unexpected(SslFailure("setting the TLS 1.2 cipher suites"));
  }
  if (SSL_CTX_set1_groups_list(ctx, kServerGroups) != 1) {
    return std::unexpected(SslFailure("setting the key-exchange groups"));
  }
  // Each way to resume needs its own switch: the option stops TLS 1.2 tickets, the zero count
  // stops those TLS 1.3 would still send, and the cache mode stops resumption by session ID.
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return {};
}

}  // namespace

Result<std::shared_ptr<TlsServerContext>> TlsServerContext::Create(
    const std::string& cert_path, const std::string& key_path,
    const std::string& trusted_client_cert_path) {
  auto ctx = NewContext(TLS_server_method());
  if (!ctx) return std::unexpected(ctx.error());
  if (auto st = ApplyServerSettings(ctx->get()); !st) return std::unexpected(st.error());
  if (auto st = LoadPair(ctx->get(), cert_path, key_path); !st) return std::unexpected(st.error());
  // With SSL_VERIFY_PEER alone, a client that sends no certificate would still be let in.
  const int mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  if (auto st = Pin(ctx->get(), trusted_client_cert_path, mode, true); !st) {
    return std::unexpected(st.error());
  }
  return std::shared_ptr<TlsServerContext>(new TlsServerContext(ctx->release()));
}

TlsServerContext::~TlsServerContext() { SSL_CTX_free(ctx_); }

Result<std::shared_ptr<TlsClientContext>> TlsClientContext::Create(
    const std::string& client_cert_path, const std::string& client_key_path,
    const std::string& trusted_server_cert_path) {
  auto ctx = NewContext(TLS_client_method());
  if (!ctx) return std::unexpected(ctx.error());
  // One path given without the other still goes to LoadPair and fails there, so a half-filled
  // configuration never turns into a client without a certificate.
  if (!client_cert_path.empty() || !client_key_path.empty()) {
    if (auto st = LoadPair(ctx->get(), client_cert_path, client_key_path); !st) {
      return std::unexpected(st.error());
    }
  }
  if (auto st = Pin(ctx->get(), trusted_server_cert_path, SSL_VERIFY_PEER, false); !st) {
    return std::unexpected(st.error());
  }
  return std::shared_ptr<TlsClientContext>(new TlsClientContext(ctx->release()));
}

TlsClientContext::~TlsClientContext() { SSL_CTX_free(ctx_); }

}  // namespace toolchains::net
