/*
 * Checks the number's text form and the frames that carry it, by writing with one function and
 * reading back with its counterpart. Unframe undoes the framing so that the getters see a message
 * as a receiver would. Hand-written JSON covers the messages that the frame builders do not
 * produce.
 */
#include "vt_common/alert_sequence.hpp"

#include <gtest/gtest.h>

#include "toolchains/base/base64.hpp"

namespace vt_common {
namespace {

namespace b64 = toolchains::base64;

vt_common_typedef::ReceivedInteraction Unframe(const std::string& frame) {
  // The payload is what follows the first colon. Undecodable Base64 becomes a text that is not
  // JSON, so the expectation below fails and prints it.
  const std::string json = b64::Decode(frame.substr(frame.find(':') + 1)).value_or("not base64");
  auto message = vt_common_typedef::UnmarshalInteraction(json);
  EXPECT_TRUE(message.has_value()) << json;
  return message.value_or(vt_common_typedef::ReceivedInteraction{});
}

TEST(AlertSequence, ReadsOnlyTheFormItWrites) {
  const AlertSequence max{UINT64_MAX, UINT64_MAX};
  EXPECT_EQ(AlertSequenceParse(AlertSequenceText(max)), max);
  EXPECT_EQ(AlertSequenceParse("00000000000000a1:7"), (AlertSequence{0xa1, 7}));
  // The cases break the form in different ways: a missing or zero number, a leading zero, an
  // upper-case digit, 15 or 17 session digits, a wrong separator, trailing characters, 2^64 and a
  // number of 21 digits.
  for (const char* bad :
       {"", "00000000000000a1:", "00000000000000a1:0", "00000000000000a1:07", "00000000000000A1:7",
        "0000000000000a1:7", "000000000000000a1:7", "00000000000000a1-7", "00000000000000a1:7 ",
        "00000000000000a1:-7", "00000000000000a1:18446744073709551616", "00000000000000a1:1e3",
        "00000000000000a1:123456789012345678901"}) {
    EXPECT_FALSE(AlertSequenceParse(bad).has_value()) << bad;
  }
}

TEST(AlertSequence, FramesCarryTheNumberAndUnnumberedAlertsHaveNone) {
  const AlertSequence seq{0x1234, 42};
  auto alert = Unframe(AlertDataFrame("c2VhbGVk", seq));
  EXPECT_EQ(alert.interaction.Flag, "alert_data");
  EXPECT_EQ((*alert.interaction.Data)[0], "c2VhbGVk");
  // An error is mapped to "no number", so it fails the comparison too.
  EXPECT_EQ(AlertDataSequenceGet(alert).value_or(std::nullopt), std::optional(seq));
  EXPECT_EQ(AlertDataConfirmGet(Unframe(AlertDataConfirmFrame(seq))), seq);

  struct Case {
    const char* json;
    bool ok;  // read without error (numbered or not)
  };
  for (const Case& c : {Case{R"({"flag":"alert_data","data":["x"]})", true},
                        Case{R"({"flag":"alert_data","data":null})", true},
                        Case{R"({"flag":"alert_data","data":["x",5]})", false},
                        Case{R"({"flag":"alert_data","data":["x","12:3"]})", false}}) {
    auto message = vt_common_typedef::UnmarshalInteraction(c.json);
    ASSERT_TRUE(message.has_value());
    auto got = AlertDataSequenceGet(*message);
    EXPECT_EQ(got.has_value(), c.ok) << c.json;
    // No accepted case here carries a second item, so a successful read must yield an empty
    // optional.
    if (got) EXPECT_FALSE(got->has_value()) << c.json;
  }
  auto empty =
      vt_common_typedef::UnmarshalInteraction(R"({"flag":"alert_data_confirm","data":[]})");
  EXPECT_FALSE(AlertDataConfirmGet(*empty).has_value());
}

}  // namespace
}  // namespace vt_common
