// Row records of an agent's vulnerability tables: detected CVEs and the
// scan metadata. Fields in JSON order; kTable is the table's name. The
// daemon names the metadata columns in capitals, which the codec's
// letter-case rule matches. Plain values; the codec is in record_json.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "vt_common/vt_common_typedef/record_fields.hpp"

namespace vt_common_typedef {

struct TVTVulnCVES {
  static constexpr std::string_view kTable = "vuln_cves";
  std::string Name;
  std::string Version;
  std::string Architecture;
  std::string CVE;
  std::string DetectionTime;
  std::string Severity;
  double Cvss2Score = 0;
  double Cvss3Score = 0;
  std::string Reference;
  std::string Type;
  std::string Status;
  std::string ExternalReferences;
  std::string Condition;
  std::string Title;
  std::string Published;
  std::string Updated;

  static constexpr auto Fields() {
    using R = TVTVulnCVES;
    return std::tuple{Field("name", &R::Name),
                      Field("version", &R::Version),
                      Field("architecture", &R::Architecture),
                      Field("cve", &R::CVE),
                      Field("detection_time", &R::DetectionTime),
                      Field("severity", &R::Severity),
                      Field("cvss2_score", &R::Cvss2Score),
                      Field("cvss3_score", &R::Cvss3Score),
                      Field("reference", &R::Reference),
                      Field("type", &R::Type),
                      Field("status", &R::Status),
                      Field("external_references", &R::ExternalReferences),
                      Field("condition", &R::Condition),
                      Field("title", &R::Title),
                      Field("published", &R::Published),
                      Field("updated", &R::Updated)};
  }
  bool operator==(const TVTVulnCVES&) const = default;
};

struct TVTVulnMetadata {
  static constexpr std::string_view kTable = "vuln_metadata";
  int64_t LastPartialScan = 0;
  int64_t LastFullScan = 0;

  static constexpr auto Fields() {
    using R = TVTVulnMetadata;
    return std::tuple{Field("last_partial_scan", &R::LastPartialScan),
                      Field("last_full_scan", &R::LastFullScan)};
  }
  bool operator==(const TVTVulnMetadata&) const = default;
};

}  // namespace vt_common_typedef
