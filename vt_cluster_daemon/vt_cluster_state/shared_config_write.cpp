// WriteSharedConfig: a worker writes one shared configuration file the
// master sent. The directory key and the file name are checked
// (shared_config_files.hpp) and the directory is reached without following
// links; a missing last directory is created (0770), its parents are not.
// The file is replaced whole (temporary file + rename): a new file gets the
// master's permission bits masked to 0777 (never set-id or sticky bits), an
// existing one keeps its mode; the owner and group are set before the
// rename. Runs on the configuration thread.
//
// Nothing is flushed to disk: a file a power loss leaves old or empty has
// another digest than the master's, so the next pass after the restart
// asks for it again. Two flushes per file would cost a tree of small files
// milliseconds each.
#include <fmt/format.h>

#include "toolchains/file_tools/atomic_replace.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"
#include "vt_cluster_daemon/vt_cluster_state/shared_config_files.hpp"

namespace vt_cluster_state {
namespace {

namespace ft = toolchains::file_tools;
constexpr std::string_view kTag = "TVTClusterState:WriteSharedConfig:error - ";

}  // namespace

toolchains::Status TVTClusterState::WriteSharedConfig(const std::string& file_name,
                                                      const std::string& dir_key,
                                                      const std::string& owner,
                                                      const std::string& group, uint32_t mode,
                                                      std::string_view content) {
  const auto refuse = [](const toolchains::Error& error) {
    return toolchains::Fail(fmt::format("{}{}", kTag, error.message()));
  };
  if (auto key = SharedConfigDirectoryKeyCheck(dir_key); !key) return refuse(key.error());
  if (auto name = SharedConfigFileNameCheck(file_name); !name) return refuse(name.error());
  const std::string top = Paths.SharedDir();
  auto dir = OpenSharedConfigDirectory(top, dir_key, true);
  if (!dir) return refuse(dir.error());
  auto uid = ft::LookupUserId(owner);
  if (!uid) return refuse(uid.error());
  auto gid = ft::LookupGroupId(group);
  if (!gid) return toolchains::Fail(fmt::format("{}{} (gid)", kTag, gid.error().message()));
  const std::string dir_path = dir_key == kSharedConfigRootKey ? top : top + "/" + dir_key;
  const ft::TReplaceOptions options{.Mode = mode & 0777,
                                    .KeepExistingMode = true,
                                    .Owner = ft::TFileOwner{*uid, *gid},
                                    .Flush = false};
  if (auto written = ft::FileReplaceAtomicAt(dir->get(), dir_path, file_name, content, options);
      !written) {
    return refuse(written.error());
  }
  Metrics.SyncSucceeded(TVTSyncKind::kFiles, Now());
  return {};
}

}  // namespace vt_cluster_state
