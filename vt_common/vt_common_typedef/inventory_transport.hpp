// Records of the inventory table exchange between nodes and their JSON
// codecs: the master's per-table time stamp check, the master's assessment
// check (a policy -> end-of-scan map), and TVTRowInfoTransport (row_info.hpp),
// one row of a table answer or a passed-on transfer.
//
// Writing: every member, in the order below, always present.
//   {"agent_id":..,"table_name":..,"table_time_stamp":..}
//   {"agent_id":..,"time_stamp_map":{policy: text} | null}
//   {"table_name":..,"agent_id":..,"operation":..,"total_incoming":N,
//    "table_time_stamp":..,"same_time_stamp":bool,"row":{..} | null,
//    "sca_timestamp_map":{policy: scan summary} | null}
// Reading (the Decode functions) takes an already parsed JSON value and
// follows the row records' rules: a member matches by its exact key, else
// by the key without regard to letter case; unknown members are ignored; a
// missing member or null leaves the zero value; a member of the wrong kind
// fails the record. "row" must be an object or null; "time_stamp_map" and
// "sca_timestamp_map" an object (of texts / of scan summaries) or null.
// Values; any thread.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "toolchains/base/result.hpp"
#include "vt_common/vt_common_typedef/row_info.hpp"

namespace vt_common_typedef {

// The master's question for one component of one agent.
struct TVTAgentTableTimeStampTransport {
  std::string AgentID;         // "agent_id"
  std::string TableName;       // "table_name": the component
  std::string TableTimeStamp;  // "table_time_stamp": empty when none is stored
  bool operator==(const TVTAgentTableTimeStampTransport&) const = default;
};

// The master's question for an agent's assessment scans.
struct TVTSCATimeStampTransport {
  std::string AgentID;  // "agent_id"
  // "time_stamp_map": policy ID -> end of its last scan (decimal text);
  // nullopt travels as null.
  std::optional<std::map<std::string, std::string>> TimeStampMap;
  bool operator==(const TVTSCATimeStampTransport&) const = default;
};

[[nodiscard]] std::string EncodeJson(const TVTAgentTableTimeStampTransport& record);
[[nodiscard]] std::string EncodeJson(const TVTSCATimeStampTransport& record);
[[nodiscard]] std::string EncodeJson(const TVTRowInfoTransport& record);

[[nodiscard]] toolchains::Status Decode(const nlohmann::json& in,
                                        TVTAgentTableTimeStampTransport& out);
[[nodiscard]] toolchains::Status Decode(const nlohmann::json& in, TVTSCATimeStampTransport& out);
[[nodiscard]] toolchains::Status Decode(const nlohmann::json& in, TVTRowInfoTransport& out);

}  // namespace vt_common_typedef
