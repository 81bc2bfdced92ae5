#include "toolchains/crypt/openssl_error.hpp"

#include <openssl/err.h>

namespace toolchains::crypt {

std::string DrainOpenSSLErrors(std::string_view what) {
  std::string text(what);
  const char* sep = ": ";
  while (const unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += sep;
    text += buf;
    sep = "; ";
  }
  return text;
}

}  // namespace toolchains::crypt
