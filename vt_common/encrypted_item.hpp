// Encrypted items: the text items that carry secrets inside an envelope.
//
// An item is the standard Base64 of S followed by T, where S is a fresh
// random 16-byte salt and T is the ciphertext text of the plaintext under
// the key with S as initialisation vector (see toolchains/crypt/aes_cfb.hpp:
// URL-safe Base64 of 16 zero bytes and the AES-CFB ciphertext). Every item
// draws its own salt, so equal plaintexts give different items.
// Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "toolchains/base/result.hpp"
#include "toolchains/crypt/aes_cfb.hpp"

namespace vt_common {

// Seals `plaintext` under `key` (16, 24 or 32 bytes; the cluster uses 32).
// Fails only for a bad key length or a failing random source.
[[nodiscard]] toolchains::Result<std::string> MakeEncryptedItem(std::string_view key,
                                                                std::string_view plaintext);

// Seals with a salt the caller drew (fresh and random for every item, as
// MakeEncryptedItem draws it): for a sender that draws salts in bulk.
[[nodiscard]] toolchains::Result<std::string> MakeEncryptedItemWithSalt(
    std::string_view key, const toolchains::crypt::Salt& salt, std::string_view plaintext);

// Opens an item. Errors: the item is not standard Base64 ("illegal base64
// data at input byte N"), it decodes to fewer than 16 bytes ("encrypted
// item too short"), or the inner text fails as AESDecryptBytes fails
// ("ciphertext too short", a bad key length). A wrong key gives garbage,
// not an error.
[[nodiscard]] toolchains::Result<std::string> ReadEncryptedItem(std::string_view key,
                                                                std::string_view item);

}  // namespace vt_common
