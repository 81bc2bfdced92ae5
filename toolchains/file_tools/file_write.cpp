/*
 * Writes and copies whole files, with an optional backup around the line writer. The single-line
 * form is a thin wrapper over FileWriteStrings with backups off. With backups on, the order is
 * backup, truncate, write, and a failed write then copies the newest backup back. No temporary
 * file is used, so a reader can see a partly written destination.
 */
#include "toolchains/file_tools/file_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "toolchains/file_tools/backup_store.hpp"
#include "toolchains/file_tools/fd_io.hpp"
#include "toolchains/file_tools/file_read.hpp"
#include "toolchains/file_tools/path_error.hpp"

namespace toolchains::file_tools {

Status FileWriteBytesNoBackup(std::string_view data, const std::string& path_dest,
                              unsigned perm) {
  auto fd = OpenFile(path_dest, O_WRONLY | O_CREAT | O_TRUNC, perm);
  if (!fd) return std::unexpected(fd.error());
  if (auto written = WriteAll(fd->get(), data, path_dest); !written) return written;
  // Closed by hand because some file systems report a failed write only at close, and the
  // destructor would drop that error.
  if (const int err = fd->Close(); err != 0) return PathError("close", path_dest, err);
  return {};
}

Status FileWriteStringNoBackup(std::string_view line, const std::string& path_dest,
                               bool empty_ok, bool add_linebreaks) {
  return detail::FileWriteStrings({std::string(line)}, path_dest, empty_ok, add_linebreaks,
                                  /*do_backup=*/false);
}

namespace detail {

Status FileWriteStrings(const std::vector<std::string>& lines, const std::string& path_dest,
                        bool /*empty_ok*/, bool add_linebreaks, bool do_backup) {
  // Has to come before the open below, whose O_TRUNC discards the old content. A new file has
  // nothing to save.
  if (do_backup && FileExists(path_dest)) {
    if (auto backup = FileBackupCreate(path_dest); !backup) {
      return std::unexpected(backup.error());
    }
  }
  auto fd = OpenFile(path_dest, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!fd) return std::unexpected(fd.error());
  std::string content;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The break goes before each element but the first, so "a", "", "b" become "a\n\nb".
    if (i > 0 && add_linebreaks) content += '\n';
    content += lines[i];
  }
  if (auto written = WriteAll(fd->get(), content, path_dest); !written) {
    // Releases the half-written file before the revert works on the same path.
    fd->Close();
    (void)FileRevert(path_dest);
    return written;
  }
  return {};
}

Status FileCopy(const std::string& path_source, const std::string& path_dest) {
  // The source is opened first, so a missing one returns before the destination is truncated.
  auto source = OpenFile(path_source, O_RDONLY);
  if (!source) return std::unexpected(source.error());
  auto dest = OpenFile(path_dest, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!dest) return std::unexpected(dest.error());
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(source->get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path_source, errno);
    }
    // Passes on just the n bytes read, as the rest of the buffer may hold older data.
    if (auto written = WriteAll(dest->get(), std::string_view(buf, static_cast<size_t>(n)),
                                path_dest);
        !written) {
      return written;
    }
  }
  source->Close();
  if (const int err = dest->Close(); err != 0) return PathError("close", path_dest, err);
  return {};
}

}  // namespace detail
}  // namespace toolchains::file_tools
