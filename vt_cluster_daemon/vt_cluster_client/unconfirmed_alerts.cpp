/*
 * The alerts sit in a deque in number order, newest at the back, so confirming and forgetting take
 * from the front and withdrawing takes from the back. bytes_ follows the sealed text of what is
 * kept, and a change to the two is made under one lock.
 */
#include "vt_cluster_daemon/vt_cluster_client/unconfirmed_alerts.hpp"

namespace vt_cluster_client {

vt_common::AlertSequence TVTUnconfirmedAlerts::Add(std::string sealed) {
  toolchains::MutexLock lock(&mu_);
  const vt_common::AlertSequence sequence{session_, next_++};
  bytes_ += sealed.size();
  items_.push_back({sequence, std::move(sealed)});
  // The newest alert stays even when it alone is larger than kMaxBytes.
  while (items_.size() > kMaxItems || (bytes_ > kMaxBytes && items_.size() > 1)) {
    bytes_ -= items_.front().sealed.size();
    items_.pop_front();
    ++forgotten_;
  }
  return sequence;
}

void TVTUnconfirmedAlerts::Withdraw(vt_common::AlertSequence sequence) {
  toolchains::MutexLock lock(&mu_);
  if (items_.empty() || items_.back().sequence != sequence || next_ != sequence.Seq + 1) return;
  bytes_ -= items_.back().sealed.size();
  items_.pop_back();
  // The next Add gives this number again, leaving no gap.
  --next_;
}

void TVTUnconfirmedAlerts::Confirm(vt_common::AlertSequence confirmed) {
  if (confirmed.Session != session_) return;
  toolchains::MutexLock lock(&mu_);
  // Set even when nothing is dropped: it is what lets Pending return alerts.
  confirms_seen_ = true;
  while (!items_.empty() && items_.front().sequence.Seq <= confirmed.Seq) {
    bytes_ -= items_.front().sealed.size();
    items_.pop_front();
  }
}

std::vector<TVTUnconfirmedAlerts::Item> TVTUnconfirmedAlerts::Pending() const {
  toolchains::MutexLock lock(&mu_);
  if (!confirms_seen_) return {};
  return {items_.begin(), items_.end()};
}

size_t TVTUnconfirmedAlerts::Size() const {
  toolchains::MutexLock lock(&mu_);
  return items_.size();
}

uint64_t TVTUnconfirmedAlerts::Forgotten() const {
  toolchains::MutexLock lock(&mu_);
  return forgotten_;
}

}  // namespace vt_cluster_client
