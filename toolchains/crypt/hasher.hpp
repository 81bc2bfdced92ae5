// THasher: maps a digest mode name to its digest function. NewHasher
// registers exactly one mode, "md5". The map is filled at creation and only
// read afterwards, so one THasher may be shared by any number of threads.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "toolchains/base/result.hpp"

namespace toolchains::crypt {

// Takes bytes, returns the digest bytes.
using HashFunction = std::function<Result<std::string>(std::string_view data)>;

struct THasher {
  std::map<std::string, HashFunction, std::less<>> hashHandlerMap;

  // The digest of `data` in `mode`, or the error
  // "no hash handler associated with mode <mode>".
  [[nodiscard]] Result<std::string> Hash(std::string_view data, std::string_view mode) const;
};

[[nodiscard]] THasher NewHasher();

// The 16-byte MD5 digest of `data`; fails only where no provider offers MD5.
[[nodiscard]] Result<std::string> md5hash(std::string_view data);

}  // namespace toolchains::crypt
