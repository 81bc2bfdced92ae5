// TVTAgentInfo: one agent's record of the manager's global database (name,
// addresses, operating system, configuration sums, keep-alive, group and
// connection state), fields in JSON order. InternalKey is the agent's key:
// never write it to a log line. Plain value; the codec is in record_json.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "vt_common/vt_common_typedef/record_fields.hpp"

namespace vt_common_typedef {

struct TVTAgentInfo {
  int64_t Id = 0;
  std::string Name;
  std::string Ip;
  std::string RegisterIp;
  std::string InternalKey;
  std::string OsName;
  std::string OsVersion;
  std::string OsMajor;
  std::string OsMinor;
  std::string OsCodeName;
  std::string OsBuild;
  std::string OsPlatform;
  std::string OsUname;
  std::string OsArch;
  std::string Version;
  std::string ConfigSum;
  std::string MergedSum;
  std::string ManagerHost;
  std::string NodeName;
  int64_t DateAdd = 0;
  int64_t LastKeepAlive = 0;
  std::string Group;
  std::string SyncStatus;
  std::string ConnectionStatus;
  int64_t DisconnectionTime = 0;

  static constexpr auto Fields() {
    using R = TVTAgentInfo;
    return std::tuple{Field("id", &R::Id),
                      Field("name", &R::Name),
                      Field("ip", &R::Ip),
                      Field("register_ip", &R::RegisterIp),
                      Field("internal_key", &R::InternalKey),
                      Field("os_name", &R::OsName),
                      Field("os_version", &R::OsVersion),
                      Field("os_major", &R::OsMajor),
                      Field("os_minor", &R::OsMinor),
                      Field("os_codename", &R::OsCodeName),
                      Field("os_build", &R::OsBuild),
                      Field("os_platform", &R::OsPlatform),
                      Field("os_uname", &R::OsUname),
                      Field("os_arch", &R::OsArch),
                      Field("version", &R::Version),
                      Field("config_sum", &R::ConfigSum),
                      Field("merged_sum", &R::MergedSum),
                      Field("manager_host", &R::ManagerHost),
                      Field("node_name", &R::NodeName),
                      Field("date_add", &R::DateAdd),
                      Field("last_keepalive", &R::LastKeepAlive),
                      Field("group", &R::Group),
                      Field("sync_status", &R::SyncStatus),
                      Field("connection_status", &R::ConnectionStatus),
                      Field("disconnection_time", &R::DisconnectionTime)};
  }
  bool operator==(const TVTAgentInfo&) const = default;
};

}  // namespace vt_common_typedef
