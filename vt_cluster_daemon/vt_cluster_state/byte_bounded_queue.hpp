// TVTByteBoundedQueue<T>: a first-in first-out queue between threads bounded
// both by the number of items and by the bytes its items stand for (the
// size the producer states for each item). Producers wait for room with a
// time-out and a stop token; an item larger than the byte bound is taken
// only into an empty queue, so no item waits for ever. Consumers poll or
// wait with a time-out. Thread-safe; any number of producers and consumers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace vt_cluster_state {

template <typename T>
class TVTByteBoundedQueue {
 public:
  TVTByteBoundedQueue(size_t max_items, size_t max_bytes)
      : max_items_(max_items == 0 ? 1 : max_items), max_bytes_(max_bytes) {}

  // False when no room came within `timeout` or a stop was requested; the
  // item is then left as it was.
  bool push_for(T&& item, size_t bytes, std::chrono::milliseconds timeout,
                const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    const auto room = [&] {
      return items_.empty() || (items_.size() < max_items_ && bytes_ + bytes <= max_bytes_);
    };
    if (!not_full_.wait_for(lock, stop, timeout, room)) return false;
    items_.emplace_back(std::move(item), bytes);
    bytes_ += bytes;
    not_empty_.notify_one();
    return true;
  }

  std::optional<T> pop_for(std::chrono::milliseconds timeout, const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    not_empty_.wait_for(lock, stop, timeout, [&] { return !items_.empty(); });
    return PopLocked();
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  [[nodiscard]] size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  [[nodiscard]] size_t bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  [[nodiscard]] size_t capacity() const { return max_items_; }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    auto [item, bytes] = std::move(items_.front());
    items_.pop_front();
    bytes_ -= bytes;
    not_full_.notify_all();
    return std::move(item);
  }

  const size_t max_items_;
  const size_t max_bytes_;
  mutable std::mutex mu_;
  std::condition_variable_any not_full_;
  std::condition_variable_any not_empty_;
  std::deque<std::pair<T, size_t>> items_;
  size_t bytes_ = 0;
};

}  // namespace vt_cluster_state
