// AppendAlerts: the master's append of alerts to the daily alert file,
// under AlertTimeDateMux (so never during the midnight switch). Each alert
// is a line break and its text; a batch goes out in as few writev calls on
// the O_APPEND descriptor as the system's vector limit allows, without
// copying the texts, so alerts appended together land exactly as one-by-one
// appends would. Only a short write (a full disk) continues with the rest.
// An alert not written whole is logged and dropped, never retried.
//
// The descriptor is opened with O_APPEND, so every write lands at the end
// of the file by itself: the positioning at the end can fail only when no
// file is open, and that is checked without a system call, which would
// otherwise be a third of the append's cost.
//
// A connection's receiving thread gathers the alerts it decodes while more
// received bytes wait in the connection (AlertBatchScope), and appends them
// in one go before it would next wait on the socket.
#include <fmt/format.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "toolchains/file_tools/path_error.hpp"
#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"

namespace vt_cluster_server {
namespace {

namespace ft = toolchains::file_tools;

// Writes every byte of `parts`, retrying on EINTR and short writes.
// Returns errno of the failing call (0 when all went out) and the number of
// leading parts written whole.
struct WriteOutcome {
  int error = 0;
  size_t whole = 0;
};
WriteOutcome WriteAllParts(int fd, std::span<iovec> parts) {
  size_t next = 0;
  while (next < parts.size()) {
    const int count = static_cast<int>(std::min<size_t>(parts.size() - next, IOV_MAX));
    const ssize_t n = ::writev(fd, &parts[next], count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, next};
    }
    size_t done = static_cast<size_t>(n);
    while (next < parts.size() && done >= parts[next].iov_len) {
      done -= parts[next].iov_len;
      ++next;
    }
    if (next < parts.size()) {
      parts[next].iov_base = static_cast<char*>(parts[next].iov_base) + done;
      parts[next].iov_len -= done;
    }
  }
  return {0, next};
}

// The batch of the calling thread's connection, when its receiver gathers.
thread_local TVTClusterServer::AlertBatch* tls_alert_batch = nullptr;

}  // namespace

void TVTClusterServer::AppendAlert(std::string_view text) { AppendAlerts({&text, 1}); }

void TVTClusterServer::AppendAlerts(std::span<const std::string_view> texts) {
  const int fd = VTState.CurrentAlertfile.get();
  if (fd < 0) {
    for (size_t i = 0; i < texts.size(); ++i) {
      Log(0, fmt::format("TVTClusterServer:AppendAlert:error - Failed seeking to the end of the "
                         "file:{}",
                         ft::PathErrorText("seek", VTState.TevraAlertsPath, EBADF)));
    }
    return;
  }
  static const char kLineBreak = '\n';
  std::vector<iovec> parts;
  parts.reserve(2 * texts.size());
  for (std::string_view text : texts) {
    parts.push_back({const_cast<char*>(&kLineBreak), 1});
    parts.push_back({const_cast<char*>(text.data()), text.size()});
  }
  const WriteOutcome outcome = WriteAllParts(fd, parts);
  if (outcome.error == 0) return;
  for (size_t i = outcome.whole / 2; i < texts.size(); ++i) {
    Log(0, fmt::format("TVTClusterServer:AppendAlert:error - Failed to append alert to alert "
                       "file:{}",
                       VTState.TevraAlertsPath));
  }
}

void TVTClusterServer::QueueOrAppendAlert(std::string text) {
  if (tls_alert_batch != nullptr) {
    tls_alert_batch->bytes += text.size();
    tls_alert_batch->alerts.push_back(std::move(text));
    if (tls_alert_batch->alerts.size() >= kAlertBatchMax ||
        tls_alert_batch->bytes >= kAlertBatchMaxBytes) {
      FlushAlertBatch();
    }
    return;
  }
  toolchains::MutexLock lock(&VTState.AlertTimeDateMux);
  AppendAlert(text);
}

void TVTClusterServer::FlushAlertBatch() {
  if (tls_alert_batch == nullptr || tls_alert_batch->alerts.empty()) return;
  std::vector<std::string>& alerts = tls_alert_batch->alerts;
  const std::vector<std::string_view> texts(alerts.begin(), alerts.end());
  {
    toolchains::MutexLock lock(&VTState.AlertTimeDateMux);
    AppendAlerts(texts);
  }
  alerts.clear();
  tls_alert_batch->bytes = 0;
}

TVTClusterServer::AlertBatchScope::AlertBatchScope(TVTClusterServer& server) : server_(server) {
  tls_alert_batch = &batch_;
}

TVTClusterServer::AlertBatchScope::~AlertBatchScope() {
  server_.FlushAlertBatch();
  tls_alert_batch = nullptr;
}

}  // namespace vt_cluster_server
