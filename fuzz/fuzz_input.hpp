// Helpers shared by the fuzzing programs of this folder: how an input is
// cut into the pieces a reader sees, and the fixed key and salt that seal a
// plaintext, so a run is repeatable and reaches the parsers behind the
// decryption.
//
// Chunked input: a sequence of (2-byte little-endian length, then that many
// bytes) records; a length past the input's end takes what is left. The
// length is reduced modulo (max_chunk + 1), so every chunk size up to
// max_chunk is reachable. The seed writer (make_seeds.cpp) uses AppendChunk
// to write the same form.
//
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "toolchains/base/log_fn.hpp"
#include "toolchains/crypt/aes_cfb.hpp"
#include "vt_common/encrypted_item.hpp"

namespace vt_fuzz {

// 32 bytes: the cluster's AES-256 key size.
inline constexpr std::string_view kKey = "0123456789abcdefghijklmnopqrstuv";

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::vector<std::string_view> Chunks(std::string_view input, size_t max_chunk) {
  std::vector<std::string_view> chunks;
  size_t pos = 0;
  while (pos + 2 <= input.size()) {
    const size_t raw = static_cast<uint8_t>(input[pos]) |
                       (static_cast<size_t>(static_cast<uint8_t>(input[pos + 1])) << 8);
    pos += 2;
    const size_t size = std::min(raw % (max_chunk + 1), input.size() - pos);
    chunks.push_back(input.substr(pos, size));
    pos += size;
  }
  return chunks;
}

inline void AppendChunk(std::string& out, std::string_view chunk) {
  out.push_back(static_cast<char>(chunk.size() & 0xff));
  out.push_back(static_cast<char>((chunk.size() >> 8) & 0xff));
  out.append(chunk);
}

// The encrypted item of `plaintext` under kKey with a fixed salt.
inline std::string Seal(std::string_view plaintext) {
  toolchains::crypt::Salt salt{};
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<unsigned char>(i * 7 + 1);
  auto item = vt_common::MakeEncryptedItemWithSalt(kKey, salt, plaintext);
  if (!item) __builtin_trap();  // a fixed valid key cannot fail
  return *item;
}

// A log callback that only touches the text, so a bad view is caught.
inline const toolchains::LogFn& SinkLog() {
  static const toolchains::LogFn log = [](int, std::string_view text) {
    volatile size_t sum = 0;
    for (char c : text) sum = sum + static_cast<unsigned char>(c);
  };
  return log;
}

}  // namespace vt_fuzz
