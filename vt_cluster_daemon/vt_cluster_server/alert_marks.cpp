/*
 * Judges each numbered alert against the highest number already admitted for its session. A map
 * holds the marks, and a list orders the sessions by last admission; every map entry stores its
 * own list position, so Admit must change both together. Text writes the pairs out and Load
 * replays them through Admit.
 */
#include "vt_cluster_daemon/vt_cluster_server/alert_marks.hpp"

#include "toolchains/base/line_views.hpp"

namespace vt_cluster_server {

bool TVTAlertMarks::Admit(vt_common::AlertSequence sequence) {
  if (auto found = marks_.find(sequence.Session); found != marks_.end()) {
    Entry& entry = found->second;
    if (sequence.Seq <= entry.mark) return false;
    entry.mark = sequence.Seq;
    Touch(entry);
    return true;
  }
  if (marks_.size() >= kMaxSessions) {
    // The map entry goes first, because its key is read from the list node that pop_back destroys.
    marks_.erase(use_order_.back());
    use_order_.pop_back();
  }
  use_order_.push_front(sequence.Session);
  marks_.emplace(sequence.Session, Entry{sequence.Seq, use_order_.begin()});
  return true;
}

uint64_t TVTAlertMarks::Mark(uint64_t session) const {
  auto found = marks_.find(session);
  return found == marks_.end() ? 0 : found->second.mark;
}

void TVTAlertMarks::Touch(Entry& entry) {
  // Splicing relinks the node without invalidating iterators, so entry.use stays correct.
  use_order_.splice(use_order_.begin(), use_order_, entry.use);
}

std::string TVTAlertMarks::Text() const {
  std::string text;
  // Least recent first, so that Load gives back the same order.
  for (auto it = use_order_.rbegin(); it != use_order_.rend(); ++it) {
    text += vt_common::AlertSequenceText({*it, marks_.at(*it).mark});
    text += '\n';
  }
  return text;
}

void TVTAlertMarks::Load(std::string_view text) {
  toolchains::ForEachLine(text.substr(0, kMaxFileBytes), [&](std::string_view line) {
    if (auto sequence = vt_common::AlertSequenceParse(line)) {
      // An unknown session's mark is 0, so a line with number 0 is skipped too.
      if (Mark(sequence->Session) < sequence->Seq) (void)Admit(*sequence);
    }
  });
}

}  // namespace vt_cluster_server
