// Test helper, used only by *_test.cpp files: a node root in a temporary
// directory with the registration daemon stand-in serving its client.keys,
// agent key lines made from a few fixed keys, and a log that a test can
// search. KeysLeaked() lists every recorded line that carries one of the
// keys; tests check it is empty at their end.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testbed/authd_standin/authd_standin.hpp"
#include "toolchains/base/log_fn.hpp"
#include "vt_common/vt_constants/paths.hpp"

namespace vt_cluster_state::testing {

class ClientKeysBedForTest {
 public:
  // Agent keys as the manager makes them: 64 hexadecimal digits.
  static constexpr std::string_view kKeys[] = {
      "1f5e2a9c4b7d1e3f6a8c0b2d4e6f8a1c3e5b7d9f0a2c4e6b8d1f3a5c7e9b0d2f",
      "b3c5e7b9d1f2a4c6e8b0d3f5a7c9e1b2d4f6a8c0e3b5d7f9a1c2e4b6d8f0a3c5",
      "8e9a1c3e5b7d9f2a4c6e8b0d1f3a5c7e9b2d4f6a8c0e1b3d5f7a9c2e4b6d8f0a",
      "d2e4b6d8f0a3c5e7b9d1f2a4c6e8b0d3f5a7c9e1b2d4f6a8c0e3b5d7f9a1c2e4",
      "5a4b6d8f0a3c5e7b9d1f2a4c6e8b0d3f5a7c9e1b2d4f6a8c0e3b5d7f9a1c2e45",
  };

  // The line of agent `n` (ID 00n, name agent<n>, address 10.0.0.<n>)
  // with key `key`; `sep` between the fields.
  static std::string Line(int n, int key = -1, std::string_view sep = " ") {
    const std::string id = "00" + std::to_string(n);
    return id + std::string(sep) + "agent" + std::to_string(n) + std::string(sep) + "10.0.0." +
           std::to_string(n) + std::string(sep) + std::string(kKeys[key < 0 ? n % 5 : key]);
  }
  static std::string Lines(std::initializer_list<int> agents) {
    std::string out;
    for (int n : agents) out += Line(n) + "\n";
    return out;
  }

  ClientKeysBedForTest() {
    char tmpl[] = "/tmp/vt_keys_XXXXXX";
    if (mkdtemp(tmpl) != nullptr) paths.root = tmpl;
    std::filesystem::create_directories(paths.root + "/etc");
    std::filesystem::create_directories(paths.root + "/queue/sockets");
    WriteKeys("");
  }
  ~ClientKeysBedForTest() {
    standin.reset();
    std::filesystem::remove_all(paths.root);
  }

  [[nodiscard]] bool StartStandin() {
    auto s = testbed::AuthdStandin::Start(paths.AuthSocket(), paths.ClientKeys(),
                                          [this](int, std::string_view t) { Record(t); });
    if (!s) return false;
    standin = std::move(*s);
    return true;
  }

  toolchains::LogFn Log() {
    return [this](int, std::string_view t) { Record(t); };
  }
  void Record(std::string_view text) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(text);
  }
  [[nodiscard]] std::vector<std::string> LogLines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  [[nodiscard]] int Count(std::string_view part) {
    int n = 0;
    for (const auto& l : LogLines()) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  [[nodiscard]] std::vector<std::string> KeysLeaked() {
    std::vector<std::string> leaked;
    for (const auto& l : LogLines()) {
      for (auto key : kKeys) {
        if (l.find(key) != std::string::npos) leaked.push_back(l);
      }
    }
    return leaked;
  }

  [[nodiscard]] std::string Keys() const {
    std::ifstream in(paths.ClientKeys());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void WriteKeys(const std::string& content) const { std::ofstream(paths.ClientKeys()) << content; }

  vt_constants::TevraPaths paths;
  std::unique_ptr<testbed::AuthdStandin> standin;

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vt_cluster_state::testing
