/*
 * Tests encrypted items from both ends: the openssl tool decrypts an item taken apart by hand,
 * which checks the layout and cipher independently of ReadEncryptedItem, and round trips check
 * that the two directions agree. Other tests build broken items layer by layer and try bad keys.
 * The first test needs an openssl program on the search path.
 */
#include "vt_common/encrypted_item.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "toolchains/base/base64.hpp"

namespace vt_common {
namespace {

namespace b64 = toolchains::base64;

const std::string kKey = "0123456789abcdefghijklmnopqrstuv";  // 32 bytes

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned because a negative char would index outside the table. Byte 0xc3
  // gives 12 and 3, hence "c3".
  for (unsigned char c : bytes) out += {kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

// Standard output of a shell command run as an outside process.
std::string RunTool(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  // On this path status is left untouched, so the caller's starting value of -1 still reports a
  // failure.
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command and returns its wait status, from which the exit code has to be
  // extracted; a command ended by a signal gives -1.
  const int rc = ::pclose(p);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

TEST(EncryptedItem, OpensslToolDecryptsWhatWeSealed) {
  const std::string plaintext = "{\"agent\":\"001\",\"text\":\"an alert line \xc3\xbc\"}";
  auto item = MakeEncryptedItem(kKey, plaintext);
  ASSERT_TRUE(item.has_value()) << item.error().message();

  // Take the item apart by hand: salt, then the inner URL-safe text.
  const std::string sealed = b64::Decode(*item, b64::Alphabet::kStandard).value();
  ASSERT_GT(sealed.size(), 16u);
  const std::string salt = sealed.substr(0, 16);
  const std::string inner = b64::Decode(sealed.substr(16), b64::Alphabet::kUrlSafe).value();
  // CFB adds no padding, so the ciphertext is exactly as long as the plaintext, after the 16
  // leading zero bytes.
  ASSERT_EQ(inner.size(), 16 + plaintext.size());
  EXPECT_EQ(inner.substr(0, 16), std::string(16, '\0'));

  // The process ID keeps test runs in parallel from sharing a file. The stream that writes it is a
  // temporary, closed at the end of its statement, so the tool finds the complete content.
  const std::string path = std::filesystem::temp_directory_path() /
                           ("vt_item_test_" + std::to_string(::getpid()) + ".bin");
  { std::ofstream(path, std::ios::binary) << inner.substr(16); }
  int status = -1;
  // The salt serves as the initialisation vector, and the tool gets the ciphertext without the
  // zero bytes in front.
  const std::string decrypted = RunTool(
      "openssl enc -d -aes-256-cfb -K " + Hex(kKey) + " -iv " + Hex(salt) + " -nopad -in " + path,
      &status);
  std::filesystem::remove(path);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(decrypted, plaintext);
}

TEST(EncryptedItem, ReadsBackWhatItMadeWithAFreshSaltEachTime) {
  // The sizes cover an empty text, a single byte and many cipher blocks.
  for (const std::string& plain : {std::string(), std::string("3"), std::string(5000, 'p')}) {
    auto a = MakeEncryptedItem(kKey, plain);
    auto b = MakeEncryptedItem(kKey, plain);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(ReadEncryptedItem(kKey, *a).value(), plain);
    EXPECT_EQ(ReadEncryptedItem(kKey, *b).value(), plain);
  }
}

TEST(EncryptedItem, ReadingFailsWithTheReasonOfTheBrokenLayer) {
  const std::string salt(16, 's');
  // Each case gets as far as one particular check. In the second, the newline is skipped but still
  // counted, which puts the bad "*" at byte 9. Fifteen bytes are one short of a salt, and later
  // one short of the zero prefix.
  const struct {
    std::string item;
    std::string error;
  } cases[] = {
      {"not base64!", "illegal base64 data at input byte 3"},
      {"QUJD\nREVG*", "illegal base64 data at input byte 9"},
      {b64::Encode(std::string(15, 'x')), "encrypted item too short"},
      {b64::Encode(salt), "ciphertext too short"},
      {b64::Encode(salt + b64::Encode(std::string(15, '\0'), b64::Alphabet::kUrlSafe)),
       "ciphertext too short"},
  };
  for (const auto& c : cases) {
    auto got = ReadEncryptedItem(kKey, c.item);
    ASSERT_FALSE(got.has_value()) << c.item;
    EXPECT_EQ(got.error().message(), c.error) << c.item;
  }
  // Exactly the salt and sixteen zero bytes: the empty plaintext.
  EXPECT_EQ(ReadEncryptedItem(kKey, b64::Encode(salt + b64::Encode(std::string(16, '\0'),
                                                                   b64::Alphabet::kUrlSafe)))
                .value(),
            "");
}

TEST(EncryptedItem, KeyOfTheWrongSizeIsRefusedBothWays) {
  EXPECT_EQ(MakeEncryptedItem("short", "x").error().message(), "crypto/aes: invalid key size 5");
  // Reading needs a well-formed item, so that the key is what gets refused.
  const std::string item = MakeEncryptedItem(kKey, "x").value();
  EXPECT_EQ(ReadEncryptedItem("short", item).error().message(), "crypto/aes: invalid key size 5");
}

TEST(EncryptedItem, WrongKeyReadsGarbage) {
  const std::string item = MakeEncryptedItem(kKey, "the debug level 3").value();
  // This key has a valid length, so the decryption succeeds and only the content differs.
  auto got = ReadEncryptedItem(std::string(32, 'z'), item);
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(*got, "the debug level 3");
}

}  // namespace
}  // namespace vt_common
