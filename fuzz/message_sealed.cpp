// The message readers from the envelope on: the first byte chooses the
// reader (message_readers.hpp), the rest is the envelope's JSON text as it
// leaves the frame; what reads as an envelope goes to the reader as it is,
// so its item checks, Base64 and decryption steps see hostile bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/message_readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto readers = vt_fuzz::Readers();
  auto received = vt_common_typedef::UnmarshalInteraction(vt_fuzz::AsText(data + 1, size - 1));
  if (received) readers[data[0] % readers.size()](*received);
  return 0;
}
