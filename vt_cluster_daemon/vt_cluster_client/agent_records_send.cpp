// The worker's global record sender, one per link: waits for records in
// ClientGlobalAgentQueueChan, seals each with a salt of its own and queues
// one "global_agent_info_sync_to_master" frame per record for the link's
// writer. A record that fails to seal is dropped (the reader reads it again
// next pass); records not queued when the link ends go back for the next
// link unless a newer one of the same agent waits.
#include "vt_cluster_daemon/vt_cluster_client/cluster_client.hpp"
#include "vt_common/encrypted_item.hpp"
#include "vt_common/frame.hpp"

namespace vt_cluster_client {

void TVTClusterClient::OutClientGlobalAgentSyncInfoSendThread(std::stop_token stop) {
  auto& chan = VTState.ClientGlobalAgentQueueChan;
  std::string scratch;
  while (!stop.stop_requested()) {
    auto records = chan.TakeAll(stop);
    for (size_t i = 0; i < records.size(); ++i) {
      auto& [id, text] = records[i];
      auto item = vt_common::MakeEncryptedItem(VTState.MasterKey(), text);
      if (!item) {
        Log(0,
            "TVTClusterClient:OutClientGlobalAgentSyncInfoSendThread:error - Failed to AES "
            "encrypt agent info.");
        continue;
      }
      std::string frame =
          vt_common::EncodeSingleItemFrame("global_agent_info_sync_to_master", *item, scratch);
      if (VTState.WorkerClientChan.push(std::move(frame), stop)) continue;
      for (size_t j = records.size(); j > i; --j) {  // Restore puts in front
        chan.Restore(records[j - 1].first, std::move(records[j - 1].second));
      }
      return;
    }
    if (!toolchains::SleepFor(stop, VTState.Timings.GlobalRecordSendPause)) return;
  }
}

}  // namespace vt_cluster_client
