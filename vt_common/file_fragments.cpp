/*
 * Cuts a file's content into numbered pieces and rebuilds it from pieces that may arrive in any
 * order or more than once. TVTFragmentTransfers holds one TVTFragmentAssembly per key; a receiver
 * gets it from FindOrStart, feeds it through Add, and calls Join once Complete returns true. The
 * TVTFragmentForm given at construction decides the piece size and how a file ends, and sender and
 * receiver must use the same one. Erase and DropIdle end transfers.
 */
#include "vt_common/file_fragments.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "toolchains/base/go_format.hpp"

namespace vt_common {
namespace {

// Ten digits give at most 9999999999, so the accumulation in ParseCanonicalNumber cannot overflow
// 64 bits.
constexpr size_t kMaxNumberDigits = 10;

// The length a fragment numbered `number` must have in a file of `total`
// data fragments: the full size before the last one, 1..size for the last
// (0..size for the shared form's single fragment of an empty file).
toolchains::Status CheckPieceLength(const TVTFragmentForm& form, uint64_t total, uint64_t number,
                                    size_t length) {
  if (length > form.FragmentSize) {
    return toolchains::Fail(
        fmt::format("fragment {} holds {} bytes, more than {}", number, length, form.FragmentSize));
  }
  // With a size of 200 and a total of 3, fragments 0 and 1 must hold exactly 200 bytes; only
  // fragment 2 may be shorter.
  if (number + 1 < total && length != form.FragmentSize) {
    return toolchains::Fail(
        fmt::format("fragment {} of {} is short ({} bytes)", number, total, length));
  }
  const bool empty_file = !form.ClosingEmptyFragment && total == 1;
  if (number + 1 == total && length == 0 && !empty_file) {
    return toolchains::Fail(fmt::format("last data fragment {} is empty", number));
  }
  return {};
}

}  // namespace

uint64_t FragmentTotal(const TVTFragmentForm& form, size_t size) {
  // Division rounding up: with a size of 200, 201 bytes give 400 / 200 = 2, and 0 bytes give 199 /
  // 200 = 0, which the shared form raises to 1.
  const uint64_t full = (size + form.FragmentSize - 1) / form.FragmentSize;
  return form.ClosingEmptyFragment ? full : std::max<uint64_t>(full, 1);
}

uint64_t MaxFragmentTotal(const TVTFragmentForm& form) {
  return vt_constants::VT_MAX_FRAGMENTED_FILE_BYTES / form.FragmentSize;
}

std::vector<TVTFilePiece> SplitFragments(const TVTFragmentForm& form, std::string_view content) {
  std::vector<TVTFilePiece> pieces;
  uint64_t number = 0;
  size_t offset = 0;
  while (true) {
    const std::string_view data = content.substr(offset, form.FragmentSize);
    const size_t rest = content.size() - offset;
    // In the closing form a full piece is never the last: 400 bytes at size 200 give pieces 0 and
    // 1, then an empty piece 2. In the other form, 4096 bytes at size 4096 are a single piece.
    const bool last =
        form.ClosingEmptyFragment ? rest < form.FragmentSize : rest <= form.FragmentSize;
    pieces.push_back({number++, data, last});
    if (last) return pieces;
    offset += data.size();
  }
}

toolchains::Result<uint64_t> ParseCanonicalNumber(std::string_view text) {
  const bool digits_only = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (!digits_only || text.size() > kMaxNumberDigits || (text.size() > 1 && text[0] == '0')) {
    return toolchains::Fail("not a canonical fragment number: " +
                            toolchains::QuoteText(text.substr(0, 24)));
  }
  uint64_t value = 0;
  for (const char c : text) value = value * 10 + static_cast<uint64_t>(c - '0');
  return value;
}

toolchains::Result<TVTFragmentAdd> TVTFragmentAssembly::Add(const TVTFragmentMeta& meta,
                                                            std::string_view number_text,
                                                            std::string data,
                                                            TVTFragmentClock::time_point now) {
  // Every check comes before the first change to a member. Keep it so, because a refused fragment
  // must neither clear pieces nor refresh the arrival time.
  auto total = ParseCanonicalNumber(meta.Total);
  if (!total) return std::unexpected(total.error());
  if (*total > MaxFragmentTotal(form_) || (!form_.ClosingEmptyFragment && *total == 0)) {
    return toolchains::Fail(fmt::format("fragment total {} out of range", *total));
  }
  auto number = ParseCanonicalNumber(number_text);
  if (!number) return std::unexpected(number.error());
  const bool closing = form_.ClosingEmptyFragment && *number == *total;
  if (closing && !data.empty()) {
    return toolchains::Fail(fmt::format("closing fragment {} carries data", *number));
  }
  if (!closing) {
    if (*number >= *total) {
      return toolchains::Fail(fmt::format("fragment {} not below total {}", *number, *total));
    }
    if (auto length = CheckPieceLength(form_, *total, *number, data.size()); !length) {
      return std::unexpected(length.error());
    }
  }
  TVTFragmentAdd outcome = TVTFragmentAdd::kStored;
  // Total is compared as text, which works because only one spelling of each number is accepted.
  // The old pieces belong to different metadata and must not mix with the new ones.
  if (started_ && meta != meta_) {
    pieces_.clear();
    outcome = TVTFragmentAdd::kRestarted;
  }
  meta_ = meta;
  total_ = *total;
  started_ = true;
  last_arrival_ = now;
  // The closing fragment is not stored, since Complete compares the piece count with the total. It
  // still marks the transfer as started, so an empty file with total 0 is complete once it
  // arrives.
  if (closing) return outcome;
  auto [it, inserted] = pieces_.insert_or_assign(*number, std::move(data));
  if (!inserted && outcome == TVTFragmentAdd::kStored) outcome = TVTFragmentAdd::kReplaced;
  return outcome;
}

// Stored numbers are distinct and below the total, so equal counts mean no gaps. Without started_,
// a new assembly would pass with 0 of 0.
bool TVTFragmentAssembly::Complete() const { return started_ && pieces_.size() == total_; }

std::vector<uint64_t> TVTFragmentAssembly::Missing(size_t limit) const {
  std::vector<uint64_t> missing;
  for (uint64_t n = 0; n < total_ && missing.size() < limit; ++n) {
    if (!pieces_.contains(n)) missing.push_back(n);
  }
  return missing;
}

std::string TVTFragmentAssembly::Join() const {
  std::string content;
  content.reserve(pieces_.size() * form_.FragmentSize);
  // The map iterates in ascending number order, whatever the order of arrival.
  for (const auto& [number, data] : pieces_) content += data;
  return content;
}

toolchains::Result<TVTFragmentAssembly*> TVTFragmentTransfers::FindOrStart(const std::string& key) {
  // The lookup comes before the limit, so known transfers go on when the table is full.
  if (auto it = transfers_.find(key); it != transfers_.end()) return &it->second;
  if (transfers_.size() >= max_transfers_) {
    return toolchains::Fail(
        fmt::format("{} transfers already under way; refusing a new one", transfers_.size()));
  }
  // Map nodes do not move, so the pointer stays valid while other keys come and go, until this key
  // is erased or dropped.
  return &transfers_.emplace(key, TVTFragmentAssembly(form_)).first->second;
}

TVTFragmentAssembly* TVTFragmentTransfers::Find(const std::string& key) {
  auto it = transfers_.find(key);
  return it == transfers_.end() ? nullptr : &it->second;
}

std::vector<std::string> TVTFragmentTransfers::DropIdle(TVTFragmentClock::time_point now,
                                                        TVTFragmentClock::duration idle) {
  std::vector<std::string> dropped;
  std::erase_if(transfers_, [&](const auto& entry) {
    // A transfer idle for exactly the limit stays: with a last arrival at 100 s and a limit of 60
    // s, it is kept at 160 s and dropped after that.
    if (entry.second.LastArrival() + idle >= now) return false;
    dropped.push_back(entry.first);
    return true;
  });
  return dropped;
}

}  // namespace vt_common
