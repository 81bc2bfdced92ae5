// Row records of the security-assessment tables: scan summaries, policies,
// checks and the checks' rules and compliance entries. Fields in JSON
// order; kTable is the table's name. Plain values; the codec is in
// record_json.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "vt_common/vt_common_typedef/record_fields.hpp"

namespace vt_common_typedef {

// Each record type pairs plain members with a static Fields() that lists every member as a JSON
// name and a member pointer, so generic code can walk a record without knowing its type. Fields()
// needs no instance; a value is reached by applying a pointer from the list to a record. The
// defaulted comparison works on the members themselves and not on Fields(). A new member is
// therefore compared at once, but code that walks Fields() sees it only after it is listed there.
struct TVTSCAScanInfo {
  static constexpr std::string_view kTable = "sca_scan_info";
  int64_t Id = 0;
  int64_t StartScan = 0;
  int64_t EndScan = 0;
  std::string PolicyId;
  int64_t Pass = 0;
  int64_t Fail = 0;
  int64_t Invalid = 0;
  // Stored as given: nothing here derives it from Pass, Fail and Invalid or checks that they add
  // up.
  int64_t TotalChecks = 0;
  int64_t Score = 0;
  std::string Hash;

  // The tuple's elements differ in type with the members, so callers need a compile-time walk such
  // as std::apply; a runtime index cannot visit it.
  static constexpr auto Fields() {
    using R = TVTSCAScanInfo;
    return std::tuple{Field("id", &R::Id),
                      Field("start_scan", &R::StartScan),
                      Field("end_scan", &R::EndScan),
                      Field("policy_id", &R::PolicyId),
                      Field("pass", &R::Pass),
                      Field("fail", &R::Fail),
                      Field("invalid", &R::Invalid),
                      Field("total_checks", &R::TotalChecks),
                      Field("score", &R::Score),
                      Field("hash", &R::Hash)};
  }
  bool operator==(const TVTSCAScanInfo&) const = default;
};

struct TVTSCAPolicy {
  static constexpr std::string_view kTable = "sca_policy";
  std::string Name;
  std::string File;
  // Text here, while the scan summary's Id is a number. Both use the JSON name "id", so code
  // shared between record types cannot assume one type for it.
  std::string ID;
  std::string Description;
  std::string References;
  std::string HashFile;

  static constexpr auto Fields() {
    using R = TVTSCAPolicy;
    return std::tuple{Field("name", &R::Name),
                      Field("file", &R::File),
                      Field("id", &R::ID),
                      Field("description", &R::Description),
                      Field("references", &R::References),
                      Field("hash_file", &R::HashFile)};
  }
  bool operator==(const TVTSCAPolicy&) const = default;
};

struct TVTSCACheck {
  static constexpr std::string_view kTable = "sca_check";
  // A double holds whole numbers exactly only up to 2^53: 9007199254740993 would become
  // 9007199254740992, and two different ids would then compare equal.
  double ScanId = 0;
  double Id = 0;
  std::string PolicyId;
  std::string Title;
  std::string Description;
  std::string Rationale;
  std::string Remediation;
  std::string File;
  std::string Process;
  std::string Directory;
  std::string Registry;
  std::string Command;
  std::string References;
  std::string Result;
  std::string Status;
  std::string Reason;
  std::string Condition;

  static constexpr auto Fields() {
    using R = TVTSCACheck;
    return std::tuple{Field("scan_id", &R::ScanId),          Field("id", &R::Id),
                      Field("policy_id", &R::PolicyId),      Field("title", &R::Title),
                      Field("description", &R::Description), Field("rationale", &R::Rationale),
                      Field("remediation", &R::Remediation), Field("file", &R::File),
                      Field("process", &R::Process),         Field("directory", &R::Directory),
                      Field("registry", &R::Registry),       Field("command", &R::Command),
                      Field("references", &R::References),   Field("result", &R::Result),
                      Field("status", &R::Status),           Field("reason", &R::Reason),
                      Field("condition", &R::Condition)};
  }
  // ScanId and Id take part as doubles, so a NaN in either makes a record unequal even to itself.
  bool operator==(const TVTSCACheck&) const = default;
};

struct TVTSCACheckRules {
  static constexpr std::string_view kTable = "sca_check_rules";
  // An int64_t, whereas TVTSCACheck::Id is a double. Comparing the two converts this one, so the
  // 2^53 limit applies there too.
  int64_t IdCheck = 0;
  std::string Type;
  std::string Rule;

  static constexpr auto Fields() {
    using R = TVTSCACheckRules;
    return std::tuple{Field("id_check", &R::IdCheck), Field("type", &R::Type),
                      Field("rule", &R::Rule)};
  }
  bool operator==(const TVTSCACheckRules&) const = default;
};

// One record holds a single key and value, so a check with three entries needs three records with
// the same IdCheck.
struct TVTSCACheckCompliance {
  static constexpr std::string_view kTable = "sca_check_compliance";
  int64_t IdCheck = 0;
  std::string Key;
  std::string Value;

  static constexpr auto Fields() {
    using R = TVTSCACheckCompliance;
    return std::tuple{Field("id_check", &R::IdCheck), Field("key", &R::Key),
                      Field("value", &R::Value)};
  }
  bool operator==(const TVTSCACheckCompliance&) const = default;
};

}  // namespace vt_common_typedef
