// The user-space work each hop of the alert road does for one alert of
// 1 KiB, without the sockets: the relay seals it and frames it; the worker
// reassembles the frame, reads the envelope and frames the item again; the
// master reassembles, reads the envelope and opens the item. Each figure is
// the CPU time per alert; set against the rate of the road on test hosts it
// tells the share of the work that is not the network's. The master's write
// of each alert to its file is measured on its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "toolchains/base/base64.hpp"
#include "vt_common/alert_params.hpp"
#include "vt_common/encrypted_item.hpp"
#include "vt_common/frame.hpp"
#include "vt_common/frame_reassembler.hpp"
#include "vt_common/vt_common_typedef/interaction.hpp"

namespace {

const std::string kKey(32, 'k');
const std::string kAlert = [] {
  std::string s = R"({"timestamp":"2026-12-15T10:00:00.000+0000","rule":{"level":5},"full_log":")";
  while (s.size() < 1020) s += static_cast<char>('a' + s.size() % 26);
  return s + "\"}";
}();

// The envelope of a frame, as the receiving loops read it.
vt_common_typedef::ReceivedInteraction ReadFrame(vt_common::FrameReassembler& reassembler,
                                                 std::string_view frame) {
  const auto outcome = reassembler.Feed(frame);
  auto decoded = toolchains::base64::DecodePartial(outcome.message);
  return *vt_common_typedef::UnmarshalInteraction(decoded.bytes);
}

std::string RelayFrame() {
  std::string json;
  return vt_common::EncodeSingleItemFrame("alert_data", *vt_common::MakeEncryptedItem(kKey, kAlert),
                                          json);
}

void BM_AlertRelayHop(benchmark::State& state) {
  std::string json;
  for (auto _ : state) {
    auto item = vt_common::MakeEncryptedItem(kKey, kAlert);
    benchmark::DoNotOptimize(vt_common::EncodeSingleItemFrame("alert_data", *item, json));
  }
}
BENCHMARK(BM_AlertRelayHop);

void BM_AlertWorkerHop(benchmark::State& state) {
  const std::string frame = RelayFrame();
  vt_common::FrameReassembler reassembler;
  std::string json;
  for (auto _ : state) {
    const auto message = ReadFrame(reassembler, frame);
    benchmark::DoNotOptimize(
        vt_common::EncodeSingleItemFrame("alert_data", (*message.interaction.Data)[0], json));
  }
}
BENCHMARK(BM_AlertWorkerHop);

void BM_AlertMasterHop(benchmark::State& state) {
  const std::string frame = RelayFrame();
  vt_common::FrameReassembler reassembler;
  for (auto _ : state) {
    const auto message = ReadFrame(reassembler, frame);
    auto alert = vt_common::AlertDataParamsGet(message, kKey, nullptr);
    if (!alert || *alert != kAlert) {
      state.SkipWithError("alert not read back");
      return;
    }
  }
}
BENCHMARK(BM_AlertMasterHop);

// The master's one write per alert: a line break and 1 KiB of text in one
// writev on an O_APPEND file, as the append makes it, in the temporary
// directory (the file is truncated between repetitions).
void BM_AlertFileWrite(benchmark::State& state) {
  char path[] = "/tmp/vt-alert-write-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0 || ::close(fd) != 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  const int append_fd = ::open(path, O_RDWR | O_APPEND);
  ::unlink(path);
  static const char kLineBreak = '\n';
  const iovec parts[2] = {{const_cast<char*>(&kLineBreak), 1},
                          {const_cast<char*>(kAlert.data()), kAlert.size()}};
  for (auto _ : state) {
    if (::writev(append_fd, parts, 2) != static_cast<ssize_t>(kAlert.size() + 1)) {
      state.SkipWithError("short write");
      break;
    }
  }
  (void)::ftruncate(append_fd, 0);
  ::close(append_fd);
}
BENCHMARK(BM_AlertFileWrite);

}  // namespace
