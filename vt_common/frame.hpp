// Framing of outgoing messages: the decimal length L of the Base64 text, a
// colon, then the L characters of the standard Base64 (with "=" fill, no
// line breaks) of the envelope's JSON. No terminator: frames follow each
// other directly and each is written with one write call.
//
//   {"flag":"sync_init_keys_ready","data":null}   (43 bytes) travels as
//   60:eyJmbGFnIjoic3luY19pbml0X2tleXNfcmVhZHkiLCJkYXRhIjpudWxsfQ==
//
// Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "vt_common/vt_common_typedef/interaction.hpp"

namespace vt_common {

// The frame of a JSON text.
[[nodiscard]] std::string FrameEncode(std::string_view json);

// The frame of an envelope: its compact JSON, framed.
[[nodiscard]] std::string EncodeInteraction(const vt_common_typedef::TVTInteraction& interaction);

// The frame of the envelope {"flag":flag,"data":[item]}: the bytes
// EncodeInteraction gives, without copying the item into an envelope first.
// `scratch` is room for the JSON that a sender of many messages keeps
// between calls.
[[nodiscard]] std::string EncodeSingleItemFrame(std::string_view flag, std::string_view item,
                                                std::string& scratch);

}  // namespace vt_common
