// TVTevraConfig: the in-memory model of the manager's configuration file
// /var/tevra/etc/tevra.conf (element `tevra_config`). Only the cluster section
// drives this system; the rest is read and carried.
//
// Loading rules: leaf values are the texts of the file verbatim (no trimming,
// no conversion); an absent element or attribute leaves its field empty; a
// repeated single-valued element overwrites the earlier value (a repeated
// section is merged into the same record); list children accumulate in file
// order; unknown elements and attributes are skipped. Only the first
// top-level element of the file is read.
//
// Plain value type, not synchronised: load it once, then share it read-only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolchains/base/result.hpp"
#include "vt_cluster_daemon/vt_cluster_components/vt_tevra/config_client.hpp"
#include "vt_cluster_daemon/vt_cluster_components/vt_tevra/config_cluster.hpp"
#include "vt_cluster_daemon/vt_cluster_components/vt_tevra/config_global.hpp"
#include "vt_cluster_daemon/vt_cluster_components/vt_tevra/config_logs.hpp"
#include "vt_cluster_daemon/vt_cluster_components/vt_tevra/config_monitoring.hpp"
#include "vt_cluster_daemon/vt_cluster_components/vt_tevra/config_outputs.hpp"
#include "vt_cluster_daemon/vt_cluster_components/vt_tevra/config_wodle.hpp"

namespace vt_tevra {

inline constexpr const char* kTevraConfigPath = "/var/tevra/etc/tevra.conf";

struct TVTevraConfig {
  TVTevraConfigGlobal Global;
  std::optional<TVTevraConfigDatabaseOutput> DatabaseOutput;
  TVTevraConfigSyscheck Syscheck;
  std::vector<TVTevraConfigCommand> Command;
  std::vector<TVTevraConfigActiveResponse> ActiveResponse;
  std::vector<TVTevraConfigAgentless> Agentless;
  TVTevraConfigAlerts Alerts;
  std::optional<TVTevraConfigAuth> Auth;
  std::optional<TVTevraConfigClient> Client;
  std::optional<TVTevraConfigCluster> VcCluster;  // element `vc_cluster`
  std::vector<TVTevraConfigEmailAlerts> EmailAlerts;
  std::optional<TVTevraConfigIntegration> Integration;
  std::optional<TVTevraConfigLabels> Labels;
  std::vector<TVTevraConfigLocalfile> Localfile;
  TVTevraConfigLogging Logging;
  std::vector<TVTevraConfigRemote> Remote;
  std::optional<TVTevraConfigReports> Reports;
  std::optional<TVTevraConfigRootcheck> Rootcheck;
  TVTevraConfigRules Rules;
  std::optional<TVTevraConfigRules> Ruleset;
  std::optional<TVTevraConfigSocket> Socket;
  std::vector<TVTevraConfigSyslogOutput> SyslogOutput;
  std::optional<TVTevraConfigSCA> SCA;
  std::optional<TVTevraConfigVulnerabilityDetector> VulnerabilityDetector;
  std::optional<TVTevraConfigWodle> Wodle;

  // Reads and decodes the file at `path`. On success the whole record is
  // replaced by the file's content; on failure it is left unchanged and the
  // error carries the read error ("open <path>: <reason>") or the XML
  // decoder's text.
  [[nodiscard]] toolchains::Status FromFile(const std::string& path);

  // The cluster section, or an empty one when the file has none.
  [[nodiscard]] TVTevraConfigCluster ClusterSection() const {
    return VcCluster.value_or(TVTevraConfigCluster{});
  }

  bool operator==(const TVTevraConfig&) const = default;
};

// Decodes tevra.conf text (the first top-level element, which must be
// `tevra_config`) into a fresh record. FromFile uses it after reading the file.
[[nodiscard]] toolchains::Result<TVTevraConfig> ParseTevraConfig(std::string_view text);

}  // namespace vt_tevra
