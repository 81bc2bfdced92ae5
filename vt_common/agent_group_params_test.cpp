// The group table in both reply forms, the name check, and the payload's
// round trip and refusals.
#include "vt_common/agent_group_params.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "vt_common/encrypted_item.hpp"

namespace vt_common {
namespace {

// Sealing and opening below use this same 32-byte key.
const std::string kKey(32, 'k');

TEST(AgentGroupTable, BothReplyFormsNormaliseIdsAndSkipTheManager) {
  struct Case {
    std::string text;
    TVTGroupMap want;
  };
  // In the JSON case, true is no usable ID, 0 becomes the excluded "000", -4 does not normalise
  // and one row has no ID. " 5 " is accepted as 005, and its numeric group becomes the empty name.
  // The line case mixes CRLF and LF endings, an empty line and a name containing a bar.
  const Case cases[] = {
      {R"([{"id":1,"group":"web"},{"id":"2","group":null},{"id":3.0},{"id":true,"group":"x"},)"
       R"({"id":0,"group":"m"},{"id":-4,"group":"n"},{"group":"q"},{"id":" 5 ","group":7}])",
       {{"001", "web"}, {"002", ""}, {"003", ""}, {"005", ""}}},
      {"[]", {}},
      {"001|web\r\n\n2|a|b\n7\n000|m\nabc|x\n-1|y\n",
       {{"001", "web"}, {"002", "a|b"}, {"007", ""}}},
      {"", {}},
      {"[1,2]", {}},  // a list that is not of objects is read as lines: none parse
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseAgentGroupTable(c.text), c.want) << c.text;
  }
}

TEST(AgentGroupNames, RefusesNamesThatCannotBeFileContentsOrDirectories) {
  // 255 bytes is the longest accepted name; the list below has its neighbour, 256.
  for (const std::string& ok :
       std::vector<std::string>{"", "web", "it's", "a.b", "...", std::string(255, 'x'), "grüppe"}) {
    EXPECT_TRUE(AgentGroupNameCheck(ok).has_value()) << ok;
  }
  // The name with a NUL is built with an explicit length of 3, as the literal alone would end at
  // the NUL and give the valid name "a".
  for (const std::string& bad :
       std::vector<std::string>{".", "..", "a/b", "/", std::string(256, 'x'),
                                std::string("a\0b", 3), "a\nb", "tab\t", "del\x7f"}) {
    EXPECT_FALSE(AgentGroupNameCheck(bad).has_value()) << bad;
  }
}

// Builds a message without parsing an envelope, so the states that say both fields were present
// are set by hand.
vt_common_typedef::ReceivedInteraction Message(std::vector<std::string> items) {
  vt_common_typedef::ReceivedInteraction m;
  m.interaction = {"agent_group_updates", std::move(items)};
  m.flag = m.data = vt_common_typedef::FieldState::kPresent;
  return m;
}

TEST(AgentGroupUpdates, RoundTripAndRefusals) {
  const TVTGroupMap sent = {{"001", "web"}, {"002", ""}};
  // 002 is sent with an empty name to show that a cleared group survives the trip and is not
  // dropped.
  auto item = MakeEncryptedItem(kKey, AgentGroupUpdatesJson(sent));
  ASSERT_TRUE(item.has_value());
  auto got = AgentGroupUpdatesParamsGet(Message({*item}), kKey, {});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, sent);

  const std::string unmarshal =
      "vt_common:AgentGroupUpdatesParamsGet:error - Failed to unmarshal group updates data: ";
  struct Case {
    std::vector<std::string> items;
    std::string prefix;
  };
  // The cases follow the reader's steps: missing item, Base64, length, then JSON. "QUJD" is valid
  // Base64 but decodes to only 3 bytes. The last two are valid JSON of the wrong shape, a number
  // as a name and a list as the map.
  const Case cases[] = {
      {{}, "vt_common:AgentGroupUpdatesParamsGet:error - item 0"},
      {{"!!!"}, "vt_common:AgentGroupUpdatesParamsGet:error - illegal base64"},
      {{"QUJD"}, "vt_common:AgentGroupUpdatesParamsGet:error - encrypted item too short"},
      {{*MakeEncryptedItem(kKey, "not json")}, unmarshal},
      {{*MakeEncryptedItem(kKey, R"({"agent_group_updates":{"001":5}})")}, unmarshal},
      {{*MakeEncryptedItem(kKey, R"({"agent_group_updates":[]})")}, unmarshal},
  };
  for (const Case& c : cases) {
    auto refused = AgentGroupUpdatesParamsGet(Message(c.items), kKey, {});
    ASSERT_FALSE(refused.has_value());
    // Only the start is compared, so the reason that follows can be worded by the decoder or the
    // JSON parser.
    EXPECT_TRUE(refused.error().message().starts_with(c.prefix)) << refused.error().message();
  }
}

}  // namespace
}  // namespace vt_common
