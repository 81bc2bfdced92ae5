/*
 * Checks decimal text strictly and turns agent IDs into their padded form. FormatAgentID trims
 * white space, lets ParseDecimal judge the rest and passes its error on unchanged, while
 * IsAgentIDText tests the characters alone and converts nothing.
 */
#include "vt_common/row_parsers/agent_id.hpp"

#include <fmt/format.h>

#include <charconv>

#include "toolchains/base/go_format.hpp"

namespace vt_common {

using toolchains::Fail;

toolchains::Result<int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  // One sign at most is removed, so "+-5" leaves "-5" and fails the digit check.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  const bool well_formed =
      !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  // Past this point text is not empty, so text.front() is valid, and a failure of from_chars means
  // overflow.
  if (!well_formed) return Fail("parsing " + toolchains::QuoteText(text) + ": invalid syntax");
  // from_chars takes a leading '-' but not '+'.
  std::string_view number = text.front() == '+' ? text.substr(1) : text;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) {
    return Fail("parsing " + toolchains::QuoteText(text) + ": value out of range");
  }
  return value;
}

toolchains::Result<std::string> FormatAgentID(std::string_view id) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = id.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return Fail("empty agent id");
  // For " 5 " both searches give 1, so the length is 1 - 1 + 1 = 1.
  id = id.substr(first, id.find_last_not_of(kSpace) - first + 1);
  auto value = ParseDecimal(id);
  if (!value) return std::unexpected(value.error());
  if (*value < 0) return Fail("negative agent id");
  // Printing the number again drops surplus zeros: "0007" becomes "007".
  return fmt::format("{:03d}", *value);
}

bool IsAgentIDText(std::string_view id) {
  return !id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace vt_common
