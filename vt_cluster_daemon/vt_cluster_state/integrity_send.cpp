// The master's fragments of an integrity-listed file, built under
// IntegrityMux from the bytes the last hasher pass took the digest of (a
// file edited since is sent as it was then, whole; the next pass sends the
// new one). The caller queues the frames after releasing the lock. The
// permission bits come from the file system (without set-id and sticky
// bits), owner and group from the ownership table under the base name.
#include <fmt/format.h>
#include <sys/stat.h>

#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"
#include "vt_common/encrypted_item.hpp"
#include "vt_common/frame.hpp"

namespace vt_cluster_state {

toolchains::Result<std::vector<std::string>> TVTClusterState::IntegrityFileFrames(
    const std::string& path, std::optional<std::string_view> only) {
  const std::string tag = only ? "TVTClusterServer:SendCRCFragment:error - "
                               : "vt_cluster_server_typedef:BranchIntegrityFilesSync:error - ";
  const auto bytes = IntegrityFileBytes.find(path);
  if (bytes == IntegrityFileBytes.end()) {
    return toolchains::Fail(tag + "Failed to read file path: " + path);
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return toolchains::Fail(tag + "Failed to stat file: " + path);
  const auto owner = FileOwnerData.find(path.substr(path.rfind('/') + 1));
  if (owner == FileOwnerData.end()) {
    return toolchains::Fail(tag + "Failed to find file entry in ownership database.");
  }
  const std::string total = std::to_string(
      vt_common::FragmentTotal(vt_common::kIntegrityFragments, bytes->second.size()));
  const std::string key = MasterKey();
  std::vector<std::string> frames;
  std::string scratch;
  for (const vt_common::TVTFilePiece& piece :
       vt_common::SplitFragments(vt_common::kIntegrityFragments, bytes->second)) {
    const std::string number = std::to_string(piece.Number);
    if (only && *only != number) continue;
    const vt_common_typedef::TVTFileFragment fragment{path,
                                                      fmt::format("{:04o}", info.st_mode & 0777),
                                                      owner->second.Owner,
                                                      owner->second.Group,
                                                      !piece.Last,
                                                      only.has_value(),
                                                      number,
                                                      total,
                                                      piece.Last,
                                                      std::string(piece.Data)};
    auto item = vt_common::MakeEncryptedItem(key, vt_common_typedef::EncodeJson(fragment));
    if (!item) return toolchains::Fail(tag + "Failed to aes encrypt data.");
    frames.push_back(vt_common::EncodeSingleItemFrame("update_file_fragment", *item, scratch));
  }
  if (only && frames.empty()) {
    // Not canonical, or its first byte lies past the end of the file.
    return toolchains::Fail(tag + "Failed to convert fragment number to integer.");
  }
  return frames;
}

}  // namespace vt_cluster_state
