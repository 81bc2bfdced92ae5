// Kind look-ups of the node's metrics: a flag's place in the fixed kind
// list, and the flag at the head of an outgoing frame.
#include "vt_cluster_daemon/vt_cluster_metrics/node_metrics.hpp"

#include <algorithm>

#include "toolchains/base/base64.hpp"

namespace vt_cluster_metrics {
namespace {

namespace b64 = toolchains::base64;

constexpr std::string_view kFlagHead = R"({"flag":")";
constexpr size_t kLongestKind = std::ranges::max(kMessageKinds, {}, &std::string_view::size).size();
// Base64 characters covering the head, the longest flag and its quote.
constexpr size_t kPrefixChars = b64::EncodedLen(kFlagHead.size() + kLongestKind + 1);
// "L:" of a frame: the length has at most this many digits.
constexpr size_t kMaxLengthDigits = 20;
// KindOfFlag searches the list by halves.
static_assert(std::ranges::is_sorted(kMessageKinds));

}  // namespace

std::string_view KindLabel(size_t kind) {
  return kind < kMessageKinds.size() ? kMessageKinds[kind] : std::string_view("other");
}

size_t KindOfFlag(std::string_view flag) {
  const auto* it = std::ranges::lower_bound(kMessageKinds, flag);
  if (it == kMessageKinds.end() || *it != flag) return kOtherKind;
  return static_cast<size_t>(it - kMessageKinds.begin());
}

size_t FrameKind(std::string_view frame) {
  const size_t colon = frame.substr(0, kMaxLengthDigits + 1).find(':');
  if (colon == std::string_view::npos) return kOtherKind;
  const std::string_view text = frame.substr(colon + 1, kPrefixChars);
  char head[b64::MaxDecodedLen(kPrefixChars)];
  const size_t got = b64::DecodeTo(text, b64::Alphabet::kStandard, head).written;
  const std::string_view json(head, got);
  if (!json.starts_with(kFlagHead)) return kOtherKind;
  const std::string_view rest = json.substr(kFlagHead.size());
  const size_t quote = rest.find('"');
  if (quote == std::string_view::npos) return kOtherKind;
  return KindOfFlag(rest.substr(0, quote));
}

}  // namespace vt_cluster_metrics
