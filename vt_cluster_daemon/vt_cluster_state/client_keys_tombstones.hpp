// The master's removal records of agent key entries ("tombstones"): the
// line each removed registration had, by agent ID, so that a worker that was
// cut off while an agent was removed neither brings it back with its offer
// nor keeps it for ever.
//
// A record is the removed entry's whole line: the key identifies the
// registration (an agent registered again under the same ID gets another
// key), and the line is what the removal sent to a worker carries. A record
// is dropped when the ID is registered again. At most `capacity` records
// are kept; recording one more drops the oldest. Recording an ID again
// replaces its record and makes it the newest.
//
// The records are kept in a file of the master's data directory, one line
// per record, oldest first, replaced as a whole (temp file + rename, mode
// 0600): the file holds agent keys and is read back only by this class.
// Reading it back treats it as hostile: a file larger than the bound for
// `capacity` lines is read from its tail only, over-long or unparsable
// lines are skipped, and only the newest `capacity` records are kept.
// No log text or error carries a key.
//
// Not synchronised: the owner guards it (ClientKeysMux on the node state).
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "toolchains/base/result.hpp"

namespace vt_cluster_state {

inline constexpr size_t kKeyTombstoneCapacity = 10000;
// Longest line a record may have; longer lines are skipped at load.
inline constexpr size_t kKeyTombstoneMaxLineBytes = 2048;
inline constexpr std::string_view kKeyTombstoneFileName = "client_keys_removed";

class TVTKeyTombstones {
 public:
  explicit TVTKeyTombstones(size_t capacity = kKeyTombstoneCapacity) : capacity_(capacity) {}

  // Records the removal of `line` (an entry that `re` parses; any other
  // line is ignored). Returns true when the records changed.
  bool Record(const RE2& re, std::string_view line);
  // Drops the record of `id`; true when there was one.
  bool Drop(const std::string& id);
  // True when `line` is the removed registration of its ID: a record of the
  // same ID with the same key.
  [[nodiscard]] bool Matches(const RE2& re, std::string_view line) const;
  // The recorded lines, oldest first.
  [[nodiscard]] std::vector<std::string> Lines() const;
  [[nodiscard]] size_t size() const { return by_id_.size(); }
  [[nodiscard]] bool Contains(const std::string& id) const { return by_id_.contains(id); }

  // Records `bytes` (the file form) line by line, oldest first; returns the
  // number of lines skipped.
  size_t Take(const RE2& re, std::string_view bytes);
  // The file form: one line per record, oldest first.
  [[nodiscard]] std::string Text() const;

  // Replaces the records with those of the file at `path` (none when it
  // does not exist). Returns the number of lines skipped.
  [[nodiscard]] toolchains::Result<size_t> Load(const RE2& re, const std::string& path);
  // Writes the records to `path` (temp file + rename, mode 0600), creating
  // its directory when missing.
  [[nodiscard]] toolchains::Status Save(const std::string& path) const;

 private:
  struct Entry {
    std::string line;
    std::string key;
    uint64_t seq = 0;
  };
  size_t capacity_;
  uint64_t next_seq_ = 0;
  std::map<std::string, Entry> by_id_;
  std::map<uint64_t, std::string> by_seq_;  // seq -> ID, oldest first
};

}  // namespace vt_cluster_state
