// Agent IDs and decimal numbers as the manager prints them.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "toolchains/base/result.hpp"

namespace vt_common {

// A signed 64-bit decimal number: an optional sign, then digits, nothing
// else. The error names the refused text: `parsing "abc": invalid syntax`,
// `parsing "99999999999999999999": value out of range`.
[[nodiscard]] toolchains::Result<int64_t> ParseDecimal(std::string_view text);

// " 5 " -> "005", "1234" -> "1234". Refuses an empty text ("empty agent
// id"), a text that is not a decimal number (ParseDecimal's error) and a
// negative number ("negative agent id").
[[nodiscard]] toolchains::Result<std::string> FormatAgentID(std::string_view id);

// True for a non-empty text of ASCII digits only: the agent IDs that may be
// put into a database command.
[[nodiscard]] bool IsAgentIDText(std::string_view id);

}  // namespace vt_common
