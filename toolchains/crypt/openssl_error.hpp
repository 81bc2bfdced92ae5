// Turns the calling thread's OpenSSL error queue into one readable text and
// empties the queue, so that a later failure does not report stale entries.
#pragma once

#include <string>
#include <string_view>

namespace toolchains::crypt {

// "<what>: <reason>[; <reason>...]", or just `what` when the queue is empty.
[[nodiscard]] std::string DrainOpenSSLErrors(std::string_view what);

}  // namespace toolchains::crypt
