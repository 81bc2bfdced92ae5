// The worker's side of the master key exchange: the request with a
// one-time P-256 public key, the exchange key derived from the master's
// answer, and the master key itself, written to the key file and set in the
// state. The maps are keyed by the master's address; the dispatcher forgets
// the entries once the key is in place. No text shows key material.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <chrono>

#include "toolchains/base/base64.hpp"
#include "toolchains/crypt/aes_cfb.hpp"
#include "toolchains/file_tools/atomic_replace.hpp"
#include "vt_cluster_daemon/vt_cluster_client/cluster_client.hpp"
#include "vt_common/frame.hpp"
#include "vt_common/key_exchange.hpp"

namespace vt_cluster_client {
namespace {

using namespace std::chrono_literals;
using vt_common_typedef::TVTInteraction;
namespace crypt = toolchains::crypt;

constexpr auto kIdlePollPeriod = 100ms;

}  // namespace

// Waits for room on WorkerClientChan while the link runs.
void TVTClusterClient::QueueFrame(std::string frame) {
  const std::stop_token stop = threads_.Token();
  while (!stop.stop_requested()) {
    if (VTState.WorkerClientChan.push_for(frame, kIdlePollPeriod)) return;
  }
}

toolchains::Status TVTClusterClient::SendKeySyncReqOne() {
  auto pair = crypt::GenerateECDSAKeyPair();
  if (!pair) return std::unexpected(pair.error());
  auto item = vt_common::PublicKeyItem(pair->public_key.get());
  if (!item) {
    Log(0, fmt::format("vt_cluster_client_typedef:TVTClusterClient:SendKeySyncReq:error - Failed "
                       "to marshal ECDSA public key to bytes: {}",
                       item.error().message()));
    return std::unexpected(item.error());
  }
  {
    toolchains::MutexLock lock(&key_sync_mu_);
    TempPrivESDSA[ServerAddr] = std::move(pair->private_key);
  }
  QueueFrame(vt_common::EncodeInteraction(
      TVTInteraction{"sync_init_keys", std::vector<std::string>{std::move(*item)}}));
  return {};
}

toolchains::Status TVTClusterClient::SendKeySyncReqTwo(const ReceivedInteraction& message) {
  if (!message.ItemIsText(0) || (*message.interaction.Data)[0].empty()) {
    return toolchains::Fail(
        "TVTClusterClient:SendKeySyncReqTwo:error - Failed to cast unmarsh_msg to "
        "data_interface_0.");
  }
  auto master = vt_common::ParsePublicKeyItem((*message.interaction.Data)[0]);
  if (!master) {
    return toolchains::Fail(
        master.error() == vt_common::PeerKeyFault::kNotP256
            ? "TVTClusterClient:SendKeySyncReqTwo:error - Failed to cast interface to "
              "ecdsa.PublicKey pointer."
            : "TVTClusterClient:SendKeySyncReqTwo:error - Failed to decode base64 public key "
              "data.");
  }
  {
    toolchains::MutexLock lock(&key_sync_mu_);
    auto own = TempPrivESDSA.find(ServerAddr);
    if (own == TempPrivESDSA.end()) {
      return toolchains::Fail(
          "TVTClusterClient:SendKeySyncReqTwo:error - No key exchange in progress with the "
          "master.");
    }
    auto secret = vt_common::DeriveExchangeKey(own->second.get(), master->get());
    if (!secret) {
      return toolchains::Fail("TVTClusterClient:SendKeySyncReqTwo:error - " +
                              secret.error().message());
    }
    KeySyncSecret[ServerAddr] = std::move(*secret);
  }
  QueueFrame(vt_common::EncodeInteraction(TVTInteraction{"sync_init_keys_ready", std::nullopt}));
  return {};
}

toolchains::Status TVTClusterClient::ParseMasterKey(const ReceivedInteraction& message) {
  const std::string_view item =
      message.ItemIsText(0) ? std::string_view((*message.interaction.Data)[0]) : "";
  auto sealed = toolchains::base64::Decode(item);
  if (!message.ItemIsText(0) || !sealed || sealed->size() < crypt::kSaltSize) {
    return toolchains::Fail(
        "TVTClusterClient:ParseMasterKey:error - Failed to decode base64 aes data...");
  }
  std::string exchange_key;
  {
    toolchains::MutexLock lock(&key_sync_mu_);
    if (auto it = KeySyncSecret.find(ServerAddr); it != KeySyncSecret.end()) {
      exchange_key = it->second;
    }
  }
  const auto decrypt_failure = [](std::string_view why) {
    return toolchains::Fail(fmt::format(
        "TVTClusterClient:ParseMasterKey:error - Failed to decrypt aes message: {}", why));
  };
  if (exchange_key.empty()) return decrypt_failure("no key exchange in progress");
  const std::string_view view(*sealed);
  auto key = crypt::AESDecryptBytes(exchange_key, view.substr(0, crypt::kSaltSize),
                                    view.substr(crypt::kSaltSize));
  OPENSSL_cleanse(exchange_key.data(), exchange_key.size());
  if (!key) return decrypt_failure(key.error().message());
  if (key->size() != crypt::kKeySize) {
    return decrypt_failure(
        fmt::format("master key of {} bytes, want {}", key->size(), crypt::kKeySize));
  }

  // The owner is looked up before anything is written: a key file is only
  // ever in place whole, with its mode and owner (temporary file, fsync,
  // owner, rename), so a failure leaves any older file as it was.
  namespace ft = toolchains::file_tools;
  auto owner = ft::LookupOwner(Opts.KeyFileUser, Opts.KeyFileGroup);
  if (!owner) {
    return toolchains::Fail(
        "TVTClusterClient:ParseMasterKey:error - Failed to retrieve UID and GID for tevra user and "
        "group.");
  }
  if (!ft::FileReplaceAtomic(VTState.Paths.CommsKey(), *key, {.Mode = 0600, .Owner = *owner})) {
    return toolchains::Fail(
        "TVTClusterClient:ParseMasterKey:error - Failed to write master key to disk");
  }
  VTState.SetMasterKey(std::move(*key));
  return {};
}

bool TVTClusterClient::HasKeySyncStateForTest() {
  toolchains::MutexLock lock(&key_sync_mu_);
  return !KeySyncSecret.empty() || !TempPrivESDSA.empty();
}

}  // namespace vt_cluster_client
