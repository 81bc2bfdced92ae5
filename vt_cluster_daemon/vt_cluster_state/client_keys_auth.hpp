// Types of the registration daemon client, the TVTClusterState operations
// UpdateClientKeys and UpdateClientKeysBulk (client_keys_auth.cpp).
//
// One request per connection to the daemon's Unix socket: a 4-byte
// little-endian length, then compact JSON
//   {"arguments":{"id":..,"ip":..,"key":..,"name":..},"function":"add"|"remove"}
// The reply is read with one read of at most kAuthdReplyMaxBytes; its error
// code is the number after the first {"error": (ReAuthError), 0 = success.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "toolchains/base/result.hpp"

namespace vt_cluster_state {

inline constexpr size_t kAuthdReplyMaxBytes = 1 << 20;

// Time limits of one exchange with the registration daemon.
struct TVTAuthdTimeouts {
  std::chrono::milliseconds Write{5000};  // connect and send the request
  std::chrono::milliseconds Read{10000};  // wait for the reply
};

struct TVTClientKeysBulkResult {
  std::vector<std::string> Done;          // entries the daemon accepted (code 0)
  std::vector<toolchains::Error> Errors;  // failures, in the order met
};

}  // namespace vt_cluster_state
