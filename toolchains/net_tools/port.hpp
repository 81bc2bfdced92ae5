// A TCP port given as decimal text ("31000"), as the configuration and the
// listener settings carry it.
#pragma once

#include <cstdint>
#include <string_view>

#include "toolchains/base/result.hpp"

namespace toolchains::net {

// Digits only, 0 to 65535; anything else is the error `invalid port "<text>"`.
[[nodiscard]] Result<uint16_t> ParsePort(std::string_view text);

}  // namespace toolchains::net
