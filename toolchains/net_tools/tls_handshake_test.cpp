// Who may connect, and with which protocol, suites and groups.
#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include <fstream>
#include <functional>

#include "toolchains/net_tools/tls_testing.hpp"

namespace toolchains::net {
namespace {

using namespace std::chrono_literals;
using testing::CertPair;
using testing::DialPair;
using testing::TlsTest;

// The client's view of a refusal: either the dial fails, or (TLS 1.3, where
// the client finishes its side before the server has checked its
// certificate) the first read brings the server's alert instead of data.
std::string ClientFailure(testing::DialedPair& pair) {
  // An empty result means the client was served.
  if (!pair.client) return pair.client.error().message();
  char buf[64];
  auto n = (*pair.client)->Read(buf, Deadline::After(5s));
  if (n) return "";
  return n.error().message();
}

// Neither side caps the protocol version here, so the pair settles on TLS 1.3. Each side's remote
// address must equal the other's local address, which shows that both objects describe the same
// connection.
TEST_F(TlsTest, ClientWithTheClusterPairConnectsAndBothSidesSeeEachOther) {
  auto pair = DialPair(ServerCtx(), *ClientCtx());
  ASSERT_TRUE(pair.server_handshake) << pair.server_handshake.error().message();
  ASSERT_TRUE(pair.client) << pair.client.error().message();
  TlsConn& client = **pair.client;
  EXPECT_EQ(pair.server->RemoteIP(), "127.0.0.1");
  EXPECT_EQ(pair.server->RemoteAddr(), client.LocalAddr());
  EXPECT_EQ(client.RemoteAddr(), pair.server->LocalAddr());
  EXPECT_EQ(client.RemoteIP(), "127.0.0.1");
  EXPECT_EQ(pair.server->Version(), "TLSv1.3");

  ASSERT_TRUE(client.Write("12:aGVsbG8gd29ybGQ=", Deadline::After(5s)));
  char buf[8192];
  auto n = pair.server->Read(buf, Deadline::After(5s));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string_view(buf, *n), "12:aGVsbG8gd29ybGQ=");
  ASSERT_TRUE(pair.server->Write("reply", Deadline::After(5s)));
  n = client.Read(buf, Deadline::After(5s));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string_view(buf, *n), "reply");
}

// One refused client: make_client builds its context from the cluster pair, the stranger pair and
// the path of the server certificate. Only the server's reason is listed, because what the client
// sees depends on when the refusal reaches it.
struct Refusal {
  const char* name;
  std::function<std::shared_ptr<TlsClientContext>(const CertPair& client, const CertPair& stranger,
                                                  const std::string& server_crt)>
      make_client;
  const char* server_reason;  // in the server's handshake error
};

// Each case changes one thing about a client that otherwise trusts the right server certificate,
// so the server's error must name that one difference.
TEST_F(TlsTest, ServerRefusesClientsOutsideItsSettings) {
  const Refusal cases[] = {
      {"no client certificate",
       [](const CertPair&, const CertPair&, const std::string& server_crt) {
         return *TlsClientContext::Create("", "", server_crt);
       },
       "peer did not return a certificate"},
      {"a stranger's self-signed certificate",
       [](const CertPair&, const CertPair& stranger, const std::string& server_crt) {
         return *TlsClientContext::Create(stranger.crt, stranger.key, server_crt);
       },
       "certificate verify failed"},
      {"TLS 1.1 at most",
       [](const CertPair& client, const CertPair&, const std::string& server_crt) {
         auto ctx = *TlsClientContext::Create(client.crt, client.key, server_crt);
         SSL_CTX_set_security_level(ctx->native_handle(), 0);  // lets OpenSSL offer TLS 1.1
         // Minimum and maximum are both set, so TLS 1.1 is the only version on offer and the
         // server can't settle on a newer one.
         SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_1_VERSION);
         SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_1_VERSION);
         return ctx;
       },
       "unsupported protocol"},
      {"TLS 1.2 with only ECDHE-RSA-AES128-GCM-SHA256",
       [](const CertPair& client, const CertPair&, const std::string& server_crt) {
         auto ctx = *TlsClientContext::Create(client.crt, client.key, server_crt);
         // The cap matters: SSL_CTX_set_cipher_list doesn't touch the TLS 1.3 suites, so without
         // it both sides would agree on TLS 1.3 and the handshake would succeed.
         SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_2_VERSION);
         SSL_CTX_set_cipher_list(ctx->native_handle(), "ECDHE-RSA-AES128-GCM-SHA256");
         return ctx;
       },
       "no shared cipher"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    auto client_ctx = c.make_client(client_, stranger_, server_.crt);
    auto pair = DialPair(ServerCtx(), *client_ctx);
    ASSERT_FALSE(pair.server_handshake);
    EXPECT_NE(pair.server_handshake.error().message().find(c.server_reason), std::string::npos)
        << pair.server_handshake.error().message();
    const std::string client_failure = ClientFailure(pair);
    EXPECT_FALSE(client_failure.empty()) << "the client was served";
    // The refusal has to reach the client as an alert or a closed stream. A timeout would mean
    // that the server left the client waiting for the full 5 seconds.
    EXPECT_NE(client_failure, kTimeoutText);
  }
}

// The impostor is configured to accept the cluster client's certificate, so its own certificate is
// the only thing wrong. That pins the failure on the client's check of the server.
TEST_F(TlsTest, ClientRefusesAServerWhoseCertificateIsNotThePinnedOne) {
  auto impostor = TlsServerContext::Create(stranger_.crt, stranger_.key, client_.crt);
  ASSERT_TRUE(impostor) << impostor.error().message();
  auto pair = DialPair(*impostor, *ClientCtx());
  ASSERT_FALSE(pair.client);
  EXPECT_NE(pair.client.error().message().find("certificate verify failed"), std::string::npos)
      << pair.client.error().message();
  // The server side fails too, since the client gives up before completing the handshake.
  EXPECT_FALSE(pair.server_handshake);
}

// The client lists its suites and groups in the reverse of the expected preference: the suite and
// the group that must win both stand last. If the client's order counted, the result would be
// AES256-SHA with P-256.
TEST_F(TlsTest, ServerOrderPicksTheTls12SuiteAndGroup) {
  // ClientCtx builds a new context on every call, so changes made through the native handle stay
  // within this test.
  auto client_ctx = ClientCtx();
  SSL_CTX* native = client_ctx->native_handle();
  SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION);
  ASSERT_EQ(SSL_CTX_set_cipher_list(native,
                                    "AES256-SHA:ECDHE-RSA-AES256-SHA:AES256-GCM-SHA384:"
                                    "ECDHE-RSA-AES256-GCM-SHA384"),
            1);
  ASSERT_EQ(SSL_CTX_set1_groups_list(native, "P-256:P-384:P-521"), 1);
  auto pair = DialPair(ServerCtx(), *client_ctx);
  ASSERT_TRUE(pair.server_handshake) << pair.server_handshake.error().message();
  ASSERT_TRUE(pair.client) << pair.client.error().message();
  EXPECT_EQ(pair.server->Version(), "TLSv1.2");
  EXPECT_EQ(pair.server->CipherName(), "ECDHE-RSA-AES256-GCM-SHA384");
  EXPECT_EQ((*pair.client)->CipherName(), "ECDHE-RSA-AES256-GCM-SHA384");
  // NID_secp521r1 is OpenSSL's identifier for P-521, the last entry in the client's group list.
  EXPECT_EQ(SSL_get_negotiated_group(pair.server->SslForTest()), NID_secp521r1);
}

// With a single suite on offer there is nothing to choose from, so a handshake fails if the server
// doesn't allow that suite. The order test above can't show this, because it only proves that the
// winner is allowed.
TEST_F(TlsTest, EachAllowedTls12SuiteIsAcceptedAlone) {
  for (const char* suite :
       {"ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-SHA", "AES256-GCM-SHA384", "AES256-SHA"}) {
    SCOPED_TRACE(suite);
    auto client_ctx = ClientCtx();
    // TLS 1.3 would bypass the cipher list, so every round is held to TLS 1.2.
    SSL_CTX_set_max_proto_version(client_ctx->native_handle(), TLS1_2_VERSION);
    ASSERT_EQ(SSL_CTX_set_cipher_list(client_ctx->native_handle(), suite), 1);
    auto pair = DialPair(ServerCtx(), *client_ctx);
    ASSERT_TRUE(pair.server_handshake) << pair.server_handshake.error().message();
    EXPECT_EQ(pair.server->CipherName(), suite);
  }
}

// Bad files must fail when the context is created, not at the first handshake. The three cases are
// a key file that doesn't exist, a key from another pair, and a trust file without a certificate.
TEST_F(TlsTest, ContextsReportUnreadableFiles) {
  auto missing = TlsServerContext::Create(server_.crt, dir_->path() / "absent.key", client_.crt);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("absent.key"), std::string::npos);

  // Both files are readable and well formed, but the key belongs to the client pair, so only
  // comparing it with the certificate reveals the mistake.
  auto mismatched = TlsServerContext::Create(server_.crt, client_.key, client_.crt);
  ASSERT_FALSE(mismatched);
  EXPECT_NE(mismatched.error().message().find("key values mismatch"), std::string::npos)
      << mismatched.error().message();

  // The trust argument is a private key file: it exists and can be read, yet holds no certificate
  // to trust.
  auto no_anchor = TlsClientContext::Create(client_.crt, client_.key, client_.key);
  ASSERT_FALSE(no_anchor);
  EXPECT_NE(no_anchor.error().message().find("no usable certificate"), std::string::npos);
}

// Covers two failures in a row on one connection: a timeout, which leaves the handshake open for
// another try, and then the peer's hang-up, which ends it.
TEST_F(TlsTest, HandshakeWithASilentPeerTimesOutAndCanBeResumed) {
  auto listener = TlsListener::Listen("127.0.0.1", 0, ServerCtx());
  ASSERT_TRUE(listener);
  // A plain TCP peer that never starts TLS, then one that hangs up.
  const int raw = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((*listener)->Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the TCP connection into the listen queue, so connect returns before
  // Accept runs and the test needs no second thread.
  ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto conn = (*listener)->Accept();
  ASSERT_TRUE(conn);
  auto hs = (*conn)->Handshake(Deadline::After(50ms));
  ASSERT_FALSE(hs);
  EXPECT_TRUE(IsTimeout(hs.error())) << hs.error().message();
  ::close(raw);
  // The second try runs on the same connection. The peer has hung up without sending a byte, so
  // the result is a plain EOF, well within the 5 seconds.
  hs = (*conn)->Handshake(Deadline::After(5s));
  ASSERT_FALSE(hs);
  EXPECT_EQ(hs.error().message(), kEofText);
  char buf[16];
  auto n = (*conn)->Read(buf, Deadline::After(5s));  // a failed handshake stays failed
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), kEofText);
}

TEST_F(TlsTest, CloseStopsABlockedAccept) {
  auto listener = TlsListener::Listen("127.0.0.1", 0, ServerCtx());
  ASSERT_TRUE(listener);
  EXPECT_NE((*listener)->Port(), 0);
  Result<std::unique_ptr<TlsConn>> accepted;
  std::thread acceptor([&] { accepted = (*listener)->Accept(); });
  // Gives the other thread time to block in Accept. If Close still comes first, Accept finds the
  // listener closed and returns the same error, so a slow machine can't make the test fail.
  std::this_thread::sleep_for(50ms);
  (*listener)->Close();
  // The join must come before accepted is read, because the other thread writes it.
  acceptor.join();
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().message(), kClosedText);
}

// Port 0 yields a port that was free a moment ago; once the listener is gone nothing listens
// there, so the connection is refused.
TEST_F(TlsTest, DialToAClosedPortIsRefused) {
  auto listener = TlsListener::Listen("127.0.0.1", 0, ServerCtx());
  ASSERT_TRUE(listener);
  const uint16_t port = (*listener)->Port();
  // The arrow on the Result reaches the unique_ptr, so this destroys the listener and releases its
  // socket. The port therefore has to be read beforehand.
  listener->reset();
  auto conn = TlsDial("127.0.0.1", port, *ClientCtx());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

}  // namespace
}  // namespace toolchains::net
