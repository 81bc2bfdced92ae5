#include "toolchains/crypt/certificate.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>

#include "toolchains/crypt/ecdsa_key.hpp"
#include "toolchains/crypt/openssl_error.hpp"
#include "toolchains/crypt/random.hpp"
#include "toolchains/file_tools/atomic_replace.hpp"

namespace toolchains::crypt {
namespace {

constexpr long kValidDays = 730;  // 63072000 seconds

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BignumFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct EncoderCtxFree {
  void operator()(OSSL_ENCODER_CTX* c) const { OSSL_ENCODER_CTX_free(c); }
};

// A fatal line in the standard logger's form, then the end of the process.
[[noreturn]] void Fatal(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
  std::fflush(stderr);
  std::exit(1);
}

// Anything at the path counts, a dangling link included.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A random integer in [0, 2^128).
bool SetRandomSerial(X509* x) {
  unsigned char bytes[16];
  if (!FillRandom(bytes)) return false;
  std::unique_ptr<BIGNUM, BignumFree> bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)) != nullptr;
}

// Decimal text of a number from 10000 to 99998; not a secret.
std::string SubjectSerialNumber() {
  const auto ns = std::chrono::system_clock::now().time_since_epoch().count();
  std::mt19937_64 gen(static_cast<uint64_t>(ns));
  return std::to_string(std::uniform_int_distribution<int>(10000, 99998)(gen));
}

bool AddName(X509_NAME* name, const char* field, const std::string& value) {
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                    0) == 1;
}

bool AddExtension(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Builds and signs the certificate; false when any step fails.
bool BuildCertificate(X509* x, EVP_PKEY* key) {
  std::time_t now = std::time(nullptr);
  X509_NAME* name = X509_get_subject_name(x);
  return X509_set_version(x, X509_VERSION_3) == 1 &&
         X509_time_adj_ex(X509_getm_notBefore(x), 0, 0, &now) &&
         X509_time_adj_ex(X509_getm_notAfter(x), kValidDays, 0, &now) &&
         AddName(name, "ST", "QuenthallProvince") && AddName(name, "L", "QuenthallLocality") &&
         AddName(name, "O", "QuenthallOrganization") &&
         AddName(name, "OU", "QuenthallOrganizationlUnit") &&
         AddName(name, "CN", "localhost.localdomain") &&
         AddName(name, "serialNumber", SubjectSerialNumber()) &&
         X509_set_issuer_name(x, name) == 1 && X509_set_pubkey(x, key) == 1 &&
         AddExtension(x, NID_subject_alt_name, "DNS:localhost.localdomain,IP:127.0.0.1") &&
         AddExtension(x, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(x, NID_key_usage,
                      "critical,digitalSignature,keyEncipherment,dataEncipherment,keyCertSign") &&
         X509_sign(x, key, EVP_sha256()) > 0;
}

bool CertificatePem(X509* x, std::string& out) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), x) != 1) return false;
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  out.assign(data, static_cast<size_t>(len));
  return true;
}

// The private key as PEM "RSA PRIVATE KEY" holding PKCS #1.
bool RsaKeyPem(EVP_PKEY* key, std::string& out) {
  std::unique_ptr<OSSL_ENCODER_CTX, EncoderCtxFree> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr));
  unsigned char* data = nullptr;
  size_t len = 0;
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0 ||
      OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1) {
    return false;
  }
  out.assign(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return true;
}

// Replaces `path` whole with `text` (temporary file and rename: a link at
// the path is replaced, never followed); any failure ends the process.
void WriteFile(const std::string& path, const std::string& text,
               const file_tools::TReplaceOptions& options) {
  if (auto written = file_tools::FileReplaceAtomic(path, text, options); !written) {
    Fatal("failed to open for writing: " + path + " - " + written.error().message());
  }
}

}  // namespace

bool CertificateGenerate(std::string_view cert_type, std::string_view name, bool remove_existing,
                         std::optional<unsigned> cert_mode) {
  if ((cert_type != "server" && cert_type != "client") || name.empty()) return false;
  const std::string key_path = std::string(name) + ".key";
  const std::string cert_path = std::string(name) + ".crt";
  if (!remove_existing && (Exists(key_path) || Exists(cert_path))) return false;

  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  if (!key) return false;
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert) Fatal("failed to create certificate: " + DrainOpenSSLErrors("x509"));
  if (!SetRandomSerial(cert.get())) return false;

  std::string cert_pem;
  if (!BuildCertificate(cert.get(), key.get()) || !CertificatePem(cert.get(), cert_pem)) {
    Fatal("failed to create certificate: " + DrainOpenSSLErrors("x509"));
  }
  std::string key_pem;
  if (!RsaKeyPem(key.get(), key_pem)) return false;

  // Without an explicit mode the certificate gets 0666 under the umask.
  WriteFile(cert_path, cert_pem,
            cert_mode ? file_tools::TReplaceOptions{.Mode = *cert_mode}
                      : file_tools::TReplaceOptions{.Mode = 0666, .ModeUnderUmask = true});
  WriteFile(key_path, key_pem, {.Mode = 0600});
  return true;
}

}  // namespace toolchains::crypt
