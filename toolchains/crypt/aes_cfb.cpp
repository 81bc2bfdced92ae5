#include "toolchains/crypt/aes_cfb.hpp"

#include <openssl/crypto.h>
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
enum class Mode { kCfb, kEcb };

// Fetched once; the index is the key size's.
const EVP_CIPHER* CipherFor(Mode mode, size_t key_len) {
  static const std::array<EVP_CIPHER*, 3> kCfb = {
      EVP_CIPHER_fetch(nullptr, "AES-128-CFB", nullptr),
      EVP_CIPHER_fetch(nullptr, "AES-192-CFB", nullptr),
      EVP_CIPHER_fetch(nullptr, "AES-256-CFB", nullptr),
  };
  static const std::array<EVP_CIPHER*, 3> kEcb = {
      EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr),
      EVP_CIPHER_fetch(nullptr, "AES-192-ECB", nullptr),
      EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr),
  };
  const auto& ciphers = mode == Mode::kCfb ? kCfb : kEcb;
  switch (key_len) {
    case 16:
      return ciphers[0];
    case 24:
      return ciphers[1];
    case 32:
      return ciphers[2];
    default:
      return nullptr;
  }
}

Result<const EVP_CIPHER*> CheckedCipher(Mode mode, std::string_view key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    return Fail("crypto/aes: invalid key size " + std::to_string(key.size()));
  }
  const EVP_CIPHER* cipher = CipherFor(mode, key.size());
  if (cipher == nullptr) return Fail(DrainOpenSSLErrors("crypto/aes: cipher unavailable"));
  return cipher;
}

// A thread's cipher context of its last call, kept with the key schedule
// it holds: messages sealed or opened one after another under the same key
// (the alert road's case) then only set a new initialisation vector, which
// also restarts the mode's state, instead of making a context and
// expanding the key every time.
class ThreadCipher {
 public:
  ThreadCipher() : ctx_(EVP_CIPHER_CTX_new()) {}
  ~ThreadCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

  // The context ready for `cipher` under `key` from `iv`; null on failure.
  EVP_CIPHER_CTX* Ready(const EVP_CIPHER* cipher, std::string_view key, const unsigned char* iv,
                        bool encrypt) {
    if (!ctx_) return nullptr;
    const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());
    const bool same = valid_ && cipher == cipher_ && encrypt == encrypt_ &&
                      key.size() == key_len_ &&
                      CRYPTO_memcmp(key.data(), key_.data(), key_len_) == 0;
    valid_ = false;
    if (EVP_CipherInit_ex2(ctx_.get(), same ? nullptr : cipher, same ? nullptr : key_bytes, iv,
                           encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) != 1) {
      return nullptr;
    }
    if (!same) {
      cipher_ = cipher;
      encrypt_ = encrypt;
      key_len_ = key.size();
      std::memcpy(key_.data(), key.data(), key.size());
    }
    valid_ = true;
    return ctx_.get();
  }

  // After a failed step the context's state is unknown: set up afresh.
  void Forget() { valid_ = false; }

 private:
  CipherCtx ctx_;
  bool valid_ = false;
  const EVP_CIPHER* cipher_ = nullptr;
  bool encrypt_ = false;
  size_t key_len_ = 0;
  std::array<unsigned char, 32> key_{};
};

// Runs `cipher` (CFB, or ECB without padding on whole blocks) over n bytes
// from `in` to `out` (which may be the same).
Status RunCipher(const EVP_CIPHER* cipher, std::string_view key, const unsigned char* iv,
                 bool encrypt, const unsigned char* in, size_t n, unsigned char* out) {
  thread_local ThreadCipher thread_cipher;
  EVP_CIPHER_CTX* ctx = thread_cipher.Ready(cipher, key, iv, encrypt);
  if (ctx == nullptr) return Fail(DrainOpenSSLErrors("crypto/aes: cipher set-up failed"));
  while (n > 0) {
    const int step = static_cast<int>(std::min<size_t>(n, 1u << 30));
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, step) != 1 || written != step) {
      thread_cipher.Forget();
      return Fail(DrainOpenSSLErrors("crypto/aes: cipher failed"));
    }
    in += step, out += step, n -= step;
  }
  return {};
}

// CFB decryption in place. Plaintext block i is ciphertext block i XOR
// E(ciphertext block i-1), the IV standing before block 0: every input of
// the block cipher is known up front, so they all go through one ECB pass,
// which AES-NI pipelines, instead of the one-block-at-a-time feedback loop
// that encryption cannot avoid.
Status CfbDecrypt(std::string_view key, const unsigned char* iv, unsigned char* data, size_t n) {
  if (n == 0) return {};
  auto ecb = CheckedCipher(Mode::kEcb, key);
  if (!ecb) return std::unexpected(ecb.error());
  constexpr size_t kBlock = 16;
  const size_t blocks = (n + kBlock - 1) / kBlock;
  std::string stream;
  ResizeForOverwrite(stream, blocks * kBlock);
  auto* ks = reinterpret_cast<unsigned char*>(stream.data());
  std::memcpy(ks, iv, kBlock);
  std::memcpy(ks + kBlock, data, (blocks - 1) * kBlock);
  if (auto s = RunCipher(*ecb, key, nullptr, true, ks, stream.size(), ks); !s) return s;
  for (size_t i = 0; i < n; ++i) data[i] ^= ks[i];
  return {};
}

}  // namespace

Result<std::string> aesEncrypt(std::string_view key, Salt& salt, std::string_view text) {
  if (auto s = FillRandom(salt); !s) return std::unexpected(s.error());
  return aesEncryptWithSalt(key, salt, text);
}

Result<std::string> aesEncryptWithSalt(std::string_view key, const Salt& salt,
                                       std::string_view text) {
  auto cipher = CheckedCipher(Mode::kCfb, key);
  if (!cipher) return std::unexpected(cipher.error());

  std::string raw;
  ResizeForOverwrite(raw, kZeroPrefix + text.size());
  std::memset(raw.data(), 0, kZeroPrefix);
  auto* out = reinterpret_cast<unsigned char*>(raw.data()) + kZeroPrefix;
  if (auto s = RunCipher(*cipher, key, salt.data(), true,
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
  if (auto cipher = CheckedCipher(Mode::kCfb, key); !cipher) return std::unexpected(cipher.error());
  if (raw.size() < kZeroPrefix) return Fail("ciphertext too short");
  if (salt.size() != kSaltSize) return Fail("cipher: IV length must equal block size");

  auto* body = reinterpret_cast<unsigned char*>(raw.data()) + kZeroPrefix;
  if (auto s = CfbDecrypt(key, reinterpret_cast<const unsigned char*>(salt.data()), body,
                          raw.size() - kZeroPrefix);
      !s) {
    return std::unexpected(s.error());
  }
  raw.erase(0, kZeroPrefix);
  return raw;
}

}  // namespace toolchains::crypt
