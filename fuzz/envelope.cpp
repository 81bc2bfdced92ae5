// The readers of a received message's outer layers, each given the whole
// input: the envelope JSON, an encrypted item under the fixed key, and a
// peer's public key item. An envelope that reads with a text flag, a data
// list and only text items must read back the same after it is written
// again; the plaintext of an item that opens must survive sealing again.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "vt_common/encrypted_item.hpp"
#include "vt_common/key_exchange.hpp"
#include "vt_common/vt_common_typedef/interaction.hpp"

namespace td = vt_common_typedef;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = vt_fuzz::AsText(data, size);
  if (auto received = td::UnmarshalInteraction(input)) {
    (void)received->FlagForLog();
    if (received->flag == td::FieldState::kPresent && received->data == td::FieldState::kPresent &&
        received->non_text_items.empty()) {
      auto again = td::UnmarshalInteraction(td::MarshalInteraction(received->interaction));
      if (!again || again->interaction != received->interaction) __builtin_trap();
    }
  }
  if (auto plain = vt_common::ReadEncryptedItem(vt_fuzz::kKey, input)) {
    // Whatever an item opens to seals and opens again unchanged.
    auto again = vt_common::ReadEncryptedItem(vt_fuzz::kKey, vt_fuzz::Seal(*plain));
    if (!again || *again != *plain) __builtin_trap();
  }
  (void)vt_common::ParsePublicKeyItem(input);
  return 0;
}
