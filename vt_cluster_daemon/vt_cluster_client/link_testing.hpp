// Test helpers for the worker link, used only by *_test.cpp files:
// provisioning a worker's certificate directory from a master's, a port
// nobody listens on, and the owner a test can give the key file.
#pragma once

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "vt_cluster_daemon/vt_cluster_client/client_opts.hpp"

namespace vt_cluster_client::testing {

// What an operator does before a worker's first start: copy the master's
// cluster client pair and its server certificate into the worker's
// certificate directory (0700), the server certificate as
// master_server.crt, every file 0600.
inline bool ProvisionWorker(const std::string& master_ssl_dir, const std::string& worker_ssl_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(worker_ssl_dir, ec);
  ::chmod(worker_ssl_dir.c_str(), 0700);
  const std::pair<const char*, const char*> files[] = {
      {"vt_cluster_client.crt", "vt_cluster_client.crt"},
      {"vt_cluster_client.key", "vt_cluster_client.key"},
      {"vt_cluster_server.crt", kMasterServerCertFile},
  };
  for (const auto& [from, to] : files) {
    const std::string dest = worker_ssl_dir + to;
    if (!fs::copy_file(master_ssl_dir + from, dest, fs::copy_options::overwrite_existing, ec)) {
      return false;
    }
    ::chmod(dest.c_str(), 0600);
  }
  return true;
}

// A loopback port that was free a moment ago and has no listener.
inline uint16_t ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The key file's owner for a test: user and group "tevra" when the test
// runs as root and they exist, else the test's own user and group.
struct KeyOwner {
  std::string user, group;
  uid_t uid;
  gid_t gid;
};
inline KeyOwner TestKeyOwner() {
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("tevra");
    const group* gr = ::getgrnam("tevra");
    if (pw != nullptr && gr != nullptr) return {"tevra", "tevra", pw->pw_uid, gr->gr_gid};
  }
  const passwd* pw = ::getpwuid(::geteuid());
  const group* gr = ::getgrgid(::getegid());
  return {pw ? pw->pw_name : "", gr ? gr->gr_name : "", ::geteuid(), ::getegid()};
}

}  // namespace vt_cluster_client::testing
