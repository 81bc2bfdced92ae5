// TVTClusterState: the one shared record of a cluster node. Each feature's
// operations live in a file of their own (database.cpp, client_keys_auth.cpp,
// ...); this header holds the fields and the lock rules.
//
// Lock order: a thread that holds two of these mutexes took them in the
// order they are declared below, and never the other way round.
// DBReadWriteMux is always taken last: no lock is acquired while it is held.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <re2/re2.h>

#include "toolchains/base/bounded_queue.hpp"
#include "toolchains/base/log_fn.hpp"
#include "toolchains/crypt/ecdsa_key.hpp"
#include "vt_cluster_daemon/vt_cluster_components/vt_tevra/tevra_config.hpp"
#include "toolchains/base/thread_annotations.hpp"
#include "toolchains/net_tools/conn.hpp"
#include "toolchains/net_tools/unix_socket.hpp"
#include "vt_cluster_daemon/vt_cluster_state/client_keys_auth.hpp"
#include "vt_common/vt_common_typedef/outgoing_message.hpp"
#include "vt_common/vt_constants/paths.hpp"

namespace vt_cluster_state {

class TVTClusterState {
 public:
  TVTClusterState(toolchains::LogFn log, vt_constants::TevraPaths paths);
  TVTClusterState(const TVTClusterState&) = delete;
  TVTClusterState& operator=(const TVTClusterState&) = delete;

  toolchains::LogFn Log;
  const vt_constants::TevraPaths Paths;

  // Debug level "0".."4"; read it through DebugLevel().
  toolchains::Mutex DebugMux;
  std::string DebugMode GUARDED_BY(DebugMux) = "0";
  [[nodiscard]] std::string DebugLevel() LOCKS_EXCLUDED(DebugMux);
  void SetDebugLevel(std::string level) LOCKS_EXCLUDED(DebugMux);

  // Loaded manager configuration; read-only after Init.
  vt_tevra::TVTevraConfig Config;
  [[nodiscard]] bool IsMaster() const { return Config.ClusterSection().NodeType == "master"; }
  [[nodiscard]] bool IsWorker() const { return Config.ClusterSection().NodeType == "worker"; }

  // The cluster master key. Set once (at Init, or on a worker by the key
  // exchange) while other threads read it, so it is read by value.
  [[nodiscard]] std::string AESMasterKey() const LOCKS_EXCLUDED(AESMasterKeyMux);
  void SetAESMasterKey(std::string key) LOCKS_EXCLUDED(AESMasterKeyMux);
  // This node's exchange pair, made at every start; read-only after Init.
  toolchains::crypt::PKey EcdsaPrivKey;
  toolchains::crypt::PKey EcdsaPubKey;

  // Any value ends the node; the first one wins.
  toolchains::Latch<bool> ChanMainBlock;
  // Framed messages from a worker to its master, written by the link's writer.
  toolchains::BoundedQueue<std::string> WorkerClientChan{4096};
  // Sealed alert items waiting to be forwarded to the master.
  toolchains::BoundedQueue<std::string> AlertQueueChan{4096};
  // Stop signals of the worker's per-connection threads.
  toolchains::BoundedQueue<bool> ClientIntegrityHashCheckerKillChan{1};
  toolchains::BoundedQueue<bool> ClientKeySendThreadKillChan{1};
  toolchains::BoundedQueue<bool> ClientAlertQueueThreadKillChan{1};
  toolchains::BoundedQueue<bool> ClientGlobalAgentThreadKillChan{1};

  toolchains::Mutex ClientKeysMux;

  // Registration daemon client (client_keys_auth.cpp): asks the daemon on
  // Paths.AuthSocket() to add or remove entries, one connection per entry.
  // `operation` is "add" or "remove". No error text shows an agent key.
  [[nodiscard]] toolchains::Status UpdateClientKeys(std::string_view entry,
                                                    std::string_view operation)
      EXCLUSIVE_LOCKS_REQUIRED(ClientKeysMux);
  [[nodiscard]] TVTClientKeysBulkResult UpdateClientKeysBulk(
      const std::vector<std::string>& entries, std::string_view operation)
      EXCLUSIVE_LOCKS_REQUIRED(ClientKeysMux);
  TVTAuthdTimeouts AuthdTimeouts GUARDED_BY(ClientKeysMux);

  // ---- Transport: the listener's registries and its outgoing queue ----
  // WorkerClientMux may be taken while ClientKeysMux is held, never the
  // other way round; the writer and the accept threads hold it only for one
  // lookup or change of the map.
  // Peers of the cluster port by IPv4 address (no port): the connection last
  // accepted from that address. A newer connection replaces an older one
  // without closing it; the listener's writer removes a connection whose
  // write failed (only while the entry still holds that same connection).
  toolchains::Mutex WorkerClientMux;
  std::map<std::string, std::shared_ptr<toolchains::net::Conn>> WorkerClients
      GUARDED_BY(WorkerClientMux);
  // The operator connection being served on the CLI port, or null.
  toolchains::Mutex CLIClientMux;
  std::shared_ptr<toolchains::net::Conn> CLIClient GUARDED_BY(CLIClientMux);
  // Frames queued by the listener side; on the master one writer thread
  // sends them. Senders wait at most 10 seconds for room.
  toolchains::BoundedQueue<vt_common_typedef::TVTServerOutgoingMessageTuple> WriteChan{4096};

  // One exchange at a time on the database daemon connection.
  toolchains::Mutex DBReadWriteMux;
  std::unique_ptr<toolchains::net::UnixConn> DBConn GUARDED_BY(DBReadWriteMux);

  // Patterns compiled once; RE2 objects are safe to share between threads.
  const RE2 ReDBSize{".*count.*:([0-9]+).*"};
  const RE2 ReDBErr{"err Cannot execute SQL query"};
  const RE2 ReDBOK{"ok"};
  const RE2 ReClientKeys{
      R"(([0-9]+)\s(.*)\s([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}|any)\s(.*))"};
  const RE2 ReAuthError{R"(\{"error":([0-9]+))"};

 private:
  mutable toolchains::Mutex AESMasterKeyMux;
  std::string aes_master_key_ GUARDED_BY(AESMasterKeyMux);
};

}  // namespace vt_cluster_state
