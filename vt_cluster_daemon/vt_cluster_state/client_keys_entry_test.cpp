/*
 * Pins down how one client.keys line is split into fields and how much of it a log text shows. The
 * tests share one compiled pattern and go from accepted lines with their expected fields, through
 * lines that must give no entry, to the text built for logs. The inputs are literal lines, so no
 * key file is read.
 */
#include "vt_cluster_daemon/vt_cluster_state/client_keys_entry.hpp"

#include <gtest/gtest.h>

#include "vt_common/vt_constants/manager_patterns.hpp"

namespace vt_cluster_state {
namespace {

const RE2& EntryPattern() {
  static const RE2 re{std::string(vt_constants::kClientKeysPattern)};
  return re;
}

TEST(ClientKeysEntryTest, FieldsFollowTheReplacementRule) {
  struct Case {
    const char* line;
    TVTClientKeysEntry want;
  } cases[] = {
      {"001 web1 10.0.0.1 k1", {"001", "web1", "10.0.0.1", "k1"}},
      {"002 db 1.2.3.4 k2", {"002", "db", "1.2.3.4", "k2"}},
      {"003 db 12.34.56.78 k3", {"003", "db", "12.34.56.78", "k3"}},
      {"004 db 192.168.100.200 k4", {"004", "db", "192.168.100.200", "k4"}},
      {"005 mobile any k5", {"005", "mobile", "any", "k5"}},
      {"006 web server 10.0.0.6 k6", {"006", "web server", "10.0.0.6", "k6"}},
      // The name runs to the last blank that is followed by an address.
      {"007 a 1.1.1.1 b 2.2.2.2 k7", {"007", "a 1.1.1.1 b", "2.2.2.2", "k7"}},
      // Text in front of the match prefixes every field.
      {"#! 008 web 10.0.0.8 k8", {"#! 008", "#! web", "#! 10.0.0.8", "#! k8"}},
      {"id008 web any k8", {"id008", "idweb", "idany", "idk8"}},
      // The key runs to the end of the line, blanks included.
      {"009 web any k9 tail", {"009", "web", "any", "k9 tail"}},
      {"010 web any ", {"010", "web", "any", ""}},
  };
  for (const Case& c : cases) {
    auto got = ParseClientKeysEntry(EntryPattern(), c.line);
    // A line that does not parse ends the test here, because the checks below would dereference an
    // empty optional; a wrong field only records a failure and the loop goes on.
    ASSERT_TRUE(got) << c.line;
    EXPECT_EQ(got->ID, c.want.ID) << c.line;
    EXPECT_EQ(got->Name, c.want.Name) << c.line;
    EXPECT_EQ(got->IP, c.want.IP) << c.line;
    EXPECT_EQ(got->Key, c.want.Key) << c.line;
  }
}

TEST(ClientKeysEntryTest, LinesWithoutAnEntryDoNotParse) {
  for (const char* line : {"", "   ", "garbage", "001 web 10.0.0.1", "001 web 1234.1.1.1 k",
                           "001 web 10.0.0 k", "web 10.0.0.1 k", "001 web anyhost k"}) {
    EXPECT_FALSE(ParseClientKeysEntry(EntryPattern(), line)) << '"' << line << '"';
  }
}

TEST(ClientKeysEntryTest, LogTextShowsIdNameAndAddressButNeverTheKey) {
  const std::string key = "8f14e45fceea167a5a36dedd4bea2543";
  EXPECT_EQ(ClientKeysEntryLogText(EntryPattern(), "001 web1 10.0.0.1 " + key),
            "001 web1 10.0.0.1");
  EXPECT_EQ(ClientKeysEntryLogText(EntryPattern(), "005 mobile phone any " + key),
            "005 mobile phone any");
  // The prefix "x " lands on each field before joining, so "x 002", "x db" and "x any" appear in
  // turn.
  EXPECT_EQ(ClientKeysEntryLogText(EntryPattern(), "x 002 db any " + key), "x 002 x db x any");
  // An unparsable line shows its first whitespace-separated field only.
  EXPECT_EQ(ClientKeysEntryLogText(EntryPattern(), "  web1\t10.0.0 " + key), "web1");
  EXPECT_EQ(ClientKeysEntryLogText(EntryPattern(), " \t "), "");
}

}  // namespace
}  // namespace vt_cluster_state
