/*
 * Serves length-prefixed commands on a Unix socket: an accept thread starts one thread per client,
 * which reads a frame, records the command, lets the hook shape a reply plan, runs the command
 * against the store and writes the framed reply. The accept loop, client threads, Stop() and the
 * test accessors share one mutex, mu_, while the store is used without it and locks for itself.
 * Stopping has a fixed order: the flag is set and sleepers woken, the accept thread is joined,
 * then the clients are shut down and joined.
 */
#include "testbed/wdb_standin/wdb_standin.hpp"

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "testbed/wdb_standin/wdb_commands.hpp"
#include "testbed/wdb_standin/wdb_store.hpp"
#include "toolchains/net_tools/unix_socket.hpp"

namespace testbed {
namespace {

using toolchains::net::UnixConn;
using toolchains::net::UnixListener;

constexpr size_t kKeptCommands = 4096;
constexpr size_t kKeptCommandBytes = 1024;

// `announced` goes out lowest byte first and need not match the text: 300 (0x012C) becomes the
// bytes 2C 01 00 00.
std::string Frame(std::string_view text, uint32_t announced) {
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((announced >> (8 * i)) & 0xFF);
  frame.append(text);
  return frame;
}

// The cast through unsigned char matters: where char is signed, a byte of 0x80 or more would
// sign-extend and set all the higher bits of the length.
uint32_t LittleEndian(const char* b) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[3])) << 24;
}

}  // namespace

class WdbStandIn::Impl {
 public:
  Impl(std::unique_ptr<WdbStore> store, std::unique_ptr<UnixListener> listener, Limits limits)
      : store_(std::move(store)), listener_(std::move(listener)), limits_(limits) {
    // Started in the body, not the initialiser list, because the loop uses mu_, clients_ and
    // stopping_, which are declared after accept_thread_ and would not exist yet.
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      // Makes a later call harmless, such as the destructor's after an explicit Stop(); a second
      // join on accept_thread_ would throw.
      if (stopping_) return;
      stopping_ = true;
    }
    stop_cv_.notify_all();
    listener_->Close();
    accept_thread_.join();
    // The accept thread is gone by now, so no client can join the list after the swap. The joins
    // run without mu_, since a client thread may need it in Record or Sleep before it can end.
    std::list<std::unique_ptr<Client>> clients;
    {
      std::lock_guard lock(mu_);
      clients.swap(clients_);
    }
    for (auto& client : clients) ::shutdown(client->conn->fd(), SHUT_RDWR);
    for (auto& client : clients) client->thread.join();
  }

  void SetHook(WdbReplyHook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  std::vector<std::string> Commands() const {
    std::lock_guard lock(mu_);
    return {commands_.begin(), commands_.end()};
  }
  void ClearCommands() {
    std::lock_guard lock(mu_);
    commands_.clear();
  }
  // Skips the hook and the command log, but works on the same databases as the socket clients.
  std::string Answer(std::string_view command) {
    return WdbAnswer(*store_, command, limits_.max_reply);
  }
  size_t Accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }

 private:
  // Held by unique_ptr because the client's thread keeps a reference to it. `done` is atomic since
  // Serve sets it without mu_.
  struct Client {
    std::unique_ptr<UnixConn> conn;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void AcceptLoop() {
    for (;;) {
      auto conn = listener_->Accept();
      if (!conn) return;  // closed by Stop()
      std::lock_guard lock(mu_);
      // A connection may be accepted just before the listener closes; without this check its
      // client could be added while Stop() is under way.
      if (stopping_) return;
      // Finished clients are collected here, before the limit is tested, so that they do not count
      // against max_clients.
      ReapLocked();
      if (clients_.size() >= limits_.max_clients) continue;  // closes the connection
      ++accepted_;
      auto client = std::make_unique<Client>();
      client->conn = std::move(*conn);
      Client* raw = client.get();
      client->thread = std::thread([this, raw] { Serve(*raw); });
      clients_.push_back(std::move(client));
    }
  }

  void ReapLocked() {
    for (auto it = clients_.begin(); it != clients_.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Serve(Client& client) {
    while (ServeOne(*client.conn)) {
    }
    // Marked done before the peer can see the end of stream, so a client
    // that dials again right after finds the slot free (the join in
    // ReapLocked waits for the shutdown below).
    client.done = true;
    ::shutdown(client.conn->fd(), SHUT_RDWR);
  }

  // Reads one command and answers it; false when the connection is done.
  bool ServeOne(UnixConn& conn) {
    // The length is checked before the buffer is allocated, so a header cannot demand more than
    // max_request bytes. After a refusal the unread body would be taken for the next header, hence
    // the close.
    char header[4];
    if (!conn.ReadFull(header)) return false;
    const uint32_t length = LittleEndian(header);
    if (length > limits_.max_request) {
      (void)conn.WriteAll(Frame("err Query too long", 18));
      return false;
    }
    std::string command(length, '\0');
    if (!conn.ReadFull(command)) return false;
    // Record hands back a copy of the hook, so the hook runs without mu_ and may itself call the
    // test accessors.
    WdbReplyHook hook = Record(command);
    WdbReplyPlan plan = hook ? hook(command) : WdbReplyPlan{};
    if (!Sleep(plan.delay)) return false;
    // The frame is built in place: the reply after room for its length.
    std::string frame = !plan.text || plan.execute
                            ? WdbAnswer(*store_, command, limits_.max_reply, 4)
                            : std::string(4, '\0');
    // Replaces what follows the four header bytes, and with it any real reply that `execute`
    // produced.
    if (plan.text) frame.replace(4, std::string::npos, *plan.text);
    // Taken after the text is final and without the header: "ok []" makes a 9-byte frame that
    // announces 5.
    const uint32_t announced = plan.announced.value_or(static_cast<uint32_t>(frame.size() - 4));
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((announced >> (8 * i)) & 0xFF);
    // The cut counts header bytes too, so 2 ends the stream inside the length. `pieces` and
    // `pause` have no effect on this path.
    if (plan.close_after) {
      frame.resize(std::min(frame.size(), *plan.close_after));
      (void)conn.WriteAll(frame);
      return false;
    }
    return WritePieces(conn, frame, plan);
  }

  bool WritePieces(UnixConn& conn, std::string_view frame, const WdbReplyPlan& plan) {
    const size_t pieces = static_cast<size_t>(std::max(plan.pieces, 1));
    // Rounded up, so the last piece may be shorter: 10 bytes in 3 pieces go out as 4, 4 and 2.
    // Rounding can also give fewer writes than asked: 10 bytes in 8 pieces have a step of 2 and
    // take five.
    const size_t step = (frame.size() + pieces - 1) / pieces;
    for (size_t at = 0; at < frame.size(); at += step) {
      if (at > 0 && !Sleep(plan.pause)) return false;
      if (!conn.WriteAll(frame.substr(at, step))) return false;
    }
    return true;
  }

  WdbReplyHook Record(const std::string& command) {
    std::lock_guard lock(mu_);
    commands_.push_back(command.substr(0, kKeptCommandBytes));
    if (commands_.size() > kKeptCommands) commands_.pop_front();
    return hook_;
  }

  // Waits `d`; false when the stand-in stops meanwhile.
  bool Sleep(std::chrono::milliseconds d) {
    if (d.count() <= 0) return true;
    std::unique_lock lock(mu_);
    // wait_for returns the predicate's value, so a full wait gives false, negated to true, and a
    // stop ends the wait early.
    return !stop_cv_.wait_for(lock, d, [&] { return stopping_; });
  }

  std::unique_ptr<WdbStore> store_;
  std::unique_ptr<UnixListener> listener_;
  const Limits limits_;
  std::thread accept_thread_;

  // Guards the members below it; the condition variable waits on it too.
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::list<std::unique_ptr<Client>> clients_;
  WdbReplyHook hook_;
  std::deque<std::string> commands_;
  size_t accepted_ = 0;
};

toolchains::Result<std::unique_ptr<WdbStandIn>> WdbStandIn::Start(const std::string& socket_path,
                                                                  const std::string& db_dir,
                                                                  Limits limits) {
  auto store = WdbStore::Open(db_dir, limits.max_open_agents);
  if (!store) return std::unexpected(store.error());
  auto listener = UnixListener::Listen(socket_path, 0660);
  if (!listener) return std::unexpected(listener.error());
  // The accept thread starts inside this constructor, so the store and the listener must both be
  // ready before it.
  auto impl = std::make_unique<Impl>(std::move(*store), std::move(*listener), limits);
  return std::unique_ptr<WdbStandIn>(new WdbStandIn(std::move(impl)));
}

WdbStandIn::WdbStandIn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WdbStandIn::~WdbStandIn() { Stop(); }
void WdbStandIn::Stop() { impl_->Stop(); }
void WdbStandIn::SetReplyHookForTest(WdbReplyHook hook) { impl_->SetHook(std::move(hook)); }
std::vector<std::string> WdbStandIn::CommandsForTest() const { return impl_->Commands(); }
void WdbStandIn::ClearCommandsForTest() { impl_->ClearCommands(); }
std::string WdbStandIn::AnswerForTest(std::string_view command) { return impl_->Answer(command); }
size_t WdbStandIn::ConnectionsForTest() const { return impl_->Accepted(); }

}  // namespace testbed
