/*
 * Counts slots under one mutex, as a total and a number per source, and ties each count to a Slot
 * that returns it. TryAcquire raises both counts together and Give lowers both together, so the
 * total stays the sum of the per-source counts. A source whose count falls to 0 is erased, so the
 * map never has more entries than there are slots in use.
 */
#include "toolchains/net_tools/handshake_limiter.hpp"

#include <algorithm>
#include <utility>

namespace toolchains::net {

HandshakeLimiter::Slot::Slot(Slot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), source_(std::move(other.source_)) {}

HandshakeLimiter::Slot& HandshakeLimiter::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    source_ = std::move(other.source_);
  }
  return *this;
}

void HandshakeLimiter::Slot::Release() {
  if (HandshakeLimiter* owner = std::exchange(owner_, nullptr)) owner->Give(source_);
}

HandshakeLimiter::HandshakeLimiter(size_t max_total, size_t max_per_source)
    : max_total_(std::max<size_t>(max_total, 1)),
      max_per_source_(std::max<size_t>(max_per_source, 1)) {}

HandshakeLimiter::Slot HandshakeLimiter::TryAcquire(const std::string& source) {
  MutexLock lock(&mu_);
  if (total_ >= max_total_) return {};
  // Leaves no zero entry behind: a new source starts at 0 and the limit is at least 1, so it is
  // counted below.
  size_t& mine = per_source_[source];
  if (mine >= max_per_source_) return {};
  ++mine;
  ++total_;
  return Slot(this, source);
}

void HandshakeLimiter::Give(const std::string& source) {
  MutexLock lock(&mu_);
  auto it = per_source_.find(source);
  if (it == per_source_.end() || it->second == 0) return;
  --total_;
  if (--it->second == 0) per_source_.erase(it);
}

size_t HandshakeLimiter::InUse() const {
  MutexLock lock(&mu_);
  return total_;
}

size_t HandshakeLimiter::InUseBy(const std::string& source) const {
  MutexLock lock(&mu_);
  auto it = per_source_.find(source);
  return it == per_source_.end() ? 0 : it->second;
}

}  // namespace toolchains::net
