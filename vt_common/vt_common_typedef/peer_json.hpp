// ParsePeerJson: the one way to read JSON text that another program wrote
// (a peer's envelope or record, a database daemon's reply, a data file).
//
// Such text may nest arrays and objects arbitrarily deep. The parser itself
// keeps its own stack, but copying, printing or comparing a parsed value
// recurses once per level, so a value a few hundred thousand levels deep
// overflows the thread's stack wherever it is next touched. Text that
// nests deeper than kMaxJsonDepth is therefore refused before it is parsed,
// by a scan that counts brackets outside strings. No message, reply or
// file of the cluster nests deeper than a handful of levels.
//
// Failures carry the parser's error text, or the depth text below.
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "toolchains/base/result.hpp"

namespace vt_common_typedef {

// Levels of arrays and objects a peer's JSON may open: "[[1]]" is 2 deep.
inline constexpr size_t kMaxJsonDepth = 32;

// True when `text` never opens more than `max_depth` arrays and objects at
// once (brackets inside strings do not count). For text that is not JSON
// the answer covers the part a parser would read before failing.
[[nodiscard]] bool JsonDepthWithin(std::string_view text, size_t max_depth);

// JSON text parsed after the depth check.
[[nodiscard]] toolchains::Result<nlohmann::json> ParsePeerJson(std::string_view text);

}  // namespace vt_common_typedef
