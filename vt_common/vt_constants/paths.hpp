// Every path of the system, as functions of one root directory. The
// programs use the root "/var/tevra"; tests use a temporary directory.
#pragma once

#include <string>

namespace vt_constants {

// Default root for the path builders below. Each method appends to the current root when called,
// so changing root moves all the paths together and nothing is cached. The methods only build
// strings: they neither create nor look for the files.
inline constexpr const char* kTevraRoot = "/var/tevra";

struct TevraPaths {
  // Give it without a trailing slash, since each suffix starts with one; an empty root yields
  // paths from the file system's own root, such as "/etc/client.keys".
  std::string root = kTevraRoot;

  // Manager files.
  [[nodiscard]] std::string TevraConf() const { return root + "/etc/tevra.conf"; }
  [[nodiscard]] std::string ClientKeys() const { return root + "/etc/client.keys"; }
  [[nodiscard]] std::string SharedDir() const { return root + "/etc/shared"; }
  [[nodiscard]] std::string AgentGroupsDir() const { return root + "/queue/agent-groups"; }
  [[nodiscard]] std::string WdbSocket() const { return root + "/queue/db/wdb"; }
  [[nodiscard]] std::string AuthSocket() const { return root + "/queue/sockets/auth"; }
  [[nodiscard]] std::string AgentControl() const { return root + "/bin/agent_control"; }
  [[nodiscard]] std::string AgentGroups() const { return root + "/bin/agent_groups"; }
  [[nodiscard]] std::string AlertsDir() const { return root + "/logs/alerts"; }

  // Files of the cluster add-on.
  [[nodiscard]] std::string ClusterDir() const { return root + "/vc-cluster"; }
  [[nodiscard]] std::string EtcDir() const { return ClusterDir() + "/etc"; }
  // Ends in a slash, unlike the other directories here, so callers append a file name directly.
  // Dropping it would turn ".ssl/" plus "a.crt" into ".ssla.crt".
  [[nodiscard]] std::string SslDir() const { return EtcDir() + "/.ssl/"; }
  [[nodiscard]] std::string ClusterJson() const { return EtcDir() + "/cluster.json"; }
  [[nodiscard]] std::string OwnerDataJson() const { return EtcDir() + "/owner_data.json"; }
  [[nodiscard]] std::string IntegrityListJson() const { return EtcDir() + "/integrity_list.json"; }
  [[nodiscard]] std::string DebugOverride() const { return EtcDir() + "/.debug_override"; }
  [[nodiscard]] std::string CommsKey() const { return EtcDir() + "/.comms.key"; }
  [[nodiscard]] std::string DataDir() const { return ClusterDir() + "/data"; }
  // A Unix socket address on Linux has room for 108 bytes, which limits how deep a temporary root
  // can be.
  [[nodiscard]] std::string RelaySocket() const { return DataDir() + "/relay_socket"; }
  [[nodiscard]] std::string RelayPidFile() const { return DataDir() + "/vc-relayd.pid"; }
  [[nodiscard]] std::string LogsDir() const { return ClusterDir() + "/logs"; }
  [[nodiscard]] std::string ClusterLog() const { return LogsDir() + "/vc-cluster.log"; }
  [[nodiscard]] std::string RelayLog() const { return LogsDir() + "/vc-relayd.log"; }
  [[nodiscard]] std::string InterfaceLog() const { return LogsDir() + "/vc-interface.log"; }
};

}  // namespace vt_constants
