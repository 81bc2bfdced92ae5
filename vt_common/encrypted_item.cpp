/*
 * Seals a plaintext into one printable item and opens it again. Sealing draws a salt, encrypts
 * under it, puts the salt in front of the resulting text and encodes the whole; reading undoes
 * these layers in the opposite order. The first layer that fails ends the call with its own error.
 */
#include "vt_common/encrypted_item.hpp"

#include <cstring>

#include "toolchains/base/base64.hpp"
#include "toolchains/crypt/aes_cfb.hpp"

namespace vt_common {

namespace b64 = toolchains::base64;
namespace crypt = toolchains::crypt;

toolchains::Result<std::string> MakeEncryptedItem(std::string_view key,
                                                  std::string_view plaintext) {
  crypt::Salt salt{};
  // A failed draw must stop here, or the item would be sealed with the all-zero salt set above.
  if (auto s = crypt::FillRandom(salt); !s) return std::unexpected(s.error());
  return MakeEncryptedItemWithSalt(key, salt, plaintext);
}

toolchains::Result<std::string> MakeEncryptedItemWithSalt(std::string_view key,
                                                          const toolchains::crypt::Salt& salt,
                                                          std::string_view plaintext) {
  auto text = crypt::aesEncryptWithSalt(key, salt, plaintext);
  if (!text) return std::unexpected(text.error());

  std::string sealed;
  sealed.reserve(salt.size() + text->size());
  sealed.append(reinterpret_cast<const char*>(salt.data()), salt.size());
  sealed.append(*text);
  // The encrypted text is already URL-safe Base64, so the item is encoded twice; this outer layer
  // must use the alphabet that ReadEncryptedItem decodes with.
  return b64::Encode(sealed, b64::Alphabet::kStandard);
}

toolchains::Result<std::string> ReadEncryptedItem(std::string_view key, std::string_view item) {
  auto sealed = b64::Decode(item, b64::Alphabet::kStandard);
  if (!sealed) return std::unexpected(sealed.error());
  if (sealed->size() < crypt::kSaltSize) return toolchains::Fail("encrypted item too short");
  const std::string_view view(*sealed);
  return crypt::AESDecryptBytes(key, view.substr(0, crypt::kSaltSize),
                                view.substr(crypt::kSaltSize));
}

}  // namespace vt_common
