// The inventory components the master checks and the table that carries
// each component's rows, in the order the checks are sent, and the
// assessment detail tables in the order a worker queues them.
// Constants; any thread.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace vt_cluster_state {

struct TVTInventoryComponent {
  std::string_view component;  // name in the agent's sync_info table
  std::string_view table;      // table sent in the answer
};

inline constexpr std::array<TVTInventoryComponent, 11> kInventoryComponents{{
    {"fim_file", "fim_entry"},
    {"syscollector-processes", "sys_processes"},
    {"syscollector-packages", "sys_programs"},
    {"syscollector-hotfixes", "sys_hotfixes"},
    {"syscollector-ports", "sys_ports"},
    {"syscollector-netproto", "sys_netproto"},
    {"syscollector-netaddress", "sys_netaddr"},
    {"syscollector-netinfo", "sys_netiface"},
    {"syscollector-hwinfo", "sys_hwinfo"},
    {"syscollector-osinfo", "sys_osinfo"},
    {"vuln_metadata", "vuln_cves"},
}};

// The component whose time stamp comes from the agent's vuln_metadata row;
// every other component's comes from its sync_info row.
inline constexpr std::string_view kVulnComponent = "vuln_metadata";

inline constexpr std::array<std::string_view, 4> kSCADetailTables{
    "sca_check", "sca_check_compliance", "sca_check_rules", "sca_policy"};
// The assessment table whose stored transfer sets the agent's scan map.
inline constexpr std::string_view kSCAScanMapTable = "sca_check";
inline constexpr std::string_view kSCATablePrefix = "sca_";

[[nodiscard]] constexpr std::optional<std::string_view> TableOfComponent(
    std::string_view component) {
  for (const auto& entry : kInventoryComponents) {
    if (entry.component == component) return entry.table;
  }
  return std::nullopt;
}

[[nodiscard]] constexpr std::optional<std::string_view> ComponentOfTable(std::string_view table) {
  for (const auto& entry : kInventoryComponents) {
    if (entry.table == table) return entry.component;
  }
  return std::nullopt;
}

[[nodiscard]] constexpr bool IsSCATable(std::string_view table) {
  return table.starts_with(kSCATablePrefix);
}

}  // namespace vt_cluster_state
