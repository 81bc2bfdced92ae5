// HandshakeLimiter: bounds the connections that a listener holds before
// their peers have authenticated, in total and per source address, so that
// peers who connect and say nothing cannot use up the process's descriptors
// and threads.
//
// The accept loop asks for a slot before it starts anything for a new
// connection; without one it closes the connection at once. The slot is
// held while the handshake runs and given back when it ends, either way
// (Slot releases on destruction, or earlier by Release).
//
// Ownership: the limiter must outlive every Slot it hands out.
// Thread-safety: every member from any thread; one Slot is used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "toolchains/base/thread_annotations.hpp"

namespace toolchains::net {

class HandshakeLimiter {
 public:
  class Slot {
   public:
    Slot() = default;  // holds nothing
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { Release(); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // Gives the slot back; later calls do nothing.
    void Release();
    [[nodiscard]] explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class HandshakeLimiter;
    Slot(HandshakeLimiter* owner, std::string source) : owner_(owner), source_(std::move(source)) {}

    HandshakeLimiter* owner_ = nullptr;
    std::string source_;
  };

  // At most `max_total` slots at once, at most `max_per_source` of them for
  // one source (both at least 1).
  HandshakeLimiter(size_t max_total, size_t max_per_source);
  HandshakeLimiter(const HandshakeLimiter&) = delete;
  HandshakeLimiter& operator=(const HandshakeLimiter&) = delete;

  // A slot for a connection from `source` (the peer's address without its
  // port), or an empty Slot when either bound is reached.
  [[nodiscard]] Slot TryAcquire(const std::string& source);

  [[nodiscard]] size_t InUse() const;
  [[nodiscard]] size_t InUseBy(const std::string& source) const;

 private:
  void Give(const std::string& source);

  const size_t max_total_;
  const size_t max_per_source_;
  mutable Mutex mu_;
  size_t total_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, size_t> per_source_ GUARDED_BY(mu_);
};

}  // namespace toolchains::net
