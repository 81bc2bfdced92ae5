/*
 * Turns a failed SSL call into one Error whose text and kind tell callers what happened.
 * MapSslFailure reads three sources in a fixed order: the errno values noted in the
 * SocketBioState, the end-of-stream flags, then the reasons in OpenSSL's queue.
 */
#include "toolchains/net_tools/tls_error.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "toolchains/crypt/openssl_error.hpp"
#include "toolchains/net_tools/conn.hpp"

namespace toolchains::net {

std::string ErrnoText(int err) {
  char buf[256];
  std::string text = ::strerror_r(err, buf, sizeof buf);  // GNU form: returns the text
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string DrainSslErrors() { return crypt::OpenSSLErrorReasons(); }

namespace {

Error EofError(const SocketBioState& bio) {
  if (bio.eof && bio.eof_inside_record) return Error(kUnexpectedEofText, ErrorKind::kUnexpectedEof);
  return Error(kEofText, ErrorKind::kEof);
}

// EPIPE and ECONNRESET get kind kPeerGone, so callers can tell a vanished peer from other socket
// errors without parsing text.
Error SocketError(const char* op, std::string_view addrs, int err) {
  std::string text = op;
  text += " tcp ";
  text += addrs;
  text += ": ";
  text += op;
  text += ": ";
  text += ErrnoText(err);
  const bool gone = err == EPIPE || err == ECONNRESET;
  return Error(std::move(text), gone ? ErrorKind::kPeerGone : ErrorKind::kOther);
}

}  // namespace

// The queue is drained before the first return, so stale reasons can't leak into the next failure
// on this thread. Socket errors come first because they are the cause when both are present.
Error MapSslFailure(const SSL* ssl, int ssl_error, const SocketBioState& bio,
                    std::string_view addrs) {
  std::string reasons = DrainSslErrors();
  if (bio.write_errno != 0) return SocketError("write", addrs, bio.write_errno);
  if (bio.read_errno != 0) return SocketError("read", addrs, bio.read_errno);
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return EofError(bio);
  if (reasons.empty()) {
    if (bio.eof) return EofError(bio);
    return Error("tls: failure without a reason (SSL error " + std::to_string(ssl_error) + ")");
  }
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK && reasons.find("certificate verify failed") != std::string::npos) {
    reasons += " (";
    reasons += X509_verify_cert_error_string(verify);
    reasons += ")";
  }
  return Error("tls: " + reasons);
}

}  // namespace toolchains::net
