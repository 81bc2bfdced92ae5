/*
 * Holds the parts of the codec that do not depend on the record type: number and text output, key
 * matching, and one Decode overload for each member type. The header's templates walk a field
 * table and let the member's type pick the overload. Decode leaves its target untouched on null,
 * and a refused value comes back as a Status that names the field.
 */
#include "vt_common/vt_common_typedef/record_json.hpp"

#include <cmath>
#include <limits>

namespace vt_common_typedef {
namespace {

using nlohmann::json;
using toolchains::Fail;
using toolchains::Status;

// Folds ASCII letters only, whatever the locale; the bytes of a longer UTF-8 character compare as
// they are.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string WrongKind(const json& v, std::string_view kind, std::string_view key) {
  return "cannot decode " + std::string(v.type_name()) + " into " + std::string(kind) +
         " field \"" + std::string(key) + "\"";
}

}  // namespace

nlohmann::ordered_json JsonNumber(double value) {
  // 2^63 is the first double that no longer fits an int64_t.
  constexpr double kLimit = 9223372036854775808.0;
  // The finite and range tests must come before the cast, which is undefined for NaN or values out
  // of range. 7.0 becomes 7 and 7.5 stays a double, as does -2^63, because the lower bound is
  // strict.
  if (std::isfinite(value) && std::trunc(value) == value && value > -kLimit && value < kLimit) {
    return static_cast<int64_t>(value);
  }
  return value;
}

std::string DumpJson(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string DumpJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace record_json_detail {

bool FoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

json::const_iterator FindMember(const json& object, std::string_view key) {
  // Members are visited in sorted key order, not text order, so of "Date" and "DATE" the second is
  // found first.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (FoldEqual(it.key(), key)) return it;
  }
  return object.end();
}

Status Decode(const json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(WrongKind(v, "text", key));
  out = v.get_ref<const std::string&>();
  return {};
}

Status Decode(const json& v, std::string_view key, int64_t& out) {
  if (v.is_null()) return {};
  // The parser stores 5 as unsigned and -5 as signed, and is_number_integer() is true for both.
  // Unsigned values go to the branch below, which checks the range before casting.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail("number " + v.dump() + " overflows integer field \"" + std::string(key) + "\"");
    }
    out = static_cast<int64_t>(u);
    return {};
  }
  if (v.is_number_float()) {
    return Fail("number " + v.dump() + " is not an integer for field \"" + std::string(key) + "\"");
  }
  return Fail(WrongKind(v, "integer", key));
}

Status Decode(const json& v, std::string_view key, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return Fail(WrongKind(v, "number", key));
  out = v.get<double>();
  return {};
}

Status CheckFinite(double v, std::string_view key) {
  if (std::isfinite(v)) return {};
  std::string text = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  return Fail("unsupported value: " + text + " in field \"" + std::string(key) + "\"");
}

Status NotAnObject(const json& v) {
  return Fail("cannot decode " + std::string(v.type_name()) + " into a record");
}

}  // namespace record_json_detail
}  // namespace vt_common_typedef
