// Certificate life: the notAfter time of a PEM certificate file, and the
// daily warning that a certificate the node loaded runs out soon.
//
// CertificateNotAfter reads the first certificate of a PEM file; it fails
// when the file cannot be read or holds no certificate with a readable
// notAfter.
//
// CertWarningDue decides one warning: due when the certificate expires
// within kCertWarningWindow of `now` (or has expired) and no warning was
// given for it in the last kCertWarningEvery.
//
// TVTCertExpiryWatch::Check looks at every certificate recorded in the
// node's metrics (TVTNodeMetrics::CertNotAfter) and logs, for each one
// due, "TVTClusterState:CertificateExpiry:warning - The <slot> certificate
// expires in <N> days (<date>); renew it with vc-cluster-provision renew"
// (or "... has expired (<date>); ..."). The watch belongs to one thread.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "toolchains/base/log_fn.hpp"
#include "toolchains/base/result.hpp"
#include "vt_cluster_daemon/vt_cluster_metrics/node_metrics.hpp"

namespace vt_cluster_metrics {

inline constexpr std::chrono::hours kCertWarningWindow{24 * 30};
inline constexpr std::chrono::hours kCertWarningEvery{24};

using TVTCertTime = std::chrono::system_clock::time_point;

[[nodiscard]] toolchains::Result<TVTCertTime> CertificateNotAfter(const std::string& path);

[[nodiscard]] bool CertWarningDue(TVTCertTime now, TVTCertTime not_after,
                                  std::optional<TVTCertTime> last_warned);

class TVTCertExpiryWatch {
 public:
  void Check(const TVTNodeMetrics& metrics, TVTCertTime now, const toolchains::LogFn& log);

 private:
  std::array<std::optional<TVTCertTime>, kCertSlotLabels.size()> last_warned_{};
};

// Reads `path`'s notAfter into `slot` of `metrics`; a file that cannot be
// read leaves the slot as it was.
void RecordCertificate(TVTNodeMetrics& metrics, TVTCertSlot slot, const std::string& path);

}  // namespace vt_cluster_metrics
