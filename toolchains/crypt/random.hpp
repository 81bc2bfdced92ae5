// Random bytes from the process's cryptographic generator (OpenSSL's DRBG,
// seeded and reseeded from the operating system's random source, and safe
// across fork). Any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "toolchains/base/result.hpp"

namespace toolchains::crypt {

inline constexpr size_t kSaltSize = 16;  // the AES-CFB initialisation vector
inline constexpr size_t kKeySize = 32;   // the master key and the exchange key (AES-256)

// `numBytes` random bytes, or the generator's error.
[[nodiscard]] Result<std::string> _genRandomBytes(size_t numBytes);
[[nodiscard]] Result<std::string> GenerateSalt();  // 16 bytes
[[nodiscard]] Result<std::string> GenerateKey();   // 32 bytes

// Fills `out` with random bytes.
[[nodiscard]] Status FillRandom(std::span<unsigned char> out);

}  // namespace toolchains::crypt
