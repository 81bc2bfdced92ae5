// Stand-in for the manager's registration daemon (test and demo equipment,
// never installed with the product). It listens on a Unix stream socket and
// takes one request per connection:
//   4-byte little-endian length, then JSON
//   {"arguments":{"id","ip","key","name"},"function":"add"|"remove"}
// and adds or removes the entry in the client.keys file it was given
// (written atomically, see ClientKeysFile::Save). It answers with one write
// of JSON, no length header:
//   {"error":0,"data":{"id":..,"name":..,"ip":..}}       success
//   {"error":N,"message":"..."}                          refusal, N below
// Codes: 1 malformed request or agent data (ID not all digits, an empty
// field, a line break, blanks in address or key), 2 ID already held (add),
// 3 name already held (add), 4 unknown ID (remove), 5 request over 1 MiB,
// 6 client.keys could not be written. A removal goes by ID alone.
//
// One thread serves the connections one after the other, so requests are
// serialised. The test hooks (…ForTest) may be called from any thread and
// apply to the connections accepted after the call. Replies and log lines
// never carry an agent key.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "toolchains/base/log_fn.hpp"
#include "toolchains/base/result.hpp"
#include "toolchains/base/thread_annotations.hpp"
#include "toolchains/net_tools/unix_socket.hpp"

namespace testbed {

class AuthdStandin {
 public:
  // What the stand-in does with one connection.
  enum class Behaviour {
    kReply,              // handle the request and answer
    kStallReply,         // handle it, wait the stall time, then answer
    kCloseWithoutReply,  // read the request, change nothing, close
    kStallBeforeRead,    // wait the stall time before reading anything
  };

  // One request as received (the key included: for tests, never logged).
  struct Request {
    std::string function, id, ip, key, name;
  };

  // Starts serving at `socket_path` (a stale socket file there is replaced).
  // `log` receives one line per request; it may be empty.
  [[nodiscard]] static toolchains::Result<std::unique_ptr<AuthdStandin>> Start(
      std::string socket_path, std::string keys_path, toolchains::LogFn log = {});
  ~AuthdStandin();  // Stop()
  AuthdStandin(const AuthdStandin&) = delete;
  AuthdStandin& operator=(const AuthdStandin&) = delete;

  // Stops accepting, wakes a stalled reply, closes the current connection
  // and waits for the serving thread. Idempotent.
  void Stop();

  // Behaviours for the next connections, one each; afterwards kReply.
  void ScriptForTest(std::vector<Behaviour> behaviours);
  void SetStallForTest(std::chrono::milliseconds stall);
  // Sends `reply` instead of the normal answer (the request is still handled).
  void SetReplyForTest(std::optional<std::string> reply);
  // After `connections` more connections have been accepted (0: at once),
  // the socket file is removed, so later connects fail. The last accepted
  // connection is still served.
  void RefuseConnectionsAfterForTest(int connections);
  [[nodiscard]] std::vector<Request> RequestsForTest();

 private:
  AuthdStandin(std::string keys_path, toolchains::LogFn log,
               std::unique_ptr<toolchains::net::UnixListener> listener);
  void Serve();
  void ServeOne(toolchains::net::UnixConn& conn, Behaviour behaviour);
  [[nodiscard]] std::string Handle(const Request& request);
  [[nodiscard]] Behaviour NextBehaviour(bool& refuse_now);
  // False when Stop() cut the wait short.
  bool WaitUnlessStopped(std::chrono::milliseconds wait);
  void CloseListener();

  const std::string keys_path_;
  const toolchains::LogFn log_;
  const std::unique_ptr<toolchains::net::UnixListener> listener_;

  toolchains::Mutex mu_;
  std::condition_variable_any stop_cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool listener_closed_ GUARDED_BY(mu_) = false;
  toolchains::net::UnixConn* current_ GUARDED_BY(mu_) = nullptr;
  std::deque<Behaviour> script_ GUARDED_BY(mu_);
  std::chrono::milliseconds stall_ GUARDED_BY(mu_){0};
  std::optional<std::string> reply_override_ GUARDED_BY(mu_);
  int refuse_after_ GUARDED_BY(mu_) = -1;
  std::vector<Request> requests_ GUARDED_BY(mu_);

  std::thread thread_;
};

}  // namespace testbed
