/*
 * Checks the six file transfer readers with sealed messages. First each kind of record is encoded,
 * sealed and read back unchanged; then faulty items must be refused, in most cases with the exact
 * text of the step that failed. An empty integrity report is the one case where a missing item
 * succeeds.
 */
#include "vt_common/file_sync_params.hpp"

#include <gtest/gtest.h>

#include "toolchains/base/base64.hpp"
#include "vt_common/encrypted_item.hpp"
#include "vt_common/sealed_message_for_test.hpp"

namespace vt_common {
namespace {

using namespace vt_common_typedef;
using testing::Message;
using testing::Sealed;
const std::string& kKey = testing::kTestKey;

TEST(FileSyncParams, EveryRecordTravelsWhole) {
  // The explicit length 8 is needed: without it the string would end at the leading zero byte and
  // be empty. The bytes 0x00 and 0xff show that file data need not be text.
  const std::string binary("\x00\xff\x10 data", 8);
  const TVTSharedConfigHash hash{"default/sub", "agent.conf", std::string(16, '\x7f')};
  const TVTSharedConfigFileRequest request{"root", "ar.conf"};
  // The mode is octal: 0100640 is the regular-file bit plus permissions 0640, or 33184 as the
  // decimal number.
  const TVTSharedConfigFileFragment shared{"a.conf", "default", 0100640, "root", "tevra",
                                           "3",      "4",       true,    binary};
  // A digest of one zero byte must come back as one byte, not as an empty string.
  const TVTIntegrityHash report{"/var/tevra/etc/tevra.conf", std::string(1, '\0')};
  const TVTFileFragmentRequest crc{"/var/tevra/etc/tevra.conf", "12"};
  const TVTFileFragment fragment{
      "/var/tevra/etc/x", "0640", "root", "tevra", true, false, "0", "2", false, binary};

  EXPECT_EQ(*AgentConfigHashParamsGet(Sealed(EncodeJson(hash)), kKey, {}), hash);
  EXPECT_EQ(*SharedConfigRequestParamsGet(Sealed(EncodeJson(request)), kKey, {}), request);
  EXPECT_EQ(*SharedConfigFileFragmentParamsGet(Sealed(EncodeJson(shared)), kKey, {}), shared);
  EXPECT_EQ(*IntegrityHashParamsGet(Sealed(EncodeJson(report)), kKey, {}), report);
  EXPECT_EQ(*CRCFragmentParamsGet(Sealed(EncodeJson(crc)), kKey, {}), crc);
  EXPECT_EQ(*FileFragmentParamsGet(Sealed(EncodeJson(fragment)), kKey, {}), fragment);
  // The round trips above would also pass if writer and reader shared a wrong key name, so the key
  // names and the compact form are pinned here.
  EXPECT_EQ(EncodeJson(request), R"({"Directory":"root","FileName":"ar.conf"})");
}

TEST(FileSyncParams, RefusalsCarryTheirReadersTexts) {
  // Valid Base64 of only 5 bytes, under the minimum of 16, so it fails on length and not on
  // decoding as "!!!" does.
  const std::string short_item = toolchains::base64::Encode("short");
  struct Case {
    ReceivedInteraction message;
    std::string want;
  };
  const Case cases[] = {
      {Message({}),
       "VT_COMMON:SharedConfigRequestParamsGet:error - item 0 missing, not a text or "
       "too short"},
      {Message({short_item}),
       "VT_COMMON:SharedConfigRequestParamsGet:error - item 0 missing, not a text or too short"},
      {Message({"!!!"}),
       "VT_COMMON:SharedConfigRequestParamsGet:error - Failed to decode base64 "
       "data."},
      {Sealed(R"({"Directory": 5})"),
       "VT_COMMON:SharedConfigRequestParamsGet:error - Failed to unmarshal incoming JSON "
       "structure."},
      {Sealed("[1"),
       "VT_COMMON:SharedConfigRequestParamsGet:error - Failed to unmarshal incoming "
       "JSON structure."},
  };
  for (const Case& c : cases) {
    auto got = SharedConfigRequestParamsGet(c.message, kKey, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
  // A mode word that is not a 32-bit whole number, a flag that is a text.
  EXPECT_FALSE(SharedConfigFileFragmentParamsGet(Sealed(R"({"Perms": -1})"), kKey, {}));
  // 4294967296 is 2^32, one more than the largest unsigned 32-bit value.
  EXPECT_FALSE(SharedConfigFileFragmentParamsGet(Sealed(R"({"Perms": 4294967296})"), kKey, {}));
  EXPECT_EQ(
      FileFragmentParamsGet(Sealed(R"({"IsLastFragment": "yes"})"), kKey, {}).error().message(),
      "vt_common:FileModeParamsGet:error - Failed to unmarshal json data.");
  // An empty report list is an empty report; a bad one is refused.
  auto empty = IntegrityHashParamsGet(Message({}), kKey, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, TVTIntegrityHash{});
  // The list holds an item here, so the shortcut for empty data is not taken and the broken JSON
  // is reported.
  EXPECT_EQ(IntegrityHashParamsGet(Sealed("{"), kKey, {}).error().message(),
            "vt_common:IntegrityHashParamsGet:error - Failed to unmarshal List");
}

}  // namespace
}  // namespace vt_common
