// TVTAgentInfo: one agent's record of the manager's global database (name,
// addresses, operating system, configuration sums, keep-alive, group and
// connection state), fields in JSON order. InternalKey is the agent's key:
// never write it to a log line. Plain value; the codec is in record_json.hpp.
// TVTGlobalAgentSyncInfoTransport: a record as the master received it, with
// the address of the worker that sent it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "toolchains/base/log_fn.hpp"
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

  // True when all fields equal those of `other`. At debug level "1" or "2"
  // the first differing field is logged ("VT_COMMON:TVTAgentInfo:IsEqual:
  // info - <Field>: <this> != <other>"), InternalKey with both values masked.
  [[nodiscard]] bool IsEqual(const toolchains::LogFn& log, std::string_view debug_level,
                             const TVTAgentInfo& other) const;
};

// Written in place of InternalKey values in log lines.
inline constexpr std::string_view kMaskedKey = "********";

// `text` (a record's JSON, whole or cut short) with the value of every
// "internal_key" member replaced by kMaskedKey, for debug lines.
[[nodiscard]] std::string MaskInternalKey(std::string_view text);

struct TVTGlobalAgentSyncInfoTransport {
  TVTAgentInfo Data;
  std::string SenderIP;
};

}  // namespace vt_common_typedef
