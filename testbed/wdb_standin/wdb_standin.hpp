// WdbStandIn: the stand-in for the manager's database daemon, for tests and
// demonstrations only (never installed with the product). It listens on a
// Unix stream socket, serves each client connection on a thread of its own
// and answers frames of a 4-byte little-endian length and a command text
// with frames of the same form (commands: wdb_commands.hpp), backed by the
// SQLite files of a WdbStore.
//
// Bounds: a request longer than Limits::max_request is answered with an
// error and its connection closed; a reply is held to Limits::max_reply;
// at most Limits::max_clients connections are served at once (more are
// closed at once); at most Limits::max_open_agents agent databases stay open
// (the least recently used is closed, see WdbStore).
//
// Test hooks (…ForTest) may be called from any thread while it runs. Stop()
// closes the listener and every connection and joins all threads; it is
// called by the destructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/wdb_standin/wdb_store.hpp"
#include "toolchains/base/result.hpp"

namespace testbed {

// How to answer one command; the default answers it normally.
struct WdbReplyPlan {
  std::chrono::milliseconds delay{0};  // wait before answering
  std::optional<std::string> text;     // this reply instead of the daemon's own
  std::optional<uint32_t> announced;   // this length in the header instead of the true one
  int pieces = 1;                      // write the frame in this many writes
  std::chrono::milliseconds pause{0};  // between the pieces
  std::optional<size_t> close_after;   // close the connection after this many frame bytes
  bool execute = true;                 // run the command even when `text` replaces the reply
};
using WdbReplyHook = std::function<WdbReplyPlan(std::string_view command)>;

class WdbStandIn {
 public:
  struct Limits {
    size_t max_request = 16u << 20;
    size_t max_reply = 64u << 20;
    size_t max_clients = 64;
    size_t max_open_agents = WdbStore::kDefaultMaxOpen;
  };

  [[nodiscard]] static toolchains::Result<std::unique_ptr<WdbStandIn>> Start(
      const std::string& socket_path, const std::string& db_dir, Limits limits);
  [[nodiscard]] static toolchains::Result<std::unique_ptr<WdbStandIn>> Start(
      const std::string& socket_path, const std::string& db_dir) {
    return Start(socket_path, db_dir, Limits{});
  }
  ~WdbStandIn();
  WdbStandIn(const WdbStandIn&) = delete;
  WdbStandIn& operator=(const WdbStandIn&) = delete;

  void Stop();

  // Every command is offered to the hook before it is answered; an empty
  // hook answers normally.
  void SetReplyHookForTest(WdbReplyHook hook);
  // The commands received so far (each cut to 1024 bytes; the last 4096).
  [[nodiscard]] std::vector<std::string> CommandsForTest() const;
  void ClearCommandsForTest();
  // Answers a command in-process, without a connection (to seed databases).
  [[nodiscard]] std::string AnswerForTest(std::string_view command);
  [[nodiscard]] size_t ConnectionsForTest() const;

 private:
  class Impl;
  explicit WdbStandIn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace testbed
