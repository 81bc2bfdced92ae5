// AES in full-block cipher-feedback mode (CFB-128, NIST SP 800-38A) with a
// caller-visible initialisation vector (the salt), no integrity check.
//
// Ciphertext text: URL-safe Base64 (with "=" fill) of 16 zero bytes
// followed by the CFB ciphertext, which is as long as the plaintext. The
// initialisation vector is not in the text; it travels separately.
//
// Keys of 16, 24 or 32 bytes select AES-128/192/256; any other length is
// the error "crypto/aes: invalid key size N". Stateless; any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "toolchains/base/result.hpp"
#include "toolchains/crypt/random.hpp"

namespace toolchains::crypt {

using Salt = std::array<unsigned char, kSaltSize>;

// Encrypts `text` under `key`. `salt` is filled with a fresh random
// initialisation vector, the one actually used: the caller sends it along.
[[nodiscard]] Result<std::string> aesEncrypt(std::string_view key, Salt& salt,
                                             std::string_view text);
// Encrypts `text` under `key` with the caller's initialisation vector, which
// must be fresh and unpredictable for every message (see aesEncrypt).
[[nodiscard]] Result<std::string> aesEncryptWithSalt(std::string_view key, const Salt& salt,
                                                     std::string_view text);

// Decrypts a ciphertext text. A Base64 error in `text` is not reported: the
// bytes decoded before the bad character are used. Fewer than 16 decoded
// bytes give "ciphertext too short". A wrong key gives garbage, not an
// error. A salt that is not 16 bytes long is refused.
[[nodiscard]] Result<std::string> aesDecrypt(std::string_view key, std::string_view salt,
                                             std::string_view text);

[[nodiscard]] inline Result<std::string> AESEncryptBytes(std::string_view key, Salt& salt,
                                                         std::string_view text) {
  return aesEncrypt(key, salt, text);
}

[[nodiscard]] inline Result<std::string> AESDecryptBytes(std::string_view key,
                                                         std::string_view salt,
                                                         std::string_view text) {
  return aesDecrypt(key, salt, text);
}

}  // namespace toolchains::crypt
