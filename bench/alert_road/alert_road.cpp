// vt_alert_road: drives the alert road end to end and prints its figures.
//
//   vt_alert_road --socket RELAY_SOCKET --alerts FILE --count N [--rate R]
//                 [--size BYTES] [--quiet-secs S] [--prefix NAME]
//
// One thread writes N alert lines ("--json_data:" + a JSON object of about
// --size bytes carrying its sequence number) into the relay socket, either
// as fast as the relay reads them (--rate 0, lines gathered into large
// writes) or paced at R alerts per second (one line per write). Another
// thread follows FILE from its current end and notes when each sequence
// number's line appears. The run ends when every line arrived or nothing new
// arrived for --quiet-secs. Printed, one name=value per line:
//   <prefix>_alerts_per_s  arrived alerts / (last arrival - first write)
//   <prefix>_p50_ms, <prefix>_p99_ms  write-to-file latency percentiles
//   <prefix>_lost          alerts written and never seen in the file
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string socket_path;
  std::string alerts_path;
  int64_t count = 0;
  double rate = 0;
  size_t size = 1024;
  int quiet_secs = 10;
  std::string prefix = "alert_road";
};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void Die(const std::string& what) {
  fmt::print(stderr, "vt_alert_road: {}\n", what);
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--socket") o.socket_path = value;
    else if (name == "--alerts") o.alerts_path = value;
    else if (name == "--count") o.count = std::atoll(value);
    else if (name == "--rate") o.rate = std::atof(value);
    else if (name == "--size") o.size = std::strtoul(value, nullptr, 10);
    else if (name == "--quiet-secs") o.quiet_secs = std::atoi(value);
    else if (name == "--prefix") o.prefix = value;
    else Die(fmt::format("unknown option {}", name));
  }
  if (o.socket_path.empty() || o.alerts_path.empty() || o.count <= 0) {
    Die("usage: --socket PATH --alerts FILE --count N [--rate R] [--size B] [--quiet-secs S]");
  }
  return o;
}

// One alert line; the sequence number leads the object so the follower finds
// it without parsing JSON.
std::string AlertLine(int64_t seq, size_t size) {
  std::string body = fmt::format("{{\"bench_seq\":{},\"rule\":{{\"level\":3}},\"pad\":\"", seq);
  if (body.size() + 2 < size) body.append(size - body.size() - 2, 'x');
  body += "\"}";
  return "--json_data:" + body + "\n";
}

int ConnectRelay(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    Die(fmt::format("connect {}: {}", path, std::strerror(errno)));
  }
  return fd;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Die(fmt::format("write to relay: {}", std::strerror(errno)));
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void Writer(const Options& o, int fd, std::vector<int64_t>& sent_ns) {
  constexpr size_t kBatchBytes = 256 * 1024;
  std::string batch;
  std::vector<int64_t> pending;  // sequence numbers in `batch`
  const int64_t start = NowNs();
  for (int64_t seq = 0; seq < o.count; ++seq) {
    if (o.rate > 0) {
      const auto due = start + static_cast<int64_t>(static_cast<double>(seq) * 1e9 / o.rate);
      while (NowNs() < due) std::this_thread::sleep_for(std::chrono::microseconds(50));
      sent_ns[seq] = NowNs();
      WriteAll(fd, AlertLine(seq, o.size));
      continue;
    }
    batch += AlertLine(seq, o.size);
    pending.push_back(seq);
    if (batch.size() >= kBatchBytes || seq + 1 == o.count) {
      const int64_t now = NowNs();
      for (int64_t s : pending) sent_ns[s] = now;
      WriteAll(fd, batch);
      batch.clear();
      pending.clear();
    }
  }
  // The relay handles an unfinished line at the end of a stream as complete;
  // keep the connection open so nothing depends on that.
  std::this_thread::sleep_for(std::chrono::seconds(o.quiet_secs + 1));
  ::close(fd);
}

// Follows the alert file from `offset`; returns the number of distinct
// sequence numbers seen and fills arrived_ns.
int64_t Follow(const Options& o, off_t offset, std::vector<int64_t>& arrived_ns,
               const std::atomic<bool>& writing_started) {
  const int fd = ::open(o.alerts_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die(fmt::format("open {}: {}", o.alerts_path, std::strerror(errno)));
  std::vector<char> buf(4 << 20);
  std::string partial;
  int64_t seen = 0;
  auto last_progress = Clock::now();
  constexpr std::string_view kKey = "{\"bench_seq\":";
  while (seen < o.count) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n <= 0) {
      if (writing_started && Clock::now() - last_progress > std::chrono::seconds(o.quiet_secs)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    const int64_t now = NowNs();
    offset += n;
    last_progress = Clock::now();
    partial.append(buf.data(), static_cast<size_t>(n));
    // Each alert carries its number right after the key; a key or number
    // cut by the end of this read is kept for the next one.
    size_t pos = 0, keep_from = partial.size() > kKey.size() ? partial.size() - kKey.size() : 0;
    while ((pos = partial.find(kKey, pos)) != std::string::npos) {
      const size_t digits = pos + kKey.size();
      const size_t end = partial.find_first_not_of("0123456789", digits);
      if (end == std::string::npos) {
        keep_from = pos;
        break;
      }
      const int64_t seq = std::atoll(partial.c_str() + digits);
      if (seq >= 0 && seq < o.count && arrived_ns[seq] == 0) {
        arrived_ns[seq] = now;
        ++seen;
      }
      pos = end;
      keep_from = std::max(keep_from, end);
    }
    partial.erase(0, keep_from);
  }
  ::close(fd);
  return seen;
}

// Writes one marked alert and returns the file's end once it has arrived.
off_t WarmUp(const Options& o, int relay) {
  const std::string marker = fmt::format("\"bench_warmup\":{}", ::getpid());
  WriteAll(relay, "--json_data:{" + marker + "}\n");
  const int fd = ::open(o.alerts_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die(fmt::format("open {}: {}", o.alerts_path, std::strerror(errno)));
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  std::string tail;
  std::vector<char> buf(1 << 20);
  off_t offset = ::lseek(fd, 0, SEEK_END);
  offset = offset > 4096 ? offset - 4096 : 0;
  while (Clock::now() < give_up) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n > 0) {
      offset += n;
      tail.append(buf.data(), static_cast<size_t>(n));
      if (tail.find(marker) != std::string::npos) {
        ::close(fd);
        return offset;
      }
      if (tail.size() > marker.size()) tail.erase(0, tail.size() - marker.size());
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Die("the warm-up alert did not reach the alert file within 60 s");
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  // The relay serves one client at a time and looks for the next one only
  // every few seconds: wait until a warm-up alert has gone the whole road
  // before measuring, so the wait for the relay is not counted.
  const int relay = ConnectRelay(o.socket_path);
  const off_t start_offset = WarmUp(o, relay);

  std::vector<int64_t> sent_ns(static_cast<size_t>(o.count), 0);
  std::vector<int64_t> arrived_ns(static_cast<size_t>(o.count), 0);
  std::atomic<bool> writing_started{false};
  int64_t seen = 0;
  std::thread follower([&] { seen = Follow(o, start_offset, arrived_ns, writing_started); });
  writing_started = true;
  std::thread writer([&] { Writer(o, relay, sent_ns); });
  follower.join();

  std::vector<double> latencies_ms;
  int64_t first_sent = INT64_MAX, last_arrived = 0;
  for (int64_t i = 0; i < o.count; ++i) {
    if (sent_ns[i] != 0) first_sent = std::min(first_sent, sent_ns[i]);
    if (arrived_ns[i] == 0 || sent_ns[i] == 0) continue;
    last_arrived = std::max(last_arrived, arrived_ns[i]);
    latencies_ms.push_back(static_cast<double>(arrived_ns[i] - sent_ns[i]) / 1e6);
  }
  const double secs = static_cast<double>(last_arrived - first_sent) / 1e9;
  fmt::print("{}_alerts_per_s={:.0f}\n", o.prefix, secs > 0 ? static_cast<double>(seen) / secs : 0);
  fmt::print("{}_p50_ms={:.2f}\n", o.prefix, Percentile(latencies_ms, 0.50));
  fmt::print("{}_p99_ms={:.2f}\n", o.prefix, Percentile(latencies_ms, 0.99));
  fmt::print("{}_lost={}\n", o.prefix, o.count - seen);
  std::fflush(stdout);
  writer.detach();  // it only waits to close its connection
  std::_Exit(0);
}
