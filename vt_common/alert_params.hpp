// AlertDataParamsGet: the reader of an "alert_data" message on the master.
//
// Item 0 of the data list is an encrypted item (see encrypted_item.hpp) that
// the relay sealed and the worker passed on unchanged; the reader opens it
// and returns the alert text byte for byte (an empty text is accepted).
// Errors, each as its own text:
//   - no item 0, or item 0 is not a text: kAlertItemMissing;
//   - item 0 is not standard Base64: the decoder's text;
//   - it decodes to fewer than 16 bytes: "encrypted item too short";
//   - the inner ciphertext text is refused: the decryption's text.
// A wrong key is not detected: it gives garbage text.
// Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "toolchains/base/log_fn.hpp"
#include "toolchains/base/result.hpp"
#include "vt_common/vt_common_typedef/interaction.hpp"

namespace vt_common {

inline constexpr std::string_view kAlertItemMissing = "alert data: item 0 missing or not a text";

// `log` is taken for the shape shared by the message readers; this reader
// reports everything through its result and writes no line itself.
[[nodiscard]] toolchains::Result<std::string> AlertDataParamsGet(
    const vt_common_typedef::ReceivedInteraction& data, std::string_view aes_master_key,
    const toolchains::LogFn& log);

}  // namespace vt_common
