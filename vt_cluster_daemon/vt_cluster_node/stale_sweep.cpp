/*
 * Finds running instances through pidof and kills surplus ones by id. SweepStaleInstances handles
 * the nodes first and then the relays, each time passing the ids from RunningIds to KillAll. A pid
 * file is removed only after its group's kills were issued.
 */
#include "vt_cluster_daemon/vt_cluster_node/stale_sweep.hpp"

#include <unistd.h>

namespace vt_cluster_node {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

// The ids pidof lists for `program`, or none when pidof did not exit with 0.
std::vector<std::string> RunningIds(const TVTExecFn& exec, const std::string& program) {
  const auto result = exec(false, "pidof", {program});
  if (result.ExitCode != 0) return {};
  return SplitPidofOutput(result.Out);
}

// Ids are compared as text. An empty `spare` equals no process id, so the relay call spares none
// of the listed processes.
void KillAll(const TVTExecFn& exec, const std::vector<std::string>& ids, const std::string& spare) {
  for (const std::string& id : ids) {
    if (id != spare) (void)exec(false, "kill", {"-9", id});
  }
}

}  // namespace

std::vector<std::string> SplitPidofOutput(const std::string& output) {
  std::string_view text = output;
  const size_t begin = text.find_first_not_of(kSpace);
  text = begin == std::string_view::npos ? std::string_view{} : text.substr(begin);
  // For blank-only output find_last_not_of gives npos, and npos + 1 is 0, so the text becomes
  // empty.
  text = text.substr(0, text.find_last_not_of(kSpace) + 1);
  std::vector<std::string> ids;
  size_t start = 0;
  while (true) {
    const size_t blank = text.find(' ', start);
    // For "12 34" the first pass takes 2 characters from 0 and moves start to 3; the second finds
    // no blank and takes the rest.
    ids.emplace_back(text.substr(start, blank == std::string_view::npos ? blank : blank - start));
    if (blank == std::string_view::npos) return ids;
    start = blank + 1;
  }
}

void SweepStaleInstances(const TVTExecFn& exec, pid_t self, const std::string& data_dir) {
  const auto nodes = RunningIds(exec, "vc-cluster");
  // Blank output still yields one empty id, so the test must be for more than one, not for a
  // non-empty list.
  if (nodes.size() > 1) {
    KillAll(exec, nodes, std::to_string(self));
    ::unlink((data_dir + "/vc-cluster.pid").c_str());
  }
  const auto relays = RunningIds(exec, "vc-relayd");
  if (relays.size() > 1) {
    KillAll(exec, relays, "");
    ::unlink((data_dir + "/vc-relayd.pid").c_str());
  }
}

}  // namespace vt_cluster_node
