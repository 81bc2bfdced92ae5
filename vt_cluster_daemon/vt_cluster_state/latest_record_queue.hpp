// TVTLatestRecordQueue: records waiting to be sent, at most one per key.
// A record put for a key that already waits replaces the waiting text in
// its place, so while the link to the master is down the queue holds the
// newest record of each agent instead of a growing backlog of old ones.
// Producers wait (without any other lock held) while `capacity` different
// keys wait; the consumer takes everything at once, oldest key first.
// Thread-safe; any number of producers, one consumer at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace vt_cluster_state {

class TVTLatestRecordQueue {
 public:
  using Entry = std::pair<std::string, std::string>;  // key, record text

  explicit TVTLatestRecordQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Replaces the waiting record of `key`, or appends it once there is room;
  // false when `stop` ended the wait first.
  bool Put(const std::string& key, std::string text, const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    if (auto it = records_.find(key); it != records_.end()) {
      it->second = std::move(text);
      return true;
    }
    if (!changed_.wait(lock, stop, [&] { return order_.size() < capacity_; })) return false;
    records_.emplace(key, std::move(text));
    order_.push_back(key);
    changed_.notify_all();
    return true;
  }
  // Puts `text` back for `key` unless a newer record for it waits already.
  void Restore(const std::string& key, std::string text) {
    std::lock_guard lock(mu_);
    if (records_.contains(key)) return;
    records_.emplace(key, std::move(text));
    order_.push_front(key);
    changed_.notify_all();
  }
  // Waits until a record waits (or `stop`), then takes all, oldest first.
  std::vector<Entry> TakeAll(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, stop, [&] { return !order_.empty(); });
    std::vector<Entry> taken;
    taken.reserve(order_.size());
    for (std::string& key : order_) {
      auto node = records_.extract(key);
      taken.emplace_back(std::move(node.key()), std::move(node.mapped()));
    }
    order_.clear();
    changed_.notify_all();
    return taken;
  }
  [[nodiscard]] size_t size() const {
    std::lock_guard lock(mu_);
    return order_.size();
  }
  [[nodiscard]] size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::map<std::string, std::string> records_;
  std::deque<std::string> order_;
};

}  // namespace vt_cluster_state
