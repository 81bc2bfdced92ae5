// The connection to the database daemon and the global database operations.
//
// All exchanges run under DBReadWriteMux on the one connection DBConn. The
// connection is dropped after any exchange that failed or was over-long,
// and before an exchange when unexpected bytes wait on it: in either case
// the stream may still carry a reply that belongs to no current request,
// and a fresh connection is the only way to be sure that a command gets its
// own reply. The next exchange dials again.
//
// DBGlobalQuery and DBGlobalUpdate run their exchange on a thread of their
// own and wait for it at most DBLimits.global_wait (30 s); the thread keeps
// the lock until its exchange ends on its own (within the exchange's own
// time limits), and its result is then dropped.
#include <memory>

#include "toolchains/base/bounded_queue.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"
#include "vt_cluster_daemon/vt_cluster_state/db_outcome.hpp"

namespace vt_cluster_state {
namespace {

using toolchains::Fail;
using toolchains::Result;
using toolchains::Status;
using toolchains::net::Deadline;
using toolchains::net::UnixConn;

constexpr std::string_view kQueryPrefix = "TVTClusterState:DBGlobalQuery";
constexpr std::string_view kUpdatePrefix = "TVTClusterState:DBGlobalUpdate";

}  // namespace

Result<std::unique_ptr<UnixConn>> TVTClusterState::InitDatabaseSocket() {
  auto conn = UnixConn::Dial(Paths.WdbSocket(), Deadline::After(DBLimits.count.write));
  if (!conn) {
    return Fail("TVTClusterState:InitDatabaseSocket:error - Failed dialing Unix socket: " +
                conn.error().message());
  }
  return std::move(*conn);
}

Status TVTClusterState::DBReconnect() {
  DBConn.reset();
  auto conn = UnixConn::Dial(Paths.WdbSocket(), Deadline::After(DBLimits.count.write));
  if (!conn) return std::unexpected(conn.error());
  DBConn = std::move(*conn);
  return {};
}

TVTDBExchangeResult TVTClusterState::DBExchange(std::string_view command,
                                                const TVTDBExchangeLimits& limits,
                                                const TVTDBPartialFn& on_partial) {
  if (!DBConn || DBHasStrayInput(*DBConn)) {
    if (auto dialled = DBReconnect(); !dialled) {
      return std::unexpected(TVTDBExchangeError{TVTDBFailure::kDial, dialled.error().message()});
    }
  }
  auto result = DBRoundTrip(*DBConn, command, limits, DBReadBuffer, on_partial);
  if (!result || result->over_long) DBConn.reset();
  return result;
}

Result<std::string> TVTClusterState::dbGlobalQueryInternal(const std::string& statement) {
  auto reply = DBSimpleOutcome(kQueryPrefix, DBExchange("global sql " + statement, DBLimits.global),
                               {ReDBErr, ReDBOK});
  if (reply && reply->starts_with("ok ")) return reply->substr(3);
  return reply;
}

Status TVTClusterState::dbGlobalUpdateInternal(const std::string& statement) {
  auto reply = DBSimpleOutcome(
      kUpdatePrefix, DBExchange("global sql " + statement, DBLimits.global), {ReDBErr, ReDBOK});
  if (!reply) return std::unexpected(reply.error());
  return {};
}

Result<std::string> TVTClusterState::DBGlobalQuery(const std::string& statement) {
  auto done = std::make_shared<toolchains::Latch<Result<std::string>>>();
  DBAbandonedTasks.Spawn([this, done, statement] {
    toolchains::MutexLock lock(&DBReadWriteMux);
    done->Set(dbGlobalQueryInternal(statement));
  });
  if (auto result = done->WaitFor(DBLimits.global_wait)) return std::move(*result);
  return Fail(std::string(kQueryPrefix) + ":error - Database operation timed out after 30 seconds");
}

Status TVTClusterState::DBGlobalUpdate(const std::string& statement) {
  auto done = std::make_shared<toolchains::Latch<Status>>();
  DBAbandonedTasks.Spawn([this, done, statement] {
    toolchains::MutexLock lock(&DBReadWriteMux);
    done->Set(dbGlobalUpdateInternal(statement));
  });
  if (auto result = done->WaitFor(DBLimits.global_wait)) return *result;
  return Fail(std::string(kUpdatePrefix) +
              ":error - Database operation timed out after 30 seconds");
}

}  // namespace vt_cluster_state
