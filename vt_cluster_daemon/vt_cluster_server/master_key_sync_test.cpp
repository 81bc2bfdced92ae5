// The master's side of the key exchange, driven through the dispatcher:
// every refusal logs its line and answers nothing; a valid request is
// answered with the master's public key, and the follow-up carries the
// master key sealed under the shared exchange key.
#include <gtest/gtest.h>

#include "toolchains/base/base64.hpp"
#include "toolchains/file_tools/temp_dir_for_test.hpp"
#include "toolchains/net_tools/mem_conn.hpp"
#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"
#include "vt_cluster_daemon/vt_cluster_server/server_testing.hpp"
#include "vt_common/encrypted_item.hpp"
#include "vt_common/key_exchange.hpp"

namespace vt_cluster_server {
namespace {

namespace net = toolchains::net;
namespace b64 = toolchains::base64;
using vt_common_typedef::TVTInteraction;

// The envelope inside a frame taken from WriteChan.
TVTInteraction Unframe(const std::string& frame) {
  // A frame is a length, a colon and base64 text. Base64 has no colon, so the first one ends the
  // length: "4:QUJD" gives "QUJD", which decodes to "ABC".
  const auto colon = frame.find(':');
  auto json = b64::Decode(std::string_view(frame).substr(colon + 1));
  EXPECT_TRUE(json.has_value());
  // EXPECT does not stop the helper, so a bad frame falls through to an empty interaction and the
  // caller's check of the flag fails too.
  auto message = vt_common_typedef::UnmarshalInteraction(json.value_or(""));
  EXPECT_TRUE(message.has_value());
  return message ? message->interaction : TVTInteraction{};
}

class MasterKeySyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = testing::MakeState(dir_.path(), "master", log_.Fn(), kMasterKey);
    server_ = TVTClusterServer::WithoutListenersForTest(log_.Fn(), *state_);
  }
  // Raw JSON goes in unchanged here, which lets a test send shapes that the typed overload below
  // cannot build, such as a number as an item.
  void Handle(const ConnPtr& conn, const std::string& json) {
    server_->BranchRequestHandle(conn, b64::Encode(json));
  }
  void Handle(const ConnPtr& conn, const std::string& flag,
              std::optional<std::vector<std::string>> data) {
    server_->BranchRequestHandle(
        conn,
        b64::Encode(vt_common_typedef::MarshalInteraction(TVTInteraction{flag, std::move(data)})));
  }

  // The explicit length is needed because the key starts with a zero byte, at which a plain C
  // string would end. The literal has 31 characters, so the 32nd byte is its terminating zero.
  const std::string kMasterKey = std::string("\x00\x01master-key-of-32-bytes-long!!", 32);
  toolchains::testing::TempDirForTest dir_;
  testing::LogCapture log_;
  std::unique_ptr<vt_cluster_state::TVTClusterState> state_;
  // Declared after state_ so that it is destroyed first, while the state it was built on still
  // exists.
  std::unique_ptr<TVTClusterServer> server_;
  net::MemConnPair pair_ = net::MakeMemConnPair("10.0.0.5:41000", "10.0.0.1:31000");
};

TEST_F(MasterKeySyncTest, RefusedRequestsLogTheirLineAndAreNotAnswered) {
  const toolchains::crypt::PKey p384(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
  const std::string prefix = "TVTClusterServer:BranchClientMasterKeySync:error - ";
  // The last three cases get one stage further each: "%%%" is not base64, "AAAA" decodes to three
  // zero bytes that are no key, and the P-384 key is a real key on the wrong curve.
  const struct {
    std::string name;
    std::string json;
    std::string line;
  } cases[] = {
      {"no items", R"({"flag":"sync_init_keys","data":null})", "Failed to cast data to string."},
      {"empty item", R"({"flag":"sync_init_keys","data":[""]})", "Failed to cast data to string."},
      {"item not a text", R"({"flag":"sync_init_keys","data":[12]})",
       "Failed to cast data to string."},
      {"data not a list", R"({"flag":"sync_init_keys","data":"abc"})",
       "Failed to cast data to string."},
      {"not base64", R"({"flag":"sync_init_keys","data":["%%%"]})",
       "Failed to decode base64 public key data."},
      {"not a key", R"({"flag":"sync_init_keys","data":["AAAA"]})",
       "Failed to unmarshal PKI for data."},
      {"P-384 key",
       R"({"flag":"sync_init_keys","data":[")" + vt_common::PublicKeyItem(p384.get()).value_or("") +
           R"("]})",
       "Failed to cast interface to ecdsa.PublicKey pointer."},
  };
  for (const auto& c : cases) {
    log_.Clear();
    Handle(pair_.b, c.json);
    // The whole log is compared, so an extra line or a changed order fails as well.
    EXPECT_EQ(log_.Lines(),
              (std::vector<std::string>{
                  "TVTClusterServer:BranchClientMasterKeySync: Key sync request detected",
                  prefix + c.line}))
        << c.name;
    EXPECT_EQ(state_->WriteChan.size(), 0u) << c.name;
    // Every refusal returns before the key is stored, so no entry may exist.
    EXPECT_FALSE(server_->HasKeySyncSecretForTest(pair_.b->RemoteAddr())) << c.name;
  }
}

TEST_F(MasterKeySyncTest, ValidExchangeDeliversTheMasterKeyAndForgetsTheSecret) {
  auto worker = toolchains::crypt::GenerateECDSAKeyPair();
  ASSERT_TRUE(worker);
  Handle(pair_.b, "sync_init_keys",
         std::vector<std::string>{*vt_common::PublicKeyItem(worker->public_key.get())});
  auto reply = state_->WriteChan.try_pop();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->TargetConn, pair_.b);
  const TVTInteraction resp = Unframe(reply->Data);
  ASSERT_EQ(resp.Flag, "sync_init_keys_resp");
  ASSERT_TRUE(resp.Data && resp.Data->size() == 1);
  auto master_pub = vt_common::ParsePublicKeyItem((*resp.Data)[0]);
  ASSERT_TRUE(master_pub);
  // This is the worker's half of the derivation, with the private and public roles swapped. That
  // both sides got the same key shows only when the sealed item opens below.
  auto exchange_key = vt_common::DeriveExchangeKey(worker->private_key.get(), master_pub->get());
  ASSERT_TRUE(exchange_key);

  // A "ready" from another connection gets nothing.
  auto other = net::MakeMemConnPair("10.0.0.5:41001", "10.0.0.1:31000");
  Handle(other.b, "sync_init_keys_ready", std::nullopt);
  EXPECT_EQ(state_->WriteChan.size(), 0u);

  Handle(pair_.b, "sync_init_keys_ready", std::nullopt);
  auto sealed = state_->WriteChan.try_pop();
  ASSERT_TRUE(sealed.has_value());
  const TVTInteraction key_msg = Unframe(sealed->Data);
  ASSERT_EQ(key_msg.Flag, "master_key_sync");
  ASSERT_TRUE(key_msg.Data && key_msg.Data->size() == 1);
  EXPECT_EQ(vt_common::ReadEncryptedItem(*exchange_key, (*key_msg.Data)[0]).value_or(""),
            kMasterKey);
  // The step two handler leaves the entry in place; it is the dispatcher that removes it, which is
  // why the test goes through BranchRequestHandle.
  EXPECT_FALSE(server_->HasKeySyncSecretForTest(pair_.b->RemoteAddr()));

  // The exchange is over: a repeated "ready" is not answered.
  Handle(pair_.b, "sync_init_keys_ready", std::nullopt);
  EXPECT_EQ(state_->WriteChan.size(), 0u);
}

}  // namespace
}  // namespace vt_cluster_server
