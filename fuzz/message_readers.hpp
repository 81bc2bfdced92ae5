// The message readers of the catalogue, as one table the message fuzzing
// programs choose from by the input's first byte. Each entry runs one
// reader on a received envelope under the fixed key; where the message has
// a writer, a value that reads must read back the same after it is written
// and sealed again (a trap otherwise).
// Stateless; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "vt_common/agent_group_params.hpp"
#include "vt_common/agent_info_params.hpp"
#include "vt_common/alert_params.hpp"
#include "vt_common/client_keys_params.hpp"
#include "vt_common/file_sync_params.hpp"
#include "vt_common/inventory_params.hpp"
#include "vt_common/operator_params.hpp"
#include "vt_common/vt_common_typedef/interaction.hpp"

namespace vt_fuzz {

using vt_common_typedef::ReceivedInteraction;

// A received envelope whose item 0 is `item`.
inline ReceivedInteraction WithItem(std::string item) {
  ReceivedInteraction m;
  m.interaction = {"fuzz", std::vector<std::string>{std::move(item)}};
  m.flag = m.data = vt_common_typedef::FieldState::kPresent;
  return m;
}

// Reads `m` with `read`; when it reads, writes the value with `write`,
// seals it and reads it again: the two values must be equal.
template <typename Read, typename Write>
void ReadBack(const ReceivedInteraction& m, Read read, Write write) {
  auto first = read(m);
  if (!first) return;
  auto second = read(WithItem(Seal(write(*first))));
  if (!second || *second != *first) __builtin_trap();
}

template <typename Read>
void ReadOnly(const ReceivedInteraction& m, Read read) {
  (void)read(m);
}

// Binds a reader of the common shape to the fixed key and the log sink.
#define VT_FUZZ_READER(fn) \
  [](const ReceivedInteraction& msg) { return vt_common::fn(msg, kKey, SinkLog()); }

using ReaderEntry = void (*)(const ReceivedInteraction&);

inline std::span<const ReaderEntry> Readers() {
  namespace vc = vt_common;
  namespace td = vt_common_typedef;
  static constexpr ReaderEntry kReaders[] = {
      [](const ReceivedInteraction& m) {
        ReadBack(m, VT_FUZZ_READER(AlertDataParamsGet), [](const std::string& s) { return s; });
      },
      [](const ReceivedInteraction& m) {
        ReadBack(m, VT_FUZZ_READER(AgentGroupUpdatesParamsGet), vc::AgentGroupUpdatesJson);
      },
      [](const ReceivedInteraction& m) { ReadOnly(m, VT_FUZZ_READER(AgentInfoSyncParamsGet)); },
      [](const ReceivedInteraction& m) {
        ReadBack(
            m,
            [](const ReceivedInteraction& msg) { return vc::ClientKeysDigestParamsGet(msg, kKey); },
            vc::ClientKeysDigestText);
      },
      [](const ReceivedInteraction& m) { ReadOnly(m, VT_FUZZ_READER(ClientKeysAgentInfoParams)); },
      [](const ReceivedInteraction& m) {
        auto first = vc::ClientKeysStartupParamsGet(m, kKey, SinkLog());
        if (!first) return;
        auto second = vc::ClientKeysStartupParamsGet(
            WithItem(Seal(vc::MarshalClientKeysStartupData(*first))), kKey, SinkLog());
        if (!second || second->ClientKeys != first->ClientKeys ||
            second->AgentGroups != first->AgentGroups) {
          __builtin_trap();
        }
      },
      [](const ReceivedInteraction& m) {
        ReadBack(m, VT_FUZZ_READER(AgentConfigHashParamsGet),
                 [](const td::TVTSharedConfigHash& r) { return td::EncodeJson(r); });
      },
      [](const ReceivedInteraction& m) {
        ReadBack(m, VT_FUZZ_READER(SharedConfigRequestParamsGet),
                 [](const td::TVTSharedConfigFileRequest& r) { return td::EncodeJson(r); });
      },
      [](const ReceivedInteraction& m) {
        ReadBack(m, VT_FUZZ_READER(SharedConfigFileFragmentParamsGet),
                 [](const td::TVTSharedConfigFileFragment& r) { return td::EncodeJson(r); });
      },
      [](const ReceivedInteraction& m) {
        ReadBack(m, VT_FUZZ_READER(IntegrityHashParamsGet),
                 [](const td::TVTIntegrityHash& r) { return td::EncodeJson(r); });
      },
      [](const ReceivedInteraction& m) {
        ReadBack(m, VT_FUZZ_READER(CRCFragmentParamsGet),
                 [](const td::TVTFileFragmentRequest& r) { return td::EncodeJson(r); });
      },
      [](const ReceivedInteraction& m) {
        ReadBack(m, VT_FUZZ_READER(FileFragmentParamsGet),
                 [](const td::TVTFileFragment& r) { return td::EncodeJson(r); });
      },
      [](const ReceivedInteraction& m) {
        ReadBack(m, VT_FUZZ_READER(AgentTableTimeStampTransportParamsGet),
                 [](const td::TVTAgentTableTimeStampTransport& r) { return td::EncodeJson(r); });
      },
      [](const ReceivedInteraction& m) {
        ReadBack(m, VT_FUZZ_READER(AgentSCATimeStampTransportParamsGet),
                 [](const td::TVTSCATimeStampTransport& r) { return td::EncodeJson(r); });
      },
      [](const ReceivedInteraction& m) { ReadOnly(m, VT_FUZZ_READER(AgentRowInfoParamsGet)); },
      [](const ReceivedInteraction& m) { ReadOnly(m, VT_FUZZ_READER(MalwareScanAllParamsGet)); },
      [](const ReceivedInteraction& m) {
        ReadOnly(m, VT_FUZZ_READER(MalwareScanAgentAndGroupParamsGet));
      },
      [](const ReceivedInteraction& m) { ReadOnly(m, VT_FUZZ_READER(WorkerMalwareScanParamsGet)); },
      [](const ReceivedInteraction& m) {
        ReadBack(m, VT_FUZZ_READER(MalwareResponseParamsGet), td::MarshalMalwareScanResponse);
      },
      [](const ReceivedInteraction& m) { ReadOnly(m, VT_FUZZ_READER(DebugModeParamsGet)); },
      [](const ReceivedInteraction& m) { ReadOnly(m, VT_FUZZ_READER(ClusterStatusRequestGet)); },
      [](const ReceivedInteraction& m) {
        ReadBack(m, VT_FUZZ_READER(ClusterStatusReplyGet),
                 [](const td::TVTClusterStatus& s) { return td::MarshalClusterStatus(s); });
      },
  };
  return kReaders;
}

#undef VT_FUZZ_READER

}  // namespace vt_fuzz
