#include "vt_common/frame_reassembler.hpp"

#include <re2/re2.h>

#include <charconv>

#include "toolchains/base/text_scan.hpp"

namespace vt_common {
namespace {

// Capacity kept for the next message; a larger buffer is given back.
constexpr size_t kKeptCapacity = size_t{1} << 20;

bool AllDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

RE2::Options Latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

// Compiled once, never destroyed (receiving threads may outlive statics).
const RE2& FrameStartPattern() {
  static const RE2* re = new RE2(R"(([0-9]+)\s*:\s*([a-zA-Z0-9+\/=]+))", Latin1());
  return *re;
}

const RE2& ContinuationPattern() {
  static const RE2* re = new RE2(R"(^([a-zA-Z0-9+\/=]+)$)", Latin1());
  return *re;
}

}  // namespace

bool ParseFrameLength(std::string_view text, int64_t* value) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || !AllDigits(digits)) return false;
  // from_chars takes a leading '-' but not '+'.
  const std::string_view number = text[0] == '+' ? digits : text;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), *value);
  return ec == std::errc() && end == number.data() + number.size();
}

FrameReassembler FrameReassembler::RegexOnlyForTest() {
  FrameReassembler r;
  r.regex_only_ = true;
  return r;
}

FeedOutcome FrameReassembler::Feed(std::string_view chunk) {
  if (!pending_) Clear();  // the previous complete message is no longer needed
  FeedOutcome out;
  if (chunk.empty()) return out;
  if (regex_only_) return FeedWithRegex(chunk, out);

  const size_t stop = toolchains::Base64RunEnd(chunk, 0);
  // Without a colon there is no frame start; all Base64 is a continuation.
  if (stop == chunk.size()) return Continue(chunk, out);
  // digits ':' Base64: the single match spans the chunk.
  if (chunk[stop] == ':' && stop > 0 && stop + 1 < chunk.size() &&
      AllDigits(chunk.substr(0, stop)) &&
      toolchains::Base64RunEnd(chunk, stop + 1) == chunk.size()) {
    DropPending(out);
    return BeginMessage(chunk.substr(0, stop), chunk.substr(stop + 1), out);
  }
  return FeedWithRegex(chunk, out);
}

FeedOutcome FrameReassembler::FeedWithRegex(std::string_view chunk, FeedOutcome out) {
  const RE2& start = FrameStartPattern();
  if (RE2::PartialMatch(chunk, start)) {
    DropPending(out);
    std::string length_text(chunk);
    RE2::GlobalReplace(&length_text, start, R"(\1)");
    buffer_.assign(chunk);
    RE2::GlobalReplace(&buffer_, start, R"(\2)");
    return BeginMessage(length_text, buffer_, out);
  }
  if (RE2::PartialMatch(chunk, ContinuationPattern())) return Continue(chunk, out);
  return Fail(FeedStatus::kInvalidData, out);
}

void FrameReassembler::DropPending(FeedOutcome& out) {
  if (!pending_) return;
  out.dropped_pending = true;
  pending_ = false;
}

FeedOutcome FrameReassembler::BeginMessage(std::string_view length_text, std::string_view text,
                                           FeedOutcome out) {
  int64_t expected = 0;
  if (!ParseFrameLength(length_text, &expected) || expected > kMaxFrameLength) {
    return Fail(FeedStatus::kBadLength, out);
  }
  const auto size = static_cast<int64_t>(text.size());
  if (size > expected) return Fail(FeedStatus::kOverflow, out);
  if (size == expected) {  // one chunk, one message: no copy from the chunk
    pending_ = false;
    out.status = FeedStatus::kComplete;
    out.message = text;
    return out;
  }
  pending_ = true;
  expected_ = expected;
  if (text.data() != buffer_.data()) {
    buffer_.clear();
    Append(text);
  }
  return out;
}

FeedOutcome FrameReassembler::Continue(std::string_view chunk, FeedOutcome out) {
  if (!pending_) return Fail(FeedStatus::kOrphanContinuation, out);
  if (static_cast<int64_t>(buffer_.size() + chunk.size()) > expected_) {
    return Fail(FeedStatus::kOverflow, out);
  }
  Append(chunk);
  return CheckLength(out);
}

void FrameReassembler::Append(std::string_view text) {
  // The string's own growth doubles its room as text arrives, so a long
  // message costs few copies and the room stays within twice the text. Once
  // doubling would pass the announced length, the buffer is remade with room
  // for exactly that length: a message never holds more than announced.
  const size_t needed = buffer_.size() + text.size();
  const auto announced = static_cast<size_t>(expected_);
  if (needed > buffer_.capacity() && 2 * buffer_.capacity() > announced) {
    std::string exact;
    exact.reserve(announced);
    exact.append(buffer_);
    buffer_.swap(exact);
  }
  buffer_.append(text);
}

FeedOutcome FrameReassembler::CheckLength(FeedOutcome out) {
  const auto size = static_cast<int64_t>(buffer_.size());
  if (size > expected_) return Fail(FeedStatus::kOverflow, out);
  if (size == expected_) {
    pending_ = false;
    out.status = FeedStatus::kComplete;
    out.message = buffer_;
  }
  return out;
}

FeedOutcome FrameReassembler::Fail(FeedStatus status, FeedOutcome out) {
  Clear();
  out.status = status;
  out.message = {};
  return out;
}

void FrameReassembler::Clear() {
  pending_ = false;
  expected_ = 0;
  if (buffer_.capacity() > kKeptCapacity) {
    std::string().swap(buffer_);
  } else {
    buffer_.clear();
  }
}

}  // namespace vt_common
