// TVTRelayOpts: the relay's fixed settings in one place. The program uses
// the defaults; tests shorten the waits and counts, point the node client
// at a loopback test listener and may give the relay socket to another
// owner.
// Plain value type.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace vt_relay_daemon_state {

struct TVTRelayOpts {
  // Master key file reads at start (state Init).
  int KeyAttempts = 30;
  std::chrono::milliseconds KeyAttemptPause{std::chrono::seconds(2)};

  // The node daemon's cluster port and the dialling.
  std::string ServerAddr = "127.0.0.1";
  std::string DestinationPort = "31000";
  int ConnectAttempts = 20;
  std::chrono::milliseconds ConnectPause{std::chrono::seconds(3)};  // after a failed attempt
  std::chrono::milliseconds DialTimeout{std::chrono::seconds(5)};   // connect and handshake
  std::chrono::milliseconds WriteTimeout{std::chrono::seconds(5)};  // one frame to the node
  // After a failed write: how long the first write on the next connection
  // waits for the node to finish reading the failed one.
  std::chrono::milliseconds RetireWait{std::chrono::seconds(60)};

  // Read deadlines of the manager connection and of the node connection's
  // watch; a deadline that passes only starts the next read.
  std::chrono::milliseconds ReadTimeout{std::chrono::seconds(1800)};
  size_t ReadSize = 1 << 20;  // bytes per read on either connection

  // While a manager connection is served, the accept loop looks again after
  // this long (or as soon as the connection has gone).
  std::chrono::milliseconds AcceptRecheck{std::chrono::seconds(10)};
  // The queue thread looks at the alert queue at least this often.
  std::chrono::milliseconds QueuePoll{std::chrono::milliseconds(10)};

  // The unfinished line kept between two reads of the manager connection is
  // at most this long; a longer one is dropped up to its line break.
  size_t MaxUnfinishedLine = size_t{16} << 20;
  // Alert text waiting for the node: once the queue holds this much, the
  // manager's receive loop waits until the queue thread has taken it.
  size_t MaxQueuedBytes = size_t{64} << 20;

  // Owner given to the relay socket file.
  std::string SocketUser = "tevra";
  std::string SocketGroup = "tevra";
};

}  // namespace vt_relay_daemon_state
