// The numbering of forwarded alerts: the text "<session>:<seq>" as item 1
// of an "alert_data" message and as item 0 of "alert_data_confirm". Both
// items are plain text. A text that reads is the one form the writer makes,
// so writing the value back must give the input (a trap otherwise), and the
// two messages must read the same text alike.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "vt_common/alert_sequence.hpp"
#include "vt_common/vt_common_typedef/interaction.hpp"

namespace {

vt_common_typedef::ReceivedInteraction WithItems(std::vector<std::string> items) {
  vt_common_typedef::ReceivedInteraction m;
  m.interaction = {"fuzz", std::move(items)};
  m.flag = m.data = vt_common_typedef::FieldState::kPresent;
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(vt_fuzz::AsText(data, size));
  const auto parsed = vt_common::AlertSequenceParse(text);
  if (parsed && vt_common::AlertSequenceText(*parsed) != text) __builtin_trap();

  const auto numbered = vt_common::AlertDataSequenceGet(WithItems({"item", text}));
  const auto confirmed = vt_common::AlertDataConfirmGet(WithItems({text}));
  if (numbered.has_value() != parsed.has_value() || confirmed.has_value() != parsed.has_value()) {
    __builtin_trap();
  }
  if (parsed && (*numbered != *parsed || *confirmed != *parsed)) __builtin_trap();
  return 0;
}
