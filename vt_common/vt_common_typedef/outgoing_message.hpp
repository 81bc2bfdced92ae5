// TVTServerOutgoingMessageTuple: one complete frame queued on the listener
// side's WriteChan, with the connection it is to be written to. The master's
// one writer thread takes them in order and writes each frame whole.
// Plain value type.
#pragma once

#include <memory>
#include <string>

#include "toolchains/net_tools/conn.hpp"

namespace vt_common_typedef {

struct TVTServerOutgoingMessageTuple {
  std::shared_ptr<toolchains::net::Conn> TargetConn;
  std::string Data;  // one complete frame
};

}  // namespace vt_common_typedef
