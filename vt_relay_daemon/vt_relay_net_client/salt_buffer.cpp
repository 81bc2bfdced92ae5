#include "vt_relay_daemon/vt_relay_net_client/salt_buffer.hpp"

#include <cstring>

#include "toolchains/crypt/random.hpp"

namespace vt_relay_net_client {

namespace crypt = toolchains::crypt;

toolchains::Result<crypt::Salt> SaltBuffer::Next() {
  if (used_ == kSaltsPerDraw) {
    if (auto s = crypt::FillRandom(bytes_); !s) return std::unexpected(s.error());
    used_ = 0;
  }
  crypt::Salt salt;
  unsigned char* from = bytes_.data() + used_ * crypt::kSaltSize;
  std::memcpy(salt.data(), from, salt.size());
  // A salt handed out is not kept: nothing can hand it out again.
  std::memset(from, 0, salt.size());
  ++used_;
  return salt;
}

}  // namespace vt_relay_net_client
