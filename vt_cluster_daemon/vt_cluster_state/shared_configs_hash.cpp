// The tree hash of the shared agent configuration (HashConfigDirectories)
// and the map built from it at start. The walk goes through the tree in
// lexical order without following symbolic links; every directory that
// holds an entry gets a key (its path relative to the top, "root" for the
// top itself), every entry that is not a directory is read and digested
// under its directory's key and its base name. The first error ends the
// walk and is returned; callers then keep their previous map.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "toolchains/file_tools/file_read.hpp"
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
  TreeHasher(const toolchains::crypt::THasher& hasher, TVTSharedConfigHashMap& out)
      : hasher_(hasher), out_(out) {}

  // `key` is the directory key of `dir` itself.
  toolchains::Status WalkDirectory(const std::string& dir, const std::string& key) {
    auto names = SortedNames(dir);
    if (!names) return std::unexpected(names.error());
    for (const std::string& name : *names) {
      const std::string path = dir + "/" + name;
      out_[key];  // the entry's directory gets its key
      struct stat info {};
      if (::lstat(path.c_str(), &info) != 0) return ft::PathError("lstat", path, errno);
      if (S_ISDIR(info.st_mode)) {
        const std::string sub_key = key == "root" ? name : key + "/" + name;
        if (auto status = WalkDirectory(path, sub_key); !status) return status;
        continue;
      }
      auto bytes = ft::FileReadBytes(path);
      if (!bytes) return std::unexpected(bytes.error());
      auto digest = hasher_.Hash(*bytes, "md5");
      if (!digest) return std::unexpected(digest.error());
      out_[key][name] = std::move(*digest);
    }
    return {};
  }

 private:
  const toolchains::crypt::THasher& hasher_;
  TVTSharedConfigHashMap& out_;
};

}  // namespace

toolchains::Result<TVTSharedConfigHashMap> TVTClusterState::HashConfigDirectories(
    const std::string& top) const {
  struct stat info {};
  if (::lstat(top.c_str(), &info) != 0) return ft::PathError("lstat", top, errno);
  if (!S_ISDIR(info.st_mode)) return ft::PathError("lstat", top, ENOTDIR);
  TVTSharedConfigHashMap map;
  map["root"];  // the top itself
  TreeHasher walker(Hasher, map);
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
