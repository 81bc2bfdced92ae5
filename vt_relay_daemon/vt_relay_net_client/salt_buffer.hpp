// SaltBuffer: the relay's initialisation vectors, drawn from the process's
// cryptographic generator a few hundred at a time instead of one call per
// alert (each call of the generator costs a lock and a fork check).
//
// A buffer of unused salts is only as safe as the guarantee that no other
// process holds a copy of it: a child made by fork() would inherit the
// buffer and seal its messages with the parent's next salts. The relay
// starts no children once it runs, so one buffer per sending thread is
// never copied. Do not use it in a process that forks without exec.
//
// Not thread-safe: one per thread.
#pragma once

#include <array>
#include <cstddef>

#include "toolchains/base/result.hpp"
#include "toolchains/crypt/aes_cfb.hpp"

namespace vt_relay_net_client {

class SaltBuffer {
 public:
  static constexpr size_t kSaltsPerDraw = 256;

  // The next unused salt; refills the buffer when it is used up. Fails only
  // when the generator fails.
  [[nodiscard]] toolchains::Result<toolchains::crypt::Salt> Next();

 private:
  std::array<unsigned char, kSaltsPerDraw * toolchains::crypt::kSaltSize> bytes_{};
  size_t used_ = kSaltsPerDraw;  // salts of bytes_ already handed out
};

}  // namespace vt_relay_net_client
