// The tree hash of the shared agent configuration (HashConfigDirectories)
// and the map built from it at start. The walk goes through the tree in
// lexical order without following symbolic links; every directory that
// holds an entry gets a key (its path relative to the top, "root" for the
// top itself), every regular file is read and digested under its
// directory's key and its base name. Other entries (links, FIFOs, sockets,
// devices) are never opened: a FIFO would block the walk for ever. They
// are skipped and named in `skipped`, like a top-level directory named
// "root", whose key would be the top's own. A file is opened without
// following links and without blocking, and taken only when the opened
// file is regular. The first error ends the walk and is returned; callers
// then keep their previous map.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "toolchains/file_tools/fd_io.hpp"
#include "toolchains/file_tools/path_error.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace vt_cluster_state {
namespace {

namespace ft = toolchains::file_tools;

toolchains::Result<std::vector<std::string>> SortedNames(const std::string& dir) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return ft::PathError("open", dir, errno);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(handle)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(handle);
  if (err != 0) return ft::PathError("readdirent", dir, err);
  std::sort(names.begin(), names.end());
  return names;
}

class TreeHasher {
 public:
  TreeHasher(const toolchains::crypt::THasher& hasher, TVTSharedConfigHashMap& out,
             std::vector<std::string>* skipped)
      : hasher_(hasher), out_(out), skipped_(skipped) {}

  // `key` is the directory key of `dir` itself.
  toolchains::Status WalkDirectory(const std::string& dir, const std::string& key) {
    auto names = SortedNames(dir);
    if (!names) return std::unexpected(names.error());
    for (const std::string& name : *names) {
      const std::string path = dir + "/" + name;
      out_[key];  // the entry's directory gets its key
      struct stat info {};
      if (::lstat(path.c_str(), &info) != 0) return ft::PathError("lstat", path, errno);
      if (S_ISDIR(info.st_mode) && key == "root" && name == "root") {
        Skip(path);
        continue;
      }
      if (S_ISDIR(info.st_mode)) {
        const std::string sub_key = key == "root" ? name : key + "/" + name;
        if (auto status = WalkDirectory(path, sub_key); !status) return status;
        continue;
      }
      if (!S_ISREG(info.st_mode)) {
        Skip(path);
        continue;
      }
      auto bytes = ReadRegular(path);
      if (!bytes) return std::unexpected(bytes.error());
      if (!*bytes) {
        Skip(path);
        continue;
      }
      auto digest = hasher_.Hash(**bytes, "md5");
      if (!digest) return std::unexpected(digest.error());
      out_[key][name] = std::move(*digest);
    }
    return {};
  }

 private:
  void Skip(const std::string& path) {
    if (skipped_ != nullptr) skipped_->push_back(path);
  }
  // The content of a regular file; none when what opened is not one.
  static toolchains::Result<std::optional<std::string>> ReadRegular(const std::string& path) {
    auto fd = ft::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) return std::unexpected(fd.error());
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0) return ft::PathError("fstat", path, errno);
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    auto bytes = ft::ReadAll(fd->get(), path);
    if (!bytes) return std::unexpected(bytes.error());
    return std::optional<std::string>(std::move(*bytes));
  }

  const toolchains::crypt::THasher& hasher_;
  TVTSharedConfigHashMap& out_;
  std::vector<std::string>* skipped_;
};

}  // namespace

toolchains::Result<TVTSharedConfigHashMap> TVTClusterState::HashConfigDirectories(
    const std::string& top, std::vector<std::string>* skipped) const {
  struct stat info {};
  if (::lstat(top.c_str(), &info) != 0) return ft::PathError("lstat", top, errno);
  if (!S_ISDIR(info.st_mode)) return ft::PathError("lstat", top, ENOTDIR);
  TVTSharedConfigHashMap map;
  map["root"];  // the top itself
  TreeHasher walker(Hasher, map, skipped);
  if (auto status = walker.WalkDirectory(top, "root"); !status) {
    return std::unexpected(status.error());
  }
  return map;
}

toolchains::Status TVTClusterState::InitSharedAgentConfigsHashMap() {
  auto map = HashConfigDirectories(Paths.SharedDir());
  if (!map) {
    return toolchains::Fail("TVTClusterState:InitSharedAgentConfigsHashMap:error - " +
                            map.error().message());
  }
  SharedAgentConfigsHashMap = std::move(*map);
  return {};
}

}  // namespace vt_cluster_state
