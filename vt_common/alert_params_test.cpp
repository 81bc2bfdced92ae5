/*
 * Feeds the alert reader whole JSON envelopes, so that null, absent and mistyped data lists reach
 * it as the envelope parser leaves them. Read does the parsing and opens the item with the fixed
 * key. One test expects a separate text for each failing step; the other seals texts with that key
 * and expects the same bytes back.
 */
#include "vt_common/alert_params.hpp"

#include <gtest/gtest.h>

#include "toolchains/base/base64.hpp"
#include "vt_common/encrypted_item.hpp"

namespace vt_common {
namespace {

namespace b64 = toolchains::base64;

const std::string kKey = "0123456789abcdefghijklmnopqrstuv";  // 32 bytes

toolchains::Result<std::string> Read(std::string_view envelope_json) {
  auto message = vt_common_typedef::UnmarshalInteraction(envelope_json);
  // Not an ASSERT, because those need a function returning void.
  EXPECT_TRUE(message.has_value()) << envelope_json;
  return AlertDataParamsGet(*message, kKey, [](int, std::string_view) {
    ADD_FAILURE() << "the reader writes no log line";
  });
}

std::string Envelope(const std::string& item) {
  return R"({"flag":"alert_data","data":[")" + item + R"("]})";
}

TEST(AlertDataParamsGet, RefusesEachKindOfBadItemWithItsOwnText) {
  // One byte under the 16-byte minimum. The next item has 16 bytes plus a short text, so it passes
  // the length check and is refused by the decryption instead.
  const std::string fifteen_bytes = b64::Encode(std::string(15, 's'), b64::Alphabet::kStandard);
  const std::string salt_and_short_text =
      b64::Encode(std::string(16, 's') + "AAAA", b64::Alphabet::kStandard);
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"({"flag":"alert_data","data":null})", std::string(kAlertItemMissing)},
      {R"({"flag":"alert_data"})", std::string(kAlertItemMissing)},
      {R"({"flag":"alert_data","data":[]})", std::string(kAlertItemMissing)},
      {R"({"flag":"alert_data","data":[7,"x"]})", std::string(kAlertItemMissing)},
      {R"({"flag":"alert_data","data":"abc"})", std::string(kAlertItemMissing)},
      {Envelope("c2Fs*dA=="), "illegal base64 data at input byte 4"},
      {Envelope(fifteen_bytes), "encrypted item too short"},
      {Envelope(salt_and_short_text), "ciphertext too short"},
  };
  for (const Case& c : cases) {
    auto read = Read(c.json);
    ASSERT_FALSE(read.has_value()) << c.json;
    EXPECT_EQ(read.error().message(), c.error) << c.json;
  }
}

TEST(AlertDataParamsGet, ReturnsTheSealedTextByteForByteAndAcceptsAnEmptyOne) {
  for (const std::string& plain : {std::string(R"({"rule":{"level":3},"full_log":"a\nb"})"),
                                   std::string(), std::string("\xff\x00 raw", 6)}) {
    // The third text holds a NUL and a byte that is not valid UTF-8; its explicit length of 6
    // keeps what follows the NUL.
    auto item = MakeEncryptedItem(kKey, plain);
    ASSERT_TRUE(item.has_value());
    // The second item shows that entries after item 0 do not matter.
    auto read = Read(R"({"flag":"alert_data","data":[")" + *item + R"(","ignored"]})");
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, plain);
  }
}

}  // namespace
}  // namespace vt_common
