/*
 * Checks the encoder and decoder against fixed texts with known results and against random bytes
 * encoded by a second, slower routine kept here. Encoded text is mostly decoded again, so one case
 * covers both directions. Malformed text goes through DecodePartial, which yields the kept bytes
 * along with the offset, and through Decode where the message wording matters. The random
 * generators have constant seeds, so a failing run can be repeated.
 */
#include "toolchains/base/base64.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace toolchains::base64 {
namespace {

// Bit-by-bit reference encoder, independent of the table-driven one.
std::string ReferenceEncode(std::string_view bytes, Alphabet alphabet) {
  const std::string chars =
      std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") +
      (alphabet == Alphabet::kStandard ? "+/" : "-_");
  std::string out;
  // Never masked: older bits fall off the top, and at most 13 low bits are pending at once, well
  // within 32.
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += chars[(acc >> bits) & 63];
    }
  }
  // Pads the leftover bits with zeros on the right. For "f" (0x66) the loop emits 0x66 >> 2 = 25,
  // "Z", and leaves two bits; (0x66 << 4) & 63 = 32 gives "g", then the fill makes "Zg==".
  if (bits > 0) out += chars[(acc << (6 - bits)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

std::string RandomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Base64, EncodesTheStandardTestVectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Encode(plain), encoded);
    auto back = Decode(encoded);
    ASSERT_TRUE(back.has_value()) << encoded;
    EXPECT_EQ(*back, plain);
  }
}

TEST(Base64, UrlSafeAlphabetUsesMinusAndUnderscore) {
  // The 24 bits split into 62, 63, 62, 63, so only the two characters that differ between the
  // alphabets appear.
  const std::string bytes = "\xfb\xff\xbf";
  EXPECT_EQ(Encode(bytes, Alphabet::kStandard), "+/+/");
  EXPECT_EQ(Encode(bytes, Alphabet::kUrlSafe), "-_-_");
  EXPECT_EQ(Decode("-_-_", Alphabet::kUrlSafe).value(), bytes);
  // Each alphabet rejects the other's two special characters.
  EXPECT_EQ(Decode("-_-_", Alphabet::kStandard).error().message(),
            "illegal base64 data at input byte 0");
  // "AA" belongs to both alphabets, so the offset is 2 and not the start of the group.
  EXPECT_EQ(Decode("AA+/", Alphabet::kUrlSafe).error().message(),
            "illegal base64 data at input byte 2");
}

TEST(Base64, AgreesWithTheReferenceOnEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  for (auto alphabet : {Alphabet::kStandard, Alphabet::kUrlSafe}) {
    // These lengths give every remainder modulo 3, and lie on both sides of the 8 bytes EncodeTo
    // needs for its wide load.
    for (size_t n = 0; n < 200; ++n) {
      const std::string bytes = RandomBytes(rng, n);
      const std::string want = ReferenceEncode(bytes, alphabet);
      ASSERT_EQ(Encode(bytes, alphabet), want) << n;
      auto back = Decode(want, alphabet);
      ASSERT_TRUE(back.has_value()) << n;
      ASSERT_EQ(*back, bytes) << n;
    }
  }
}

TEST(Base64, AppendEncodedKeepsWhatIsThere) {
  std::string out = "60:";
  AppendEncoded("foob", Alphabet::kStandard, out);
  EXPECT_EQ(out, "60:Zm9vYg==");
}

// Offsets of the first offending character; -1 for valid input.
TEST(Base64, ReportsTheOffsetOfTheFirstOffendingCharacter) {
  // A missing fill is reported where the text ends ("AA=" gives 3), but a group cut short without
  // any fill is reported at its start ("AAAAA" and "AAAAAA" both give 4). Text after a complete
  // fill is reported at its first character, as in "AA==A".
  const struct {
    std::string_view text;
    long corrupt_at;
  } cases[] = {
      {"", -1},
      {"\n", -1},
      {"AAA=\n", -1},
      {"AAAA\n", -1},
      {"AA==", -1},
      {"AAA=", -1},
      {"AAAA", -1},
      {"AA\r\nAA", -1},
      {"!!!!", 0},
      {"====", 0},
      {"x===", 1},
      {"=AAA", 0},
      {"A=AA", 1},
      {"AA=A", 2},
      {"AA==A", 4},
      {"AAA=AAAA", 4},
      {"AAAAA", 4},
      {"AAAAAA", 4},
      {"A=", 1},
      {"A==", 1},
      {"AA=", 3},
      {"AAAAAA=", 7},
      {"YWJjZA=====", 8},
      {"A!\n", 1},
      {"A=\n", 1},
      {"AAAAAAAAAAAA\nA", 13},
      {"AAAAAAAAAAAAAAA ", 15},
  };
  for (const auto& c : cases) {
    const PartialDecode d = DecodePartial(c.text);
    if (c.corrupt_at < 0) {
      EXPECT_FALSE(d.corrupt_at.has_value()) << c.text;
    } else {
      // Must be an ASSERT, since the next line dereferences the optional.
      ASSERT_TRUE(d.corrupt_at.has_value()) << c.text;
      EXPECT_EQ(*d.corrupt_at, static_cast<size_t>(c.corrupt_at)) << c.text;
    }
  }
}

TEST(Base64, KeepsTheBytesOfCompleteGroupsBeforeTheError) {
  // In the second case the line feed sends the second group to the slow path, which still yields
  // "DEF"; the "?" then starts a group of its own at offset 9.
  const struct {
    std::string_view text;
    std::string_view bytes;
    size_t corrupt_at;
  } cases[] = {
      {"QUJD!UJD", "ABC", 4},
      {"QUJDRE\nVG?", "ABCDEF", 9},  // the line feed is skipped, not an error
      {"QUJDRQ!=", "ABC", 6},        // the broken group yields nothing
      {"QUJDRQ==QQ", "ABCE", 8},     // text after the fill: the group still counts
      {"QUJDREVGR0hJSktM\n-", "ABCDEFGHIJKL", 17},
      {"QUJ", "", 0},  // a group cut short at the end
  };
  for (const auto& c : cases) {
    const PartialDecode d = DecodePartial(c.text);
    EXPECT_EQ(d.bytes, c.bytes) << c.text;
    ASSERT_TRUE(d.corrupt_at.has_value()) << c.text;
    EXPECT_EQ(*d.corrupt_at, c.corrupt_at) << c.text;
    EXPECT_EQ(Decode(c.text).error().message(),
              "illegal base64 data at input byte " + std::to_string(c.corrupt_at));
  }
}

TEST(Base64, IgnoresUnusedLowBitsOfTheLastGroup) {
  // "R" is 17, binary 010001: its top two bits complete the "A" and the low four are dropped, so
  // "QR==" decodes like "QQ==". In "QUL=" the two low bits of "L" are dropped.
  EXPECT_EQ(Decode("QR==").value(), "A");
  EXPECT_EQ(Decode("QUL=").value(), "AB");
}

TEST(Base64, BadCharacterAnywhereInALongTextStopsAtThatGroup) {
  std::mt19937 rng(11);
  const std::string bytes = RandomBytes(rng, 3000);
  const std::string text = Encode(bytes);
  // 3000 bytes encode to 4000 characters without fill. 1000 to 1003 are the four places within one
  // group; 3999 lies in the last group, which the decoder's 8-character loop leaves to the
  // 4-character one.
  for (size_t pos : {0ul, 5ul, 1000ul, 1001ul, 1002ul, 1003ul, 3995ul, 3999ul}) {
    std::string broken = text;
    broken[pos] = '*';
    const PartialDecode d = DecodePartial(broken);
    ASSERT_TRUE(d.corrupt_at.has_value());
    EXPECT_EQ(*d.corrupt_at, pos);
    // The division rounds down to whole groups: position 1002 is in group 250, so 750 bytes
    // remain.
    EXPECT_EQ(d.bytes, bytes.substr(0, pos / 4 * 3)) << pos;
  }
}

}  // namespace
}  // namespace toolchains::base64
