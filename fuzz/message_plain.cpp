// The message readers behind the decryption: the first byte chooses the
// reader (message_readers.hpp), the rest is the plaintext, sealed under the
// fixed key into item 0 of an envelope.
#include <cstddef>
#include <cstdint>

#include "fuzz/message_readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto readers = vt_fuzz::Readers();
  const std::string_view plaintext = vt_fuzz::AsText(data + 1, size - 1);
  readers[data[0] % readers.size()](vt_fuzz::WithItem(vt_fuzz::Seal(plaintext)));
  return 0;
}
