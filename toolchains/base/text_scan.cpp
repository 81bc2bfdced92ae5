/*
 * Finds the end of a run of accepted bytes, in blocks of sixteen where SSE2 is available. The wide
 * loop runs while a full block remains and returns at the first block that holds a stop; the
 * shorter tail goes on from the same offset through a lookup table. Without SSE2 the table does
 * the whole scan. Each accepted set is therefore written twice, as a table and as lane compares,
 * and a change to one must be made in the other.
 */
#include "toolchains/base/text_scan.hpp"

#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace toolchains {
namespace {

constexpr std::array<bool, 256> kBase64Run = [] {
  std::array<bool, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : {'+', '/', '='}) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

constexpr std::array<bool, 256> kPlainJsonRun = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c <= 0x7e; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

// The index goes through unsigned char because a negative char would index outside the table. An
// `i` at or past the end comes back unchanged.
size_t Bytewise(const std::array<bool, 256>& run, std::string_view text, size_t i) {
  while (i < text.size() && run[static_cast<unsigned char>(text[i])]) ++i;
  return i;
}

#if defined(__SSE2__)
// Lanes with lo <= c <= hi; lo > 0 and hi < 0x80, so bytes of 0x80 and
// above, negative as signed, never match.
__m128i InRange(__m128i v, char lo, char hi) {
  // Both compares are strict, so each bound moves out by one: for '0' to '9' a byte must be above
  // 0x2f and below 0x3a.
  return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                       _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(hi + 1))));
}

__m128i Is(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }

// The load needs no alignment, so `i` can be any offset, but sixteen bytes must be readable from
// there; the loop conditions of the callers ensure that.
__m128i Load(std::string_view text, size_t i) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
}

// Offset of the first lane set in `stop` (a lane mask), from i.
size_t FirstStop(__m128i stop, size_t i) {
  // The mask has one bit per lane, the first lane lowest, so a mask of 0x0008 at i = 16 gives 19.
  // Counting zeros of an empty mask is undefined, hence the callers test Any first.
  return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(_mm_movemask_epi8(stop))));
}

bool Any(__m128i stop) { return _mm_movemask_epi8(stop) != 0; }
#endif

}  // namespace

size_t Base64RunEnd(std::string_view text, size_t from) {
  size_t i = from;
#if defined(__SSE2__)
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i v = Load(text, i);
    const __m128i ok =
        _mm_or_si128(_mm_or_si128(InRange(v, 'A', 'Z'), InRange(v, 'a', 'z')),
                     _mm_or_si128(InRange(v, '0', '9'),
                                  _mm_or_si128(Is(v, '+'), _mm_or_si128(Is(v, '/'), Is(v, '=')))));
    // XOR with all ones inverts the mask: lanes outside the alphabet become the set ones.
    const __m128i stop = _mm_xor_si128(ok, _mm_set1_epi8(static_cast<char>(0xff)));
    if (Any(stop)) return FirstStop(stop, i);
  }
#endif
  return Bytewise(kBase64Run, text, i);
}

size_t PlainJsonRunEnd(std::string_view text, size_t from) {
  size_t i = from;
#if defined(__SSE2__)
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i v = Load(text, i);
    // Signed: below 0x20 catches the control bytes and every byte >= 0x80.
    const __m128i outside = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), Is(v, 0x7f));
    const __m128i special =
        _mm_or_si128(_mm_or_si128(Is(v, '"'), Is(v, '\\')),
                     _mm_or_si128(_mm_or_si128(Is(v, '<'), Is(v, '>')), Is(v, '&')));
    const __m128i stop = _mm_or_si128(outside, special);
    if (Any(stop)) return FirstStop(stop, i);
  }
#endif
  return Bytewise(kPlainJsonRun, text, i);
}

size_t Base64RunEndBytewiseForTest(std::string_view text, size_t from) {
  return Bytewise(kBase64Run, text, from);
}

size_t PlainJsonRunEndBytewiseForTest(std::string_view text, size_t from) {
  return Bytewise(kPlainJsonRun, text, from);
}

}  // namespace toolchains
