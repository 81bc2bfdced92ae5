// The result of reading one table of one agent (TVTRowInfoWrapper, never
// sent as such) and one row of a table answer or transfer as it travels
// between nodes (TVTRowInfoTransport). Plain values.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vt_common/vt_common_typedef/row_record.hpp"

namespace vt_common_typedef {

struct TVTRowInfoWrapper {
  std::string TableName;
  std::string AgentID;
  std::string Operation;  // "insert" for a table that was read
  std::string TableTimeStamp;
  bool SameTimeStamp = false;
  std::map<std::string, TVTSCAScanInfo> SCATimeStampMap;  // policy ID to scan
  std::vector<TVTRowRecord> Rows;                         // in the order read
};

struct TVTRowInfoTransport {
  std::string TableName;
  std::string AgentID;
  std::string Operation;
  int64_t TotalIncoming = 0;
  std::string TableTimeStamp;
  bool SameTimeStamp = false;
  // One row as a generic JSON object, keys exactly as sent; null in an
  // acknowledgment.
  nlohmann::json Row;
  std::optional<std::map<std::string, TVTSCAScanInfo>> SCATimeStampMap;
};

}  // namespace vt_common_typedef
