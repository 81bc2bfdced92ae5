// TVTClusterState: the one shared record of a cluster node. Each feature's
// operations live in a file of their own (database.cpp, client_keys_auth.cpp,
// ...); this header holds the fields and the lock rules.
//
// Lock order: a thread that holds two of these mutexes took them in the
// order they are declared below, and never the other way round.
// DBReadWriteMux is taken after every other lock except DebugMux, which is a
// leaf: it is held only to read or set the level and may be taken briefly
// under any other lock (the database operations write debug lines).
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "toolchains/base/log_fn.hpp"
#include "toolchains/base/result.hpp"
#include "toolchains/base/thread_annotations.hpp"
#include "toolchains/net_tools/unix_socket.hpp"
#include "vt_cluster_daemon/vt_cluster_state/db_exchange.hpp"
#include "vt_cluster_daemon/vt_cluster_state/detached_tasks.hpp"
#include "vt_common/vt_common_typedef/db_operation.hpp"
#include "vt_common/vt_common_typedef/row_info.hpp"
#include "vt_common/vt_constants/paths.hpp"

namespace vt_cluster_state {

class TVTClusterState {
 public:
  TVTClusterState(toolchains::LogFn log, vt_constants::TevraPaths paths);
  TVTClusterState(const TVTClusterState&) = delete;
  TVTClusterState& operator=(const TVTClusterState&) = delete;

  toolchains::LogFn Log;
  const vt_constants::TevraPaths Paths;

  // Debug level "0".."4"; read it through DebugLevel().
  toolchains::Mutex DebugMux;
  std::string DebugMode GUARDED_BY(DebugMux) = "0";
  [[nodiscard]] std::string DebugLevel() LOCKS_EXCLUDED(DebugMux);
  void SetDebugLevel(std::string level) LOCKS_EXCLUDED(DebugMux);

  toolchains::Mutex ClientKeysMux;

  // ---- Database daemon client: database.cpp (connection, exchanges, global
  // operations), table_reader.cpp, insert_generation.cpp, table_writer.cpp.
  // One exchange at a time on the connection. DBConn is null after a failed
  // or over-long exchange (so a late reply is never taken for the next
  // command's); the next exchange dials again.
  toolchains::Mutex DBReadWriteMux;
  std::unique_ptr<toolchains::net::UnixConn> DBConn GUARDED_BY(DBReadWriteMux);
  std::vector<char> DBReadBuffer GUARDED_BY(DBReadWriteMux);
  TVTDBLimits DBLimits;  // set before the threads start; tests shorten it

  [[nodiscard]] toolchains::Result<std::unique_ptr<toolchains::net::UnixConn>> InitDatabaseSocket();
  // Closes the connection and dials the daemon again.
  [[nodiscard]] toolchains::Status DBReconnect() EXCLUSIVE_LOCKS_REQUIRED(DBReadWriteMux);
  // One request and its reply on DBConn (dialled first when there is none).
  [[nodiscard]] TVTDBExchangeResult DBExchange(std::string_view command,
                                               const TVTDBExchangeLimits& limits,
                                               const TVTDBPartialFn& on_partial = {})
      EXCLUSIVE_LOCKS_REQUIRED(DBReadWriteMux);
  // The global operations wait at most DBLimits.global_wait; an exchange
  // that takes longer runs on, holding DBReadWriteMux, and its result is
  // dropped.
  [[nodiscard]] toolchains::Result<std::string> DBGlobalQuery(const std::string& statement)
      LOCKS_EXCLUDED(DBReadWriteMux);
  [[nodiscard]] toolchains::Status DBGlobalUpdate(const std::string& statement)
      LOCKS_EXCLUDED(DBReadWriteMux);
  [[nodiscard]] toolchains::Result<std::string> dbGlobalQueryInternal(const std::string& statement)
      EXCLUSIVE_LOCKS_REQUIRED(DBReadWriteMux);
  [[nodiscard]] toolchains::Status dbGlobalUpdateInternal(const std::string& statement)
      EXCLUSIVE_LOCKS_REQUIRED(DBReadWriteMux);

  // Paged table reads (table_reader.cpp).
  [[nodiscard]] toolchains::Result<std::string> DBTableNumRowsReq(const std::string& agent_id,
                                                                  const std::string& table)
      EXCLUSIVE_LOCKS_REQUIRED(DBReadWriteMux);
  [[nodiscard]] toolchains::Status DBVelmorRunQuery(const std::string& agent_id,
                                                    const std::string& table,
                                                    vt_common_typedef::TVTRowInfoWrapper& wrapper)
      LOCKS_EXCLUDED(DBReadWriteMux);

  // Commands that write one transfer's rows (insert_generation.cpp); touches
  // no shared state.
  [[nodiscard]] toolchains::Status DBGenerateOperations(
      const std::vector<vt_common_typedef::TVTRowInfoTransport>& rows,
      vt_common_typedef::TVTDBOperation& operation) const;
  // Table clear and write of one transfer (table_writer.cpp).
  [[nodiscard]] toolchains::Status DBClearTable(const std::string& agent_id,
                                                const std::string& table)
      LOCKS_EXCLUDED(DBReadWriteMux);
  [[nodiscard]] toolchains::Status DBWriteData(
      const std::vector<vt_common_typedef::TVTRowInfoTransport>& rows)
      LOCKS_EXCLUDED(DBReadWriteMux);

  // Patterns compiled once; RE2 objects are safe to share between threads.
  const RE2 ReDBSize{".*count.*:([0-9]+).*"};
  const RE2 ReDBErr{"err Cannot execute SQL query"};
  const RE2 ReDBOK{"ok"};
  const RE2 ReClientKeys{
      R"(([0-9]+)\s(.*)\s([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}|any)\s(.*))"};
  const RE2 ReAuthError{R"(\{"error":([0-9]+))"};

  // Abandoned global exchanges. Declared last: its destructor waits for them
  // while the fields they use still exist.
  TVTDetachedTasks DBAbandonedTasks;
};

}  // namespace vt_cluster_state
