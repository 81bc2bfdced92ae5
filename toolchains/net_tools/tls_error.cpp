#include "toolchains/net_tools/tls_error.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "toolchains/net_tools/conn.hpp"

namespace toolchains::net {

std::string ErrnoText(int err) {
  char buf[256];
  std::string text = ::strerror_r(err, buf, sizeof buf);  // GNU form: returns the text
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string DrainSslErrors() {
  std::vector<std::string> reasons;
  const char* data = nullptr;
  int flags = 0;
  while (const unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    std::string reason;
    if (const char* r = ERR_reason_error_string(e)) {
      reason = r;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      reason = buf;
    }
    if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
      reason += " (";
      reason += data;
      reason += ")";
    }
    bool seen = false;
    for (const auto& r : reasons) seen = seen || r == reason;
    if (!seen) reasons.push_back(std::move(reason));
  }
  std::string out;
  for (const auto& r : reasons) {
    if (!out.empty()) out += "; ";
    out += r;
  }
  return out;
}

namespace {

Error EofError(const SocketBioState& bio) {
  return Error(bio.eof && bio.eof_inside_record ? kUnexpectedEofText : kEofText);
}

Error SocketError(const char* op, std::string_view addrs, int err) {
  std::string text = op;
  text += " tcp ";
  text += addrs;
  text += ": ";
  text += op;
  text += ": ";
  text += ErrnoText(err);
  return Error(std::move(text));
}

}  // namespace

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
