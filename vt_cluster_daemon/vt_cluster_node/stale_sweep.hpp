// The stale-instance sweep at the start of vc-cluster: older instances of
// the node, and a doubled relay, are killed before the node starts.
//   node:  `pidof vc-cluster`; when it lists more than one id, every id but
//          our own gets `kill -9` and <data dir>/vc-cluster.pid is removed;
//   relay: `pidof vc-relayd`; when it lists more than one id, every listed
//          id gets `kill -9` and <data dir>/vc-relayd.pid is removed.
// A list of one id (or none) changes nothing; a pidof that does not exit
// with 0 is ignored, as are the results of kill and of the removals.
// Commands run through the given runner (Exec in the program, a fake in
// tests). Runs on main's thread before anything else that matters.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "toolchains/os_exec/cmd_result.hpp"

namespace vt_cluster_node {

using TVTExecFn = std::function<toolchains::os_exec::TCmdResult(
    bool no_wait, const std::string& cmd, const std::vector<std::string>& params)>;

void SweepStaleInstances(const TVTExecFn& exec, pid_t self, const std::string& data_dir);

// pidof's output trimmed and split at single blanks (an empty output gives
// one empty id, as a plain split does).
[[nodiscard]] std::vector<std::string> SplitPidofOutput(const std::string& output);

}  // namespace vt_cluster_node
