// The node state's threads: one thread group (toolchains/base/thread_group.hpp),
// named as the state's other types are. Its bodies check the group's stop
// token at each wait (SleepFor) and treat a stop like the end of the program.
#pragma once

#include "toolchains/base/thread_group.hpp"

namespace vt_cluster_state {

using TVTThreadGroup = toolchains::ThreadGroup;
using toolchains::SleepFor;

}  // namespace vt_cluster_state
