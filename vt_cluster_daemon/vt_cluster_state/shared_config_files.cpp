/*
 * Turns a directory key and a file name, both plain text, into an open directory descriptor or a
 * path text. The two checks look at the text alone and both rely on ComponentCheck, while the key
 * check and the walk split keys through the same ForEachComponent, so they agree on where
 * components begin. The walk runs no check of its own: a key must pass
 * SharedConfigDirectoryKeyCheck first, since O_NOFOLLOW does not stop "..".
 */
#include "vt_cluster_daemon/vt_cluster_state/shared_config_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "toolchains/file_tools/path_error.hpp"

namespace vt_cluster_state {
namespace {

namespace ft = toolchains::file_tools;

constexpr size_t kMaxComponentBytes = 255;
constexpr size_t kMaxKeyBytes = 1024;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

toolchains::Status ComponentCheck(std::string_view part) {
  if (part.empty()) return toolchains::Fail("empty path component");
  if (part == "." || part == "..") return toolchains::Fail("dot path component");
  if (part.size() > kMaxComponentBytes) return toolchains::Fail("path component too long");
  for (const char c : part) {
    // Without the cast, a signed char would make bytes from 0x80 up negative, and UTF-8 names
    // would be refused as control bytes.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return toolchains::Fail("control byte in path");
  }
  return {};
}

// Calls fn with each component and whether it is the last, stopping at the first failure. "a/"
// yields "a" and then an empty last component, which is how a trailing slash reaches
// ComponentCheck.
template <typename Fn>
toolchains::Status ForEachComponent(std::string_view key, Fn&& fn) {
  while (true) {
    const size_t slash = key.find('/');
    if (auto status = fn(key.substr(0, slash), slash == std::string_view::npos); !status) {
      return status;
    }
    if (slash == std::string_view::npos) return {};
    key.remove_prefix(slash + 1);
  }
}

}  // namespace

toolchains::Status SharedConfigDirectoryKeyCheck(std::string_view key) {
  if (key == kSharedConfigRootKey) return {};
  if (key.empty()) return toolchains::Fail("empty directory key");
  if (key.size() > kMaxKeyBytes) return toolchains::Fail("directory key too long");
  if (key.front() == '/') return toolchains::Fail("absolute directory key");
  return ForEachComponent(key, [](std::string_view part, bool) { return ComponentCheck(part); });
}

toolchains::Status SharedConfigFileNameCheck(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return toolchains::Fail("file name holds '/'");
  return ComponentCheck(name);
}

toolchains::Result<ft::UniqueFd> OpenSharedConfigDirectory(const std::string& top,
                                                           std::string_view key, bool create_last) {
  // O_NOFOLLOW is left out here, so top itself may be a link; the ban starts with the first
  // component.
  auto dir = ft::OpenFile(top, O_RDONLY | O_DIRECTORY);
  if (!dir || key == kSharedConfigRootKey) return dir;
  std::string walked = top;
  toolchains::Status status = ForEachComponent(key, [&](std::string_view part, bool last) {
    const std::string name(part);
    walked += "/" + name;
    int fd = ::openat(dir->get(), name.c_str(), kDirFlags | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && last && create_last) {
      // EEXIST means something else made the entry first; the openat that follows still demands a
      // real directory, not a link.
      while (::mkdirat(dir->get(), name.c_str(), 0770) != 0) {
        if (errno == EINTR) continue;
        if (errno == EEXIST) break;
        return toolchains::Status(ft::PathError("mkdir", walked, errno));
      }
      fd = ::openat(dir->get(), name.c_str(), kDirFlags | O_CLOEXEC);
    }
    if (fd < 0) return toolchains::Status(ft::PathError("open", walked, errno));
    *dir = ft::UniqueFd(fd);
    return toolchains::Status{};
  });
  if (!status) return std::unexpected(status.error());
  return dir;
}

std::string SharedConfigPath(const std::string& top, std::string_view key, std::string_view name) {
  if (key == kSharedConfigRootKey) return top + "/" + std::string(name);
  return top + "/" + std::string(key) + "/" + std::string(name);
}

}  // namespace vt_cluster_state
