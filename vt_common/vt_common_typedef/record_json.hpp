// JSON codec of the flat records (record_fields.hpp).
//
// Writing: every field, in field order, under its key. A number that holds
// a whole value is written without a fraction (7, not 7.0); a number that
// is not finite cannot be written and EncodeJson fails. Texts that are not
// valid UTF-8 have the bad bytes replaced by U+FFFD.
//
// Reading (FromJson), the decoding rules of every row and message record:
//   - a member is matched to a field by its exact key, otherwise by the key
//     without regard to letter case;
//   - members without a field are ignored; a missing member or a JSON null
//     leaves the field at its zero value;
//   - a value of the wrong kind fails the whole record: a string for a
//     number, a number for a text, a number with a fraction (or written
//     with a fraction or exponent) or out of range for an integer.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "toolchains/base/result.hpp"
#include "vt_common/vt_common_typedef/record_fields.hpp"

namespace vt_common_typedef {

// A number as JSON: an integer value when `value` is whole and fits.
[[nodiscard]] nlohmann::ordered_json JsonNumber(double value);

// Compact JSON text; invalid UTF-8 is replaced, never thrown on.
[[nodiscard]] std::string DumpJson(const nlohmann::ordered_json& value);
[[nodiscard]] std::string DumpJson(const nlohmann::json& value);

namespace record_json_detail {
[[nodiscard]] bool FoldEqual(std::string_view a, std::string_view b);
[[nodiscard]] nlohmann::json::const_iterator FindMember(const nlohmann::json& object,
                                                        std::string_view key);
[[nodiscard]] toolchains::Status Decode(const nlohmann::json& v, std::string_view key,
                                        std::string& out);
[[nodiscard]] toolchains::Status Decode(const nlohmann::json& v, std::string_view key,
                                        int64_t& out);
[[nodiscard]] toolchains::Status Decode(const nlohmann::json& v, std::string_view key, double& out);
[[nodiscard]] toolchains::Status CheckFinite(double v, std::string_view key);
[[nodiscard]] toolchains::Status NotAnObject(const nlohmann::json& v);
inline nlohmann::ordered_json Encode(const std::string& v) { return v; }
inline nlohmann::ordered_json Encode(int64_t v) { return v; }
inline nlohmann::ordered_json Encode(double v) { return JsonNumber(v); }
}  // namespace record_json_detail

template <typename Record>
[[nodiscard]] nlohmann::ordered_json ToJson(const Record& record) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  ForEachField<Record>([&](const auto& field) {
    object.emplace(std::string(field.key), record_json_detail::Encode(record.*field.member));
  });
  return object;
}

// Fails on a number field that JSON cannot hold (NaN, infinities).
template <typename Record>
[[nodiscard]] toolchains::Status CheckNumbers(const Record& record) {
  toolchains::Status status;
  ForEachField<Record>([&](const auto& field) {
    if constexpr (std::remove_cvref_t<decltype(field)>::kind() == TVTFieldKind::kNumber) {
      if (status) status = record_json_detail::CheckFinite(record.*field.member, field.key);
    }
  });
  return status;
}

template <typename Record>
[[nodiscard]] toolchains::Result<std::string> EncodeJson(const Record& record) {
  if (auto checked = CheckNumbers(record); !checked) return std::unexpected(checked.error());
  return DumpJson(ToJson(record));
}

// Decodes one record by the rules above. `out` should start at its zero
// value; on failure it is partly filled.
template <typename Record>
[[nodiscard]] toolchains::Status FromJson(const nlohmann::json& value, Record& out) {
  if (value.is_null()) return {};
  if (!value.is_object()) return record_json_detail::NotAnObject(value);
  toolchains::Status status;
  ForEachField<Record>([&](const auto& field) {
    if (!status) return;
    auto it = value.find(field.key);
    if (it == value.end()) it = record_json_detail::FindMember(value, field.key);
    if (it != value.end()) status = record_json_detail::Decode(*it, field.key, out.*field.member);
  });
  return status;
}

}  // namespace vt_common_typedef
