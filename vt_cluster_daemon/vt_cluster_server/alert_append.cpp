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
// in one go before it would next wait on the socket. Numbered alerts from a
// worker pass the alert marks first (alert_marks.hpp): a copy the worker
// sent again is dropped, and the worker learns what is written.
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <vector>

#include "toolchains/file_tools/file_read.hpp"
#include "toolchains/file_tools/path_error.hpp"
#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"

namespace vt_cluster_server {
namespace {

namespace ft = toolchains::file_tools;

std::string AlertMarksPath(const vt_constants::TevraPaths& paths) {
  return paths.DataDir() + "/alert_marks";
}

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
    vt_cluster_state::TVTNodeMetrics::Bump(VTState.Metrics.AlertsDropped, texts.size());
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
  const size_t written = outcome.error == 0 ? texts.size() : outcome.whole / 2;
  vt_cluster_state::TVTNodeMetrics::Bump(VTState.Metrics.AlertsWritten, written);
  vt_cluster_state::TVTNodeMetrics::Bump(VTState.Metrics.AlertsDropped, texts.size() - written);
  if (outcome.error == 0) return;
  for (size_t i = outcome.whole / 2; i < texts.size(); ++i) {
    Log(0, fmt::format("TVTClusterServer:AppendAlert:error - Failed to append alert to alert "
                       "file:{}",
                       VTState.TevraAlertsPath));
  }
}

void TVTClusterServer::QueueOrAppendAlert(std::string text,
                                          std::optional<vt_common::AlertSequence> sequence) {
  if (tls_alert_batch != nullptr) {
    tls_alert_batch->bytes += text.size();
    tls_alert_batch->alerts.push_back(std::move(text));
    tls_alert_batch->sequences.push_back(sequence);
    if (tls_alert_batch->alerts.size() >= kAlertBatchMax ||
        tls_alert_batch->bytes >= kAlertBatchMaxBytes) {
      FlushAlertBatch();
    }
    return;
  }
  AlertBatch one;
  one.alerts.push_back(std::move(text));
  one.sequences.push_back(sequence);
  WriteAlertBatch(one);
}

void TVTClusterServer::FlushAlertBatch() {
  if (tls_alert_batch == nullptr) return;
  if (tls_alert_batch->alerts.empty()) {
    if (tls_alert_batch->conn) SendAlertConfirmations(*tls_alert_batch);
    return;
  }
  WriteAlertBatch(*tls_alert_batch);
  tls_alert_batch->alerts.clear();
  tls_alert_batch->sequences.clear();
  tls_alert_batch->bytes = 0;
}

TVTAlertMarks& TVTClusterServer::AlertMarks() {
  if (!alert_marks_) {
    alert_marks_.emplace();
    auto text = ft::FileReadBytes(AlertMarksPath(VTState.Paths));
    if (text) alert_marks_->Load(*text);
  }
  return *alert_marks_;
}

void TVTClusterServer::WriteAlertBatch(AlertBatch& batch) {
  std::vector<std::string_view> texts;
  texts.reserve(batch.alerts.size());
  std::map<uint64_t, uint64_t> confirm;  // session -> mark, after this batch
  {
    toolchains::MutexLock lock(&VTState.AlertTimeDateMux);
    TVTAlertMarks& marks = AlertMarks();
    bool marks_moved = false;  // only resent copies leave the file as it is
    for (size_t i = 0; i < batch.alerts.size(); ++i) {
      const auto& sequence = batch.sequences[i];
      if (!sequence) {
        texts.push_back(batch.alerts[i]);
        continue;
      }
      if (marks.Admit(*sequence)) {
        texts.push_back(batch.alerts[i]);
        marks_moved = true;
      }
      confirm[sequence->Session] = marks.Mark(sequence->Session);
    }
    if (marks_moved) SaveAlertMarks(marks);
    AppendAlerts(texts);
  }
  if (!batch.conn) return;
  for (const auto& [session, mark] : confirm) batch.confirm_due[session] = mark;
  SendAlertConfirmations(batch);
}

void TVTClusterServer::SendAlertConfirmations(AlertBatch& batch) {
  const auto now = std::chrono::steady_clock::now();
  if (batch.confirm_due.empty() || now - batch.confirmed_at < kAlertConfirmEvery) return;
  for (const auto& [session, mark] : batch.confirm_due) {
    (void)VTState.WriteChan.try_push(vt_common_typedef::TVTServerOutgoingMessageTuple{
        batch.conn, vt_common::AlertDataConfirmFrame({session, mark})});
  }
  batch.confirm_due.clear();
  batch.confirmed_at = now;
}

void TVTClusterServer::SaveAlertMarks(const TVTAlertMarks& marks) {
  // Written with every numbered batch, so it is one pwrite on a descriptor
  // kept open rather than a new file each time: only this process reads the
  // file, at its start, and it skips any line a crash left unreadable.
  const std::string text = marks.Text();
  const std::string path = AlertMarksPath(VTState.Paths);
  if (alert_marks_fd_.get() < 0) {
    auto fd = ft::OpenFile(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (!fd) {
      Log(0, fmt::format("TVTClusterServer:AppendAlert:error - Failed to save the alert marks: "
                         "{}",
                         fd.error().message()));
      return;
    }
    alert_marks_fd_ = std::move(*fd);
    alert_marks_size_ = SIZE_MAX;  // whatever is there is cut after the first write
  }
  const int fd = alert_marks_fd_.get();
  const ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
  if (n != static_cast<ssize_t>(text.size()) ||
      (text.size() < alert_marks_size_ && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0)) {
    Log(0, fmt::format("TVTClusterServer:AppendAlert:error - Failed to save the alert marks: {}",
                       ft::PathErrorText("write", path, errno)));
    alert_marks_fd_ = ft::UniqueFd();  // opened again at the next batch
    return;
  }
  alert_marks_size_ = text.size();
}

TVTClusterServer::AlertBatchScope::AlertBatchScope(TVTClusterServer& server, ConnPtr conn)
    : server_(server) {
  batch_.conn = std::move(conn);
  tls_alert_batch = &batch_;
}

TVTClusterServer::AlertBatchScope::~AlertBatchScope() {
  server_.FlushAlertBatch();
  tls_alert_batch = nullptr;
}

}  // namespace vt_cluster_server
