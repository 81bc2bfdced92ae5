// BoundedQueue<T>: a first-in first-out queue between threads with a fixed
// capacity. Producers wait while it is full; consumers either poll
// (try_pop) or wait with a time-out (pop_for), which wakes as soon as an
// item arrives. The waits that take a std::stop_token also end as soon as
// a stop is requested on it, so a thread blocked on a queue needs no
// polling to notice that it should end. Thread-safe; any number of
// producers and consumers.
//
// Latch: a one-shot signal. The first Set() wins; Wait() returns its value.
// It stands in for "any sender on this queue ends the node".
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace toolchains {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room, then appends.
  void push(T item) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(item));
    not_empty_.notify_one();
  }

  // Appends if room appears within `timeout`; false when it did not.
  template <typename Rep, typename Period>
  [[nodiscard]] bool push_for(T item, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    if (!not_full_.wait_for(lock, timeout, [&] { return items_.size() < capacity_; })) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Waits for room or a stop on `stop`; appends and returns true when room
  // came first. On a stop `item` is left as it was.
  [[nodiscard]] bool push(T&& item, std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!not_full_.wait(lock, stop, [&] { return items_.size() < capacity_; })) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Appends only if there is room now.
  [[nodiscard]] bool try_push(T item) {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  [[nodiscard]] std::optional<T> try_pop() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  // Moves up to `max` waiting items, oldest first, to the end of `out`
  // under one hold of the lock; returns how many. Never waits.
  template <typename Container>
  size_t try_pop_many(Container& out, size_t max) {
    std::lock_guard lock(mu_);
    const size_t n = std::min(max, items_.size());
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    if (n > 0) not_full_.notify_all();
    return n;
  }

  // Waits up to `timeout` for an item.
  template <typename Rep, typename Period>
  [[nodiscard]] std::optional<T> pop_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    not_empty_.wait_for(lock, timeout, [&] { return !items_.empty(); });
    return PopLocked();
  }

  // Waits up to `timeout` for an item, less when a stop is requested on
  // `stop`. An item already there is returned even after a stop.
  template <typename Rep, typename Period>
  [[nodiscard]] std::optional<T> pop_for(std::chrono::duration<Rep, Period> timeout,
                                         std::stop_token stop) {
    std::unique_lock lock(mu_);
    (void)not_empty_.wait_for(lock, stop, timeout, [&] { return !items_.empty(); });
    return PopLocked();
  }

  // Waits for an item or a stop on `stop`; nothing on a stop.
  [[nodiscard]] std::optional<T> pop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    (void)not_empty_.wait(lock, stop, [&] { return !items_.empty(); });
    return PopLocked();
  }

  // Waits for an item as long as it takes.
  [[nodiscard]] T pop() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !items_.empty(); });
    return *PopLocked();
  }

  [[nodiscard]] size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  [[nodiscard]] size_t capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  // condition_variable_any: its waits can also watch a stop token.
  std::condition_variable_any not_full_;
  std::condition_variable_any not_empty_;
  std::deque<T> items_;
};

template <typename T>
class Latch {
 public:
  // Returns false when the latch was already set (the value is dropped).
  bool Set(T value) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_ = std::move(value);
    set_.notify_all();
    return true;
  }

  [[nodiscard]] T Wait() {
    std::unique_lock lock(mu_);
    set_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }

  template <typename Rep, typename Period>
  [[nodiscard]] std::optional<T> WaitFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    set_.wait_for(lock, timeout, [&] { return value_.has_value(); });
    return value_;
  }

  [[nodiscard]] bool IsSet() const {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable set_;
  std::optional<T> value_;
};

}  // namespace toolchains
