// Init: the node state's start-up, one step after the other in a fixed
// order; the first failure is logged and ends it with false (main then
// exits). Runs on main's thread before any thread that reads the state,
// except the signal listener it starts itself (which reads only ChanTerm,
// ChanMainBlock and Log, all set before it starts).
#include <fmt/format.h>

#include "toolchains/crypt/ecdsa_key.hpp"
#include "toolchains/file_tools/file_read.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"

namespace vt_cluster_state {
namespace {

constexpr std::string_view kTag = "TVTClusterState:InitState:";

}  // namespace

bool TVTClusterState::Init(toolchains::LogFn log, std::shared_ptr<TVTTermChan> chan_term,
                           std::shared_ptr<TVTMainBlockChan> chan_main_block) {
  Log = std::move(log);
  ChanMainBlock = std::move(chan_main_block);
  ChanTerm = std::move(chan_term);
  SetDebugLevel("0");
  if (toolchains::file_tools::FileExists(Paths.DebugOverride())) {
    Log(0, fmt::format("{}info - Debug override detected.", kTag));
    SetDebugLevel("1");
  }
  Hasher = toolchains::crypt::NewHasher();
  Threads.Start("chan-listener", [this](std::stop_token stop) { InitChanListener(stop); });

  if (!InitConfig()) return false;
  const auto fail = [this](std::string_view what, const toolchains::Error& error) {
    Log(0, fmt::format("{}error - {}", kTag, what));
    Log(0, error.message());
    return false;
  };
  {
    toolchains::MutexLock lock(&ClusterDataMux);
    if (auto status = InitClusterData(); !status) {
      return fail("Failed to init cluster data", status.error());
    }
  }
  {
    toolchains::MutexLock lock(&IntegrityMux);
    if (auto status = InitIntegrityData(); !status) {
      return fail("Failed to init integrity list data", status.error());
    }
  }
  auto key_pair = toolchains::crypt::GenerateECDSAKeyPair();
  if (!key_pair) {
    Log(0, fmt::format("{}error - Failed to generate ecdsa pki.", kTag));
    return false;
  }
  EcdsaPrivKey = std::move(key_pair->private_key);
  EcdsaPubKey = std::move(key_pair->public_key);
  if (!InitMasterKey()) return false;
  return InitFeatureData();
}

bool TVTClusterState::InitConfig() {
  if (auto status = Config.FromFile(Paths.TevraConf()); !status) {
    Log(0, fmt::format("{}error - Failed to read tevra.conf", kTag));
    Log(0, status.error().message());
    return false;
  }
  // A missing cluster section reads as an empty one, which fails validation.
  const vt_tevra::TVTevraConfigCluster cluster = Config.ClusterSection();
  if (cluster.Disabled == "yes") {
    Log(0, fmt::format("{}info - Cluster is disabled in QX configuration.", kTag));
    return false;
  }
  if (auto status = cluster.ValidateClusterConfig(); !status) {
    Log(0, fmt::format("{}error - Cluster config validation failed", kTag));
    Log(0, status.error().message());
    return false;
  }
  return true;
}

// The start-up loads of the features; each logs only its own error text.
bool TVTClusterState::InitFeatureData() {
  const auto fail = [this](const toolchains::Error& error) {
    Log(0, error.message());
    return false;
  };
  if (auto status = InitFileOwnerData(); !status) return fail(status.error());
  {
    toolchains::MutexLock lock(&ClientKeysMux);
    if (auto status = InitClientKeysData(); !status) return fail(status.error());
    if (IsMaster()) InitClientKeysTombstones();
  }
  if (IsMaster()) {
    if (auto status = InitAlertFileTimes(); !status) return fail(status.error());
  }
  if (auto status = InitSharedAgentConfigsHashMap(); !status) return fail(status.error());

  auto conn = InitDatabaseSocket();
  if (!conn) return fail(conn.error());
  toolchains::MutexLock lock(&DBReadWriteMux);
  DBConn = std::move(*conn);
  return true;
}

}  // namespace vt_cluster_state
