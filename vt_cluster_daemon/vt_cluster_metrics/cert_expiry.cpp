// Certificate notAfter reading and the daily expiry warning; see
// cert_expiry.hpp.
#include "vt_cluster_daemon/vt_cluster_metrics/cert_expiry.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

#include "toolchains/crypt/openssl_error.hpp"

namespace vt_cluster_metrics {
namespace {

using namespace std::chrono_literals;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

}  // namespace

// Both handles are owned by unique_ptr, so each early return releases them. A file that does not
// open and one without a readable certificate end in the same failure branch.
toolchains::Result<TVTCertTime> CertificateNotAfter(const std::string& path) {
  std::unique_ptr<BIO, BioFree> file(BIO_new_file(path.c_str(), "r"));
  std::unique_ptr<X509, X509Free> cert(
      file ? PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) {
    return toolchains::Fail(toolchains::crypt::DrainOpenSSLErrors("tls: reading " + path));
  }
  // Points into `cert` and is not owned, so it must not be freed or used after `cert` goes.
  const ASN1_TIME* not_after = X509_get0_notAfter(cert.get());
  std::tm tm{};
  if (not_after == nullptr || ASN1_TIME_to_tm(not_after, &tm) != 1) {
    return toolchains::Fail(
        toolchains::crypt::DrainOpenSSLErrors("tls: no expiry time in " + path));
  }
  // timegm reads the broken-down time as UTC; mktime would shift the expiry by the local zone
  // offset.
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

bool CertWarningDue(TVTCertTime now, TVTCertTime not_after,
                    std::optional<TVTCertTime> last_warned) {
  // An expired certificate gives a negative difference and so passes this test: 5 days past is -5
  // days, well under the 30-day window.
  if (not_after - now > kCertWarningWindow) return false;
  return !last_warned || now - *last_warned >= kCertWarningEvery;
}

void TVTCertExpiryWatch::Check(const TVTNodeMetrics& metrics, TVTCertTime now,
                               const toolchains::LogFn& log) {
  for (size_t i = 0; i < kCertSlotLabels.size(); ++i) {
    const int64_t seconds = metrics.CertNotAfter[i].load(std::memory_order_relaxed);
    // Zero marks a slot with no certificate loaded; without this skip it would be reported as
    // expired in 1970.
    if (seconds == 0) continue;
    const TVTCertTime not_after{std::chrono::seconds(seconds)};
    if (!CertWarningDue(now, not_after, last_warned_[i])) continue;
    // Kept per slot, so a warning for one certificate does not hold back another's.
    last_warned_[i] = now;
    const auto date = std::chrono::floor<std::chrono::seconds>(not_after);
    // Rounds down to whole days: 29 days 23 hours gives 29, and the last 12 hours before expiry
    // read "expires in 0 days".
    const auto days = std::chrono::floor<std::chrono::days>(not_after - now).count();
    const std::string when =
        not_after <= now ? std::string("has expired") : fmt::format("expires in {} days", days);
    log(0, fmt::format("TVTClusterState:CertificateExpiry:warning - The {} certificate {} ({:%F "
                       "%T} UTC); renew it with vc-cluster-provision renew",
                       kCertSlotLabels[i], when, date));
  }
}

void RecordCertificate(TVTNodeMetrics& metrics, TVTCertSlot slot, const std::string& path) {
  if (auto not_after = CertificateNotAfter(path)) metrics.SetCertNotAfter(slot, *not_after);
}

}  // namespace vt_cluster_metrics
