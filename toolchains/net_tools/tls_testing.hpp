// Test helpers, used only by the *_test.cpp files of this folder: a
// temporary directory, the one place where tests make certificates, and a
// fixture that connects a client and a server over loopback.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "toolchains/crypt/certificate.hpp"
#include "toolchains/net_tools/tls_dial.hpp"
#include "toolchains/net_tools/tls_listener.hpp"

namespace toolchains::net::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vt_net_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct CertPair {
  std::string crt;
  std::string key;
};

// A pair made by the node's own certificate generator, as dir/name.crt
// with its key dir/name.key (PKCS#1 "RSA PRIVATE KEY" PEM).
inline CertPair MakeCertPair(const std::filesystem::path& dir, const std::string& name) {
  const std::string base = (dir / name).string();
  EXPECT_TRUE(toolchains::crypt::CertificateGenerate("server", base, true)) << base;
  return CertPair{base + ".crt", base + ".key"};
}

// Both ends of one loopback connection: the server side as accepted and
// handshaken, the client side as TlsDial returned it.
struct DialedPair {
  std::unique_ptr<TlsConn> server;
  Status server_handshake = Fail("no connection accepted");
  Result<std::unique_ptr<TlsConn>> client;
};

inline DialedPair DialPair(std::shared_ptr<const TlsServerContext> server_ctx,
                           const TlsClientContext& client_ctx) {
  DialedPair pair;
  auto listener = TlsListener::Listen("127.0.0.1", 0, std::move(server_ctx));
  EXPECT_TRUE(listener.has_value()) << listener.error().message();
  if (!listener) return pair;
  std::thread client([&] { pair.client = TlsDial("127.0.0.1", (*listener)->Port(), client_ctx); });
  auto accepted = (*listener)->Accept();
  EXPECT_TRUE(accepted.has_value()) << accepted.error().message();
  if (accepted) {
    pair.server = std::move(*accepted);
    pair.server_handshake = pair.server->Handshake(Deadline::After(std::chrono::seconds(5)));
  }
  client.join();
  return pair;
}

// Certificates made once per test suite: the node's server pair, the cluster
// client pair, and a stranger's pair that nobody trusts.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    server_ = MakeCertPair(dir_->path(), "vt_cluster_server");
    client_ = MakeCertPair(dir_->path(), "vt_cluster_client");
    stranger_ = MakeCertPair(dir_->path(), "stranger");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::shared_ptr<TlsServerContext> ServerCtx() {
    auto ctx = TlsServerContext::Create(server_.crt, server_.key, client_.crt);
    EXPECT_TRUE(ctx.has_value()) << ctx.error().message();
    return ctx ? *ctx : nullptr;
  }
  static std::shared_ptr<TlsClientContext> ClientCtx(const CertPair& pair,
                                                     const std::string& trusted) {
    auto ctx = TlsClientContext::Create(pair.crt, pair.key, trusted);
    EXPECT_TRUE(ctx.has_value()) << ctx.error().message();
    return ctx ? *ctx : nullptr;
  }
  static std::shared_ptr<TlsClientContext> ClientCtx() { return ClientCtx(client_, server_.crt); }

  static inline TempDir* dir_ = nullptr;
  static inline CertPair server_, client_, stranger_;
};

}  // namespace toolchains::net::testing
