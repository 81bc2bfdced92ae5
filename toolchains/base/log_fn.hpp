// The log callback every component logs through: (event id, text). Every
// call site passes event id 0.
#pragma once

#include <functional>
#include <string_view>

namespace toolchains {

using LogFn = std::function<void(int, std::string_view)>;

}  // namespace toolchains
