// The log lines of a receiving loop for the outcomes of FrameReassembler,
// one set per receiving side. Each side logs the same five events under its
// own tag; the texts are fixed.
//
// LogReassemblyOutcome logs what an outcome calls for, in order: the
// dropped pending message first, then the failure. Partial and complete
// outcomes log nothing else. Stateless; any thread.
#pragma once

#include <string_view>

#include "toolchains/base/log_fn.hpp"
#include "vt_common/frame_reassembler.hpp"

namespace vt_common {

struct ReassemblyLines {
  std::string_view new_message;  // a frame start while a message was pending (goes on)
  std::string_view bad_length;   // kBadLength
  std::string_view orphan;       // kOrphanContinuation
  std::string_view invalid;      // kInvalidData
  std::string_view overflow;     // kOverflow
};

// The cluster port's receiver (one per accepted connection).
inline constexpr ReassemblyLines kListenerReassemblyLines{
    "TVTClusterServer:BranchReceiver:error - New message detected, with incomplete previous "
    "message, clearing previous fragments...",
    "TVTClusterServer:BranchReceiver:error - Failed to parse message size...",
    "TVTClusterServer:BranchReceiver:error - Received raw data with no previous fragment "
    "information present. Disregarding fragment and clearing buffers...",
    "TVTClusterServer:BranchReceiver:error - Invalid data detected. Disregarding fragment and "
    "clearing buffers...",
    "TVTClusterServer:BranchReceiver:error - Fragment size exceeded initial incoming message size "
    "parse... Disregarding, and clearing buffers...",
};

// The worker's receiver on its link to the master.
inline constexpr ReassemblyLines kWorkerLinkReassemblyLines{
    "TVTClusterClient:OutClientReceiver:error - New message detected, with incomplete previous "
    "message, clearing previous fragments...",
    "TVTClusterClient:OutClientReceiver:error - Failed to parse message size...",
    "TVTClusterClient:OutClientReceiver:error - Received raw data with no previous fragment "
    "information present. Disregarding fragment and clearing buffers...",
    "TVTClusterClient:OutClientReceiver:error - Invalid data detected. Disregarding fragment and "
    "clearing buffers...",
    "TVTClusterClient:OutClientReceiver:error - Fragment size exceeded initial incoming message "
    "size parse... Disregarding, and clearing buffers...",
};

// The operator port's receiver (one connection at a time).
inline constexpr ReassemblyLines kCLIReassemblyLines{
    "TVTClusterServer:CLIClientReceiver:error - New message detected, with incomplete previous "
    "message, clearing previous fragments...",
    "TVTClusterServer:CLIClientReceiver:error - Failed to parse message size...",
    "TVTClusterServer:CLIClientReceiver:error - Received raw data with no previous fragment "
    "information present. Disregarding fragment and clearing buffers...",
    "TVTClusterServer:CLIClientReceiver:error - Invalid data detected. Disregarding fragment and "
    "clearing buffers...",
    "TVTClusterServer:CLIClientReceiver:error - Fragment size exceeded initial incoming message "
    "size parse... Disregarding, and clearing buffers...",
};

// The operator tool's receiver on its connection to the local node.
inline constexpr ReassemblyLines kInterfaceReassemblyLines{
    "TVTInterfaceNetClient:OutClientReceiver:error - New message detected, with incomplete "
    "previous message, clearing previous fragments...",
    "TVTInterfaceNetClient:OutClientReceiver:error - Failed to parse message size...",
    "TVTInterfaceNetClient:OutClientReceiver:error - Received raw data with no previous fragment "
    "information present. Disregarding fragment and clearing buffers...",
    "TVTInterfaceNetClient:OutClientReceiver:error - Invalid data detected. Disregarding fragment "
    "and clearing buffers...",
    "TVTInterfaceNetClient:OutClientReceiver:error - Fragment size exceeded initial incoming "
    "message size parse... Disregarding, and clearing buffers...",
};

// The line for a status; empty for kPartial and kComplete.
[[nodiscard]] std::string_view ReassemblyLineFor(const ReassemblyLines& lines, FeedStatus status);

void LogReassemblyOutcome(const ReassemblyLines& lines, const FeedOutcome& outcome,
                          const toolchains::LogFn& log);

}  // namespace vt_common
