// The master's side of the master key exchange. Step one answers a
// worker's one-time public key with the master's exchange public key and
// keeps the shared exchange key under the peer's address ("ip:port", so one
// entry per connection); step two sends the master key sealed under it.
// The dispatcher forgets the entry after step two, and the receiving thread
// forgets it when its connection ends, so entries never outlive their
// connection. No line shows key material.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "toolchains/base/go_format.hpp"
#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"
#include "vt_common/encrypted_item.hpp"
#include "vt_common/frame.hpp"
#include "vt_common/key_exchange.hpp"

namespace vt_cluster_server {

using vt_common_typedef::TVTInteraction;

// Each check must pass before the next step runs, and a failed one returns with only a log line,
// so the peer gets no reply. The key is stored before the reply is queued because the worker may
// send its follow-up as soon as the reply arrives, and step two then looks the key up.
void TVTClusterServer::BranchClientMasterKeySyncOne(const ConnPtr& conn,
                                                    const ReceivedInteraction& message) {
  Log(0, "TVTClusterServer:BranchClientMasterKeySync: Key sync request detected");
  // ItemIsText(0) has to come first: it guards both the dereference of Data and the index, and so
  // turns away null data, data that is no list and a non-text first item.
  if (!message.ItemIsText(0) || (*message.interaction.Data)[0].empty()) {
    Log(0, "TVTClusterServer:BranchClientMasterKeySync:error - Failed to cast data to string.");
    return;
  }
  auto peer = vt_common::ParsePublicKeyItem((*message.interaction.Data)[0]);
  if (!peer) {
    // Each case must return, because the code below dereferences peer. A new fault kind needs its
    // own returning case here.
    switch (peer.error()) {
      case vt_common::PeerKeyFault::kBase64:
        Log(0,
            "TVTClusterServer:BranchClientMasterKeySync:error - Failed to decode base64 public "
            "key data.");
        return;
      case vt_common::PeerKeyFault::kNotPKI:
        Log(0,
            "TVTClusterServer:BranchClientMasterKeySync:error - Failed to unmarshal PKI for "
            "data.");
        return;
      case vt_common::PeerKeyFault::kNotP256:
        Log(0,
            "TVTClusterServer:BranchClientMasterKeySync:error - Failed to cast interface to "
            "ecdsa.PublicKey pointer.");
        return;
    }
  }
  // The worker computes the same key from its own private key and the master's public key, so the
  // key itself never crosses the wire.
  auto secret = vt_common::DeriveExchangeKey(VTState.EcdsaPrivKey.get(), peer->get());
  if (!secret) {
    Log(0, "TVTClusterServer:BranchClientMasterKeySync:error - Failed to unmarshal PKI for data.");
    return;
  }
  {
    // The block ends the lock before the reply is queued, as QueueFrame can wait for room and
    // would hold up the other connections' exchanges.
    toolchains::MutexLock lock(&key_sync_mu_);
    // A repeated request on the same connection replaces the earlier key.
    KeySyncSecret[conn->RemoteAddr()] = std::move(*secret);
  }
  auto own = vt_common::PublicKeyItem(VTState.EcdsaPubKey.get());
  if (!own) {
    Log(0, fmt::format("TVTClusterServer:BranchClientMasterKeySync:error - Failed to marshal ECDSA "
                       "public key to bytes: {}",
                       own.error().message()));
    return;
  }
  TVTInteraction reply{"sync_init_keys_resp", std::vector<std::string>{std::move(*own)}};
  if (!QueueFrame(conn, vt_common::EncodeInteraction(reply))) {
    Log(0, "TVTClusterServer:BranchClientMasterKeySyncOne:error - Timeout sending to WriteChan");
  }
}

// The message body is ignored; what counts is whether step one left an entry for this connection's
// address.
void TVTClusterServer::BranchClientMasterKeySyncTwo(const ConnPtr& conn,
                                                    const ReceivedInteraction& /*message*/) {
  std::string exchange_key;
  {
    // The key is copied out so that sealing and queueing run without the lock.
    toolchains::MutexLock lock(&key_sync_mu_);
    auto it = KeySyncSecret.find(conn->RemoteAddr());
    if (it != KeySyncSecret.end()) exchange_key = it->second;
  }
  if (exchange_key.empty()) {
    Log(0, fmt::format("TVTClusterServer:BranchClientMasterKeySyncTwo:info - No key exchange in "
                       "progress with {}, request ignored",
                       conn->RemoteAddr()));
    return;
  }
  auto item = vt_common::MakeEncryptedItem(exchange_key, VTState.MasterKey());
  // Wiping comes before the result is checked so that both the failure and the success path leave
  // no copy behind.
  OPENSSL_cleanse(exchange_key.data(), exchange_key.size());
  if (!item) {
    Log(0,
        fmt::format("TVTClusterServer:BranchClientMasterKeySync:error - Failed to encrypt master "
                    "key message: {}",
                    toolchains::QuoteText(item.error().message())));
    return;
  }
  TVTInteraction reply{"master_key_sync", std::vector<std::string>{std::move(*item)}};
  if (!QueueFrame(conn, vt_common::EncodeInteraction(reply))) {
    Log(0, "TVTClusterServer:BranchClientMasterKeySyncTwo:error - Timeout sending to WriteChan");
  }
}

// The bytes are wiped before erase releases them. An absent entry is a no-op, so calling this
// twice for one peer does no harm.
void TVTClusterServer::ForgetKeySyncSecret(const std::string& peer_addr) {
  toolchains::MutexLock lock(&key_sync_mu_);
  auto it = KeySyncSecret.find(peer_addr);
  if (it == KeySyncSecret.end()) return;
  OPENSSL_cleanse(it->second.data(), it->second.size());
  KeySyncSecret.erase(it);
}

bool TVTClusterServer::HasKeySyncSecretForTest(const std::string& peer_addr) {
  toolchains::MutexLock lock(&key_sync_mu_);
  return KeySyncSecret.contains(peer_addr);
}

}  // namespace vt_cluster_server
