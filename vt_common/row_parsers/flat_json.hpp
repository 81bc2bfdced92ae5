// A fast decoder for the daemon's usual table reply: a JSON array of flat
// objects whose members are strings, numbers, true, false or null, with
// keys spelled exactly as the record's fields.
//
// It accepts only what it fully understands and produces exactly what the
// general decoder (ReplaceInvalidUtf8, then nlohmann and FromJson) produces
// for that input: a byte of a string value that is not UTF-8 reads as
// U+FFFD. Anything else - nested values, a key that only matches without
// regard to case, a repeated key, a key that is not ASCII, a value of the
// wrong kind, invalid JSON - makes it give up (nullopt), and the caller runs
// the general decoder, which then decides and words any error. Stateless;
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vt_common/vt_common_typedef/record_fields.hpp"
#include "vt_common/vt_common_typedef/record_json.hpp"

namespace vt_common::flat_json {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // Consumes `c` after optional white space.
  [[nodiscard]] bool Take(char c) {
    SkipSpace();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  [[nodiscard]] bool AtEnd() {
    SkipSpace();
    return p_ == end_;
  }
  [[nodiscard]] char Peek() {
    SkipSpace();
    return p_ == end_ ? '\0' : *p_;
  }
  // A string at the cursor (after its opening quote is seen by Peek):
  // decoded into `out`, bytes that are not UTF-8 as U+FFFD. False on
  // anything else that is invalid.
  [[nodiscard]] bool String(std::string& out);
  // A key without escapes, as a view into the text.
  [[nodiscard]] bool RawKey(std::string_view& out);
  // A JSON number; `integral` when written without fraction or exponent.
  [[nodiscard]] bool Number(std::string_view& literal, bool& integral);
  [[nodiscard]] bool Word(std::string_view word);

 private:
  const char* p_;
  const char* end_;
};

// Parses one number literal into a field; false when the general decoder
// must decide (a fraction or an out-of-range value for an integer).
[[nodiscard]] bool SetNumber(std::string_view literal, bool integral, int64_t& out);
[[nodiscard]] bool SetNumber(std::string_view literal, bool integral, double& out);

// The fields of Record as a table that can be searched at run time.
template <typename Record>
struct FieldSlot {
  std::string_view key;
  std::string Record::*text = nullptr;
  int64_t Record::*integer = nullptr;
  double Record::*number = nullptr;
};

template <typename Record>
const auto& SlotsOf() {
  static const auto slots = [] {
    std::array<FieldSlot<Record>, vt_common_typedef::FieldCount<Record>()> all{};
    size_t i = 0;
    vt_common_typedef::ForEachField<Record>([&](const auto& field) {
      all[i].key = field.key;
      using Member = std::decay_t<decltype(std::declval<Record&>().*field.member)>;
      if constexpr (std::is_same_v<Member, std::string>) {
        all[i].text = field.member;
      } else if constexpr (std::is_same_v<Member, int64_t>) {
        all[i].integer = field.member;
      } else {
        all[i].number = field.member;
      }
      ++i;
    });
    return all;
  }();
  return slots;
}

// The slot whose key is exactly `key` (tried at `hint` first), slots.size()
// for none, or nullopt when `key` matches a field only without regard to
// letter case.
template <typename Slots>
std::optional<size_t> FindSlot(const Slots& slots, std::string_view key, size_t hint) {
  if (hint < slots.size() && slots[hint].key == key) return hint;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].key == key) return i;
  }
  for (const auto& slot : slots) {
    if (vt_common_typedef::record_json_detail::FoldEqual(slot.key, key)) return std::nullopt;
  }
  return slots.size();
}

// Skips the scalar value of a member without a field.
[[nodiscard]] bool SkipScalar(Scanner& s);

template <typename Record>
[[nodiscard]] bool DecodeObject(Scanner& s, Record& record) {
  const auto& slots = SlotsOf<Record>();
  static_assert(vt_common_typedef::FieldCount<Record>() <= 64);
  uint64_t seen = 0;
  size_t hint = 0;
  if (s.Take('}')) return true;
  do {
    std::string_view key;
    if (s.Peek() != '"' || !s.RawKey(key) || !s.Take(':')) return false;
    const auto index = FindSlot(slots, key, hint);
    if (!index) return false;
    if (*index == slots.size()) {
      if (!SkipScalar(s)) return false;
      continue;
    }
    if (seen & (uint64_t{1} << *index)) return false;  // a repeated key
    seen |= uint64_t{1} << *index;
    hint = *index + 1;
    const auto& slot = slots[*index];
    const char next = s.Peek();
    if (next == 'n') {
      if (!s.Word("null")) return false;
    } else if (slot.text != nullptr) {
      if (next != '"' || !s.String(record.*slot.text)) return false;
    } else {
      std::string_view literal;
      bool integral = false;
      if (!s.Number(literal, integral)) return false;
      const bool set = slot.integer != nullptr ? SetNumber(literal, integral, record.*slot.integer)
                                               : SetNumber(literal, integral, record.*slot.number);
      if (!set) return false;
    }
  } while (s.Take(','));
  return s.Take('}');
}

// The rows of `array_text` ("[...]"), or nullopt to leave it to the general
// decoder.
template <typename Record, typename Out>
[[nodiscard]] std::optional<std::vector<Out>> DecodeArray(std::string_view array_text) {
  Scanner s(array_text);
  std::vector<Out> rows;
  if (!s.Take('[')) return std::nullopt;
  if (!s.Take(']')) {
    do {
      Record record{};
      if (!s.Take('{') || !DecodeObject(s, record)) return std::nullopt;
      rows.emplace_back(std::move(record));
    } while (s.Take(','));
    if (!s.Take(']')) return std::nullopt;
  }
  if (!s.AtEnd()) return std::nullopt;
  return rows;
}

}  // namespace vt_common::flat_json
