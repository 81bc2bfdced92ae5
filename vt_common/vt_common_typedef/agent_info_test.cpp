// The record comparison's first-difference line (the key masked) and the
// masking of keys in record texts, whole or cut short.
#include "vt_common/vt_common_typedef/agent_info.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vt_common_typedef {
namespace {

// Runs a against changed copies of itself and compares both the result and the complete list of
// logged lines, so an extra line fails as surely as a missing one.
TEST(AgentInfo, IsEqualLogsTheFirstDifferenceAtLevelsOneAndTwoAndMasksTheKey) {
  const TVTAgentInfo a{.Id = 1, .Name = "web", .InternalKey = "key-aaa", .LastKeepAlive = 5};
  struct Case {
    TVTAgentInfo b;
    std::string level;
    bool equal;
    std::vector<std::string> lines;
  };
  TVTAgentInfo other_key = a, other_name = a, other_keepalive = a;
  other_key.InternalKey = "key-bbb";
  // A second difference, in a later field: the expected output is still the InternalKey line
  // alone.
  other_key.LastKeepAlive = 9;
  other_name.Name = "db";
  other_keepalive.LastKeepAlive = 6;
  // Levels "0" and "4" must log nothing and still report the records as unequal.
  const Case cases[] = {
      {a, "1", true, {}},
      {other_key,
       "1",
       false,
       {"VT_COMMON:TVTAgentInfo:IsEqual:info - InternalKey: ******** != ********"}},
      {other_name, "2", false, {"VT_COMMON:TVTAgentInfo:IsEqual:info - Name: web != db"}},
      {other_keepalive,
       "2",
       false,
       {"VT_COMMON:TVTAgentInfo:IsEqual:info - LastKeepAlive: 5 != 6"}},
      {other_name, "0", false, {}},
      {other_name, "4", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    const bool equal =
        a.IsEqual([&](int, std::string_view l) { lines.emplace_back(l); }, c.level, c.b);
    EXPECT_EQ(equal, c.equal);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(AgentInfo, MaskInternalKeyCoversWholeAndCutRecords) {
  struct Case {
    std::string text, want;
  };
  // The second case has blanks around the colon and an escaped quote inside the key. The third is
  // cut inside the value and gains a closing quote: "abc becomes "********". A null stays null,
  // and in the last case both records of the array are masked.
  const Case cases[] = {
      {R"({"id":1,"internal_key":"abc","x":2})", R"({"id":1,"internal_key":"********","x":2})"},
      {R"({"internal_key" : "a\"bc"})", R"({"internal_key" : "********"})"},
      {R"(ok [{"id":1,"internal_key":"abc)", R"(ok [{"id":1,"internal_key":"********")"},
      {R"({"internal_key":null})", R"({"internal_key":null})"},
      {R"([{"internal_key":"k1"},{"internal_key":"k2"}])",
       R"([{"internal_key":"********"},{"internal_key":"********"}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskInternalKey(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace vt_common_typedef
