// TVTAlertMarks: the master's record of the numbered alerts it has written,
// per worker session (see vt_common/alert_sequence.hpp): the highest number
// written. A worker resends what it has not seen confirmed, and each link
// carries a session's alerts in rising order (a resend starts at or below
// the mark), so "above the mark" is exactly "not written yet":
//   - Admit(s): false for s at or below its session's mark (a resent copy);
//     otherwise the mark moves to s. A session not known (new, or forgotten)
//     starts at its first number. A number past mark + 1 is admitted too:
//     what lies between is lost for good (the worker dropped it from a full
//     buffer), and holding back what did arrive would lose more.
//   - At most kMaxSessions sessions are kept; admitting a new one beyond
//     that forgets the one admitted to least recently.
//
// The marks are kept in a file so that a restarted master still drops the
// copies its workers resend: Text() gives one line "<session>:<mark>" per
// session, Load() reads such a text back, skipping any line not of that
// form and reading at most kMaxFileBytes. The caller writes the file
// before the alerts it admitted, so a master killed between the two loses
// those alerts rather than writing them twice.
//
// Not thread-safe: the owner guards it (the master uses AlertTimeDateMux).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vt_common/alert_sequence.hpp"

namespace vt_cluster_server {

class TVTAlertMarks {
 public:
  static constexpr size_t kMaxSessions = 4096;
  static constexpr size_t kMaxFileBytes = size_t{1} << 20;

  [[nodiscard]] bool Admit(vt_common::AlertSequence sequence);
  // The mark of `session`; 0 when not known.
  [[nodiscard]] uint64_t Mark(uint64_t session) const;
  [[nodiscard]] size_t Sessions() const { return marks_.size(); }

  [[nodiscard]] std::string Text() const;
  void Load(std::string_view text);

 private:
  struct Entry {
    uint64_t mark = 0;
    std::list<uint64_t>::iterator use;  // position in use_order_
  };
  void Touch(Entry& entry);
  // Most recently admitted to at the front.
  std::list<uint64_t> use_order_;
  std::unordered_map<uint64_t, Entry> marks_;
};

}  // namespace vt_cluster_server
