// Frame encoding and reassembly of realistic envelopes (1 KiB to 64 KiB of
// item text), each frame cut into the 8192-byte reads of a receiving loop.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "toolchains/base/base64.hpp"
#include "vt_common/frame.hpp"
#include "vt_common/frame_reassembler.hpp"

namespace {

constexpr size_t kReadSize = 8192;

std::vector<vt_common_typedef::TVTInteraction> Envelopes() {
  std::mt19937 rng(1);
  std::vector<vt_common_typedef::TVTInteraction> out;
  for (size_t size = 1024; size <= 64 * 1024; size *= 2) {
    std::string raw(size * 3 / 4, '\0');
    for (auto& c : raw) c = static_cast<char>(rng());
    // Items are Base64 texts, like the encrypted items they stand for.
    out.push_back({"agent_row_info", std::vector<std::string>{toolchains::base64::Encode(raw)}});
  }
  return out;
}

void BM_FrameEncodeAndReassembly(benchmark::State& state) {
  const auto envelopes = Envelopes();
  vt_common::FrameReassembler reassembler;
  int64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& envelope : envelopes) {
      const std::string frame = vt_common::EncodeInteraction(envelope);
      const std::string_view view(frame);
      for (size_t at = 0; at < view.size(); at += kReadSize) {
        const auto outcome = reassembler.Feed(view.substr(at, kReadSize));
        if (outcome.status == vt_common::FeedStatus::kComplete) {
          benchmark::DoNotOptimize(outcome.message.data());
        } else if (outcome.status != vt_common::FeedStatus::kPartial) {
          state.SkipWithError("reassembly failed");
          return;
        }
      }
      bytes += static_cast<int64_t>(frame.size());
    }
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_FrameEncodeAndReassembly);

void BM_Base64Decode(benchmark::State& state) {
  std::mt19937 rng(2);
  std::string raw(48 * 1024, '\0');
  for (auto& c : raw) c = static_cast<char>(rng());
  const std::string text = toolchains::base64::Encode(raw);
  std::string out(toolchains::base64::MaxDecodedLen(text.size()), '\0');
  for (auto _ : state) {
    const auto status =
        toolchains::base64::DecodeTo(text, toolchains::base64::Alphabet::kStandard, out.data());
    benchmark::DoNotOptimize(status.written);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64Decode);

}  // namespace
