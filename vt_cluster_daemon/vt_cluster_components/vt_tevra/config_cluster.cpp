/*
 * Checks a node's cluster settings and turns the first broken rule into an error text that starts
 * with kTag. The port text goes through ParseDecimalInt, whose own message is carried inside the
 * port error, so its wording shows up in the validation result. The settings themselves are left
 * unchanged.
 */
#include "vt_cluster_daemon/vt_cluster_components/vt_tevra/config_cluster.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <string_view>

#include "toolchains/base/go_format.hpp"

namespace vt_tevra {
namespace {

constexpr std::string_view kTag = "TVTevraConfigCluster:ValidateClusterConfig:error - ";
constexpr long long kMinPort = 1024;
constexpr long long kMaxPort = 65535;
constexpr std::array<std::string_view, 4> kInvalidMasterIPs = {"localhost", "NODE_IP", "0.0.0.0",
                                                               "127.0.1.1"};

toolchains::Status ValidationError(std::string_view text) {
  return toolchains::Fail(fmt::format("{}{}", kTag, text));
}

toolchains::Status CheckWorkerPort(const std::string& port_text) {
  auto port = ParseDecimalInt(port_text);
  if (!port) return ValidationError("Conversion failed for port: " + port.error().message());
  // Both bounds are accepted, so 1024 and 65535 pass.
  if (*port < kMinPort || *port > kMaxPort) {
    return ValidationError("Port must be higher than 1024, and lower than 65535");
  }
  return {};
}

}  // namespace

toolchains::Result<long long> ParseDecimalInt(const std::string& text) {
  const auto fail = [&text](std::string_view why) {
    return toolchains::Fail(
        fmt::format("strconv.Atoi: parsing {}: {}", toolchains::QuoteText(text), why));
  };
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid syntax");
  // The magnitude is gathered unsigned; a bad character seen before the
  // magnitude overflows is a syntax error, an overflow seen first a range error.
  constexpr unsigned long long kMaxMagnitude = std::numeric_limits<unsigned long long>::max();
  unsigned long long magnitude = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    const auto digit = static_cast<unsigned long long>(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap without notice. After
    // 1844674407370955161 a 5 still fits, since (max - 5) / 10 is that same number, while a 6
    // gives a limit one lower and fails.
    if (magnitude > (kMaxMagnitude - digit) / 10) return fail("value out of range");
    magnitude = magnitude * 10 + digit;
  }
  constexpr auto kMaxPositive =
      static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  // The negative side reaches one further: 9223372036854775808 is out of range, but with a minus
  // sign it is the smallest long long.
  if (magnitude > kMaxPositive + (negative ? 1 : 0)) return fail("value out of range");
  // That smallest value is returned directly, because its magnitude has no positive long long to
  // negate.
  if (negative)
    return magnitude == kMaxPositive + 1 ? std::numeric_limits<long long>::min()
                                         : -static_cast<long long>(magnitude);
  return static_cast<long long>(magnitude);
}

toolchains::Status TVTevraConfigCluster::ValidateClusterConfig() const {
  if (NodeType != "master" && NodeType != "worker") {
    return ValidationError(
        fmt::format("Invalid node type {}. Correct values are 'master' or 'worker'", NodeType));
  }
  const bool worker = NodeType == "worker";
  if (worker) {
    if (auto status = CheckWorkerPort(ClientDestPort); !status) return status;
    if (MasterIP.empty()) return ValidationError("Master node IP not set.");
  }
  // Runs for both roles and compares the whole text, so an empty address on a master matches
  // nothing and passes.
  for (const std::string_view invalid : kInvalidMasterIPs) {
    if (MasterIP == invalid) return ValidationError("Found invalid node IP " + MasterIP);
  }
  return {};
}

}  // namespace vt_tevra
