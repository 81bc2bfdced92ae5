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
// time limits), and its result is then dropped. A hung daemon must not pile
// up such threads: while one given-up call has not ended
// (DBAbandonedGlobalCalls), every new global operation fails at once with a
// log line, and a call given up before its exchange began (it was still
// waiting for the lock) ends without sending anything. So at most one
// abandoned exchange talks to the daemon at a time. Both ways of giving up
// fail with kind kTimeout, so callers can stop asking a hung daemon.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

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

// One global call, shared by the caller and its task. Whoever comes second
// learns what the other did: the task whether the caller gave up, the
// caller whether the task had finished.
template <typename T>
class TVTGlobalCall {
 public:
  // The caller's wait: the result, or nullopt after `timeout`, from when on
  // the call counts as abandoned.
  std::optional<T> WaitOrAbandon(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (done_.wait_for(lock, timeout, [&] { return result_.has_value(); })) return result_;
    abandoned_ = true;
    return std::nullopt;
  }
  // The task: false when the caller has already given up.
  bool Wanted() {
    std::lock_guard lock(mu_);
    return !abandoned_;
  }
  // The task's result; true when the caller had given up (it is dropped).
  bool Finish(T result) {
    std::lock_guard lock(mu_);
    result_ = std::move(result);
    done_.notify_all();
    return abandoned_;
  }

 private:
  std::mutex mu_;
  std::condition_variable done_;
  std::optional<T> result_;
  bool abandoned_ = false;
};

// The frame shared by both global operations. `exchange(wanted)` takes
// DBReadWriteMux, and runs its exchange only when wanted() still holds once
// it has the lock (nullopt otherwise).
template <typename T, typename Fn>
T RunGlobalCall(TVTClusterState& state, std::string_view prefix, Fn exchange) {
  if (state.DBAbandonedGlobalCalls > 0) {
    std::string text = std::string(prefix) +
                       ":error - An earlier database operation that timed out still runs; not "
                       "started.";
    state.Log(0, text);
    return Fail(std::move(text), toolchains::ErrorKind::kTimeout);
  }
  auto call = std::make_shared<TVTGlobalCall<T>>();
  state.DBAbandonedTasks.Spawn([&state, call, exchange = std::move(exchange)] {
    std::optional<T> result = exchange([&call] { return call->Wanted(); });
    const bool abandoned = !result || call->Finish(std::move(*result));
    if (abandoned) --state.DBAbandonedGlobalCalls;
  });
  if (auto result = call->WaitOrAbandon(state.DBLimits.global_wait)) return std::move(*result);
  ++state.DBAbandonedGlobalCalls;
  TVTNodeMetrics::Bump(state.Metrics.DBExchangesAbandoned);
  return Fail(std::string(prefix) + ":error - Database operation timed out after 30 seconds",
              toolchains::ErrorKind::kTimeout);
}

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
  using T = Result<std::string>;
  return RunGlobalCall<T>(*this, kQueryPrefix, [this, statement](const auto& wanted) {
    toolchains::MutexLock lock(&DBReadWriteMux);
    return wanted() ? std::optional<T>(dbGlobalQueryInternal(statement)) : std::nullopt;
  });
}

Status TVTClusterState::DBGlobalUpdate(const std::string& statement) {
  return RunGlobalCall<Status>(*this, kUpdatePrefix, [this, statement](const auto& wanted) {
    toolchains::MutexLock lock(&DBReadWriteMux);
    return wanted() ? std::optional<Status>(dbGlobalUpdateInternal(statement)) : std::nullopt;
  });
}

}  // namespace vt_cluster_state
