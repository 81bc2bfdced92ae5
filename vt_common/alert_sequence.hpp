// Sequence numbers of the alerts a worker forwards to its master, and the
// master's confirmation of what it has written.
//
// A worker numbers the "alert_data" messages it forwards: item 1 of the
// message is "<session>:<seq>", the session being 16 lower-case hex digits
// chosen at random when the worker's node starts and seq counting from 1
// within it. A master that knows the numbering writes each numbered alert
// once, and answers with "alert_data_confirm", whose item 0 is the same
// form carrying the highest number of that session now in its alert file;
// the worker keeps every alert it sent until a confirmation covers it and
// sends the unconfirmed ones again on its next link.
//
// Older peers: a master that reads only item 0 writes numbered alerts as
// before and confirms nothing; unnumbered alerts (the local relay's, an
// older worker's) are written as before and never confirmed.
//
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "toolchains/base/result.hpp"
#include "vt_common/vt_common_typedef/interaction.hpp"

namespace vt_common {

inline constexpr std::string_view kAlertDataConfirmFlag = "alert_data_confirm";

struct AlertSequence {
  uint64_t Session = 0;
  uint64_t Seq = 0;  // 1 and up
  bool operator==(const AlertSequence&) const = default;
};

// "<16 hex digits>:<decimal seq>".
[[nodiscard]] std::string AlertSequenceText(AlertSequence sequence);

// Reads the form AlertSequenceText writes, and nothing else: exactly 16
// lower-case hex digits, a colon, 1 to 20 decimal digits without a leading
// zero, a value from 1 that fits 64 bits.
[[nodiscard]] toolchains::Result<AlertSequence> AlertSequenceParse(std::string_view text);

// The number of an "alert_data" message: none when item 1 is absent (an
// unnumbered alert); an error when item 1 is there but not a valid number.
[[nodiscard]] toolchains::Result<std::optional<AlertSequence>> AlertDataSequenceGet(
    const vt_common_typedef::ReceivedInteraction& data);

// The frames: "alert_data" with the sealed item and its number, and the
// master's "alert_data_confirm".
[[nodiscard]] std::string AlertDataFrame(std::string_view sealed_item, AlertSequence sequence);
// The same, building the JSON in `scratch` (kept by a sender of many).
[[nodiscard]] std::string AlertDataFrame(std::string_view sealed_item, AlertSequence sequence,
                                         std::string& scratch);
[[nodiscard]] std::string AlertDataConfirmFrame(AlertSequence sequence);

// The number confirmed by an "alert_data_confirm" message (item 0).
[[nodiscard]] toolchains::Result<AlertSequence> AlertDataConfirmGet(
    const vt_common_typedef::ReceivedInteraction& data);

}  // namespace vt_common
