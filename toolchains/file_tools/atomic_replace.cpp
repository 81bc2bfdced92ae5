#include "toolchains/file_tools/atomic_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "toolchains/file_tools/fd_io.hpp"
#include "toolchains/file_tools/path_error.hpp"

namespace toolchains::file_tools {
namespace {

constexpr int kMaxNameAttempts = 100;

std::atomic<unsigned> temp_counter{0};

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What the new file gets: the options, or the existing regular target's
// mode and owner where asked (a link there is never looked through).
struct Metadata {
  mode_t mode = 0600;
  bool set_mode = true;  // false: the creation mode under the umask stays
  std::optional<TFileOwner> owner;
  bool flush = true;
};

Metadata ResolveMetadata(int dir_fd, const std::string& name, const TReplaceOptions& options) {
  Metadata meta{.mode = static_cast<mode_t>(options.Mode & 07777),
                .set_mode = !options.ModeUnderUmask,
                .owner = options.Owner,
                .flush = options.Flush};
  struct stat existing {};
  if (::fstatat(dir_fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(existing.st_mode)) {
    return meta;
  }
  if (options.KeepExistingMode) {
    meta.mode = existing.st_mode & 07777;
    meta.set_mode = true;
  }
  if (options.KeepExistingOwner) meta.owner = TFileOwner{existing.st_uid, existing.st_gid};
  return meta;
}

// A new, empty temporary file beside `name` in `dir_fd`. A name that is
// taken (a leftover, or a planted file or link) is skipped.
Result<UniqueFd> CreateTemp(int dir_fd, const std::string& dir, const std::string& name,
                            mode_t mode, std::string& temp_name) {
  const std::string prefix = "." + name + ".tmp." + std::to_string(::getpid()) + ".";
  for (int attempt = 1;; ++attempt) {
    temp_name = prefix + std::to_string(temp_counter.fetch_add(1));
    const int fd = ::openat(dir_fd, temp_name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == EINTR || (errno == EEXIST && attempt < kMaxNameAttempts)) continue;
    return PathError("open", dir + "/" + temp_name, errno);
  }
}

// Everything done to the temporary file before the rename.
Status FillTemp(int fd, const std::string& temp_path, std::string_view data, const Metadata& meta) {
  if (auto written = WriteAll(fd, data, temp_path); !written) return written;
  // The owner first: changing it may clear set-id bits that the mode sets.
  if (meta.owner) {
    if (auto changed = ChownFd(fd, *meta.owner, temp_path); !changed) return changed;
  }
  if (meta.set_mode && ::fchmod(fd, meta.mode) != 0) return PathError("chmod", temp_path, errno);
  if (meta.flush && ::fsync(fd) != 0) return PathError("fsync", temp_path, errno);
  return {};
}

}  // namespace

Status FileReplaceAtomicAt(int dir_fd, const std::string& dir, const std::string& name,
                           std::string_view data, const TReplaceOptions& options) {
  const Metadata meta = ResolveMetadata(dir_fd, name, options);
  std::string temp_name;
  // Until its mode is set, the content is readable by its owner only.
  auto fd = CreateTemp(dir_fd, dir, name, meta.set_mode ? 0600 : meta.mode, temp_name);
  if (!fd) return std::unexpected(fd.error());
  const std::string temp_path = dir + "/" + temp_name;
  Status filled = FillTemp(fd->get(), temp_path, data, meta);
  if (filled) {
    if (const int err = fd->Close(); err != 0) filled = PathError("close", temp_path, err);
  }
  if (filled && ::renameat(dir_fd, temp_name.c_str(), dir_fd, name.c_str()) != 0) {
    filled = PathError("rename", dir + "/" + name, errno);
  }
  if (!filled) {
    fd->Close();
    ::unlinkat(dir_fd, temp_name.c_str(), 0);
    return filled;
  }
  if (options.Flush && ::fsync(dir_fd) != 0) return PathError("fsync", dir, errno);
  return {};
}

Status FileReplaceAtomic(const std::string& path, std::string_view data,
                         const TReplaceOptions& options) {
  const std::string dir = DirectoryOf(path);
  auto dir_fd = OpenFile(dir, O_RDONLY | O_DIRECTORY);
  if (!dir_fd) return std::unexpected(dir_fd.error());
  return FileReplaceAtomicAt(dir_fd->get(), dir, BaseNameOf(path), data, options);
}

}  // namespace toolchains::file_tools
