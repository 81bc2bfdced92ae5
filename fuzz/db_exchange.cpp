// The database client's reply reader: the input is every byte the daemon
// sends back on a connection it then closes (a 4-byte little-endian length,
// then the reply, as a well-behaved daemon writes it). The exchange's
// result then goes through the operations' judgement. A reply taken as
// complete must hold exactly the announced length; one taken as over-long
// must hold more; one that announces more than the bound must be refused.
#include "vt_cluster_daemon/vt_cluster_state/db_exchange.hpp"

#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "vt_cluster_daemon/vt_cluster_state/db_outcome.hpp"

namespace vcs = vt_cluster_state;

namespace {

// Writes all of `bytes` to `fd` (the input is bounded well below what a
// socket buffer holds, so this cannot block) and ends the stream.
void SendAndClose(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) __builtin_trap();
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
}

void Check(std::string_view input, const vcs::TVTDBExchangeResult& result) {
  uint32_t announced = 0;
  if (input.size() >= 4) {
    for (int i = 3; i >= 0; --i) announced = (announced << 8) | static_cast<uint8_t>(input[i]);
  }
  if (input.size() >= 4 && announced > vcs::kDBMaxReplyBytes) {
    if (result || result.error().kind != vcs::TVTDBFailure::kTooLong) __builtin_trap();
    return;
  }
  if (!result) return;
  if (result->announced != announced) __builtin_trap();
  if (result->over_long ? result->text.size() <= announced : result->text.size() != announced) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) __builtin_trap();
  const std::string_view input = vt_fuzz::AsText(data, size);
  SendAndClose(fds[1], input);
  auto conn = toolchains::net::UnixConn::FromFd(fds[0]);
  // The read buffer is kept between runs as the node keeps it between
  // exchanges (filling 1 MiB afresh would be most of a run's time); the
  // reader only looks at the bytes each read puts there.
  static std::vector<char> scratch;
  const vcs::TVTDBExchangeLimits limits{std::chrono::seconds(1), std::chrono::seconds(1)};
  auto result = vcs::DBRoundTrip(*conn, "global sql SELECT 1", limits, scratch,
                                 [](std::string_view gathered) { (void)gathered.size(); });
  Check(input, result);
  static const RE2 err("err Cannot execute SQL query");
  static const RE2 ok("ok");
  (void)vcs::DBSimpleOutcome("Fuzz:Exchange", std::move(result), {err, ok});
  (void)vcs::DBHasStrayInput(*conn);
  ::close(fds[1]);
  return 0;
}
