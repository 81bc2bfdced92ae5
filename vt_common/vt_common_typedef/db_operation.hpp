// The commands that write one table's rows through the database daemon
// (TVTDBOperation: one command prefix and the items that go with it), and
// the records that some of those items are encoded from. Plain values; the
// Encode functions are stateless and fail only on a number that JSON
// cannot hold.
#pragma once

#include <string>
#include <vector>

#include "toolchains/base/result.hpp"
#include "vt_common/vt_common_typedef/record_json.hpp"
#include "vt_common/vt_common_typedef/vuln_records.hpp"

namespace vt_common_typedef {

struct TVTDBOperation {
  std::string OperationPrefix = "sql";
  std::vector<std::string> Queries;
  std::vector<std::string> SCACheckInsertions;
  std::vector<std::string> SCARulesInsertions;
  std::vector<std::string> SCAPolicyInsertions;
  std::vector<std::string> SCAComplianceInsertions;
  std::vector<std::string> VulnCVEInsertions;
  std::vector<std::string> SYSOSInfo;
  std::vector<std::string> SYSPorts;
  std::vector<std::string> SYSProcceses;
  std::vector<std::string> SYSOSInfoHotfixes;
  std::vector<std::string> SYSPrograms;
  std::vector<std::string> SYSHWInfo;
  std::vector<std::string> SYSNetAddress;
  std::vector<std::string> SYSNetIface;
  std::vector<std::string> SYSNetProto;
};

// {"attributes": <record>} for the inventory save commands.
template <typename Record>
struct TVTSysCollectorWrapper {
  Record Attributes;
};

template <typename Record>
[[nodiscard]] toolchains::Result<std::string> EncodeJson(const TVTSysCollectorWrapper<Record>& w) {
  if (auto checked = CheckNumbers(w.Attributes); !checked) {
    return std::unexpected(checked.error());
  }
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object.emplace("attributes", ToJson(w.Attributes));
  return DumpJson(object);
}

// The fields of TVTVulnCVES, then "check_pkg_existence" (always false).
struct TVTVulnCVESInsert {
  TVTVulnCVES CVE;
  bool CheckPkgExistence = false;
};
[[nodiscard]] toolchains::Result<std::string> EncodeJson(const TVTVulnCVESInsert& insert);

struct TVTSCACheckInsertInternals {
  double Id = 0;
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
    using R = TVTSCACheckInsertInternals;
    return std::tuple{Field("id", &R::Id),
                      Field("title", &R::Title),
                      Field("description", &R::Description),
                      Field("rationale", &R::Rationale),
                      Field("remediation", &R::Remediation),
                      Field("file", &R::File),
                      Field("process", &R::Process),
                      Field("directory", &R::Directory),
                      Field("registry", &R::Registry),
                      Field("command", &R::Command),
                      Field("references", &R::References),
                      Field("result", &R::Result),
                      Field("status", &R::Status),
                      Field("reason", &R::Reason),
                      Field("condition", &R::Condition)};
  }
};

// {"id": scan id, "policy_id": ..., "check": {...}}
struct TVTSCACheckInsert {
  double ScanId = 0;
  std::string PolicyId;
  TVTSCACheckInsertInternals Check;
};
[[nodiscard]] toolchains::Result<std::string> EncodeJson(const TVTSCACheckInsert& insert);

}  // namespace vt_common_typedef
