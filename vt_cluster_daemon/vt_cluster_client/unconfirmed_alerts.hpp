// TVTUnconfirmedAlerts: the alerts a worker has numbered and sent to its
// master and not yet seen confirmed (see vt_common/alert_sequence.hpp).
//
// The forwarder numbers each sealed alert with Add before it queues the
// frame (and Withdraws the last number when the frame could not be
// queued); a confirmation from the master drops every alert of this
// session numbered at or below it. At the start of each link the writer
// sends Pending() first, so whatever the master missed on the last link
// (frames it never read, a connection it closed, a restart) reaches it
// again; the master drops the copies it has already written.
//
// Bounded: beyond kMaxItems alerts or kMaxBytes of sealed text the oldest
// are forgotten (Forgotten() counts them): a master that never confirms (an
// older one) costs memory once, not for ever, and gets no resends, since
// nothing is resent until a first confirmation has come (ConfirmsSeen).
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "toolchains/base/thread_annotations.hpp"
#include "vt_common/alert_sequence.hpp"

namespace vt_cluster_client {

class TVTUnconfirmedAlerts {
 public:
  static constexpr size_t kMaxItems = 20000;
  static constexpr size_t kMaxBytes = size_t{32} << 20;

  explicit TVTUnconfirmedAlerts(uint64_t session) : session_(session) {}

  [[nodiscard]] uint64_t Session() const { return session_; }
  // Numbers `sealed` and keeps it.
  [[nodiscard]] vt_common::AlertSequence Add(std::string sealed) LOCKS_EXCLUDED(mu_);
  // Takes back the number Add gave last, when it is still the newest kept.
  void Withdraw(vt_common::AlertSequence sequence) LOCKS_EXCLUDED(mu_);
  // Drops what `confirmed` covers; a confirmation of another session is
  // ignored.
  void Confirm(vt_common::AlertSequence confirmed) LOCKS_EXCLUDED(mu_);

  struct Item {
    vt_common::AlertSequence sequence;
    std::string sealed;
  };
  // The kept alerts, oldest first; none until a confirmation has come.
  [[nodiscard]] std::vector<Item> Pending() const LOCKS_EXCLUDED(mu_);
  [[nodiscard]] size_t Size() const LOCKS_EXCLUDED(mu_);
  [[nodiscard]] uint64_t Forgotten() const LOCKS_EXCLUDED(mu_);

 private:
  const uint64_t session_;
  mutable toolchains::Mutex mu_;
  std::deque<Item> items_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
  uint64_t next_ GUARDED_BY(mu_) = 1;
  uint64_t forgotten_ GUARDED_BY(mu_) = 0;
  bool confirms_seen_ GUARDED_BY(mu_) = false;
};

}  // namespace vt_cluster_client
