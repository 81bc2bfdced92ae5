// Files cut into numbered fragments and put together again: the one codec
// of both fragmented transfers (shared agent configuration files and
// integrity-listed files).
//
// The two forms differ only in the fragment size and in how a file ends:
//   shared configuration: a file of n bytes is ceil(n / 4096) fragments,
//     or one empty fragment when n is 0; the total counts them (1 for an
//     empty file);
//   integrity list: the total is ceil(n / 200) (0 for an empty file);
//     fragment k holds bytes from k * 200 on, and a file whose size is a
//     multiple of 200 (the empty one included) ends with one more, empty,
//     fragment numbered like the total.
// FragmentTotal and SplitFragments are the only places that decide this.
//
// Assembly trusts nothing of the peer's numbers: a number or total must be
// canonical decimal ("0", or digits without a leading zero, at most 10), a
// total within VT_MAX_FRAGMENTED_FILE_BYTES of content, a number below the
// total (the integrity form's closing empty fragment excepted), and each
// fragment exactly as long as its place in the file allows (full size
// before the last data fragment, at most the size for that one). A repeated
// number replaces the earlier fragment; a fragment whose total, mode, owner
// or group differs from the transfer's restarts it. The content is complete
// only when every number below the total is present.
//
// TVTFragmentTransfers keeps the transfers under way by key (a path, or a
// directory key and a name), at most a fixed number at once, and drops
// those idle for longer than a given time. Values; not synchronised.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolchains/base/result.hpp"
#include "vt_common/vt_constants/fragments.hpp"

namespace vt_common {

struct TVTFragmentForm {
  size_t FragmentSize = 0;
  // A file whose size is a multiple of the size ends with an extra empty
  // fragment numbered like the total (and an empty file has total 0).
  bool ClosingEmptyFragment = false;
};

inline constexpr TVTFragmentForm kSharedConfigFragments{
    vt_constants::VT_SHARED_CONFIG_FRAGMENT_SIZE, false};
inline constexpr TVTFragmentForm kIntegrityFragments{vt_constants::VT_FILE_FRAGMENT_SIZE, true};

// One fragment of a file being sent; Data points into the file's content.
struct TVTFilePiece {
  uint64_t Number = 0;
  std::string_view Data;
  bool Last = false;
};

[[nodiscard]] uint64_t FragmentTotal(const TVTFragmentForm& form, size_t size);
[[nodiscard]] std::vector<TVTFilePiece> SplitFragments(const TVTFragmentForm& form,
                                                       std::string_view content);
// The largest total a transfer of `form` may announce.
[[nodiscard]] uint64_t MaxFragmentTotal(const TVTFragmentForm& form);

// "0" or a decimal without a leading zero, sign or blank, at most 10 digits.
[[nodiscard]] toolchains::Result<uint64_t> ParseCanonicalNumber(std::string_view text);

// What a transfer keeps the same from its first fragment to its last.
struct TVTFragmentMeta {
  std::string Total;
  std::string Mode;
  std::string Owner;
  std::string Group;
  bool operator==(const TVTFragmentMeta&) const = default;
};

using TVTFragmentClock = std::chrono::steady_clock;

enum class TVTFragmentAdd { kStored, kReplaced, kRestarted };

class TVTFragmentAssembly {
 public:
  explicit TVTFragmentAssembly(TVTFragmentForm form) : form_(form) {}

  // Checks and stores one fragment that arrived at `now`. Errors leave the
  // transfer as it was.
  [[nodiscard]] toolchains::Result<TVTFragmentAdd> Add(const TVTFragmentMeta& meta,
                                                       std::string_view number, std::string data,
                                                       TVTFragmentClock::time_point now);
  [[nodiscard]] bool Complete() const;
  // Numbers below the total not received yet, at most `limit` of them.
  [[nodiscard]] std::vector<uint64_t> Missing(size_t limit) const;
  // The content, in number order; meaningful once Complete().
  [[nodiscard]] std::string Join() const;
  [[nodiscard]] const TVTFragmentMeta& Meta() const { return meta_; }
  [[nodiscard]] TVTFragmentClock::time_point LastArrival() const { return last_arrival_; }

 private:
  TVTFragmentForm form_;
  TVTFragmentMeta meta_;
  uint64_t total_ = 0;
  bool started_ = false;
  std::map<uint64_t, std::string> pieces_;
  TVTFragmentClock::time_point last_arrival_{};
};

class TVTFragmentTransfers {
 public:
  TVTFragmentTransfers(TVTFragmentForm form, size_t max_transfers)
      : form_(form), max_transfers_(max_transfers) {}

  // The transfer of `key`, started when there is none; an error when
  // max_transfers are already under way.
  [[nodiscard]] toolchains::Result<TVTFragmentAssembly*> FindOrStart(const std::string& key);
  [[nodiscard]] TVTFragmentAssembly* Find(const std::string& key);
  void Erase(const std::string& key) { transfers_.erase(key); }
  // Removes the transfers whose last fragment came before now - idle and
  // returns their keys.
  std::vector<std::string> DropIdle(TVTFragmentClock::time_point now,
                                    TVTFragmentClock::duration idle);
  [[nodiscard]] size_t size() const { return transfers_.size(); }

 private:
  TVTFragmentForm form_;
  size_t max_transfers_;
  std::map<std::string, TVTFragmentAssembly> transfers_;
};

}  // namespace vt_common
