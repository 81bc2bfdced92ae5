/*
 * Checks the writing side of the frame format: a JSON envelope is Base64 encoded and prefixed with
 * the length of that text and a colon. The shortcut for single-item frames is held to the same
 * bytes as the general encoder.
 */
#include "vt_common/frame.hpp"

#include <gtest/gtest.h>

#include "toolchains/base/base64.hpp"

namespace vt_common {
namespace {

using vt_common_typedef::TVTInteraction;

TEST(Frame, EnvelopeWithoutItemsTravelsAsTheKnownSixtyThreeBytes) {
  const std::string frame = EncodeInteraction({"sync_init_keys_ready", std::nullopt});
  EXPECT_EQ(frame, "60:eyJmbGFnIjoic3luY19pbml0X2tleXNfcmVhZHkiLCJkYXRhIjpudWxsfQ==");
  EXPECT_EQ(frame.size(), 63u);
}

// The sizes 1, 2 and 3 cover each amount of Base64 padding. One byte gives 4 characters, so its
// prefix is 4, not 1.
TEST(Frame, LengthCountsBase64CharactersNotJsonBytes) {
  for (size_t n : {1u, 2u, 3u, 100u, 5000u}) {
    const std::string json(n, 'j');
    const std::string frame = FrameEncode(json);
    const auto colon = frame.find(':');
    ASSERT_NE(colon, std::string::npos);
    const std::string text = frame.substr(colon + 1);
    EXPECT_EQ(frame.substr(0, colon), std::to_string(text.size()));
    EXPECT_EQ(toolchains::base64::Decode(text).value(), json);
  }
}

TEST(Frame, ItemsAreCarriedInTheJson) {
  const std::string frame = EncodeInteraction({"debug", std::vector<std::string>{"YWJj", "ZA=="}});
  const std::string json =
      toolchains::base64::Decode(std::string_view(frame).substr(frame.find(':') + 1)).value();
  EXPECT_EQ(json, R"({"flag":"debug","data":["YWJj","ZA=="]})");
}

TEST(Frame, ASingleItemFrameIsTheFrameOfItsEnvelope) {
  // Reused for each item without clearing, so leftovers must not reach the next frame.
  std::string scratch = "left over from an earlier call";
  for (const std::string item : {"", "QUJD+/==", "quote \" back\\slash\nline \xe2\x80\xa8"}) {
    EXPECT_EQ(EncodeSingleItemFrame("alert_data", item, scratch),
              EncodeInteraction({"alert_data", std::vector<std::string>{item}}))
        << item;
  }
}

}  // namespace
}  // namespace vt_common
