/*
 * Turns the transport records into JSON text by appending to a string, and fills them from parsed
 * JSON. Each encoder starts with "{", adds members through Member or RawMember and closes the
 * brace last, because those helpers tell from the length whether a comma is due. Each decoder
 * rejects a value that is not an object, then reads member by member and returns the first
 * failure. Members read before a failure stay written, and absent ones other than "row" leave
 * their field alone, so start from a default-constructed record and discard it on failure.
 */
#include "vt_common/vt_common_typedef/inventory_transport.hpp"

#include <fmt/format.h>

#include <string_view>

#include "vt_common/vt_common_typedef/json_text.hpp"
#include "vt_common/vt_common_typedef/record_json.hpp"

namespace vt_common_typedef {
namespace {

using nlohmann::json;
using toolchains::Fail;
using toolchains::Status;
namespace detail = record_json_detail;

// out must already hold the opening brace: a length of 1 means no member yet, so no comma. Thus
// "{" grows to {"agent_id":"001" and the next member starts with a comma. The key is written as it
// is, so it must need no escaping.
void Member(std::string_view key, std::string_view text, std::string& out) {
  out += out.size() > 1 ? ",\"" : "\"";
  out += key;
  out += "\":";
  AppendJSONString(text, out);
}

// raw must already be one complete JSON value, such as 12, true, null or an encoded object; it
// gets neither quotes nor escaping here.
void RawMember(std::string_view key, std::string_view raw, std::string& out) {
  out += out.size() > 1 ? ",\"" : "\"";
  out += key;
  out += "\":";
  out += raw;
}

// The member of `in` for `key`: exact spelling first, then folded case;
// null when absent or null.
const json* Find(const json& in, std::string_view key) {
  // With both "row" and "Row" present, the exact spelling wins whatever their order.
  auto it = in.find(key);
  if (it == in.end()) it = detail::FindMember(in, key);
  return it == in.end() || it->is_null() ? nullptr : &*it;
}

Status Text(const json& in, std::string_view key, std::string& out) {
  const json* v = Find(in, key);
  // An absent or null member counts as success and leaves out untouched.
  return v == nullptr ? Status{} : detail::Decode(*v, key, out);
}

Status Flag(const json& in, std::string_view key, bool& out) {
  const json* v = Find(in, key);
  if (v == nullptr) return {};
  // Only a JSON boolean passes; 1 and "true" both fail.
  if (!v->is_boolean())
    return Fail("cannot decode " + std::string(v->type_name()) + " into bool field \"" +
                std::string(key) + "\"");
  out = v->get<bool>();
  return {};
}

Status ObjectOrNull(const json* v, std::string_view key) {
  if (v == nullptr || v->is_object()) return {};
  return Fail("cannot decode " + std::string(v->type_name()) + " into object field \"" +
              std::string(key) + "\"");
}

Status ScanMap(const json& in, std::optional<std::map<std::string, TVTSCAScanInfo>>& out) {
  const json* v = Find(in, "sca_timestamp_map");
  // One return serves two cases: a wrong kind hands back the failure, and an absent map hands back
  // the success from ObjectOrNull with out unchanged.
  if (auto checked = ObjectOrNull(v, "sca_timestamp_map"); !checked || v == nullptr) return checked;
  // Filled aside and moved in at the end, so a bad scan leaves no partial map in out.
  std::map<std::string, TVTSCAScanInfo> scans;
  for (const auto& [policy, value] : v->items()) {
    TVTSCAScanInfo scan;
    if (auto decoded = FromJson(value, scan); !decoded) return decoded;
    scans.emplace(policy, std::move(scan));
  }
  out = std::move(scans);
  return {};
}

}  // namespace

std::string EncodeJson(const TVTAgentTableTimeStampTransport& r) {
  std::string out = "{";
  Member("agent_id", r.AgentID, out);
  Member("table_name", r.TableName, out);
  Member("table_time_stamp", r.TableTimeStamp, out);
  return out + "}";
}

std::string EncodeJson(const TVTSCATimeStampTransport& r) {
  std::string out = "{";
  Member("agent_id", r.AgentID, out);
  // No map and an empty map stay distinct: nullopt is written as null, an engaged empty map as {}.
  if (!r.TimeStampMap.has_value()) {
    RawMember("time_stamp_map", "null", out);
    return out + "}";
  }
  std::string map = "{";
  // std::map iterates in key order, so equal maps give equal text.
  for (const auto& [policy, stamp] : *r.TimeStampMap) {
    if (map.size() > 1) map += ',';
    AppendJSONString(policy, map);
    map += ':';
    AppendJSONString(stamp, map);
  }
  RawMember("time_stamp_map", map + "}", out);
  return out + "}";
}

std::string EncodeJson(const TVTRowInfoTransport& r) {
  std::string out = "{";
  Member("table_name", r.TableName, out);
  Member("agent_id", r.AgentID, out);
  Member("operation", r.Operation, out);
  RawMember("total_incoming", fmt::format("{}", r.TotalIncoming), out);
  Member("table_time_stamp", r.TableTimeStamp, out);
  RawMember("same_time_stamp", r.SameTimeStamp ? "true" : "false", out);
  RawMember("row", r.Row.is_null() ? std::string("null") : DumpJson(r.Row), out);
  if (!r.SCATimeStampMap.has_value()) {
    RawMember("sca_timestamp_map", "null", out);
    return out + "}";
  }
  // ordered_json keeps insertion order, and the source map is sorted, so the policies go in by
  // key.
  nlohmann::ordered_json scans = nlohmann::ordered_json::object();
  for (const auto& [policy, scan] : *r.SCATimeStampMap) scans[policy] = ToJson(scan);
  RawMember("sca_timestamp_map", DumpJson(scans), out);
  return out + "}";
}

Status Decode(const json& in, TVTAgentTableTimeStampTransport& out) {
  if (!in.is_object()) return detail::NotAnObject(in);
  // The first element names the pair type and the others are built to match it; the pointers let
  // one loop fill all three texts.
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"agent_id", &out.AgentID},
                            {"table_name", &out.TableName},
                            {"table_time_stamp", &out.TableTimeStamp}}) {
    if (auto decoded = Text(in, key, *field); !decoded) return decoded;
  }
  return {};
}

Status Decode(const json& in, TVTSCATimeStampTransport& out) {
  if (!in.is_object()) return detail::NotAnObject(in);
  if (auto decoded = Text(in, "agent_id", out.AgentID); !decoded) return decoded;
  const json* v = Find(in, "time_stamp_map");
  if (auto checked = ObjectOrNull(v, "time_stamp_map"); !checked || v == nullptr) return checked;
  std::map<std::string, std::string> stamps;
  for (const auto& [policy, value] : v->items()) {
    std::string stamp;
    if (auto decoded = detail::Decode(value, "time_stamp_map", stamp); !decoded) return decoded;
    stamps.emplace(policy, std::move(stamp));
  }
  out.TimeStampMap = std::move(stamps);
  return {};
}

Status Decode(const json& in, TVTRowInfoTransport& out) {
  if (!in.is_object()) return detail::NotAnObject(in);
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"table_name", &out.TableName},
                            {"agent_id", &out.AgentID},
                            {"operation", &out.Operation},
                            {"table_time_stamp", &out.TableTimeStamp}}) {
    if (auto decoded = Text(in, key, *field); !decoded) return decoded;
  }
  if (const json* v = Find(in, "total_incoming"); v != nullptr) {
    if (auto decoded = detail::Decode(*v, "total_incoming", out.TotalIncoming); !decoded) {
      return decoded;
    }
  }
  if (auto decoded = Flag(in, "same_time_stamp", out.SameTimeStamp); !decoded) return decoded;
  const json* row = Find(in, "row");
  if (auto checked = ObjectOrNull(row, "row"); !checked) return checked;
  // Assigned even when absent, so a reused record does not keep its previous row.
  out.Row = row == nullptr ? json() : *row;
  return ScanMap(in, out.SCATimeStampMap);
}

}  // namespace vt_common_typedef
