// The shared configuration tree from the master's walk to the worker's
// disk: what the walk skips, what the master serves, and how a worker asks.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>

#include "vt_cluster_daemon/vt_cluster_state/file_sync_testing.hpp"
#include "vt_common/file_sync_params.hpp"

namespace vt_cluster_state {
namespace {

namespace fs = std::filesystem;
using testing::FileSyncNodesForTest;
using testing::NodeRootForTest;
using testing::Received;
using vt_common_typedef::TVTSharedConfigHash;

class SharedConfigSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_top_ = nodes_.master_root_.paths().SharedDir();
    worker_top_ = nodes_.worker_root_.paths().SharedDir();
  }
  // The master's first turn: its tree is hashed and announced.
  TVTSharedConfigHashMap Announce() {
    TVTSharedConfigTurn turn;
    nodes_.master->SharedConfigsTurn(turn, {});
    auto map = nodes_.master->SharedAgentConfigBroadcastChan.try_pop();
    EXPECT_TRUE(map.has_value());
    return map ? *map : TVTSharedConfigHashMap{};
  }
  // The worker's requests so far, answered by the master, fragments handed
  // back to the worker. Returns how many requests there were.
  size_t Exchange() {
    size_t asked = 0;
    while (auto frame = nodes_.worker->WorkerClientChan.try_pop()) {
      ++asked;
      auto request =
          vt_common::SharedConfigRequestParamsGet(Received(*frame), testing::kFileSyncKey, {});
      EXPECT_TRUE(request.has_value());
      auto frames = nodes_.master->SendSharedConfigFile(request->Directory, request->FileName);
      EXPECT_TRUE(frames.has_value()) << frames.error().message();
      for (const std::string& f : frames.value_or(std::vector<std::string>{})) {
        auto fragment =
            vt_common::SharedConfigFileFragmentParamsGet(Received(f), testing::kFileSyncKey, {});
        EXPECT_TRUE(fragment.has_value());
        nodes_.worker->HandleSharedConfigFragment(*fragment);
      }
    }
    return asked;
  }
  void AnnounceToWorker(const TVTSharedConfigHashMap& map) {
    for (const auto& [dir, files] : map) {
      for (const auto& [name, digest] : files) {
        nodes_.worker->HandleSharedConfigAnnouncement(TVTSharedConfigHash{dir, name, digest});
      }
    }
  }

  FileSyncNodesForTest nodes_;
  std::string master_top_, worker_top_;
};

TEST_F(SharedConfigSyncTest, TheWalkSkipsFifosSocketsLinksAndATopLevelRootDirectory) {
  NodeRootForTest::Write(master_top_ + "/ar.conf", "top");
  ASSERT_EQ(::mkfifo((master_top_ + "/default/pipe").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = master_top_ + "/default/sock";
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::symlink("ar.conf", (master_top_ + "/link.conf").c_str()), 0);
  fs::create_directories(master_top_ + "/root");
  NodeRootForTest::Write(master_top_ + "/root/ar.conf", "collides");

  std::vector<std::string> skipped;
  auto map = nodes_.master->HashConfigDirectories(master_top_, &skipped);
  ::close(sock);
  ASSERT_TRUE(map.has_value()) << map.error().message();
  EXPECT_EQ((*map)["root"].size(), 1u);
  EXPECT_EQ((*map)["default"].size(), 1u);  // agent.conf of the fixture
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped,
            (std::vector<std::string>{master_top_ + "/default/pipe", master_top_ + "/default/sock",
                                      master_top_ + "/link.conf", master_top_ + "/root"}));
}

TEST_F(SharedConfigSyncTest, AThousandFilesArriveWithoutAWalkPerFile) {
  fs::create_directories(master_top_ + "/web/sub");
  for (int i = 0; i < 1000; ++i) {
    NodeRootForTest::Write(master_top_ + "/web/f" + std::to_string(i) + ".conf",
                           std::string(static_cast<size_t>(i * 9), 'a' + i % 26));
  }
  NodeRootForTest::Write(master_top_ + "/web/sub/x.conf", "nested");
  fs::create_directories(worker_top_ + "/web");  // web/sub is made by the write
  // A file only on the worker: a walk of the worker's tree would add it.
  NodeRootForTest::Write(worker_top_ + "/web/only-here.conf", "mine");

  const TVTSharedConfigHashMap announced = Announce();
  AnnounceToWorker(announced);
  EXPECT_EQ(Exchange(), 1001u);  // default/agent.conf is the same on both
  for (int i : {0, 1, 455, 999}) {
    const std::string name = "/web/f" + std::to_string(i) + ".conf";
    EXPECT_EQ(NodeRootForTest::Read(worker_top_ + name), NodeRootForTest::Read(master_top_ + name));
  }
  EXPECT_EQ(NodeRootForTest::Read(worker_top_ + "/web/sub/x.conf"), "nested");
  EXPECT_EQ(NodeRootForTest::Read(worker_top_ + "/web/only-here.conf"), "mine");
  // Each applied file set its own digest; no walk picked up the worker's own file.
  EXPECT_EQ(nodes_.worker->SharedAgentConfigsHashMap["web"].size(), 1000u);
  EXPECT_EQ(nodes_.worker->SharedAgentConfigsHashMap["web/sub"], announced.at("web/sub"));

  // Now equal: the next announcement asks for nothing.
  AnnounceToWorker(announced);
  EXPECT_EQ(Exchange(), 0u);
}

TEST_F(SharedConfigSyncTest, QueuedAnnouncementsAreHandledWithoutAPollWaitEach) {
  // A whole-tree announcement is one queued item per file: a poll wait per
  // item made 500 files take longer than the interval, so announcements
  // piled up and every edit arrived one interval later than the last.
  using namespace std::chrono_literals;
  auto& worker = *nodes_.worker;
  worker.Timings.QueuePoll = 200ms;
  constexpr int kFiles = 50;
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(worker.SharedAgentConfigClientRequestChan.try_push(
        TVTSharedConfigHash{"default", "f" + std::to_string(i) + ".conf", "digest"}));
  }
  TVTSharedConfigTurn turn{.LastHash = std::chrono::steady_clock::now(), .FirstPass = false};
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFiles; ++i) worker.SharedConfigsTurn(turn, {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, kFiles * worker.Timings.QueuePoll / 4);
  EXPECT_EQ(worker.WorkerClientChan.size(), static_cast<size_t>(kFiles));
}

TEST_F(SharedConfigSyncTest, AFileStillArrivingIsNotAskedForAgain) {
  NodeRootForTest::Write(master_top_ + "/default/big.conf", std::string(3 * 4096, 'b'));
  const TVTSharedConfigHashMap announced = Announce();
  AnnounceToWorker(announced);
  auto request = nodes_.worker->WorkerClientChan.try_pop();
  ASSERT_TRUE(request.has_value());
  auto frames = nodes_.master->SendSharedConfigFile("default", "big.conf");
  ASSERT_TRUE(frames && frames->size() == 3u);
  auto first = vt_common::SharedConfigFileFragmentParamsGet(Received((*frames)[0]),
                                                            testing::kFileSyncKey, {});
  nodes_.worker->HandleSharedConfigFragment(*first);
  AnnounceToWorker(announced);
  EXPECT_EQ(nodes_.worker->WorkerClientChan.size(), 0u);
  EXPECT_FALSE(fs::exists(worker_top_ + "/default/big.conf"));
}

TEST_F(SharedConfigSyncTest, TheMasterServesOnlyAnnouncedRegularFiles) {
  NodeRootForTest::Write(master_top_ + "/default/later.conf", "not announced yet");
  (void)Announce();
  NodeRootForTest::Write(master_top_ + "/default/later2.conf", "x");
  for (const auto& [dir, name] : std::vector<std::pair<std::string, std::string>>{
           {"default", "later2.conf"}, {"..", "etc"}, {"default", "../../etc/tevra.conf"}}) {
    EXPECT_FALSE(nodes_.master->SendSharedConfigFile(dir, name)) << dir << "/" << name;
  }
  // An announced file replaced by a link after the announcement is not read.
  fs::remove(master_top_ + "/default/later.conf");
  ASSERT_EQ(::symlink("/etc/passwd", (master_top_ + "/default/later.conf").c_str()), 0);
  EXPECT_FALSE(nodes_.master->SendSharedConfigFile("default", "later.conf"));
  EXPECT_TRUE(nodes_.master->SendSharedConfigFile("default", "agent.conf"));
}

}  // namespace
}  // namespace vt_cluster_state
