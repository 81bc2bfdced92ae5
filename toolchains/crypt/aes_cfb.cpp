#include "toolchains/crypt/aes_cfb.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "toolchains/base/base64.hpp"
#include "toolchains/base/string_resize.hpp"
#include "toolchains/crypt/openssl_error.hpp"

namespace toolchains::crypt {
namespace {

constexpr size_t kZeroPrefix = 16;  // zero bytes in front of the ciphertext

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The three ciphers are fetched once; an implicit fetch on every call
// would cost a provider lookup per message.
const EVP_CIPHER* CipherForKey(size_t key_len) {
  static const std::array<EVP_CIPHER*, 3> kCiphers = {
      EVP_CIPHER_fetch(nullptr, "AES-128-CFB", nullptr),
      EVP_CIPHER_fetch(nullptr, "AES-192-CFB", nullptr),
      EVP_CIPHER_fetch(nullptr, "AES-256-CFB", nullptr),
  };
  switch (key_len) {
    case 16:
      return kCiphers[0];
    case 24:
      return kCiphers[1];
    case 32:
      return kCiphers[2];
    default:
      return nullptr;
  }
}

Result<const EVP_CIPHER*> CheckedCipher(std::string_view key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    return Fail("crypto/aes: invalid key size " + std::to_string(key.size()));
  }
  const EVP_CIPHER* cipher = CipherForKey(key.size());
  if (cipher == nullptr) return Fail(DrainOpenSSLErrors("crypto/aes: cipher unavailable"));
  return cipher;
}

// Runs CFB over `n` bytes from `in` to `out` (which may be the same).
Status RunCfb(const EVP_CIPHER* cipher, std::string_view key, const unsigned char* iv, bool encrypt,
              const unsigned char* in, size_t n, unsigned char* out) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex2(ctx.get(), cipher, reinterpret_cast<const unsigned char*>(key.data()), iv,
                         encrypt ? 1 : 0, nullptr) != 1) {
    return Fail(DrainOpenSSLErrors("crypto/aes: cipher set-up failed"));
  }
  while (n > 0) {
    const int step = static_cast<int>(std::min<size_t>(n, 1u << 30));
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), out, &written, in, step) != 1 || written != step) {
      return Fail(DrainOpenSSLErrors("crypto/aes: cipher failed"));
    }
    in += step, out += step, n -= step;
  }
  return {};
}

}  // namespace

Result<std::string> aesEncrypt(std::string_view key, Salt& salt, std::string_view text) {
  auto cipher = CheckedCipher(key);
  if (!cipher) return std::unexpected(cipher.error());
  if (auto s = FillRandom(salt); !s) return std::unexpected(s.error());

  std::string raw;
  ResizeForOverwrite(raw, kZeroPrefix + text.size());
  std::memset(raw.data(), 0, kZeroPrefix);
  auto* out = reinterpret_cast<unsigned char*>(raw.data()) + kZeroPrefix;
  if (auto s = RunCfb(*cipher, key, salt.data(), true,
                      reinterpret_cast<const unsigned char*>(text.data()), text.size(), out);
      !s) {
    return std::unexpected(s.error());
  }
  return base64::Encode(raw, base64::Alphabet::kUrlSafe);
}

Result<std::string> aesDecrypt(std::string_view key, std::string_view salt, std::string_view text) {
  // Decoding errors are deliberately ignored: what decoded before the bad
  // character is decrypted.
  std::string raw = base64::DecodePartial(text, base64::Alphabet::kUrlSafe).bytes;
  auto cipher = CheckedCipher(key);
  if (!cipher) return std::unexpected(cipher.error());
  if (raw.size() < kZeroPrefix) return Fail("ciphertext too short");
  if (salt.size() != kSaltSize) return Fail("cipher: IV length must equal block size");

  auto* body = reinterpret_cast<unsigned char*>(raw.data()) + kZeroPrefix;
  if (auto s = RunCfb(*cipher, key, reinterpret_cast<const unsigned char*>(salt.data()), false,
                      body, raw.size() - kZeroPrefix, body);
      !s) {
    return std::unexpected(s.error());
  }
  raw.erase(0, kZeroPrefix);
  return raw;
}

}  // namespace toolchains::crypt
