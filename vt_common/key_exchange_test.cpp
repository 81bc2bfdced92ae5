/*
 * Plays both ends of the master key exchange in one process: public keys go through their item
 * form and back, and the two exchange keys must come out byte for byte equal. The other tests pin
 * the fixed 32-byte width of the key and the fault reported for each kind of refused peer item.
 * The keys are freshly generated, so results are compared with each other and not with stored
 * values.
 */
#include "vt_common/key_exchange.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "toolchains/base/base64.hpp"
#include "vt_common/encrypted_item.hpp"

namespace vt_common {
namespace {

using toolchains::crypt::GenerateECDSAKeyPair;
using toolchains::crypt::PKey;

// OpenSSL reads `param` as the curve name for "EC" and reads no further argument for "ED25519",
// hence the nullptr there. A failed generation gives an empty PKey, which the caller has to check.
PKey KeyOfType(const char* type, const char* param) {
  return PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, type, param));
}

TEST(KeyExchange, BothEndsDeriveTheSameKeyFromEachOthersItems) {
  auto worker = GenerateECDSAKeyPair();
  auto master = GenerateECDSAKeyPair();
  ASSERT_TRUE(worker && master);

  auto worker_item = PublicKeyItem(worker->public_key.get());
  auto master_item = PublicKeyItem(master->public_key.get());
  ASSERT_TRUE(worker_item && master_item);
  auto worker_seen_by_master = ParsePublicKeyItem(*worker_item);
  auto master_seen_by_worker = ParsePublicKeyItem(*master_item);
  ASSERT_TRUE(worker_seen_by_master && master_seen_by_worker);

  auto on_master = DeriveExchangeKey(master->private_key.get(), worker_seen_by_master->get());
  auto on_worker = DeriveExchangeKey(worker->private_key.get(), master_seen_by_worker->get());
  ASSERT_TRUE(on_master && on_worker);
  EXPECT_EQ(on_master->size(), kExchangeKeySize);
  EXPECT_EQ(*on_master, *on_worker);

  // The key opens what the other end sealed with it.
  auto item = MakeEncryptedItem(*on_master, "master key bytes");
  ASSERT_TRUE(item);
  EXPECT_EQ(ReadEncryptedItem(*on_worker, *item).value_or(""), "master key bytes");
}

TEST(KeyExchange, ASecretWithALeadingZeroByteStillGivesIdentical32ByteKeys) {
  auto master = GenerateECDSAKeyPair();
  ASSERT_TRUE(master);
  // About one secret in 256 starts with a zero byte.
  for (int tries = 0; tries < 20000; ++tries) {
    auto worker = GenerateECDSAKeyPair();
    ASSERT_TRUE(worker);
    auto on_worker = DeriveExchangeKey(worker->private_key.get(), master->public_key.get());
    ASSERT_TRUE(on_worker);
    // Only the worker's key changes from turn to turn, which is enough for a new secret. Missing
    // 20000 times at 1 in 256 has a chance of about e^-78, so reaching FAIL points at the
    // derivation, not at bad luck.
    if ((*on_worker)[0] != '\0') continue;
    auto on_master = DeriveExchangeKey(master->private_key.get(), worker->public_key.get());
    ASSERT_TRUE(on_master);
    EXPECT_EQ(on_worker->size(), kExchangeKeySize);
    EXPECT_EQ(*on_master, *on_worker);
    return;
  }
  FAIL() << "no secret with a leading zero byte found";
}

TEST(KeyExchange, ShortSecretsAreLeftPaddedAndLongOnesRefused) {
  auto padded = ExchangeKeyFromSecret(std::string("\x01\x02", 2));
  ASSERT_TRUE(padded);
  // 30 zero bytes in front of the 2 given ones make 32, which leaves the big-endian number
  // unchanged.
  EXPECT_EQ(*padded, std::string(30, '\0') + "\x01\x02");
  EXPECT_EQ(ExchangeKeyFromSecret(std::string(32, 'k')).value_or(""), std::string(32, 'k'));
  EXPECT_FALSE(ExchangeKeyFromSecret(std::string(33, 'k')).has_value());
}

TEST(KeyExchange, PeerItemsThatAreNotP256KeysAreRefusedWithTheirFault) {
  auto p256 = GenerateECDSAKeyPair();
  ASSERT_TRUE(p256);
  const std::string good = PublicKeyItem(p256->public_key.get()).value_or("");
  const std::string good_der = toolchains::base64::Decode(good).value_or("");
  const PKey p384 = KeyOfType("EC", "P-384");
  const PKey ed25519 = KeyOfType("ED25519", nullptr);
  ASSERT_TRUE(p384 && ed25519);

  // The fault tells how far an item got. Zero bytes are valid Base64, so the empty item fails only
  // as DER; the P-384 and Ed25519 items are well-formed and fail only on the kind of key.
  const struct {
    std::string name;
    std::string item;
    PeerKeyFault fault;
  } cases[] = {
      {"not base64", "not base64!", PeerKeyFault::kBase64},
      {"empty", "", PeerKeyFault::kNotPKI},
      {"not DER", toolchains::base64::Encode("just some bytes"), PeerKeyFault::kNotPKI},
      {"trailing bytes", toolchains::base64::Encode(good_der + "x"), PeerKeyFault::kNotPKI},
      {"P-384", PublicKeyItem(p384.get()).value_or(""), PeerKeyFault::kNotP256},
      {"Ed25519", PublicKeyItem(ed25519.get()).value_or(""), PeerKeyFault::kNotP256},
  };
  for (const auto& c : cases) {
    auto got = ParsePublicKeyItem(c.item);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.fault) << c.name;
  }
  // The unchanged item must pass, otherwise the "trailing bytes" case would prove nothing about
  // the added byte.
  EXPECT_TRUE(ParsePublicKeyItem(good).has_value());
}

}  // namespace
}  // namespace vt_common
