/*
 * Generates real key pairs and inspects them through OpenSSL's parameter getters and its key
 * comparison, which looks at public parts only and so can match a private handle with a public
 * one.
 */
#include "toolchains/crypt/ecdsa_key.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>

namespace toolchains::crypt {
namespace {

std::string GroupName(EVP_PKEY* key) {
  char name[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1)
    return "";
  return std::string(name, len);
}

bool HasPrivatePart(EVP_PKEY* key) {
  BIGNUM* priv = nullptr;
  // With `priv` null, OpenSSL allocates the number on success; on failure it stays null, which
  // BN_free accepts.
  const bool has = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &priv) == 1;
  BN_free(priv);
  return has;
}

TEST(EcdsaKey, PairIsOnP256AndThePublicHalfHoldsNoSecret) {
  auto pair = GenerateECDSAKeyPair();
  ASSERT_TRUE(pair.has_value()) << pair.error().message();
  // The curve requested as "P-256" is reported under OpenSSL's own name for it, prime256v1.
  EXPECT_EQ(GroupName(pair->private_key.get()), "prime256v1");
  EXPECT_EQ(GroupName(pair->public_key.get()), "prime256v1");
  EXPECT_TRUE(HasPrivatePart(pair->private_key.get()));
  EXPECT_FALSE(HasPrivatePart(pair->public_key.get()));
  // Same public point.
  EXPECT_EQ(EVP_PKEY_eq(pair->private_key.get(), pair->public_key.get()), 1);
}

TEST(EcdsaKey, EveryCallMakesANewKey) {
  auto a = GenerateECDSAKeyPair();
  auto b = GenerateECDSAKeyPair();
  ASSERT_TRUE(a && b);
  EXPECT_NE(EVP_PKEY_eq(a->public_key.get(), b->public_key.get()), 1);
}

}  // namespace
}  // namespace toolchains::crypt
