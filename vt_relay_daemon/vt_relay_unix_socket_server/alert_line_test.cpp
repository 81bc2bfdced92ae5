#include "vt_relay_daemon/vt_relay_unix_socket_server/alert_line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vt_relay_unix_socket_server {
namespace {

struct LineCase {
  std::string line;
  std::optional<std::string> text;
};

TEST(AlertTextOf, PicksTheTextOfJsonDataLinesOnly) {
  const LineCase cases[] = {
      {R"(--json_data:{"rule":{"id":"5715"}})", R"({"rule":{"id":"5715"}})"},
      {"--json_data:a:b:c", "a:b:c"},
      {"--json_data:", ""},
      {"--json_data:\r", "\r"},
      {"--json_data:\xff\xfe not utf-8", "\xff\xfe not utf-8"},
      // The pattern is searched, not anchored: the leftmost "--name:" counts.
      {"noise --json_data:x", "x"},
      {"--bad name--json_data:x", "x"},
      // Other names, or a name that only ends in json_data.
      {"--other:x", std::nullopt},
      {"---json_data:x", std::nullopt},
      {"a--b--json_data:x", std::nullopt},
      {"--json-data:x", std::nullopt},
      {"--JSON_DATA:x", std::nullopt},
      // Not the form at all.
      {"json_data:x", std::nullopt},
      {"-json_data:x", std::nullopt},
      {"--:x", std::nullopt},
      {"--json_data x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto text = AlertTextOf(c.line);
    ASSERT_EQ(text.has_value(), c.text.has_value()) << c.line;
    if (text) {
      EXPECT_EQ(std::string(*text), *c.text) << c.line;
    }
  }
}

}  // namespace
}  // namespace vt_relay_unix_socket_server
