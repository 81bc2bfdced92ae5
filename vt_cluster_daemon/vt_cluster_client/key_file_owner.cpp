/*
 * Turns a user name and a group name into numeric ids through the system's reentrant lookups, and
 * sets the owner of a path from such ids, with no state kept between calls.
 */
#include "vt_cluster_daemon/vt_cluster_client/key_file_owner.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vt_cluster_client {
namespace {

constexpr size_t kMaxLookupBuffer = size_t{1} << 20;

// Runs a reentrant name lookup, growing its buffer while it reports ERANGE.
template <typename Entry, typename Lookup>
bool LookupByName(const std::string& name, Entry& entry, Lookup lookup) {
  std::vector<char> buf(4096);
  for (;;) {
    Entry* found = nullptr;
    const int err = lookup(name.c_str(), &entry, buf.data(), buf.size(), &found);
    // The buffer goes 4096, 16384, 65536, 262144, then 1048576 bytes, which equals the limit:
    // ERANGE at that size ends the loop as a failed lookup.
    if (err == ERANGE && buf.size() < kMaxLookupBuffer) {
      buf.resize(buf.size() * 4);
      continue;
    }
    return err == 0 && found != nullptr;
  }
}

}  // namespace

toolchains::Result<UserGroupIds> LookupUserGroupIds(const std::string& user,
                                                    const std::string& group) {
  passwd pw{};
  if (!LookupByName(user, pw, ::getpwnam_r)) return toolchains::Fail("user: unknown user " + user);
  ::group gr{};
  if (!LookupByName(group, gr, ::getgrnam_r)) {
    return toolchains::Fail("group: unknown group " + group);
  }
  // Only the numbers are taken: the string pointers in pw and gr point into lookup buffers that
  // are already freed here.
  return UserGroupIds{.uid = pw.pw_uid, .gid = gr.gr_gid};
}

toolchains::Status ChownRetrying(const std::string& path, UserGroupIds ids) {
  while (::chown(path.c_str(), ids.uid, ids.gid) != 0) {
    if (errno != EINTR) return toolchains::Fail("chown " + path + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace vt_cluster_client
