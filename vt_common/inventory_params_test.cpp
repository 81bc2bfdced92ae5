/*
 * Sends inventory records through the frame writers and back through the readers, and pins the
 * JSON text, the decoding rules and the failure texts. Round trips go through Unframe, which
 * undoes the framing and leaves the sealed item for the reader under test. Refusals start from
 * handmade messages instead, so that each can be made to fail at a chosen step.
 */
#include "vt_common/inventory_params.hpp"

#include <gtest/gtest.h>

#include "toolchains/base/base64.hpp"
#include "vt_common/encrypted_item.hpp"
#include "vt_common/sealed_message_for_test.hpp"

namespace vt_common {
namespace {

using namespace vt_common_typedef;
using testing::Message;
using testing::Sealed;
// The refusal cases open Sealed messages with this key and expect to get as far as the JSON, so it
// has to be the key they were sealed with.
const std::string& kKey = testing::kTestKey;

// The envelope inside a frame ("L:base64").
ReceivedInteraction Unframe(const std::string& frame) {
  const size_t colon = frame.find(':');
  // For a frame that starts with 60: the colon is at index 2, so a size of 63 leaves 63 - 2 - 1 =
  // 60 characters of text.
  EXPECT_EQ(std::stoul(frame.substr(0, colon)), frame.size() - colon - 1);
  auto json = toolchains::base64::Decode(frame.substr(colon + 1));
  EXPECT_TRUE(json.has_value());
  return *UnmarshalInteraction(*json);
}

TVTRowInfoTransport RowOf(std::string_view json) {
  TVTRowInfoTransport row;
  EXPECT_TRUE(Decode(nlohmann::json::parse(json), row)) << json;
  return row;
}

// Each record type makes the full trip with one shared scratch string, so text left by an earlier
// frame would show up in a later one.
TEST(InventoryParams, FramesCarryTheirFlagAndRecordWhole) {
  std::string scratch;
  const TVTAgentTableTimeStampTransport check{"001", "fim_file", "1700000000"};
  auto m = Unframe(*SyncInfoTimestampCheckFrame(kKey, check, scratch));
  EXPECT_EQ(m.interaction.Flag, "sync_info_timestamp_check");
  EXPECT_EQ(*AgentTableTimeStampTransportParamsGet(m, kKey, {}), check);

  const TVTSCATimeStampTransport sca{"002", std::map<std::string, std::string>{{"cis", "-7"}}};
  m = Unframe(*SCATimestampCheckFrame(kKey, sca, scratch));
  EXPECT_EQ(m.interaction.Flag, "sync_info_sca_timestamp_check");
  EXPECT_EQ(*AgentSCATimeStampTransportParamsGet(m, kKey, {}), sca);

  TVTRowInfoTransport row;
  row.TableName = "sca_check";
  row.AgentID = "003";
  row.Operation = "insert";
  row.TotalIncoming = 2;
  // Escaped quotes, angle brackets and a fraction must come back unchanged after being nested in
  // the outer JSON.
  row.Row = nlohmann::json::parse(R"({"id":3,"title":"t \"q\" <x>","score":1.5})");
  row.SCATimeStampMap = std::map<std::string, TVTSCAScanInfo>{{"cis", {.EndScan = 9, .Hash = "h"}}};
  // Both writers have the same signature, so one loop can check that they carry the same record.
  for (auto frame : {&AgentRowInfoFrame, &AgentRowTransferFrame}) {
    m = Unframe(*frame(kKey, row, scratch));
    auto read = AgentRowInfoParamsGet(m, kKey, {});
    ASSERT_TRUE(read.has_value()) << m.interaction.Flag;
    EXPECT_EQ(EncodeJson(*read), EncodeJson(row));
    EXPECT_EQ(read->Row, row.Row);
    EXPECT_EQ(read->SCATimeStampMap, row.SCATimeStampMap);
  }
  // The message left from the last pass of the loop, the one AgentRowTransferFrame wrote.
  EXPECT_EQ(m.interaction.Flag, "agent_row_transfer");
}

// Fields that were not set still appear, as an empty string, 0 or null, and the comparison also
// fixes the order of the keys.
TEST(InventoryParams, EveryKeyIsWrittenNullsIncluded) {
  TVTRowInfoTransport ack;
  ack.TableName = "fim_entry";
  ack.AgentID = "001";
  ack.SameTimeStamp = true;
  EXPECT_EQ(EncodeJson(ack),
            R"({"table_name":"fim_entry","agent_id":"001","operation":"","total_incoming":0,)"
            R"("table_time_stamp":"","same_time_stamp":true,"row":null,"sca_timestamp_map":null})");
  EXPECT_EQ(EncodeJson(TVTSCATimeStampTransport{"001", std::nullopt}),
            R"({"agent_id":"001","time_stamp_map":null})");
  EXPECT_EQ(EncodeJson(TVTAgentTableTimeStampTransport{"001", "fim_file", ""}),
            R"({"agent_id":"001","table_name":"fim_file","table_time_stamp":""})");
}

TEST(InventoryParams, RowTransportDecodingRules) {
  // Key names match in any mix of case, the unknown key extra is ignored, and absent keys such as
  // operation do not fail the decoding.
  const auto row = RowOf(
      R"({"TABLE_NAME":"sys_ports","Agent_Id":"004","total_incoming":12,"same_time_stamp":false,)"
      R"("row":{"local_port":80},"extra":[1],"sca_timestamp_map":null})");
  EXPECT_EQ(row.TableName, "sys_ports");
  EXPECT_EQ(row.AgentID, "004");
  EXPECT_EQ(row.TotalIncoming, 12);
  EXPECT_EQ(row.Row["local_port"], 80);
  EXPECT_FALSE(row.SCATimeStampMap.has_value());

  // Values are not converted: 1.5 and "3" are refused as a count, and "true" as a flag. A row
  // given as an array or a string fails too, as does a top level that is not an object.
  for (const char* bad : {R"({"total_incoming":1.5})", R"({"total_incoming":"3"})",
                          R"({"same_time_stamp":"true"})", R"({"row":[1,2]})", R"({"row":"x"})",
                          R"({"agent_id":7})", R"({"sca_timestamp_map":{"p":{"end_scan":"x"}}})",
                          R"({"sca_timestamp_map":[]})", R"([])"}) {
    TVTRowInfoTransport out;
    EXPECT_FALSE(Decode(nlohmann::json::parse(bad), out)) << bad;
  }
  TVTSCATimeStampTransport sca;
  EXPECT_FALSE(Decode(nlohmann::json::parse(R"({"time_stamp_map":{"p":5}})"), sca));
}

TEST(InventoryParams, RefusalsCarryTheirTexts) {
  const std::string row_p = "VT_COMMON:AgentRowInfoParamsGet:error - ";
  // 1048580 characters is a multiple of 4 and valid Base64, so only the length limit can refuse
  // it.
  const std::string long_item(kMaxInventoryItemBytes + 4, 'A');
  struct Case {
    ReceivedInteraction message;
    std::string want;
  };
  // The cases follow the order of the reader's steps. The text short decodes to 5 bytes, fewer
  // than the 16 of the salt. Twenty bytes pass that check, leaving 4 after the salt, and fail in
  // decryption. The last two open properly and fail on their JSON, one by the type of row and one
  // by forty nested arrays.
  const Case cases[] = {
      {Message({}), row_p + "Failed to decode base64 data."},
      {Message({toolchains::base64::Encode("short")}), row_p + "Failed to decode base64 data."},
      {Message({"!!!"}), row_p + "Failed to decode base64 data."},
      {Message({long_item}), row_p + "Failed to decode base64 data."},
      {Message({toolchains::base64::Encode(std::string(20, 'x'))}),
       row_p + "Failed to decrypt incoming data."},
      {Sealed(R"({"row": 5})"), row_p + "Failed to unmarshal incoming JSON structure."},
      {Sealed(std::string(40, '[') + std::string(40, ']')),
       row_p + "Failed to unmarshal incoming JSON structure."},
  };
  for (const Case& c : cases) {
    auto read = AgentRowInfoParamsGet(c.message, kKey, {});
    ASSERT_FALSE(read.has_value()) << c.want;
    EXPECT_EQ(read.error().message(), c.want);
  }
  auto check = AgentTableTimeStampTransportParamsGet(Sealed(R"({"agent_id": 1})"), kKey, {});
  ASSERT_FALSE(check.has_value());
  // Only the beginning is compared, because this reader appends the decoder's own reason.
  EXPECT_TRUE(check.error().message().starts_with(
      "VT_COMMON:AgentTableTimeStampTransportParamsGet:error - cannot decode"))
      << check.error().message();
}

TEST(InventoryParams, NullScanMapReadsAsEmpty) {
  auto read = AgentSCATimeStampTransportParamsGet(
      Sealed(R"({"agent_id":"001","time_stamp_map":null})"), kKey, {});
  ASSERT_TRUE(read.has_value());
  // Comparing the optional with a map also fails when it holds no value. The parentheses keep the
  // comma between the template arguments from splitting the macro's arguments.
  EXPECT_EQ(read->TimeStampMap, (std::map<std::string, std::string>{}));
}

}  // namespace
}  // namespace vt_common
