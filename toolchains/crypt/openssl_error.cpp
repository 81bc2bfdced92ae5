/*
 * Pops the calling thread's OpenSSL error queue entry by entry, oldest first, and joins the
 * distinct texts behind the caller's own words.
 */
#include "toolchains/crypt/openssl_error.hpp"

#include <openssl/err.h>

#include <vector>

namespace toolchains::crypt {

std::string OpenSSLErrorReasons() {
  std::vector<std::string> reasons;
  const char* data = nullptr;
  int flags = 0;
  // Each call removes the entry it returns; 0 means the queue is empty and ends the loop.
  while (const unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    std::string reason;
    if (const char* r = ERR_reason_error_string(e)) {
      reason = r;
    } else {
      // Codes without a registered reason string still give text, built from the numeric code.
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
    // The detail is already appended here, so one reason with two different details is kept twice.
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

std::string DrainOpenSSLErrors(std::string_view what) {
  std::string text(what);
  const std::string reasons = OpenSSLErrorReasons();
  if (!reasons.empty()) text += ": " + reasons;
  return text;
}

}  // namespace toolchains::crypt
