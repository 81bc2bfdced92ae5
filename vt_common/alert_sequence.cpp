/*
 * Turns a session and sequence number into the text "<session>:<seq>" and back, and carries that
 * text inside alert messages. On the sending side a frame builder calls AlertSequenceText. On the
 * receiving side a getter picks the item out of a decoded message and hands it to
 * AlertSequenceParse, where the form is checked. The functions share no state, and malformed input
 * comes back as an error result.
 */
#include "vt_common/alert_sequence.hpp"

#include <fmt/format.h>

#include <charconv>

#include "vt_common/frame.hpp"
#include "vt_common/vt_common_typedef/json_text.hpp"

namespace vt_common {
namespace {

constexpr size_t kSessionDigits = 16;
constexpr size_t kMaxSeqDigits = 20;

bool AllOf(std::string_view text, bool (*accept)(char)) {
  for (char c : text) {
    if (!accept(c)) return false;
  }
  return true;
}
bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string AlertSequenceText(AlertSequence sequence) {
  return fmt::format("{:016x}:{}", sequence.Session, sequence.Seq);
}

toolchains::Result<AlertSequence> AlertSequenceParse(std::string_view text) {
  const auto bad = [&] { return toolchains::Fail("alert sequence: not <session>:<number>"); };
  // The shortest accepted text has 18 characters: 16 digits, the colon and one more. This also
  // keeps seq from being empty, which seq.front() below relies on.
  if (text.size() < kSessionDigits + 2 || text[kSessionDigits] != ':') return bad();
  const std::string_view session = text.substr(0, kSessionDigits);
  const std::string_view seq = text.substr(kSessionDigits + 1);
  // std::from_chars would take upper-case hex digits and would stop without an error at a trailing
  // blank, so the characters are checked before it runs.
  if (!AllOf(session, IsLowerHex) || seq.size() > kMaxSeqDigits || !AllOf(seq, IsDigit) ||
      seq.front() == '0') {
    return bad();
  }
  AlertSequence out;
  // Twenty digits can still exceed 64 bits: 18446744073709551616 is one too large and fails here.
  // Sixteen hex digits always fit.
  if (std::from_chars(session.data(), session.data() + session.size(), out.Session, 16).ec !=
          std::errc{} ||
      std::from_chars(seq.data(), seq.data() + seq.size(), out.Seq).ec != std::errc{}) {
    return bad();  // out of range
  }
  return out;
}

toolchains::Result<std::optional<AlertSequence>> AlertDataSequenceGet(
    const vt_common_typedef::ReceivedInteraction& data) {
  const auto& items = data.interaction.Data;
  if (!items || items->size() < 2) return std::nullopt;
  if (!data.ItemIsText(1)) return toolchains::Fail("alert sequence: item 1 is not a text");
  auto sequence = AlertSequenceParse((*items)[1]);
  if (!sequence) return std::unexpected(sequence.error());
  return *sequence;
}

std::string AlertDataFrame(std::string_view sealed_item, AlertSequence sequence,
                           std::string& scratch) {
  // The assignment discards what an earlier call left in the buffer, so a reused scratch never
  // leaks old text into this frame.
  scratch.assign(R"({"flag":"alert_data","data":[)");
  vt_common_typedef::AppendJSONString(sealed_item, scratch);
  scratch += ",\"";
  scratch += AlertSequenceText(sequence);  // needs no escaping
  scratch += "\"]}";
  return FrameEncode(scratch);
}

std::string AlertDataFrame(std::string_view sealed_item, AlertSequence sequence) {
  std::string scratch;
  return AlertDataFrame(sealed_item, sequence, scratch);
}
std::string AlertDataConfirmFrame(AlertSequence sequence) {
  return EncodeInteraction(
      {std::string(kAlertDataConfirmFlag), std::vector<std::string>{AlertSequenceText(sequence)}});
}

toolchains::Result<AlertSequence> AlertDataConfirmGet(
    const vt_common_typedef::ReceivedInteraction& data) {
  const auto& items = data.interaction.Data;
  if (!items || items->empty() || !data.ItemIsText(0)) {
    return toolchains::Fail("alert confirmation: item 0 missing or not a text");
  }
  return AlertSequenceParse((*items)[0]);
}

}  // namespace vt_common
