// Test helpers of the relay's modules (used only by *_test.cpp files): a
// log that tests can wait on, and a temporary /var/tevra with the files the
// relay reads.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "toolchains/base/log_fn.hpp"
#include "toolchains/file_tools/temp_dir_for_test.hpp"
#include "vt_common/vt_constants/paths.hpp"
#include "vt_relay_daemon/vt_relay_daemon_state/relay_opts.hpp"

namespace vt_relay_daemon_state::testing {

class LogCapture {
 public:
  [[nodiscard]] toolchains::LogFn Fn() {
    return [this](int, std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
  }
  [[nodiscard]] std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  [[nodiscard]] size_t Count(const std::string& line) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  // True once `line` has been logged at least `times` times.
  bool WaitFor(const std::string& line,
               std::chrono::milliseconds timeout = std::chrono::seconds(10), size_t times = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line)) >= times;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

inline std::string WorkerConf(const std::string& node_type = "worker") {
  return "<tevra_config>\n  <vc_cluster>\n    <node_type>" + node_type +
         "</node_type>\n    <client_dst_port>31000</client_dst_port>\n"
         "    <master_ip>127.0.0.1</master_ip>\n  </vc_cluster>\n</tevra_config>\n";
}

inline constexpr char kTestKey[] = "0123456789abcdef0123456789abcdef";  // 32 bytes

// A temporary /var/tevra with the relay's directories; tevra.conf and the
// master key are written on request.
class RelayRootForTest {
 public:
  RelayRootForTest() {
    paths_.root = dir_.path();
    for (const auto& d : {paths_.EtcDir(), paths_.SslDir(), paths_.DataDir(), paths_.LogsDir(),
                          paths_.root + "/etc"}) {
      std::filesystem::create_directories(d);
    }
  }
  void Write(const std::string& path, const std::string& content) const {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  void WriteConf(const std::string& content) const { Write(paths_.TevraConf(), content); }
  void WriteKey(const std::string& key = kTestKey) const { Write(paths_.CommsKey(), key); }

  [[nodiscard]] const vt_constants::TevraPaths& paths() const { return paths_; }

  // Options with short waits and the socket given to the current user.
  [[nodiscard]] static TVTRelayOpts FastOpts() {
    TVTRelayOpts opts;
    opts.KeyAttempts = 3;
    opts.KeyAttemptPause = std::chrono::milliseconds(20);
    opts.ConnectAttempts = 3;
    opts.ConnectPause = std::chrono::milliseconds(20);
    opts.DialTimeout = std::chrono::seconds(2);
    opts.AcceptRecheck = std::chrono::seconds(5);
    const passwd* me = ::getpwuid(::geteuid());
    const group* my_group = ::getgrgid(::getegid());
    opts.SocketUser = me != nullptr ? me->pw_name : "root";
    opts.SocketGroup = my_group != nullptr ? my_group->gr_name : "root";
    return opts;
  }

 private:
  toolchains::testing::TempDirForTest dir_;
  vt_constants::TevraPaths paths_;
};

}  // namespace vt_relay_daemon_state::testing
