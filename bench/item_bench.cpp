// Encrypted items of 1 KiB plaintext, sealed and opened, against the raw
// work on the same bytes: AES-256-CFB encryption and decryption through EVP
// (a context per operation, as every message has its own initialisation
// vector) and one Base64 encoding and decoding of the ciphertext.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>

#include "toolchains/base/base64.hpp"
#include "vt_common/encrypted_item.hpp"

namespace {

const std::string kKey(32, 'k');
const std::string kPlain = [] {
  std::string s(1024, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}();

void BM_ItemRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    auto item = vt_common::MakeEncryptedItem(kKey, kPlain);
    auto back = vt_common::ReadEncryptedItem(kKey, *item);
    benchmark::DoNotOptimize(back->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPlain.size()));
}
BENCHMARK(BM_ItemRoundTrip);

bool RawCfb(const EVP_CIPHER* cipher, const unsigned char* iv, bool encrypt, const std::string& in,
            std::string& out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  out.resize(in.size());
  const bool ok =
      EVP_CipherInit_ex2(ctx, cipher, reinterpret_cast<const unsigned char*>(kKey.data()), iv,
                         encrypt, nullptr) == 1 &&
      EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

void BM_RawAesBase64RoundTrip(benchmark::State& state) {
  namespace b64 = toolchains::base64;
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CFB", nullptr);
  unsigned char iv[16];
  std::string sealed, opened;
  for (auto _ : state) {
    RAND_bytes(iv, sizeof iv);
    if (!RawCfb(cipher, iv, true, kPlain, sealed)) state.SkipWithError("encrypt");
    const std::string text = b64::Encode(sealed);
    const std::string bytes = b64::Decode(text).value();
    if (!RawCfb(cipher, iv, false, bytes, opened)) state.SkipWithError("decrypt");
    benchmark::DoNotOptimize(opened.data());
  }
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPlain.size()));
}
BENCHMARK(BM_RawAesBase64RoundTrip);

}  // namespace
