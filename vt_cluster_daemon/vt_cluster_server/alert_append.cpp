// AppendAlert: the master's append of one alert to the daily alert file.
// Runs in the receiving thread of the connection that delivered the alert,
// under AlertTimeDateMux (so never during the midnight switch). The line
// break and the text go out in one writev call on the O_APPEND descriptor,
// without copying the text; only a short write (a full disk) continues
// with the rest. A failed alert is logged and dropped, never retried.
//
// The descriptor is opened with O_APPEND, so every write lands at the end
// of the file by itself: the positioning at the end can fail only when no
// file is open, and that is checked without a system call, which would
// otherwise be a third of the append's cost.
#include <fmt/format.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "toolchains/file_tools/path_error.hpp"
#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"

namespace vt_cluster_server {
namespace {

namespace ft = toolchains::file_tools;

// Writes every byte of `parts`, retrying on EINTR and short writes; errno
// of the failing call, or 0.
int WriteAllParts(int fd, std::array<iovec, 2> parts) {
  iovec* next = parts.data();
  int count = static_cast<int>(parts.size());
  while (count > 0) {
    const ssize_t n = ::writev(fd, next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    size_t done = static_cast<size_t>(n);
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return 0;
}

}  // namespace

void TVTClusterServer::AppendAlert(std::string_view text) {
  const int fd = VTState.CurrentAlertfile.get();
  if (fd < 0) {
    Log(0, fmt::format("TVTClusterServer:AppendAlert:error - Failed seeking to the end of the "
                       "file:{}",
                       ft::PathErrorText("seek", VTState.TevraAlertsPath, EBADF)));
    return;
  }
  static const char kLineBreak = '\n';
  const std::array<iovec, 2> parts{{
      {const_cast<char*>(&kLineBreak), 1},
      {const_cast<char*>(text.data()), text.size()},
  }};
  if (WriteAllParts(fd, parts) != 0) {
    Log(0, fmt::format("TVTClusterServer:AppendAlert:error - Failed to append alert to alert "
                       "file:{}",
                       VTState.TevraAlertsPath));
  }
}

}  // namespace vt_cluster_server
