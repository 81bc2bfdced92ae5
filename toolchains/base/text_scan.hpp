// Fast scans over text for the receiving and sending paths, which look at
// every byte of every message: each returns the offset of the first byte at
// or after `from` that ends a run of one kind, or text.size(). Sixteen
// bytes at a time with SSE2 where the target has it, a byte table otherwise;
// both give the same results.
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace toolchains {

// Runs of the Base64 alphabet with padding: A-Z a-z 0-9 + / =.
[[nodiscard]] size_t Base64RunEnd(std::string_view text, size_t from);

// Runs of printable ASCII (0x20 to 0x7e) other than " \ < > &: bytes that
// a JSON string holds as they are, both when written and when read.
[[nodiscard]] size_t PlainJsonRunEnd(std::string_view text, size_t from);

// The same scans one byte at a time, for tests.
[[nodiscard]] size_t Base64RunEndBytewiseForTest(std::string_view text, size_t from);
[[nodiscard]] size_t PlainJsonRunEndBytewiseForTest(std::string_view text, size_t from);

}  // namespace toolchains
