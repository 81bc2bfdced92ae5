/*
 * Keeps removed registrations in two maps that must hold the same records: one finds a record by
 * agent ID, the other orders the IDs by a rising sequence number. Recording and dropping change
 * both maps together, and matching looks up the ID before comparing keys. Loading replays the file
 * through the same recording step, so file order becomes age order and the capacity holds there
 * too; saving writes the lines in that order.
 */
#include "vt_cluster_daemon/vt_cluster_state/client_keys_tombstones.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "toolchains/base/line_views.hpp"
#include "toolchains/file_tools/atomic_replace.hpp"
#include "toolchains/file_tools/fd_io.hpp"
#include "toolchains/file_tools/file_read.hpp"
#include "toolchains/file_tools/path_error.hpp"
#include "vt_cluster_daemon/vt_cluster_state/client_keys_entry.hpp"

namespace vt_cluster_state {
namespace {

namespace ft = toolchains::file_tools;

// At most the last `limit` bytes of the file, starting at a line's start.
toolchains::Result<std::string> ReadTail(const std::string& path, size_t limit) {
  auto fd = ft::OpenFile(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  // Checks the open descriptor rather than the path, so the type and size belong to the very file
  // read below.
  if (::fstat(fd->get(), &st) != 0) return ft::PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return toolchains::Fail("read " + path + ": not a regular file");
  const auto size = static_cast<size_t>(st.st_size);
  const bool cut = size > limit;
  if (cut && ::lseek(fd->get(), static_cast<off_t>(size - limit), SEEK_SET) < 0) {
    return ft::PathError("seek", path, errno);
  }
  std::string bytes(cut ? limit : size, '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked, so it repeats until the buffer is full; an end of
  // file before that means the file shrank, and the resize drops the unfilled rest.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd->get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ft::PathError("read", path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  if (cut) {
    // The tail may start inside a line, so everything through the first newline goes; without a
    // newline nothing is left.
    const size_t first = bytes.find('\n');
    bytes.erase(0, first == std::string::npos ? bytes.size() : first + 1);
  }
  return bytes;
}

}  // namespace

bool TVTKeyTombstones::Record(const RE2& re, std::string_view line) {
  auto entry = ParseClientKeysEntry(re, line);
  if (!entry || capacity_ == 0) return false;
  // Must come before the eviction loop: with capacity 2 and records 001 and 002, recording 001
  // again frees its own place, so 002 stays.
  Drop(entry->ID);
  while (by_id_.size() >= capacity_) {
    // The ID is read from the by_seq_ entry, so that entry has to be erased second.
    by_id_.erase(by_seq_.begin()->second);
    by_seq_.erase(by_seq_.begin());
  }
  const uint64_t seq = next_seq_++;
  // Copies the ID before the next line moves it away.
  by_seq_.emplace(seq, entry->ID);
  by_id_.emplace(std::move(entry->ID), Entry{std::string(line), std::move(entry->Key), seq});
  return true;
}

bool TVTKeyTombstones::Drop(const std::string& id) {
  const auto it = by_id_.find(id);
  if (it == by_id_.end()) return false;
  by_seq_.erase(it->second.seq);
  by_id_.erase(it);
  return true;
}

bool TVTKeyTombstones::Matches(const RE2& re, std::string_view line) const {
  auto entry = ParseClientKeysEntry(re, line);
  if (!entry) return false;
  const auto it = by_id_.find(entry->ID);
  return it != by_id_.end() && it->second.key == entry->Key;
}

std::vector<std::string> TVTKeyTombstones::Lines() const {
  std::vector<std::string> lines;
  lines.reserve(by_seq_.size());
  for (const auto& [seq, id] : by_seq_) lines.push_back(by_id_.at(id).line);
  return lines;
}

size_t TVTKeyTombstones::Take(const RE2& re, std::string_view bytes) {
  size_t skipped = 0;
  toolchains::ForEachLine(bytes, [&](std::string_view line) {
    if (line.empty()) return;
    const bool fits =
        line.size() <= kKeyTombstoneMaxLineBytes && line.find('\0') == std::string_view::npos;
    if (!fits || !Record(re, line)) ++skipped;
  });
  return skipped;
}

std::string TVTKeyTombstones::Text() const {
  std::string text;
  for (const std::string& line : Lines()) text += line + "\n";
  return text;
}

toolchains::Result<size_t> TVTKeyTombstones::Load(const RE2& re, const std::string& path) {
  // Cleared before the file is looked at, so a failed read leaves no records rather than the old
  // ones.
  by_id_.clear();
  by_seq_.clear();
  if (!ft::FileExists(path)) return 0;
  // The extra byte per line is its newline: 10000 records give 10000 * 2049 = 20490000 bytes.
  auto bytes = ReadTail(path, capacity_ * (kKeyTombstoneMaxLineBytes + 1));
  if (!bytes) return std::unexpected(bytes.error());
  return Take(re, *bytes);
}

toolchains::Status TVTKeyTombstones::Save(const std::string& path) const {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  return ft::FileReplaceAtomic(path, Text(), {.Mode = 0600});
}

}  // namespace vt_cluster_state
