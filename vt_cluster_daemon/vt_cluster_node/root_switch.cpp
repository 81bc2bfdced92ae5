#include "vt_cluster_daemon/vt_cluster_node/root_switch.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vt_cluster_node {
namespace {

constexpr size_t kLookupBuffer = 1 << 16;

std::string SystemError(const char* call, int err) {
  return std::string(call) + ": " + std::strerror(err);
}

}  // namespace

toolchains::Result<TVTUserAndGroup> FindUserAndGroup(const std::string& username,
                                                     const std::string& groupname) {
  std::vector<char> buffer(kLookupBuffer);
  passwd user{};
  passwd* found_user = nullptr;
  if (::getpwnam_r(username.c_str(), &user, buffer.data(), buffer.size(), &found_user) != 0 ||
      found_user == nullptr) {
    return toolchains::Fail("user: unknown user " + username);
  }
  group grp{};
  group* found_group = nullptr;
  if (::getgrnam_r(groupname.c_str(), &grp, buffer.data(), buffer.size(), &found_group) != 0 ||
      found_group == nullptr) {
    return toolchains::Fail("group: unknown group " + groupname);
  }
  return TVTUserAndGroup{.Uid = found_user->pw_uid, .Gid = found_group->gr_gid};
}

toolchains::Status SwitchToUserAndGroup(const TVTUserAndGroup& ids) {
  if (::setgid(ids.Gid) != 0) return toolchains::Fail(SystemError("setgid", errno));
  if (::setuid(ids.Uid) != 0) return toolchains::Fail(SystemError("setuid", errno));
  return {};
}

toolchains::Result<TVTUserAndGroup> InitUsersGroups() {
  auto root = FindUserAndGroup("root", "root");
  if (!root) {
    return toolchains::Fail("vc-cluster:_init_users_groups:error(0) - " + root.error().message());
  }
  if (auto status = SwitchToUserAndGroup(*root); !status) {
    return toolchains::Fail("vc-cluster:_init_users_groups:error(1) - " + status.error().message());
  }
  return TVTUserAndGroup{.Uid = ::getuid(), .Gid = ::getgid()};
}

}  // namespace vt_cluster_node
