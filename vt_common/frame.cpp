/*
 * Turns JSON into length-prefixed Base64 frames: both envelope encoders build their JSON first and
 * pass it to FrameEncode, which sizes the frame up front and fills it in place.
 */
#include "vt_common/frame.hpp"

#include <charconv>

#include "toolchains/base/base64.hpp"
#include "toolchains/base/string_resize.hpp"
#include "vt_common/vt_common_typedef/json_text.hpp"

namespace vt_common {

std::string FrameEncode(std::string_view json) {
  namespace b64 = toolchains::base64;
  const size_t text_len = b64::EncodedLen(json.size());
  // A 64-bit length has at most 20 digits, so to_chars cannot run out of room.
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, text_len);
  // The added 1 is the colon: 43 bytes of JSON give text_len 60, prefix 3 and a frame of 63
  // characters.
  const size_t prefix = static_cast<size_t>(end - digits) + 1;

  std::string frame;
  toolchains::ResizeForOverwrite(frame, prefix + text_len);
  std::copy(digits, end, frame.data());
  frame[prefix - 1] = ':';
  b64::EncodeTo(json, b64::Alphabet::kStandard, frame.data() + prefix);
  return frame;
}

std::string EncodeSingleItemFrame(std::string_view flag, std::string_view item,
                                  std::string& scratch) {
  scratch.assign("{\"flag\":");
  vt_common_typedef::AppendJSONString(flag, scratch);
  scratch.append(",\"data\":[");
  vt_common_typedef::AppendJSONString(item, scratch);
  scratch.append("]}");
  return FrameEncode(scratch);
}

std::string EncodeInteraction(const vt_common_typedef::TVTInteraction& interaction) {
  return FrameEncode(vt_common_typedef::MarshalInteraction(interaction));
}

}  // namespace vt_common
