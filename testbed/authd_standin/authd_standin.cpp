/*
 * Serves add and remove requests against client.keys on one background thread, with hooks that let
 * a test bend single connections. Start launches Serve, which accepts a connection, picks its
 * behaviour and passes it to ServeOne; that reads the frame, parses it, lets Handle change the
 * file and writes the reply. The file is loaded afresh for a request, so no agent list is kept in
 * memory between requests. mu_ guards the state shared with Stop and the hooks, and is not held
 * during file work, Accept or socket transfers.
 */
#include "testbed/authd_standin/authd_standin.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>

#include "testbed/authd_standin/client_keys_file.hpp"

namespace testbed {
namespace {

using namespace std::chrono_literals;
using toolchains::MutexLock;
using toolchains::net::Deadline;
using toolchains::net::UnixConn;

constexpr uint32_t kMaxRequestBytes = 1 << 20;
constexpr auto kClientTimeLimit = 10s;

// The replace handler swaps invalid UTF-8 for U+FFFD, where the default handler would throw.
std::string Reply(int code, std::string_view message) {
  nlohmann::ordered_json reply;
  reply["error"] = code;
  reply["message"] = std::string(message);
  return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string Accepted(const AuthdStandin::Request& r) {
  nlohmann::ordered_json data;
  data["id"] = r.id;
  data["name"] = r.name;
  data["ip"] = r.ip;
  nlohmann::ordered_json reply;
  reply["error"] = 0;
  reply["data"] = std::move(data);
  return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Gives nothing unless the function and all four arguments are texts, so a numeric id is refused
// like a missing one. The contains checks come first because operator[] on a const json object
// must not be given an absent key.
std::optional<AuthdStandin::Request> ParseRequest(std::string_view body) {
  // With exceptions turned off, broken JSON yields a discarded value, which then fails is_object.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object() || !json.contains("arguments") || !json.contains("function")) return {};
  const auto& args = json["arguments"];
  if (!args.is_object() || !json["function"].is_string()) return {};
  AuthdStandin::Request request;
  request.function = json["function"].get<std::string>();
  for (auto [name, field] : {std::pair{"id", &request.id},
                             {"ip", &request.ip},
                             {"key", &request.key},
                             {"name", &request.name}}) {
    if (!args.contains(name) || !args[name].is_string()) return {};
    *field = args[name].get<std::string>();
  }
  return request;
}

// Why the agent data cannot go into client.keys, or empty when it can.
std::string InvalidAgentData(const AuthdStandin::Request& r) {
  auto has = [](const std::string& s, std::string_view chars) {
    return s.find_first_of(chars) != std::string::npos;
  };
  // all_of is true for an empty text, so emptiness needs its own test.
  if (r.id.empty() || !std::ranges::all_of(r.id, [](char c) { return c >= '0' && c <= '9'; })) {
    return "Invalid agent ID";
  }
  // A name may hold blanks because IdAndName joins the middle words again. In an address or key
  // they would shift the fields: "002 web2 any k 2" reads back as name "web2 any", address "k" and
  // key "2".
  if (r.name.empty() || has(r.name, "\r\n")) return "Invalid agent name";
  if (r.ip.empty() || has(r.ip, " \t\r\n\v\f")) return "Invalid agent address";
  if (r.key.empty() || has(r.key, " \t\r\n\v\f")) return "Invalid agent key";
  return "";
}

}  // namespace

toolchains::Result<std::unique_ptr<AuthdStandin>> AuthdStandin::Start(std::string socket_path,
                                                                      std::string keys_path,
                                                                      toolchains::LogFn log) {
  auto listener = toolchains::net::UnixListener::Listen(socket_path, 0660);
  if (!listener) return std::unexpected(listener.error());
  auto standin = std::unique_ptr<AuthdStandin>(
      new AuthdStandin(std::move(keys_path), std::move(log), std::move(*listener)));
  // The thread holds a bare pointer, which stays valid because the destructor joins the thread
  // before the members go.
  standin->thread_ = std::thread([s = standin.get()] { s->Serve(); });
  return standin;
}

AuthdStandin::AuthdStandin(std::string keys_path, toolchains::LogFn log,
                           std::unique_ptr<toolchains::net::UnixListener> listener)
    : keys_path_(std::move(keys_path)), log_(std::move(log)), listener_(std::move(listener)) {}

AuthdStandin::~AuthdStandin() { Stop(); }

// The flag is set and current_ closed under one lock, matching the check in Serve: either Stop
// finds the connection there, or Serve finds stopping_ set and returns. The join happens without
// mu_, since the serving thread needs that mutex to finish. A second call finds nothing left to
// join.
void AuthdStandin::Stop() {
  {
    MutexLock lock(&mu_);
    stopping_ = true;
    if (current_ != nullptr) current_->Close();
  }
  stop_cv_.notify_all();
  CloseListener();
  if (thread_.joinable()) thread_.join();
}

// Reached from Stop, from the refusal hook and from the serving thread itself; the flag lets just
// the first of them close the listener.
void AuthdStandin::CloseListener() {
  MutexLock lock(&mu_);
  if (listener_closed_) return;
  listener_closed_ = true;
  listener_->Close();
}

void AuthdStandin::ScriptForTest(std::vector<Behaviour> behaviours) {
  MutexLock lock(&mu_);
  // Replaces what is left of an earlier script instead of adding to it.
  script_.assign(behaviours.begin(), behaviours.end());
}

void AuthdStandin::SetStallForTest(std::chrono::milliseconds stall) {
  MutexLock lock(&mu_);
  stall_ = stall;
}

void AuthdStandin::SetReplyForTest(std::optional<std::string> reply) {
  MutexLock lock(&mu_);
  reply_override_ = std::move(reply);
}

void AuthdStandin::RefuseConnectionsAfterForTest(int connections) {
  {
    MutexLock lock(&mu_);
    refuse_after_ = connections;
  }
  // Zero must act here, as NextBehaviour counts down only from a positive value and runs only
  // after an accept. The lock is released first because CloseListener takes mu_ itself.
  if (connections == 0) CloseListener();
}

std::vector<AuthdStandin::Request> AuthdStandin::RequestsForTest() {
  MutexLock lock(&mu_);
  return requests_;
}

AuthdStandin::Behaviour AuthdStandin::NextBehaviour(bool& refuse_now) {
  MutexLock lock(&mu_);
  // With refuse_after_ at 2, the first connection lowers it to 1 and the second to 0, which sets
  // refuse_now. At 0 or the initial -1 nothing is counted.
  refuse_now = refuse_after_ > 0 && --refuse_after_ == 0;
  if (script_.empty()) return Behaviour::kReply;
  const Behaviour next = script_.front();
  script_.pop_front();
  return next;
}

bool AuthdStandin::WaitUnlessStopped(std::chrono::milliseconds wait) {
  // A fixed end time keeps spurious wake-ups from lengthening the wait.
  const auto until = std::chrono::steady_clock::now() + wait;
  MutexLock lock(&mu_);
  while (!stopping_) {
    // A stop that coincides with the timeout still counts as a stop.
    if (stop_cv_.wait_until(mu_, until) == std::cv_status::timeout) return !stopping_;
  }
  return false;
}

void AuthdStandin::Serve() {
  for (;;) {
    auto conn = listener_->Accept();
    if (!conn) return;  // closed by Stop() or by the refusal hook
    bool refuse_now = false;
    const Behaviour behaviour = NextBehaviour(refuse_now);
    // Closed before this connection is served, so a client that has its reply already finds later
    // connects refused. The next Accept then fails and ends the loop.
    if (refuse_now) CloseListener();
    {
      MutexLock lock(&mu_);
      if (stopping_) return;
      current_ = conn->get();
    }
    // An exception that left the thread function would terminate the whole process.
    try {
      ServeOne(**conn, behaviour);
    } catch (const std::exception& e) {
      if (log_) log_(0, std::string("authd-standin: request failed: ") + e.what());
    }
    // Cleared while conn still exists, so Stop cannot reach a destroyed connection.
    MutexLock lock(&mu_);
    current_ = nullptr;
  }
}

void AuthdStandin::ServeOne(UnixConn& conn, Behaviour behaviour) {
  std::chrono::milliseconds stall{0};
  {
    MutexLock lock(&mu_);
    stall = stall_;
  }
  if (behaviour == Behaviour::kStallBeforeRead && !WaitUnlessStopped(stall)) return;
  // One deadline covers header and body together, and it starts after the stall so that the stall
  // does not use it up.
  const Deadline deadline = Deadline::After(kClientTimeLimit);
  unsigned char header[4];
  if (!conn.ReadFull({reinterpret_cast<char*>(header), 4}, deadline)) return;
  // Bytes 01 00 20 00 give 0x200001, or 2097153. The top byte is widened to unsigned first,
  // because in a plain int the shift by 24 could reach the sign bit.
  const uint32_t length = header[0] | header[1] << 8 | header[2] << 16 | uint32_t{header[3]} << 24;
  // Tested before the body is allocated, as the header could announce nearly 4 GiB.
  if (length > kMaxRequestBytes) {
    (void)conn.WriteAll(Reply(5, "Request too long"), Deadline::After(kClientTimeLimit));
    return;
  }
  std::string body(length, '\0');
  if (!conn.ReadFull(body, deadline)) return;
  if (behaviour == Behaviour::kCloseWithoutReply) return;
  std::string reply;
  if (auto request = ParseRequest(body)) {
    {
      // Recorded before Handle runs, so a request seen through RequestsForTest may not have
      // reached the file yet. Requests that Handle refuses are recorded too, those that fail to
      // parse are not.
      MutexLock lock(&mu_);
      requests_.push_back(*request);
    }
    reply = Handle(*request);
  } else {
    reply = Reply(1, "Invalid request");
  }
  {
    MutexLock lock(&mu_);
    if (reply_override_) reply = *reply_override_;
  }
  if (behaviour == Behaviour::kStallReply && !WaitUnlessStopped(stall)) return;
  (void)conn.WriteAll(reply, Deadline::After(kClientTimeLimit));
}

std::string AuthdStandin::Handle(const Request& r) {
  auto log = [&](std::string_view outcome) {
    if (log_) {
      log_(0, "authd-standin: " + r.function + " " + r.id + " " + r.name + " " + r.ip + ": " +
                  std::string(outcome));
    }
  };
  if (r.function != "add" && r.function != "remove") {
    log("unknown function");
    return Reply(1, "Unknown function");
  }
  // Applies to removals as well: name, address and key must be well formed although only the ID is
  // used.
  if (const std::string invalid = InvalidAgentData(r); !invalid.empty()) {
    log(invalid);
    return Reply(1, invalid);
  }
  auto file = ClientKeysFile::Load(keys_path_);
  if (!file) {
    log(file.error().message());
    return Reply(6, "Cannot read client.keys");
  }
  if (r.function == "add") {
    // The ID is tested first, so a request that clashes on both ID and name gets code 2.
    if (file->HasID(r.id)) {
      log("duplicate ID");
      return Reply(2, "Duplicate agent ID: " + r.id);
    }
    if (file->HasName(r.name)) {
      log("duplicate name");
      return Reply(3, "Duplicate agent name: " + r.name);
    }
    file->Add(r.id, r.name, r.ip, r.key);
  } else if (!file->Remove(r.id)) {
    log("unknown ID");
    return Reply(4, "Agent ID not found: " + r.id);
  }
  // Add and Remove change just the loaded copy; the refusals above return before this point and so
  // leave the file as it was.
  if (auto saved = file->Save(keys_path_); !saved) {
    log(saved.error().message());
    return Reply(6, "Cannot write client.keys");
  }
  log("done");
  return Accepted(r);
}

}  // namespace testbed
