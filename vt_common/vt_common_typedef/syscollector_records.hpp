// Row records of the system inventory tables: hardware, operating system
// and hot fixes. Fields in JSON order; kTable is the table's name. Plain
// values; the codec is in record_json.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "vt_common/vt_common_typedef/record_fields.hpp"

namespace vt_common_typedef {

// Describes inventory rows so that one generic routine can handle all three tables: Fields() gives
// the JSON names with pointers to the members, and kTable gives the table. Every number in these
// records is a double and the rest is text, so whole numbers and fractions share one
// representation. No member is checked against another, and default values stand until something
// fills them in.
struct TVTSysHWInfo {
  static constexpr std::string_view kTable = "sys_hwinfo";
  double ScanId = 0;
  std::string ScanTime;
  std::string BoardSerial;
  std::string CpuName;
  double CpuCores = 0;
  double CpuMhz = 0;
  double RamTotal = 0;
  double RamFree = 0;
  // Kept as its own value; it is not recomputed when RamTotal or RamFree changes.
  double RamUsage = 0;
  std::string Checksum;

  static constexpr auto Fields() {
    using R = TVTSysHWInfo;
    return std::tuple{Field("scan_id", &R::ScanId),           Field("scan_time", &R::ScanTime),
                      Field("board_serial", &R::BoardSerial), Field("cpu_name", &R::CpuName),
                      Field("cpu_cores", &R::CpuCores),       Field("cpu_mhz", &R::CpuMhz),
                      Field("ram_total", &R::RamTotal),       Field("ram_free", &R::RamFree),
                      Field("ram_usage", &R::RamUsage),       Field("checksum", &R::Checksum)};
  }
  bool operator==(const TVTSysHWInfo&) const = default;
};

struct TVTSysOSInfo {
  static constexpr std::string_view kTable = "sys_osinfo";
  double ScanId = 0;
  std::string ScanTime;
  std::string Hostname;
  std::string Architecture;
  std::string OsName;
  std::string OsVersion;
  std::string OsCodename;
  // The version parts are text, so as strings "10" sorts before "9"; convert them before ordering.
  std::string OsMajor;
  std::string OsMinor;
  std::string OsPatch;
  std::string OsBuild;
  std::string OsPlatform;
  std::string Sysname;
  // Release and Version are separate columns from OsRelease and OsVersion. All four are strings,
  // so a mixed-up pointer in Fields() would still compile.
  std::string Release;
  std::string Version;
  std::string OsRelease;
  std::string Checksum;
  std::string OsDisplayVersion;
  // Zero is also the default, so a row that says 0 looks the same as one where the field was not
  // filled in.
  double Triaged = 0;
  std::string Reference;

  static constexpr auto Fields() {
    using R = TVTSysOSInfo;
    return std::tuple{
        Field("scan_id", &R::ScanId),         Field("scan_time", &R::ScanTime),
        Field("hostname", &R::Hostname),      Field("architecture", &R::Architecture),
        Field("os_name", &R::OsName),         Field("os_version", &R::OsVersion),
        Field("os_codename", &R::OsCodename), Field("os_major", &R::OsMajor),
        Field("os_minor", &R::OsMinor),       Field("os_patch", &R::OsPatch),
        Field("os_build", &R::OsBuild),       Field("os_platform", &R::OsPlatform),
        Field("sysname", &R::Sysname),        Field("release", &R::Release),
        Field("version", &R::Version),        Field("os_release", &R::OsRelease),
        Field("checksum", &R::Checksum),      Field("os_display_version", &R::OsDisplayVersion),
        Field("triaged", &R::Triaged),        Field("reference", &R::Reference)};
  }
  bool operator==(const TVTSysOSInfo&) const = default;
};

struct TVTSysHotfixes {
  static constexpr std::string_view kTable = "sys_hotfixes";
  double ScanId = 0;
  std::string ScanTime;
  std::string Hotfix;
  std::string Checksum;

  static constexpr auto Fields() {
    using R = TVTSysHotfixes;
    return std::tuple{Field("scan_id", &R::ScanId), Field("scan_time", &R::ScanTime),
                      Field("hotfix", &R::Hotfix), Field("checksum", &R::Checksum)};
  }
  // ScanId and ScanTime count too, so the same hot fix recorded by two scans gives unequal
  // records.
  bool operator==(const TVTSysHotfixes&) const = default;
};

}  // namespace vt_common_typedef
