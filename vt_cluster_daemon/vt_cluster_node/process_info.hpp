// Text views of a running process for the diagnostics endpoint, read from
// its /proc directory (a parameter, so tests can hand in a fake one):
//   ThreadsText: one line per thread, "<tid> <state> <name>", by thread id,
//                with a first line "threads: <n>";
//   MemoryText:  the memory lines of `status` (Vm*, Rss*) and its
//                "Threads:" line, unchanged.
// Files that vanish while being read (a thread that ends) are skipped.
// Stateless; any thread.
#pragma once

#include <string>

namespace vt_cluster_node {

[[nodiscard]] std::string ThreadsText(const std::string& proc_dir);
[[nodiscard]] std::string MemoryText(const std::string& proc_dir);

}  // namespace vt_cluster_node
