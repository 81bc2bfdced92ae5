// The one place that turns the calling thread's OpenSSL error queue into
// readable text. Both calls empty the queue, so that a later failure does
// not report stale entries.
#pragma once

#include <string>
#include <string_view>

namespace toolchains::crypt {

// The queue's reasons joined by "; ", duplicates dropped, each with its
// detail text in parentheses when OpenSSL gave one; empty when the queue was
// empty ("certificate verify failed", "unsupported (...)").
[[nodiscard]] std::string OpenSSLErrorReasons();

// "<what>: <reasons>", or just `what` when the queue is empty.
[[nodiscard]] std::string DrainOpenSSLErrors(std::string_view what);

}  // namespace toolchains::crypt
