// AppendJSONString: writes a text as a JSON string literal, the way the
// cluster's peers write them: quotes and backslashes escaped, control
// characters as \n \r \t \b \f or \u00XX, "<", ">" and "&" as \u003c,
// \u003e and \u0026, U+2028 and U+2029 escaped, and every byte that is not
// part of valid UTF-8 replaced by \ufffd. Plain runs are copied as a block.
// Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vt_common_typedef {

void AppendJSONString(std::string_view text, std::string& out);

}  // namespace vt_common_typedef
