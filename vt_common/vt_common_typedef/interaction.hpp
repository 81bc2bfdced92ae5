// TVTInteraction: the message envelope, a flag naming the message kind and
// a list of text items (null when the message carries none).
//
// Sending: MarshalInteraction writes compact JSON with exactly the keys
// "flag" and "data", in that order: {"flag":"debug","data":["..."]} or
// {"flag":"sync_init_keys_ready","data":null}. It cannot fail.
//
// Receiving: UnmarshalInteraction reads any JSON object and looks only at
// "flag" and "data"; white space and other keys do not matter. It fails
// only when the text is not JSON, not an object, or nested deeper than
// kMaxJsonDepth (peer_json.hpp). What it found is
// reported field by field, so that a dispatcher can log a message without
// a text flag or with items that are not texts and drop it.
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolchains/base/result.hpp"

namespace vt_common_typedef {

struct TVTInteraction {
  std::string Flag;
  std::optional<std::vector<std::string>> Data;  // nullopt travels as null

  bool operator==(const TVTInteraction&) const = default;
};

[[nodiscard]] std::string MarshalInteraction(const TVTInteraction& interaction);
void AppendInteractionJSON(const TVTInteraction& interaction, std::string& out);

enum class FieldState : uint8_t {
  kPresent,    // "flag" is a text; "data" is a list or null
  kMissing,    // the key is not there
  kWrongType,  // the key holds another kind of value
};

struct ReceivedInteraction {
  // Flag is the "flag" text ("" unless flag == kPresent); Data holds the
  // items of a "data" list (nullopt for null or when data != kPresent).
  TVTInteraction interaction;
  FieldState flag = FieldState::kMissing;
  FieldState data = FieldState::kMissing;
  // The compact JSON of a "flag" value that is not a text (flag ==
  // kWrongType), for log lines that name the flag.
  std::string flag_json;
  // Positions in Data of items that were not texts; they are held as "".
  std::vector<size_t> non_text_items;

  [[nodiscard]] bool ItemIsText(size_t index) const;
  // The flag as log lines print it: the text itself, the JSON of any other
  // value, and "null" when the key is missing.
  [[nodiscard]] std::string FlagForLog() const;
};

[[nodiscard]] toolchains::Result<ReceivedInteraction> UnmarshalInteraction(std::string_view json);

}  // namespace vt_common_typedef
