/*
 * Reads whole files and answers whether a path exists or is empty. Line reading builds on byte
 * reading, so the full content is in memory before it is split.
 */
#include "toolchains/file_tools/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "toolchains/file_tools/fd_io.hpp"
#include "toolchains/file_tools/line_split.hpp"

namespace toolchains::file_tools {

Result<std::string> FileReadBytes(const std::string& path) {
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return ReadAll(fd->get(), path);
}

Result<std::vector<std::string>> FileReadStrings(const std::string& path) {
  auto content = FileReadBytes(path);
  if (!content) return std::unexpected(content.error());
  SplitLinesResult split = SplitLines(*content);
  if (split.too_long) return Fail("read " + path + ": line too long");
  // The explicit move is needed because lines is a member of a local, which a plain return would
  // copy.
  return std::move(split.lines);
}

bool FileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

bool FileIsEmpty(const std::string& path) {
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) return false;
  struct stat st;
  // Asks the open descriptor, so the size belongs to the file that was opened even if the path is
  // replaced meanwhile.
  if (::fstat(fd->get(), &st) != 0) return false;
  return st.st_size == 0;
}

}  // namespace toolchains::file_tools
