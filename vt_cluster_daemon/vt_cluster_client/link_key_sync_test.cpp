// The worker's side of the master key exchange: each refusal gives its
// error and sends nothing; a whole exchange with the master's listener over
// an in-memory connection leaves the master's key in the file and in memory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "toolchains/base/base64.hpp"
#include "toolchains/file_tools/file_read.hpp"
#include "toolchains/file_tools/file_write.hpp"
#include "toolchains/file_tools/temp_dir_for_test.hpp"
#include "toolchains/net_tools/mem_conn.hpp"
#include "vt_cluster_daemon/vt_cluster_client/cluster_client.hpp"
#include "vt_cluster_daemon/vt_cluster_client/link_testing.hpp"
#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"
#include "vt_cluster_daemon/vt_cluster_server/server_testing.hpp"
#include "vt_common/encrypted_item.hpp"
#include "vt_common/key_exchange.hpp"

namespace vt_cluster_client {
namespace {

using namespace std::chrono_literals;
using vt_common_typedef::ReceivedInteraction;
namespace b64 = toolchains::base64;
namespace net = toolchains::net;

// A text that does not parse fails the test but still gives an empty interaction, so the caller
// has something to work with.
ReceivedInteraction Message(const std::string& json) {
  auto m = vt_common_typedef::UnmarshalInteraction(json);
  EXPECT_TRUE(m.has_value()) << json;
  return m.value_or(ReceivedInteraction{});
}
// The item is pasted into the JSON without escaping, which holds for base64 and for the plain
// texts used here; a quote or backslash would break it.
ReceivedInteraction WithItem(const std::string& flag, const std::string& item) {
  return Message(R"({"flag":")" + flag + R"(","data":[")" + item + R"("]})");
}

// The envelope of the next frame the link queued for the master.
vt_common_typedef::TVTInteraction NextQueued(vt_cluster_state::TVTClusterState& state) {
  // Takes only what is already queued, without waiting, so the step that queues the frame must
  // have returned. The JSON is the base64 text after the first colon.
  auto frame = state.WorkerClientChan.try_pop();
  EXPECT_TRUE(frame.has_value());
  if (!frame) return {};
  auto json = b64::Decode(std::string_view(*frame).substr(frame->find(':') + 1));
  return Message(json.value_or("")).interaction;
}

// The tests call the exchange steps directly and read what the client queued from
// WorkerClientChan, with no connection except in the last test. The state is built from the
// directory and the log, and the client refers to the state, so the members must stay in this
// order.
class LinkKeySyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key file is written in this directory, and a missing one makes the write fail, as the
    // last case of KeyFileFailuresGiveTheirErrors shows.
    std::filesystem::create_directories(state_->Paths.EtcDir());
    owner_ = testing::TestKeyOwner();
    MakeClient(TVTClusterClientOpts{.KeyFileUser = owner_.user, .KeyFileGroup = owner_.group});
  }
  // Replaces the client but keeps the state. An exchange belongs to the client that began it, so
  // each new client needs its own ExchangeUpToReady before ParseMasterKey.
  void MakeClient(TVTClusterClientOpts opts) {
    auto client = TVTClusterClient::Init(log_.Fn(), *state_, state_->Config, std::move(opts));
    ASSERT_TRUE(client.has_value());
    client_ = std::move(*client);
  }

  // Runs steps one to three with a stand-in master; returns the exchange key.
  std::string ExchangeUpToReady() {
    EXPECT_TRUE(client_->SendKeySyncReqOne());
    const auto request = NextQueued(*state_);
    EXPECT_EQ(request.Flag, "sync_init_keys");
    auto worker_pub =
        vt_common::ParsePublicKeyItem(request.Data.value_or(std::vector<std::string>{""})[0]);
    EXPECT_TRUE(worker_pub.has_value());
    if (!worker_pub) return "";
    auto master = toolchains::crypt::GenerateECDSAKeyPair();
    // The master's private key with the worker's public key gives the same secret that the client
    // derives from the opposite halves, so items encrypted with the returned key can be read by
    // the client.
    auto key = vt_common::DeriveExchangeKey(master->private_key.get(), worker_pub->get());
    EXPECT_TRUE(client_->SendKeySyncReqTwo(
        WithItem("sync_init_keys_resp", *vt_common::PublicKeyItem(master->public_key.get()))));
    // The ready message carries no data. Taking it here also leaves the queue empty for the next
    // exchange on the same state.
    EXPECT_EQ(NextQueued(*state_),
              (vt_common_typedef::TVTInteraction{"sync_init_keys_ready", std::nullopt}));
    return key.value_or("");
  }

  toolchains::testing::TempDirForTest dir_;
  vt_cluster_server::testing::LogCapture log_;
  std::unique_ptr<vt_cluster_state::TVTClusterState> state_ =
      vt_cluster_server::testing::MakeState(dir_.path(), "worker", log_.Fn());
  testing::KeyOwner owner_;
  std::unique_ptr<TVTClusterClient> client_;
};

TEST_F(LinkKeySyncTest, AMasterAnswerThatCannotBeUsedSendsNothing) {
  // A well-formed key on another curve: it decodes as a public key and must be refused for its
  // type, not as unreadable data.
  const toolchains::crypt::PKey p384(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
  auto p256 = toolchains::crypt::GenerateECDSAKeyPair();
  const std::string prefix = "TVTClusterClient:SendKeySyncReqTwo:error - ";
  const struct {
    std::string name;
    ReceivedInteraction message;
    std::string error;
  } cases[] = {
      {"no items", Message(R"({"flag":"sync_init_keys_resp","data":null})"),
       "Failed to cast unmarsh_msg to data_interface_0."},
      {"empty item", WithItem("sync_init_keys_resp", ""),
       "Failed to cast unmarsh_msg to data_interface_0."},
      {"not base64", WithItem("sync_init_keys_resp", "%%"),
       "Failed to decode base64 public key data."},
      {"not a key", WithItem("sync_init_keys_resp", "AAAA"),
       "Failed to decode base64 public key data."},
      {"P-384 key", WithItem("sync_init_keys_resp", *vt_common::PublicKeyItem(p384.get())),
       "Failed to cast interface to ecdsa.PublicKey pointer."},
      {"no request sent",
       WithItem("sync_init_keys_resp", *vt_common::PublicKeyItem(p256->public_key.get())),
       "No key exchange in progress with the master."},
  };
  // SendKeySyncReqOne is not called for any case. A usable P-256 key therefore fails only for want
  // of an exchange, and the other errors show that the message itself is checked first.
  for (const auto& c : cases) {
    auto got = client_->SendKeySyncReqTwo(c.message);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), prefix + c.error) << c.name;
    EXPECT_EQ(state_->WorkerClientChan.size(), 0u) << c.name;
  }
}

TEST_F(LinkKeySyncTest, AKeyMessageThatCannotBeUsedLeavesNoKey) {
  // All cases share this one exchange. The last of them can only be decrypted if the refusals
  // before it left the exchange key in place.
  const std::string exchange_key = ExchangeUpToReady();
  ASSERT_EQ(exchange_key.size(), 32u);
  const std::string prefix = "TVTClusterClient:ParseMasterKey:error - ";
  // The cases get further one by one: no data, bad base64, 5 bytes where a 16-byte salt is needed,
  // a salt followed by text that decodes to only 3 bytes, and an item that decrypts well but holds
  // 16 bytes instead of 32.
  const struct {
    std::string name;
    ReceivedInteraction message;
    std::string error;
  } cases[] = {
      {"no items", Message(R"({"flag":"master_key_sync","data":null})"),
       "Failed to decode base64 aes data..."},
      {"not base64", WithItem("master_key_sync", "%%%%"), "Failed to decode base64 aes data..."},
      {"shorter than a salt", WithItem("master_key_sync", b64::Encode("short")),
       "Failed to decode base64 aes data..."},
      {"inner text too short",
       WithItem("master_key_sync", b64::Encode(std::string(16, 's') + "AAAA")),
       "Failed to decrypt aes message: ciphertext too short"},
      {"not a 32-byte key",
       WithItem("master_key_sync", *vt_common::MakeEncryptedItem(exchange_key, "sixteen bytes!!!")),
       "Failed to decrypt aes message: master key of 16 bytes, want 32"},
  };
  for (const auto& c : cases) {
    auto got = client_->ParseMasterKey(c.message);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), prefix + c.error) << c.name;
  }
  // A refused message must leave nothing on disk and nothing in memory.
  EXPECT_FALSE(toolchains::file_tools::FileExists(state_->Paths.CommsKey()));
  EXPECT_EQ(state_->MasterKey(), "");
}

// The blocks share one state and one key path and run in order: the first expects no key file, the
// second writes an old one, the third swaps it for a link, and the last removes the directory.
TEST_F(LinkKeySyncTest, KeyFileFailuresGiveTheirErrors) {
  const std::string master_key(32, 'M');
  {
    // The user name is unknown while the group exists, so the lookup fails on its first half.
    MakeClient(
        TVTClusterClientOpts{.KeyFileUser = "no-such-user-vt", .KeyFileGroup = owner_.group});
    const std::string key = ExchangeUpToReady();
    auto got = client_->ParseMasterKey(
        WithItem("master_key_sync", *vt_common::MakeEncryptedItem(key, master_key)));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              "TVTClusterClient:ParseMasterKey:error - Failed to retrieve UID and GID for tevra "
              "user and group.");
    EXPECT_EQ(state_->MasterKey(), "");
    // No key file is left behind for the relay to read with the wrong owner.
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::symlink_status(state_->Paths.CommsKey())));
  }
  {
    // An older key stays whole when the new one cannot be given its owner.
    ASSERT_TRUE(
        toolchains::file_tools::FileWriteBytesNoBackup("old key", state_->Paths.CommsKey(), 0600));
    // Now the user exists and the group does not, which reaches the second half of the lookup.
    MakeClient(
        TVTClusterClientOpts{.KeyFileUser = owner_.user, .KeyFileGroup = "no-such-group-vt"});
    const std::string key = ExchangeUpToReady();
    EXPECT_FALSE(client_->ParseMasterKey(
        WithItem("master_key_sync", *vt_common::MakeEncryptedItem(key, master_key))));
    EXPECT_EQ(toolchains::file_tools::FileReadBytes(state_->Paths.CommsKey()), "old key");
    // Counts the entries of the directory: exactly one, the old key, so the failed attempt left no
    // second file beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(state_->Paths.EtcDir()),
                            std::filesystem::directory_iterator()),
              1)
        << "no temporary file stays";
  }
  {
    // A link planted at the key's path is replaced, not written through.
    std::filesystem::remove(state_->Paths.CommsKey());
    // This file is never created, so the link dangles. Had the key been written through the link,
    // the file would exist afterwards.
    const std::string victim = dir_.path() + "/victim";
    std::filesystem::create_symlink(victim, state_->Paths.CommsKey());
    MakeClient(TVTClusterClientOpts{.KeyFileUser = owner_.user, .KeyFileGroup = owner_.group});
    const std::string key = ExchangeUpToReady();
    ASSERT_TRUE(client_->ParseMasterKey(
        WithItem("master_key_sync", *vt_common::MakeEncryptedItem(key, master_key))));
    EXPECT_FALSE(std::filesystem::exists(victim));
    // Reading the key's path gives the new key, so a file now stands where the link was.
    EXPECT_EQ(toolchains::file_tools::FileReadBytes(state_->Paths.CommsKey()), master_key);
  }
  {
    // The exchange itself needs no disk, so it still succeeds without the directory; the failure
    // comes only when ParseMasterKey stores the key.
    std::filesystem::remove_all(state_->Paths.EtcDir());
    MakeClient(TVTClusterClientOpts{.KeyFileUser = owner_.user, .KeyFileGroup = owner_.group});
    const std::string key = ExchangeUpToReady();
    auto got = client_->ParseMasterKey(
        WithItem("master_key_sync", *vt_common::MakeEncryptedItem(key, master_key)));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              "TVTClusterClient:ParseMasterKey:error - Failed to write master key to disk");
  }
}

TEST_F(LinkKeySyncTest, AWholeExchangeWithTheListenerStoresTheMastersKey) {
  // Two NUL bytes and 30 letters make 32 bytes. The leading NULs would show up as an empty key
  // wherever it was handled as a C string; the explicit length is needed here for the same reason.
  const std::string master_key = std::string("\0\0", 2) + std::string(30, 'K');
  vt_cluster_server::testing::LogCapture master_log;
  auto master_state = vt_cluster_server::testing::MakeState(dir_.path() + "/master", "master",
                                                            master_log.Fn(), master_key);
  auto server =
      vt_cluster_server::TVTClusterServer::WithoutListenersForTest(master_log.Fn(), *master_state);
  auto pair = net::MakeMemConnPair("127.0.0.1:40000", "127.0.0.1:31000");  // a: master's end
  // The master needs both threads: this one handles the worker's messages, the next one writes the
  // queued answers. They are declared after the server and the pair they refer to, so they are
  // joined before those are destroyed.
  std::jthread master_receiver(
      [&](std::stop_token st) { server->BranchClientReceiver(st, pair.a); });
  std::jthread master_writer([&](std::stop_token st) { server->MessageWriteThread(st); });

  // The request waits in the queue until OutClientThreadsInit starts the link's threads, which
  // then carry the rest of the exchange without further calls from the test.
  ASSERT_TRUE(client_->SendKeySyncReqOne());
  client_->OutClientThreadsInit(pair.b);
  // This line marks the end of the exchange on the worker; the file, its mode and the key in
  // memory are read only after it.
  ASSERT_TRUE(log_.WaitFor(
      "TVTClusterClient.OutClientRequestHandle:info - Succesfully parsed AES master key."));

  EXPECT_EQ(toolchains::file_tools::FileReadBytes(state_->Paths.CommsKey()).value_or(""),
            master_key);
  // The file must be readable and writable by its owner alone, and that owner must be the one
  // given in the client's options, not just whoever runs the test.
  struct stat st {};
  ASSERT_EQ(::stat(state_->Paths.CommsKey().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, owner_.uid);
  EXPECT_EQ(st.st_gid, owner_.gid);
  EXPECT_EQ(state_->MasterKey(), master_key);
  // The dispatcher forgets the exchange right after its line.
  for (int i = 0; i < 500 && client_->HasKeySyncStateForTest(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(client_->HasKeySyncStateForTest());
  // The master too must have dropped its half of the exchange for this connection.
  EXPECT_FALSE(server->HasKeySyncSecretForTest(pair.a->RemoteAddr()));
  // A whole exchange must not log an error on the worker, even one it recovers from.
  for (const auto& line : log_.Lines()) EXPECT_EQ(line.find("error"), std::string::npos) << line;

  // Stops the worker before the master's end is closed; the two master threads are then stopped
  // and joined as they go out of scope.
  client_->Stop();
  pair.a->Close();
}

}  // namespace
}  // namespace vt_cluster_client
