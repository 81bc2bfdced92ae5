// The master's answer to a worker's request for a shared configuration
// file: the "shared_config_fragment" frames of the file, for the caller to
// queue. Only a (directory, name) pair of the last announcement is served,
// reached from etc/shared without following links (a link planted in the
// tree after the announcement leads nowhere), as a regular file opened
// without following links or blocking, and no larger than a transfer
// carries.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "toolchains/base/go_format.hpp"
#include "toolchains/file_tools/file_owner.hpp"
#include "toolchains/file_tools/path_error.hpp"
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"
#include "vt_cluster_daemon/vt_cluster_state/shared_config_files.hpp"
#include "vt_common/encrypted_item.hpp"
#include "vt_common/frame.hpp"

namespace vt_cluster_state {
namespace {

namespace ft = toolchains::file_tools;
constexpr std::string_view kTag = "TVTClusterState:SendSharedConfigFile:error - ";

// Bytes and metadata come from one descriptor, so owner and mode belong to the file that was read
// even if its path is replaced meanwhile.
struct SharedFile {
  std::string content;
  struct stat info {};
};

toolchains::Result<SharedFile> ReadServedFile(const std::string& top, const std::string& dir_key,
                                              const std::string& file_name) {
  // With false, a missing directory is an error; serving a request does not create one.
  auto dir = OpenSharedConfigDirectory(top, dir_key, false);
  if (!dir) return std::unexpected(dir.error());
  const std::string path = SharedConfigPath(top, dir_key, file_name);
  // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer; with it the open
  // returns and the S_ISREG test refuses the FIFO.
  const int fd =
      ::openat(dir->get(), file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ft::PathError("open", path, errno);
  ft::UniqueFd file(fd);
  SharedFile out;
  if (::fstat(fd, &out.info) != 0) return ft::PathError("fstat", path, errno);
  if (!S_ISREG(out.info.st_mode)) return toolchains::Fail(path + " is not a regular file");
  if (static_cast<uint64_t>(out.info.st_size) > vt_constants::VT_MAX_FRAGMENTED_FILE_BYTES) {
    return toolchains::Fail(path + " is larger than a transfer carries");
  }
  auto content = ft::ReadAll(fd, path);
  if (!content) return std::unexpected(content.error());
  // The file can grow between fstat and the read, so the bytes actually read are measured again;
  // the earlier test spares reading a file already too large.
  if (content->size() > vt_constants::VT_MAX_FRAGMENTED_FILE_BYTES) {
    return toolchains::Fail(path + " is larger than a transfer carries");
  }
  out.content = std::move(*content);
  return out;
}

}  // namespace

// A failure at any step, even on the last piece, returns an error and no frames, so the caller
// gets either the whole file or nothing to queue.
toolchains::Result<std::vector<std::string>> TVTClusterState::SendSharedConfigFile(
    const std::string& dir_key, const std::string& file_name) {
  bool announced = false;
  {
    // SharedConfigsTurn replaces this map under the same mutex. The lock ends with the lookup, so
    // disk reads and encryption do not hold up the next announcement.
    toolchains::MutexLock lock(&SharedConfigAnnouncedMux);
    const auto dir = SharedConfigAnnounced.find(dir_key);
    announced = dir != SharedConfigAnnounced.end() && dir->second.contains(file_name);
  }
  if (!announced || !SharedConfigDirectoryKeyCheck(dir_key) ||
      !SharedConfigFileNameCheck(file_name)) {
    return toolchains::Fail(fmt::format("{}{} was not announced", kTag,
                                        toolchains::QuoteText(dir_key + "/" + file_name)));
  }
  auto file = ReadServedFile(Paths.SharedDir(), dir_key, file_name);
  if (!file) return toolchains::Fail(std::string(kTag) + file.error().message());
  // Names are sent instead of numbers because a numeric id need not mean the same user on another
  // node. An id without a name stops the transfer.
  auto owner = ft::LookupUserName(file->info.st_uid);
  auto group = ft::LookupGroupName(file->info.st_gid);
  if (!owner || !group) {
    return toolchains::Fail(std::string(kTag) + (!owner ? owner : group).error().message());
  }
  const std::string key = MasterKey();
  const std::string total = std::to_string(
      vt_common::FragmentTotal(vt_common::kSharedConfigFragments, file->content.size()));
  std::vector<std::string> frames;
  std::string scratch;
  // A 12288-byte file goes out as 3 frames. An empty file still gives a piece, which it needs
  // because the worker writes a file only after a fragment arrives.
  for (const vt_common::TVTFilePiece& piece :
       vt_common::SplitFragments(vt_common::kSharedConfigFragments, file->content)) {
    // The mode is the whole st_mode, file type bits included: a regular file with permissions 0640
    // is sent as octal 0100640.
    const vt_common_typedef::TVTSharedConfigFileFragment fragment{
        file_name, dir_key,    static_cast<uint32_t>(file->info.st_mode),
        *owner,    *group,     std::to_string(piece.Number),
        total,     piece.Last, std::string(piece.Data)};
    auto item = vt_common::MakeEncryptedItem(key, vt_common_typedef::EncodeJson(fragment));
    if (!item) {
      return toolchains::Fail(
          "TVTClusterState:RequestSharedConfigFile:error - Failed to aes encrypt data.");
    }
    frames.push_back(vt_common::EncodeSingleItemFrame("shared_config_fragment", *item, scratch));
  }
  return frames;
}

}  // namespace vt_cluster_state
