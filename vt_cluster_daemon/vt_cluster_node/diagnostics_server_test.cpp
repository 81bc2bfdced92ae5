// The diagnostics endpoint over real HTTP on a loopback port, and the
// process views on a fake /proc directory.
#include "vt_cluster_daemon/vt_cluster_node/diagnostics_server.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "toolchains/file_tools/temp_dir_for_test.hpp"
#include "vt_cluster_daemon/vt_cluster_node/process_info.hpp"

namespace vt_cluster_node {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Creates missing parent directories and replaces the file. The temporary stream is closed at the
// end of the statement, so the content is on file before the next call reads it.
void Put(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << content;
}

// Thread 120 has a ')' inside its name: its state is the S after the last ')', while cutting at
// the first would give y. The expected order is by number, 7 before 120, where text order would
// put 120 first.
TEST(ProcessInfoTest, ThreadsAreListedByIdWithStateAndNameEvenWithOddNames) {
  toolchains::testing::TempDirForTest proc;
  Put(proc / "task/120/stat", "120 (x) y) S 1 2 3\n");
  Put(proc / "task/120/comm", "x) y\n");
  Put(proc / "task/7/stat", "7 (vc-cluster) R 1 2 3\n");
  Put(proc / "task/7/comm", "vc-cluster\n");
  Put(proc / "task/9/comm", "gone\n");  // its stat vanished: ended meanwhile
  EXPECT_EQ(ThreadsText(proc.path()), "threads: 2\n7 R vc-cluster\n120 S x) y\n");

  // Name and SigQ must be left out of the page, and the lines that stay keep their tab and spacing
  // exactly.
  Put(proc / "status",
      "Name:\tvc-cluster\nVmPeak:\t 100 kB\nVmRSS:\t 50 kB\nRssAnon:\t 40 kB\n"
      "Threads:\t2\nSigQ:\t0/1\n");
  EXPECT_EQ(MemoryText(proc.path()),
            "VmPeak:\t 100 kB\nVmRSS:\t 50 kB\nRssAnon:\t 40 kB\nThreads:\t2\n");
}

TEST(DiagnosticsServerTest, ServesThreadsMemoryAndQueuesUnderDebugPprof) {
  TVTDiagnosticsServer server([] {
    return std::vector<vt_cluster_state::TVTQueueDepth>{{"WorkerClientChan", 3, 4096},
                                                        {"ClientKeySendThreadKillChan", 1, 1}};
  });
  // Port 0 lets the system pick a free port, so tests running side by side do not collide.
  const auto port = server.Start("127.0.0.1", 0);
  ASSERT_TRUE(port.has_value()) << port.error().message();
  httplib::Client client("127.0.0.1", *port);

  const auto threads = client.Get("/debug/pprof/threads");
  ASSERT_TRUE(threads);
  EXPECT_EQ(threads->status, 200);
  EXPECT_THAT(threads->body, StartsWith("threads: "));
  // The leading space and the line feed make this match a whole name. Start's thread names itself
  // before it listens, so the name is in place by the time any request is answered.
  EXPECT_THAT(threads->body, HasSubstr(" diagnostics\n"));
  const auto memory = client.Get("/debug/pprof/memory");
  ASSERT_TRUE(memory);
  EXPECT_THAT(memory->body, HasSubstr("VmRSS:"));
  const auto queues = client.Get("/debug/pprof/queues");
  ASSERT_TRUE(queues);
  EXPECT_EQ(queues->body, "WorkerClientChan 3/4096\nClientKeySendThreadKillChan 1/1\n");
  const auto index = client.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_THAT(index->body, HasSubstr("/debug/pprof/queues"));
  const auto other = client.Get("/debug/vars");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

TEST(DiagnosticsServerTest, ServesMetricsAndHealthFromTheirCallbacks) {
  // Atomic because the callback reads it on a server worker while the test writes it. Declared
  // before the server, so it is still alive when the server's destructor joins its threads.
  std::atomic<int> status{503};
  TVTDiagnosticsServer server(
      [] { return std::vector<vt_cluster_state::TVTQueueDepth>{}; },
      {.Metrics = [] { return std::string("vc_cluster_x_total 1\n"); },
       .Health =
           [&status] {
             return status == 200 ? TVTHealthVerdict{200, "ok"} : TVTHealthVerdict{503, "starting"};
           }});
  const auto port = server.Start("127.0.0.1", 0);
  ASSERT_TRUE(port.has_value()) << port.error().message();
  httplib::Client client("127.0.0.1", *port);

  const auto metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->body, "vc_cluster_x_total 1\n");
  // Only a part is compared, since the header also carries the charset.
  EXPECT_THAT(metrics->get_header_value("Content-Type"), HasSubstr("version=0.0.4"));
  auto health = client.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  EXPECT_EQ(health->body, "starting\n");
  // Changing the value under a running server shows that the verdict is asked for on each request
  // and not stored at construction.
  status = 200;
  health = client.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");
}

TEST(DiagnosticsServerTest, WithoutPagesMetricsAndHealthAreNotFound) {
  TVTDiagnosticsServer server([] { return std::vector<vt_cluster_state::TVTQueueDepth>{}; });
  const auto port = server.Start("127.0.0.1", 0);
  ASSERT_TRUE(port.has_value());
  httplib::Client client("127.0.0.1", *port);
  for (const char* path : {"/metrics", "/health"}) {
    const auto res = client.Get(path);
    // This checks only that an answer arrived; a 404 is an answer too, and its status is compared
    // next.
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
}

TEST(DiagnosticsServerTest, ATakenPortIsReportedAndTheFirstServerKeepsServing) {
  TVTDiagnosticsServer first([] { return std::vector<vt_cluster_state::TVTQueueDepth>{}; });
  const auto port = first.Start("127.0.0.1", 0);
  ASSERT_TRUE(port.has_value());
  TVTDiagnosticsServer second([] { return std::vector<vt_cluster_state::TVTQueueDepth>{}; });
  // Holds only while the listening socket does without SO_REUSEPORT; with it set on both sockets,
  // the second bind would succeed. The failed server starts no thread, and its destructor has to
  // cope with that.
  EXPECT_FALSE(second.Start("127.0.0.1", *port).has_value());
  httplib::Client client("127.0.0.1", *port);
  const auto index = client.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
}

// The iterator's own descriptor is counted as well. It is part of each count, so it cancels out
// when two counts are subtracted.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// Non-blocking: connections beyond the server's backlog stay pending
// instead of holding up the test.
int ConnectSilently(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // A non-blocking connect either completes at once or reports EINPROGRESS; both leave a client
  // that sends nothing.
  EXPECT_TRUE(rc == 0 || errno == EINPROGRESS);
  return fd;
}

TEST(DiagnosticsServerTest, SilentClientsHoldOnlyABoundedNumberOfDescriptors) {
  using namespace std::chrono_literals;
  TVTDiagnosticsServer server([] { return std::vector<vt_cluster_state::TVTQueueDepth>{}; });
  const auto port = server.Start("127.0.0.1", 0);
  ASSERT_TRUE(port.has_value());
  // Counted after Start, so the listening socket is part of the baseline and not charged to the
  // clients.
  const size_t before = OpenDescriptors();
  constexpr size_t kClients = 60;
  std::vector<int> clients;
  for (size_t i = 0; i < kClients; ++i) clients.push_back(ConnectSilently(*port));
  // Shorter than the server's 2 s keep-alive wait, so the silent connections it accepted are still
  // open when they are counted.
  std::this_thread::sleep_for(500ms);  // time for the server to accept what it will
  // Our own kClients client sockets, plus what the server accepted: the rest
  // wait in the kernel's backlog, which costs the process nothing.
  const size_t held = OpenDescriptors() - before - kClients;
  // Two connections in the workers, eight queued and one held by the accept thread while it waits
  // in enqueue make 11; the limit of 2 * 8 = 16 leaves some slack. Without the bound nearly all 60
  // could be held.
  EXPECT_LE(held, 2 * TVTDiagnosticsServer::kMaxQueued);

  // Closing the clients ends the server's waits on them, so the workers get through the queued
  // connections and reach the real request below.
  for (int fd : clients) ::close(fd);
  httplib::Client client("127.0.0.1", *port);
  const auto index = client.Get("/debug/pprof/");
  ASSERT_TRUE(index) << "served once the silent clients are gone";
  EXPECT_EQ(index->status, 200);
}

}  // namespace
}  // namespace vt_cluster_node
