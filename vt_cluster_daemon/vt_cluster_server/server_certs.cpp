// Certificates of the listener side: the pairs made at first start, the
// check that the listener's pair loads, and the TLS server settings.
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>

#include "toolchains/base/thread_group.hpp"
#include "toolchains/crypt/certificate.hpp"
#include "toolchains/crypt/openssl_error.hpp"
#include "toolchains/file_tools/file_read.hpp"
#include "vt_cluster_daemon/vt_cluster_metrics/cert_expiry.hpp"
#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"

namespace vt_cluster_server {
namespace {

using toolchains::file_tools::FileExists;

// How often the certificates' expiry is looked at; each warns once a day.
constexpr auto kCertCheckPeriod = std::chrono::hours(1);

// Lets unique_ptr close a BIO on each return path of TLSCertsGet; a file that failed to open
// leaves a null pointer, for which unique_ptr skips the deleter.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// Makes `dir` exist with bits 0700; failures show up when the files are
// written.
void EnsurePrivateDir(const std::string& dir) {
  // The error_code overloads report failure here instead of throwing. A failed exists() yields
  // false, so creation is still attempted, and its result is dropped.
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) std::filesystem::create_directories(dir, ec);
  (void)::chmod(dir.c_str(), 0700);
}

}  // namespace

// A pair counts as present only when both files exist, so a missing .key triggers generation even
// if the .crt is there. The name is appended to SSLPath directly, which is why SSLPath must end in
// "/".
toolchains::Status TVTClusterServer::GenerateMissingPair(const std::string& cert_type,
                                                         const std::string& name) {
  const std::string base = Opts.SSLPath + name;
  if (FileExists(base + ".crt") && FileExists(base + ".key")) return {};
  // Both files are 0600 from the moment they appear.
  if (!toolchains::crypt::CertificateGenerate(cert_type, base, true, 0600)) {
    return toolchains::Fail(fmt::format("Failed to generate cert: {}", base + ".crt"));
  }
  return {};
}

toolchains::Status TVTClusterServer::InitCerts() {
  if (Opts.SSLPath.empty() || Opts.SSLServer.empty()) {
    return toolchains::Fail("Server SSL path and name must be defined");
  }
  EnsurePrivateDir(Opts.SSLPath);
  if (auto st = GenerateMissingPair("server", Opts.SSLServer); !st) return st;
  // Without mutual TLS no client pair is made, and an empty SSLClient list is accepted.
  if (!Opts.IsMutualTLS) return {};
  if (Opts.SSLClient.empty()) return toolchains::Fail("At least one client cert must be defined");
  for (const auto& name : Opts.SSLClient) {
    if (auto st = GenerateMissingPair("client", name); !st) return st;
  }
  return {};
}

// Proves that a pair can be loaded and returns its two paths, not the parsed objects, which are
// freed on return. Unlike GenerateMissingPair it adds a missing "/": path "certs" and name "a"
// give "certs/a.crt" and "certs/a.key".
toolchains::Result<TVTTlsCertificate> TVTClusterServer::TLSCertsGet(const std::string& path,
                                                                    const std::string& name) {
  std::string base = path;
  if (!base.empty() && base.back() != '/') base += '/';
  base += name;
  TVTTlsCertificate pair{base + ".crt", base + ".key"};

  std::unique_ptr<BIO, BioFree> cert_file(BIO_new_file(pair.CertFile.c_str(), "r"));
  // A file that cannot be opened and one that holds no readable certificate both end as a null
  // cert, so the one check below reports either case from OpenSSL's error queue.
  std::unique_ptr<X509, X509Free> cert(
      cert_file ? PEM_read_bio_X509(cert_file.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) {
    return toolchains::Fail(toolchains::crypt::DrainOpenSSLErrors("tls: reading " + pair.CertFile));
  }
  std::unique_ptr<BIO, BioFree> key_file(BIO_new_file(pair.KeyFile.c_str(), "r"));
  toolchains::crypt::PKey key(
      key_file ? PEM_read_bio_PrivateKey(key_file.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) {
    return toolchains::Fail(toolchains::crypt::DrainOpenSSLErrors("tls: reading " + pair.KeyFile));
  }
  // Both files may parse and still belong to different pairs; only a result of 1 means that the
  // key matches the certificate.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return toolchains::Fail(toolchains::crypt::DrainOpenSSLErrors(
        "tls: private key does not match public key in " + pair.CertFile));
  }
  return pair;
}

// The settings shared by both listeners: the listener's pair and the
// pinned cluster client certificate (the first name of SSLClient).
toolchains::Status TVTClusterServer::InitTLSConf() {
  auto pair = TLSCertsGet(Opts.SSLPath, Opts.SSLServer);
  if (!pair) return std::unexpected(pair.error());
  TLSCerts = *pair;
  // The fallback name applies to an empty SSLClient, which InitCerts lets through only when
  // IsMutualTLS is off. Later names in the list get a pair made but are not pinned.
  const std::string pinned =
      Opts.SSLPath +
      (Opts.SSLClient.empty() ? std::string("vt_cluster_client") : Opts.SSLClient.front()) + ".crt";
  auto ctx = toolchains::net::TlsServerContext::Create(TLSCerts.CertFile, TLSCerts.KeyFile, pinned);
  if (!ctx) return std::unexpected(ctx.error());
  TLSConf = *ctx;
  // Recorded only once the TLS context exists, so a failed start registers neither certificate
  // here.
  vt_cluster_metrics::RecordCertificate(VTState.Metrics, vt_cluster_metrics::TVTCertSlot::kListener,
                                        TLSCerts.CertFile);
  vt_cluster_metrics::RecordCertificate(VTState.Metrics,
                                        vt_cluster_metrics::TVTCertSlot::kPinnedClient, pinned);
  return {};
}

void TVTClusterServer::CertExpiryWatchThread(std::stop_token stop) {
  // Declared outside the loop so that one watch object serves all checks. The first check runs as
  // soon as the thread starts, then one follows each sleep until SleepFor returns false.
  vt_cluster_metrics::TVTCertExpiryWatch watch;
  do {
    watch.Check(VTState.Metrics, VTState.Now(), Log);
  } while (toolchains::SleepFor(stop, kCertCheckPeriod));
}

}  // namespace vt_cluster_server
