/*
 * Runs the hasher as callers do, through NewHasher and Hash, comparing MD5 digests with known hex
 * values and checking the error text for modes that are not registered.
 */
#include "toolchains/crypt/hasher.hpp"

#include <gtest/gtest.h>

namespace toolchains::crypt {
namespace {

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned loop variable keeps bytes from 0x80 up non-negative, so both indexes stay within
  // 0 to 15; 0xd4 gives "d4".
  for (unsigned char c : bytes) out += {kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

TEST(Hasher, Md5ModeGivesTheMd5Digest) {
  const THasher hasher = NewHasher();
  // The third case passes its length because a view built from the bare literal would end at the
  // leading zero byte.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {std::string_view("\0\xff", 2), "d07d34efac6328007ad67c7e0a985e00"},
  };
  for (const auto& [data, digest] : cases) {
    auto got = hasher.Hash(data, "md5");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), 16u);
    EXPECT_EQ(Hex(*got), digest) << Hex(data);
  }
}

TEST(Hasher, UnregisteredModeIsAnError) {
  const THasher hasher = NewHasher();
  EXPECT_EQ(hasher.hashHandlerMap.size(), 1u);
  for (std::string_view mode : {"sha1", "MD5", ""}) {
    auto got = hasher.Hash("abc", mode);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "no hash handler associated with mode " + std::string(mode));
  }
}

}  // namespace
}  // namespace toolchains::crypt
