// The cluster section `vc_cluster` of tevra.conf: the node's role, the port a
// worker dials on the master and the master's address. Values are the file's
// texts, unconverted; ValidateClusterConfig checks them.
// Plain value type; not synchronised (read-only once loaded).
#pragma once

#include <string>

#include "toolchains/base/result.hpp"

namespace vt_tevra {

struct TVTevraConfigCluster {
  std::string NodeType;        // node_type: "master" or "worker"
  std::string ClientDestPort;  // client_dst_port: decimal TCP port a worker dials
  std::string MasterIP;        // master_ip: the address a worker dials
  std::string Disabled;        // disabled: exactly "yes" switches the cluster off

  // Checks, in order: node type, the port (workers only), the master address
  // (must be set on a worker; never a loopback/placeholder name). The first
  // failing rule gives the error text.
  [[nodiscard]] toolchains::Status ValidateClusterConfig() const;

  bool operator==(const TVTevraConfigCluster&) const = default;
};

// Parses a decimal integer the way the port check needs it: optional sign,
// digits only, 64-bit range. Errors read like `strconv.Atoi: parsing "abc":
// invalid syntax` and `... value out of range`.
[[nodiscard]] toolchains::Result<long long> ParseDecimalInt(const std::string& text);

}  // namespace vt_tevra
