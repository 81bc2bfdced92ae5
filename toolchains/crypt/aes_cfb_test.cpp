#include "toolchains/crypt/aes_cfb.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "toolchains/base/base64.hpp"

namespace toolchains::crypt {
namespace {

namespace b64 = toolchains::base64;

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

const std::string kKey32(32, 'k');

TEST(AesCfb, DecryptsTheNistCfb128Vector) {
  // NIST SP 800-38A, F.3.13 (CFB128-AES128), first two blocks.
  const std::string key = Unhex("2b7e151628aed2a6abf7158809cf4f3c");
  const std::string iv = Unhex("000102030405060708090a0b0c0d0e0f");
  const std::string plain =
      Unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  const std::string cipher =
      Unhex("3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b");
  const std::string text = b64::Encode(std::string(16, '\0') + cipher, b64::Alphabet::kUrlSafe);
  auto got = AESDecryptBytes(key, iv, text);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, plain);
  // A partial last block is a prefix of the stream.
  auto short_got = AESDecryptBytes(
      key, iv, b64::Encode(std::string(16, '\0') + cipher.substr(0, 21), b64::Alphabet::kUrlSafe));
  EXPECT_EQ(short_got.value(), plain.substr(0, 21));
}

TEST(AesCfb, RoundTripsUnderEveryAesKeySize) {
  for (size_t key_len : {16u, 24u, 32u}) {
    const std::string key(key_len, 'x');
    // Lengths around the block size: the decryption works block-wise.
    for (size_t len : {0u, 1u, 15u, 16u, 17u, 32u, 33u, 1000u}) {
      std::string plain(len, '\0');
      for (size_t i = 0; i < len; ++i) plain[i] = static_cast<char>(i * 7 + key_len);
      Salt salt{};
      auto text = AESEncryptBytes(key, salt, plain);
      ASSERT_TRUE(text.has_value()) << text.error().message();
      EXPECT_EQ(text->size(), b64::EncodedLen(16 + plain.size()));
      const std::string_view iv(reinterpret_cast<const char*>(salt.data()), salt.size());
      EXPECT_EQ(AESDecryptBytes(key, iv, *text).value(), plain) << key_len;
    }
  }
}

// A thread keeps its cipher set up between calls: the known vector must
// still come out after calls under other keys and salts, and a key that
// differs only in its last byte must not reuse the previous key's set-up.
TEST(AesCfb, CallsUnderChangingKeysAndSaltsGiveTheSameAsFreshOnes) {
  const std::string key = Unhex("2b7e151628aed2a6abf7158809cf4f3c");
  const std::string iv_bytes = Unhex("000102030405060708090a0b0c0d0e0f");
  Salt iv{};
  std::memcpy(iv.data(), iv_bytes.data(), iv.size());
  const std::string plain = Unhex("6bc1bee22e409f96e93d7e117393172a");
  const std::string want = b64::Encode(
      std::string(16, '\0') + Unhex("3b3fd92eb72dad20333449f8e83cfb4a"), b64::Alphabet::kUrlSafe);
  std::string near_key = key;
  near_key.back() ^= 1;
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(aesEncryptWithSalt(key, iv, plain).value(), want) << round;
    EXPECT_NE(aesEncryptWithSalt(near_key, iv, plain).value(), want) << round;
    Salt other{};
    other[0] = static_cast<unsigned char>(round + 1);
    EXPECT_NE(aesEncryptWithSalt(key, other, plain).value(), want) << round;
    EXPECT_EQ(AESDecryptBytes(key, iv_bytes, want).value(), plain) << round;
    EXPECT_EQ(aesEncryptWithSalt(kKey32, iv, plain).value().size(), want.size());
  }
}

TEST(AesCfb, EmptyPlaintextGivesTheTextOfSixteenZeroBytes) {
  Salt salt{};
  auto text = AESEncryptBytes(kKey32, salt, "");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "AAAAAAAAAAAAAAAAAAAAAA==");
}

TEST(AesCfb, EveryEncryptionDrawsAFreshSaltBehindTheSameZeroPrefix) {
  Salt s1{}, s2{};
  auto t1 = AESEncryptBytes(kKey32, s1, "same plaintext");
  auto t2 = AESEncryptBytes(kKey32, s2, "same plaintext");
  ASSERT_TRUE(t1 && t2);
  EXPECT_NE(s1, s2);
  EXPECT_NE(*t1, *t2);
  for (const auto* t : {&*t1, &*t2}) {
    const std::string raw = b64::Decode(*t, b64::Alphabet::kUrlSafe).value();
    EXPECT_EQ(raw.substr(0, 16), std::string(16, '\0'));
  }
}

TEST(AesCfb, DecodedLengthDecidesWhetherTheCiphertextIsTooShort) {
  const std::string iv(16, '\1');
  const std::string fifteen = b64::Encode(std::string(15, '\0'), b64::Alphabet::kUrlSafe);
  const std::string sixteen = b64::Encode(std::string(16, '\0'), b64::Alphabet::kUrlSafe);
  EXPECT_EQ(AESDecryptBytes(kKey32, iv, fifteen).error().message(), "ciphertext too short");
  EXPECT_EQ(AESDecryptBytes(kKey32, iv, "").error().message(), "ciphertext too short");
  EXPECT_EQ(AESDecryptBytes(kKey32, iv, sixteen).value(), "");
}

TEST(AesCfb, BadBase64IsNotAnErrorTheDecodedPrefixIsUsed) {
  Salt salt{};
  const std::string plain = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 bytes
  std::string text = AESEncryptBytes(kKey32, salt, plain).value();
  const std::string_view iv(reinterpret_cast<const char*>(salt.data()), salt.size());
  // Breaking the character at offset 40 keeps the 10 groups before it:
  // 30 bytes, of which 14 are plaintext.
  text[40] = '+';  // standard-alphabet character, foreign to the URL-safe one
  EXPECT_EQ(AESDecryptBytes(kKey32, iv, text).value(), plain.substr(0, 14));
  // Breaking it inside the zero prefix leaves too little.
  text[8] = '!';
  EXPECT_EQ(AESDecryptBytes(kKey32, iv, text).error().message(), "ciphertext too short");
}

TEST(AesCfb, KeyOfALengthAesRefusesIsTheError) {
  const std::string iv(16, '\0');
  for (size_t len : {0u, 1u, 15u, 17u, 31u, 33u, 64u}) {
    const std::string key(len, 'k');
    const std::string want = "crypto/aes: invalid key size " + std::to_string(len);
    Salt salt{};
    EXPECT_EQ(AESEncryptBytes(key, salt, "x").error().message(), want);
    // The key is checked before the length of the ciphertext.
    EXPECT_EQ(AESDecryptBytes(key, iv, "").error().message(), want);
  }
}

TEST(AesCfb, SaltOfTheWrongLengthIsRefusedOnDecryption) {
  const std::string text = b64::Encode(std::string(20, '\0'), b64::Alphabet::kUrlSafe);
  for (size_t len : {0u, 15u, 17u}) {
    auto got = AESDecryptBytes(kKey32, std::string(len, '\0'), text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "cipher: IV length must equal block size");
  }
}

TEST(AesCfb, WrongKeyGivesGarbageNotAnError) {
  Salt salt{};
  const std::string text = AESEncryptBytes(kKey32, salt, "secret words").value();
  const std::string_view iv(reinterpret_cast<const char*>(salt.data()), salt.size());
  auto got = AESDecryptBytes(std::string(32, 'w'), iv, text);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 12u);
  EXPECT_NE(*got, "secret words");
}

}  // namespace
}  // namespace toolchains::crypt
