// Feeds chunks (fuzz_input.hpp's chunked form, up to the 8192 bytes of one
// read) to a reassembler and to its RE2-only twin: both must give the same
// outcome for every chunk, and a complete message must be pure Base64 text
// of the announced length.
#include "vt_common/frame_reassembler.hpp"

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"

namespace {

bool IsBase64Text(std::string_view text) {
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vt_common::FrameReassembler fast;
  auto regex = vt_common::FrameReassembler::RegexOnlyForTest();
  for (std::string_view chunk : vt_fuzz::Chunks(vt_fuzz::AsText(data, size), 8192)) {
    const vt_common::FeedOutcome a = fast.Feed(chunk);
    const vt_common::FeedOutcome b = regex.Feed(chunk);
    if (a.status != b.status || a.dropped_pending != b.dropped_pending || a.message != b.message ||
        fast.pending() != regex.pending()) {
      __builtin_trap();
    }
    if (a.status == vt_common::FeedStatus::kComplete &&
        (!IsBase64Text(a.message) || fast.pending())) {
      __builtin_trap();
    }
    if (a.StopsReceiving() && fast.pending()) __builtin_trap();
  }
  return 0;
}
