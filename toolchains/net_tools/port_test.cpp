/*
 * Checks both ends of the port range and that each rejected text is quoted in its error.
 */
#include "toolchains/net_tools/port.hpp"

#include <gtest/gtest.h>

namespace toolchains::net {
namespace {

TEST(ParsePort, AcceptsDecimalPortsAndNamesTheBadText) {
  EXPECT_EQ(ParsePort("31000"), 31000);
  EXPECT_EQ(ParsePort("0"), 0);
  EXPECT_EQ(ParsePort("65535"), 65535);
  // 99999999999 overflows a 32-bit unsigned, so from_chars itself reports it.
  for (const char* bad : {"", "65536", "-1", "+5", "31000 ", "abc", "99999999999"}) {
    auto port = ParsePort(bad);
    ASSERT_FALSE(port) << bad;
    EXPECT_EQ(port.error().message(), std::string("invalid port \"") + bad + "\"");
  }
}

}  // namespace
}  // namespace toolchains::net
