// Records of the row writer (row_writer.cpp, row_sweep.cpp): the rows the
// message handlers queue, the transfers the writer gathers, the stored
// transfers the master passes on, and the writer's bounds.
//
// A transfer is the rows of one table of one agent from one sender (the
// IP address text of the node that sent them), gathered until no row of it
// arrived for Timings.RowQuietPeriod. The writer refuses, and counts, rows
// beyond the announced total and rows past the bounds below; a transfer
// with refused rows can only fail. Plain values; owned by the writer
// thread unless stated.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "toolchains/base/result.hpp"
#include "vt_common/vt_common_typedef/row_info.hpp"

namespace vt_cluster_state {

// One received row message, from a handler to the writer.
struct TVTDBQueueTransport {
  std::string Sender;
  vt_common_typedef::TVTRowInfoTransport Data;
  size_t Bytes = 0;  // the size of the message's item: what the row costs to hold
};

// One stored transfer for the master's forwarder.
struct TVTDBBroadcastData {
  std::string SenderIP;
  std::vector<vt_common_typedef::TVTRowInfoTransport> RowInfo;
};

// Bounds of the writer and of its queues. Tests lower them.
struct TVTRowWriterLimits {
  size_t QueueItems = 4096;                      // DBQueueChan, items
  size_t QueueBytes = size_t{256} << 20;         // DBQueueChan, bytes
  size_t TransferRows = 200000;                  // rows of one transfer
  size_t TransferBytes = size_t{256} << 20;      // bytes of one transfer
  size_t NodeBytes = size_t{512} << 20;          // bytes of all gathering transfers
  size_t BroadcastItems = 4096;                  // DBBroadcastChan, transfers
  size_t BroadcastBytes = size_t{256} << 20;     // DBBroadcastChan, bytes
  size_t ForwardChunkRows = 256;                 // rows per round of passing on
  int ClearTries = 3;                            // failed clears before the transfer fails
  std::chrono::milliseconds ClearBackoff{2000};  // first pause after a failed clear, doubled
};

struct TVTRowTransfer {
  std::vector<vt_common_typedef::TVTRowInfoTransport> Rows;
  size_t Bytes = 0;
  int64_t Total = 0;     // total_incoming of the first row
  size_t Extra = 0;      // rows refused beyond Total
  bool Refused = false;  // a bound was passed: rows dropped, the transfer fails
  int ClearFailures = 0;
  std::chrono::system_clock::time_point NextClear{};  // no clear before this
};

// Outcome of DBReplaceTable: the clear's, and the write's when the clear
// succeeded (not tried otherwise).
struct TVTTableReplace {
  toolchains::Status Clear;
  toolchains::Status Write;
};

// How a swept transfer ends.
enum class TVTTransferEnd { kStored, kAcknowledged, kFailed };

// The writer's own state: transfers by agent, table and sender, their
// bytes, and the shortfall counts by agent and table.
struct TVTRowWriterState {
  std::map<std::string, std::map<std::string, std::map<std::string, TVTRowTransfer>>> Transfers;
  size_t Bytes = 0;
  std::map<std::string, std::map<std::string, int>> Shortfalls;
};

}  // namespace vt_cluster_state
