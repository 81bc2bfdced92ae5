// TVTClientKeysDataWrap: one change of the agent keys file waiting to be
// sent, on the master to the workers, on a worker to the master.
// A plain value; not synchronised.
#pragma once

#include <memory>
#include <string>

#include "toolchains/net_tools/conn.hpp"

namespace vt_common_typedef {

struct TVTClientKeysDataWrap {
  std::string Data;           // the entry line
  std::string Opt;            // the flag to send: "agent_add" or "agent_remove"
  bool IsSelfUpdate = false;  // seen in this node's own file
  // Master: the worker that reported the change (when IsSelfUpdate is
  // false); it does not get the change back.
  std::shared_ptr<toolchains::net::Conn> SenderConn;
};

}  // namespace vt_common_typedef
