/*
 * Moves frames between two ends through a pair of queues in a shared MemLink. Write appends to the
 * peer's inbox, Read takes from its own, and both ends use the same mutex and condition variable.
 * A new frame, a close or a read error is followed by notify_all, because readers of both ends
 * sleep on the one variable and notify_one could wake the wrong one.
 */
#include "toolchains/net_tools/mem_conn.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace toolchains::net {

// Both ends' state under one lock. inbox[s] holds the frames that end s has
// still to read; `offset` counts the bytes of the first frame already read.
struct MemLink {
  struct End {
    std::deque<std::string> inbox;
    size_t offset = 0;
    bool closed = false;
    std::optional<Error> read_error;
    std::optional<Error> write_error;
  };
  std::mutex mu;
  std::condition_variable changed;
  End ends[2];
};

MemConn::MemConn(std::shared_ptr<MemLink> link, int side, std::string remote_addr)
    : link_(std::move(link)), side_(side), remote_addr_(std::move(remote_addr)) {}

MemConn::~MemConn() { Close(); }

bool MemConn::HasBufferedInput() const {
  std::lock_guard lock(link_->mu);
  return !link_->ends[side_].inbox.empty();
}

Result<size_t> MemConn::Read(std::span<char> buf, const Deadline& deadline) {
  std::unique_lock lock(link_->mu);
  MemLink::End& self = link_->ends[side_];
  const MemLink::End& peer = link_->ends[1 - side_];
  for (;;) {
    if (self.closed) return FailClosed();
    if (buf.empty()) return 0;
    // Queued data comes before the injected error, the peer's close and the deadline, so even an
    // expired deadline still yields bytes that are there.
    if (!self.inbox.empty()) {
      const std::string& frame = self.inbox.front();
      // With a 12-byte frame and a 7-byte buffer, the first Read copies 7 and leaves offset at 7;
      // the next copies 5, reaches 12 and pops the frame.
      const size_t n = std::min(buf.size(), frame.size() - self.offset);
      std::memcpy(buf.data(), frame.data() + self.offset, n);
      self.offset += n;
      if (self.offset == frame.size()) {
        self.inbox.pop_front();
        self.offset = 0;
      }
      return n;
    }
    if (self.read_error) return std::unexpected(*self.read_error);
    if (peer.closed) return FailEof();
    const int ms = deadline.PollTimeoutMs();
    if (ms == 0) return FailTimeout();
    if (ms < 0) {
      link_->changed.wait(lock);
    } else {
      link_->changed.wait_for(lock, std::chrono::milliseconds(ms));
    }
  }
}

Status MemConn::Write(std::string_view frame, const Deadline& /*deadline*/) {
  std::lock_guard lock(link_->mu);
  MemLink::End& self = link_->ends[side_];
  MemLink::End& peer = link_->ends[1 - side_];
  if (self.closed) return FailClosed();
  if (self.write_error) return std::unexpected(*self.write_error);
  if (peer.closed) return Fail("write " + remote_addr_ + ": broken pipe", ErrorKind::kPeerGone);
  // An empty frame is dropped, since once queued it would make a Read return 0 bytes.
  if (frame.empty()) return {};
  peer.inbox.emplace_back(frame);
  link_->changed.notify_all();
  return {};
}

void MemConn::Close() {
  std::lock_guard lock(link_->mu);
  link_->ends[side_].closed = true;
  link_->changed.notify_all();
}

std::string MemConn::RemoteIP() const { return remote_addr_.substr(0, remote_addr_.rfind(':')); }

void MemConn::InjectWriteError(std::optional<Error> error) {
  std::lock_guard lock(link_->mu);
  link_->ends[side_].write_error = std::move(error);
}

void MemConn::InjectReadError(Error error) {
  std::lock_guard lock(link_->mu);
  link_->ends[side_].read_error = std::move(error);
  link_->changed.notify_all();
}

MemConnPair MakeMemConnPair(std::string a_addr, std::string b_addr) {
  auto link = std::make_shared<MemLink>();
  return MemConnPair{.a = std::make_shared<MemConn>(link, 0, std::move(b_addr)),
                     .b = std::make_shared<MemConn>(link, 1, std::move(a_addr))};
}

}  // namespace toolchains::net
