// Test support for the database operations: a cluster state whose paths
// live in a temporary directory, with the stand-in database daemon serving
// its database socket, and a log that records every line.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testbed/wdb_standin/wdb_standin.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace vt_cluster_state {

class LogRecorder {
 public:
  toolchains::LogFn Fn() {
    return [this](int id, std::string_view text) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(text);
      EXPECT_EQ(id, 0);
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class DatabaseTest : public ::testing::Test {
 protected:
  DatabaseTest() {
    char pattern[] = "/tmp/vt_db_test_XXXXXX";
    root_ = ::mkdtemp(pattern);
    std::filesystem::create_directories(root_ + "/queue/db");
    state_ = std::make_unique<TVTClusterState>(log_.Fn(), vt_constants::TevraPaths{root_});
  }
  ~DatabaseTest() override {
    state_.reset();  // waits for abandoned exchanges while the stand-in still answers
    standin_.reset();
    std::filesystem::remove_all(root_);
  }
  void SetUp() override { StartStandIn(); }

  void StartStandIn() {
    auto started = testbed::WdbStandIn::Start(state_->Paths.WdbSocket(), root_ + "/wdb_data");
    ASSERT_TRUE(started.has_value()) << started.error().message();
    standin_ = std::move(*started);
  }

  // Dials the daemon as the state's initialisation does.
  void Connect() {
    auto conn = state_->InitDatabaseSocket();
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    toolchains::MutexLock lock(&state_->DBReadWriteMux);
    state_->DBConn = std::move(*conn);
  }

  // Waits (up to 10 s) until no global exchange that its caller gave up on
  // is still running.
  void WaitUntilNoAbandonedExchange() {
    for (int i = 0; i < 1000 && state_->DBAbandonedGlobalCalls > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(state_->DBAbandonedGlobalCalls, 0);
  }

  // Runs a command in the stand-in directly and expects it to succeed.
  void Seed(const std::string& command) {
    const std::string reply = standin_->AnswerForTest(command);
    ASSERT_TRUE(reply.starts_with("ok")) << command << " -> " << reply;
  }

  std::string root_;
  LogRecorder log_;
  std::unique_ptr<testbed::WdbStandIn> standin_;
  std::unique_ptr<TVTClusterState> state_;
};

}  // namespace vt_cluster_state
