/*
 * Builds the JSON text of the two insert records. Numbers are checked before anything is built,
 * because JSON has no form for NaN or infinity, and an error from that check goes back to the
 * caller in place of a text.
 */
#include "vt_common/vt_common_typedef/db_operation.hpp"

namespace vt_common_typedef {

toolchains::Result<std::string> EncodeJson(const TVTVulnCVESInsert& insert) {
  if (auto checked = CheckNumbers(insert.CVE); !checked) return std::unexpected(checked.error());
  nlohmann::ordered_json object = ToJson(insert.CVE);
  object.emplace("check_pkg_existence", insert.CheckPkgExistence);
  return DumpJson(object);
}

toolchains::Result<std::string> EncodeJson(const TVTSCACheckInsert& insert) {
  if (auto checked = CheckNumbers(insert.Check); !checked) {
    return std::unexpected(checked.error());
  }
  // ScanId sits outside insert.Check, so the check above does not cover it.
  if (auto scan = record_json_detail::CheckFinite(insert.ScanId, "id"); !scan) {
    return std::unexpected(scan.error());
  }
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object.emplace("id", JsonNumber(insert.ScanId));
  object.emplace("policy_id", insert.PolicyId);
  object.emplace("check", ToJson(insert.Check));
  return DumpJson(object);
}

}  // namespace vt_common_typedef
