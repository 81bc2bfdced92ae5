// Text forms that the log lines and the operator tool print:
//   PlainValue  - the "%v" form: a text unchanged, a list as its elements
//                 separated by blanks inside square brackets.
//   PlainMap    - the "%v" form of a text map: "map[k1:v1 k2:v2]", in key
//                 order.
//   QuoteText   - the "%#v" form of a text: double quotes, backslash escapes.
//   FormatDuration - a duration as hours, minutes and seconds with unit
//                 letters, such as 1m0s, 1h2m3.5s, 250ms.
// Stateless; any thread.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace toolchains {

[[nodiscard]] std::string QuoteText(std::string_view text);
[[nodiscard]] std::string PlainValue(const std::vector<std::string>& items);
[[nodiscard]] std::string PlainMap(const std::map<std::string, std::string>& items);
[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds duration);

}  // namespace toolchains
