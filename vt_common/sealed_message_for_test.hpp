// Test helpers: received envelopes whose item 0 is given, or sealed under
// the test key.
#pragma once

#include <string>
#include <vector>

#include "vt_common/encrypted_item.hpp"
#include "vt_common/vt_common_typedef/interaction.hpp"

namespace vt_common::testing {

inline const std::string kTestKey = "0123456789abcdefghijklmnopqrstuv";

inline vt_common_typedef::ReceivedInteraction Message(std::vector<std::string> items) {
  vt_common_typedef::ReceivedInteraction m;
  m.interaction = {"x", std::move(items)};
  m.flag = m.data = vt_common_typedef::FieldState::kPresent;
  return m;
}

inline vt_common_typedef::ReceivedInteraction Sealed(const std::string& json) {
  return Message({*MakeEncryptedItem(kTestKey, json)});
}

}  // namespace vt_common::testing
