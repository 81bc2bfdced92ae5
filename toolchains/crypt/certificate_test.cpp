#include "toolchains/crypt/certificate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace toolchains::crypt {
namespace {

namespace fs = std::filesystem;

struct Output {
  std::string text;
  int status = -1;
};

// Runs a shell command as an outside process; standard output and error.
Output RunTool(const std::string& command) {
  Output out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.text.append(buf, n);
  const int rc = ::pclose(p);
  out.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class CertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vt_cert_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  mode_t old_umask_ = 0;
};

TEST_F(CertificateTest, GeneratedPairIsWhatTheOpensslToolExpects) {
  for (const char* type : {"server", "client"}) {
    const fs::path base = dir_ / type;
    ASSERT_TRUE(CertificateGenerate(type, base.string(), false)) << type;
    const std::string crt = base.string() + ".crt";
    const std::string key = base.string() + ".key";

    const Output text = RunTool("openssl x509 -in " + crt + " -noout -text");
    ASSERT_EQ(text.status, 0) << text.text;
    for (const char* want : {
             "Version: 3 (0x2)",
             "Signature Algorithm: sha256WithRSAEncryption",
             "Public-Key: (2048 bit)",
             "Subject: ST = QuenthallProvince, L = QuenthallLocality, O = QuenthallOrganization, "
             "OU = QuenthallOrganizationlUnit, CN = localhost.localdomain, serialNumber = ",
             "X509v3 Subject Alternative Name: \n                DNS:localhost.localdomain, "
             "IP Address:127.0.0.1",
             "X509v3 Basic Constraints: critical\n                CA:TRUE",
             "X509v3 Key Usage: critical\n                Digital Signature, Key Encipherment, "
             "Data Encipherment, Certificate Sign",
         }) {
      EXPECT_NE(text.text.find(want), std::string::npos) << want << "\n" << text.text;
    }
    EXPECT_EQ(text.text.find("Extended Key Usage"), std::string::npos);

    // Issuer equals subject; the serialNumber attribute is in range.
    const auto pos = text.text.find("serialNumber = ");
    ASSERT_NE(pos, std::string::npos);
    const int serial = std::atoi(text.text.c_str() + pos + 15);
    EXPECT_GE(serial, 10000);
    EXPECT_LE(serial, 99998);
    const Output names =
        RunTool("openssl x509 -in " + crt + " -noout -subject -issuer -nameopt compat");
    const auto nl = names.text.find('\n');
    EXPECT_EQ(names.text.substr(8, nl - 8), names.text.substr(nl + 1 + 7, nl - 8));

    EXPECT_EQ(RunTool("openssl verify -CAfile " + crt + " " + crt).status, 0);
    // 730 days: valid a little under 63072000 seconds from now, not a little over.
    EXPECT_EQ(RunTool("openssl x509 -in " + crt + " -noout -checkend 63070000").status, 0);
    EXPECT_EQ(RunTool("openssl x509 -in " + crt + " -noout -checkend 63074000").status, 1);

    EXPECT_EQ(ReadFile(key).rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(ReadFile(crt).rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    const Output key_mod = RunTool("openssl rsa -in " + key + " -noout -modulus");
    const Output crt_mod = RunTool("openssl x509 -in " + crt + " -noout -modulus");
    EXPECT_EQ(key_mod.status, 0);
    EXPECT_EQ(key_mod.text, crt_mod.text);
    EXPECT_EQ(ModeOf(key), 0600u);
    EXPECT_EQ(ModeOf(crt), 0644u);  // 0666 under the umask 022
  }
}

TEST_F(CertificateTest, BadArgumentsCreateNothing) {
  const std::string base = (dir_ / "node").string();
  EXPECT_FALSE(CertificateGenerate("Server", base, true));
  EXPECT_FALSE(CertificateGenerate("", base, true));
  EXPECT_FALSE(CertificateGenerate("server", "", true));
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(CertificateTest, ExistingKeyFileIsKeptUnlessRemovalIsAsked) {
  const fs::path base = dir_ / "node";
  { std::ofstream(base.string() + ".key") << "old key"; }
  ::chmod((base.string() + ".key").c_str(), 0644);

  EXPECT_FALSE(CertificateGenerate("server", base.string(), false));
  EXPECT_EQ(ReadFile(base.string() + ".key"), "old key");
  EXPECT_FALSE(fs::exists(base.string() + ".crt"));

  ASSERT_TRUE(CertificateGenerate("server", base.string(), true));
  EXPECT_EQ(ReadFile(base.string() + ".key").rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(ModeOf(base.string() + ".key"), 0600u);  // created afresh, not the old 0644
}

TEST_F(CertificateTest, ExistingCertificateAloneAlsoBlocks) {
  const fs::path base = dir_ / "node";
  { std::ofstream(base.string() + ".crt") << "old cert"; }
  EXPECT_FALSE(CertificateGenerate("client", base.string(), false));
  EXPECT_EQ(ReadFile(base.string() + ".crt"), "old cert");
  EXPECT_FALSE(fs::exists(base.string() + ".key"));
}

// A link planted where a file is to be written is neither followed nor
// counted as "no file there".
TEST_F(CertificateTest, PlantedLinksAreNeverWrittenThrough) {
  const fs::path base = dir_ / "node";
  const fs::path victim = dir_ / "victim";
  fs::create_symlink(victim, base.string() + ".key");  // dangling
  EXPECT_FALSE(CertificateGenerate("server", base.string(), false));
  EXPECT_FALSE(fs::exists(victim));
  EXPECT_FALSE(fs::exists(base.string() + ".crt"));

  { std::ofstream(victim) << "precious"; }
  fs::create_symlink(victim, base.string() + ".crt");
  ASSERT_TRUE(CertificateGenerate("server", base.string(), true));
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(base.string() + ".crt")));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(base.string() + ".key")));
  EXPECT_EQ(ModeOf(base.string() + ".key"), 0600u);
  EXPECT_EQ(ReadFile(base.string() + ".crt").rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
}

TEST_F(CertificateTest, UnwritablePathEndsTheProcess) {
  const std::string base = (dir_ / "missing" / "node").string();
  EXPECT_EXIT((void)CertificateGenerate("server", base, true), ::testing::ExitedWithCode(1),
              "failed to open for writing: " + base + ".crt - .*No such file or directory");
}

}  // namespace
}  // namespace toolchains::crypt
