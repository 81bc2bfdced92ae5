#include "toolchains/base/base64.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "toolchains/base/string_resize.hpp"

namespace toolchains::base64 {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the decoding tables assume a little-endian store");

constexpr std::string_view kStandardChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xFF;
constexpr uint32_t kBadWord = 0x01000000;  // set in a decoded word when a character is bad

// Two output characters for every 12-bit input value.
using PairTable = std::array<char, 2 * 4096>;
// Decoded 6-bit value per character, kInvalid when outside the alphabet.
using ValueTable = std::array<uint8_t, 256>;
// Per position in a group, the character's bits already placed in the
// little-endian 3-byte output word; a bad character sets kBadWord.
using WordTables = std::array<std::array<uint32_t, 256>, 4>;

constexpr PairTable MakePairs(std::string_view chars) {
  PairTable t{};
  for (size_t v = 0; v < 4096; ++v) {
    t[2 * v] = chars[v >> 6];
    t[2 * v + 1] = chars[v & 63];
  }
  return t;
}

constexpr ValueTable MakeValues(std::string_view chars) {
  ValueTable t{};
  for (auto& v : t) v = kInvalid;
  for (size_t i = 0; i < chars.size(); ++i) t[static_cast<uint8_t>(chars[i])] = i;
  return t;
}

constexpr WordTables MakeWords(std::string_view chars) {
  WordTables t{};
  for (auto& row : t)
    for (auto& w : row) w = kBadWord | 0x00FFFFFF;
  for (uint32_t i = 0; i < chars.size(); ++i) {
    const auto c = static_cast<uint8_t>(chars[i]);
    t[0][c] = i << 2;
    t[1][c] = (i >> 4) | ((i & 0x0F) << 12);
    t[2][c] = ((i >> 2) << 8) | ((i & 0x03) << 22);
    t[3][c] = i << 16;
  }
  return t;
}

struct Tables {
  PairTable pairs;
  ValueTable values;
  WordTables words;
};

constexpr Tables kStandard{MakePairs(kStandardChars), MakeValues(kStandardChars),
                           MakeWords(kStandardChars)};
constexpr Tables kUrlSafe{MakePairs(kUrlSafeChars), MakeValues(kUrlSafeChars),
                          MakeWords(kUrlSafeChars)};

const Tables& TablesFor(Alphabet a) { return a == Alphabet::kStandard ? kStandard : kUrlSafe; }

inline uint32_t GroupWord(const WordTables& w, const unsigned char* in) {
  return w[0][in[0]] | w[1][in[1]] | w[2][in[2]] | w[3][in[3]];
}

bool IsNewline(unsigned char c) { return c == '\n' || c == '\r'; }

struct Quantum {
  size_t next;                       // input offset after the group
  size_t written;                    // bytes produced by the group
  std::optional<size_t> corrupt_at;  // first offending input offset
};

// Decodes one group of up to four characters starting at `si`, skipping
// line breaks and handling fill characters. Used where the fast loop finds
// anything but four plain alphabet characters.
Quantum DecodeQuantum(const ValueTable& values, std::string_view src, size_t si, char* dst) {
  uint8_t dbuf[4] = {0, 0, 0, 0};
  int dlen = 4;
  std::optional<size_t> trailing;
  for (int j = 0; j < 4; ++j) {
    if (si == src.size()) {
      if (j == 0) return {si, 0, std::nullopt};
      return {si, 0, si - j};  // a group cut short: the fill is missing
    }
    const auto in = static_cast<unsigned char>(src[si++]);
    if (const uint8_t v = values[in]; v != kInvalid) {
      dbuf[j] = v;
      continue;
    }
    if (IsNewline(in)) {
      --j;
      continue;
    }
    if (in != '=' || j < 2) return {si, 0, si - 1};
    if (j == 2) {  // "==" is expected; the first "=" is consumed
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si == src.size()) return {si, 0, src.size()};
      if (src[si] != '=') return {si, 0, si - 1};
      ++si;
    }
    while (si < src.size() && IsNewline(src[si])) ++si;
    if (si < src.size()) trailing = si;  // text after the fill
    dlen = j;
    break;
  }
  const uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 |
                       uint32_t{dbuf[3]};
  dst[0] = static_cast<char>(val >> 16);
  if (dlen >= 3) dst[1] = static_cast<char>(val >> 8);
  if (dlen == 4) dst[2] = static_cast<char>(val);
  return {si, static_cast<size_t>(dlen - 1), trailing};
}

}  // namespace

void EncodeTo(std::string_view bytes, Alphabet alphabet, char* out) {
  const char* pairs = TablesFor(alphabet).pairs.data();
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  // Six bytes at a time through one 64-bit load (eight readable bytes).
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, in, 8);
    v = __builtin_bswap64(v) >> 16;  // the first six bytes, big-endian, in 48 bits
    std::memcpy(out, pairs + 2 * ((v >> 36) & 0xFFF), 2);
    std::memcpy(out + 2, pairs + 2 * ((v >> 24) & 0xFFF), 2);
    std::memcpy(out + 4, pairs + 2 * ((v >> 12) & 0xFFF), 2);
    std::memcpy(out + 6, pairs + 2 * (v & 0xFFF), 2);
    in += 6, n -= 6, out += 8;
  }
  while (n >= 3) {
    const uint32_t v = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
    std::memcpy(out, pairs + 2 * (v >> 12), 2);
    std::memcpy(out + 2, pairs + 2 * (v & 0xFFF), 2);
    in += 3, n -= 3, out += 4;
  }
  if (n == 0) return;
  const uint32_t v = uint32_t{in[0]} << 16 | (n == 2 ? uint32_t{in[1]} << 8 : 0);
  std::memcpy(out, pairs + 2 * (v >> 12), 2);
  out[2] = n == 2 ? pairs[2 * (v & 0xFFF)] : '=';
  out[3] = '=';
}

std::string Encode(std::string_view bytes, Alphabet alphabet) {
  std::string out;
  AppendEncoded(bytes, alphabet, out);
  return out;
}

void AppendEncoded(std::string_view bytes, Alphabet alphabet, std::string& out) {
  const size_t old = out.size();
  ResizeForOverwrite(out, old + EncodedLen(bytes.size()));
  EncodeTo(bytes, alphabet, out.data() + old);
}

DecodeStatus DecodeTo(std::string_view text, Alphabet alphabet, char* out) {
  const Tables& t = TablesFor(alphabet);
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  const size_t len = text.size();
  size_t si = 0;
  size_t n = 0;
  while (true) {
    // Plain groups; the 4-byte store needs a following group to stay in room.
    while (len - si >= 8) {
      const uint32_t w = GroupWord(t.words, src + si);
      if (w & kBadWord) break;
      std::memcpy(out + n, &w, 4);
      si += 4, n += 3;
    }
    while (len - si >= 4) {
      const uint32_t w = GroupWord(t.words, src + si);
      if (w & kBadWord) break;
      out[n] = static_cast<char>(w), out[n + 1] = static_cast<char>(w >> 8);
      out[n + 2] = static_cast<char>(w >> 16);
      si += 4, n += 3;
    }
    if (si == len) return {n, std::nullopt};
    const Quantum q = DecodeQuantum(t.values, text, si, out + n);
    si = q.next;
    n += q.written;
    if (q.corrupt_at) return {n, q.corrupt_at};
    if (si == len) return {n, std::nullopt};
  }
}

PartialDecode DecodePartial(std::string_view text, Alphabet alphabet) {
  PartialDecode result;
  ResizeForOverwrite(result.bytes, MaxDecodedLen(text.size()));
  const DecodeStatus s = DecodeTo(text, alphabet, result.bytes.data());
  result.bytes.resize(s.written);
  result.corrupt_at = s.corrupt_at;
  return result;
}

Result<std::string> Decode(std::string_view text, Alphabet alphabet) {
  PartialDecode d = DecodePartial(text, alphabet);
  if (d.corrupt_at) return Fail(CorruptInputText(*d.corrupt_at));
  return std::move(d.bytes);
}

std::string CorruptInputText(size_t offset) {
  return "illegal base64 data at input byte " + std::to_string(offset);
}

}  // namespace toolchains::base64
