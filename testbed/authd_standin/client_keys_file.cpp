/*
 * Holds client.keys as a list of raw lines and writes it back whole. Load splits the file, the
 * lookups and Remove parse lines on demand through IdAndName, and Save replaces the file by
 * renaming a finished temporary over it. Lines that are not entries are kept as they are. Changes
 * stay in memory until Save is called.
 */
#include "testbed/authd_standin/client_keys_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace testbed {
namespace {

using toolchains::Fail;

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  constexpr std::string_view kBlanks = " \t\r\v\f";
  size_t at = line.find_first_not_of(kBlanks);
  while (at != std::string_view::npos) {
    // The last word has no blank after it; min turns npos into the line's length, and the next
    // search then ends the loop.
    const size_t end = std::min(line.find_first_of(kBlanks, at), line.size());
    words.push_back(line.substr(at, end - at));
    at = line.find_first_not_of(kBlanks, end);
  }
  return words;
}

// ID and name of an "ID NAME IP KEY" line; empty when the line has fewer
// than four words.
std::pair<std::string, std::string> IdAndName(std::string_view line) {
  const auto words = Words(line);
  if (words.size() < 4) return {};
  std::string name(words[1]);
  for (size_t i = 2; i + 2 < words.size(); ++i) name += " " + std::string(words[i]);
  return {std::string(words[0]), name};
}

// Reads errno, so call it before anything else can change it.
std::string ErrnoText(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

toolchains::Result<ClientKeysFile> ClientKeysFile::Load(const std::string& path) {
  ClientKeysFile file;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as empty. Treating other errors so would let a later Save replace
    // entries that could not be read.
    if (errno == ENOENT) return file;
    return Fail(ErrnoText("open", path));
  }
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string error = ErrnoText("read", path);
      ::close(fd);
      return Fail(error);
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  size_t start = 0;
  // start may equal the size so that an empty last line is kept: "a\n\n" loses one newline above
  // and gives the lines "a" and "".
  while (!text.empty() && start <= text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    file.lines_.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return file;
}

bool ClientKeysFile::HasID(std::string_view id) const {
  return std::ranges::any_of(lines_,
                             [&](const std::string& l) { return IdAndName(l).first == id; });
}

bool ClientKeysFile::HasName(std::string_view name) const {
  return std::ranges::any_of(lines_,
                             [&](const std::string& l) { return IdAndName(l).second == name; });
}

void ClientKeysFile::Add(std::string_view id, std::string_view name, std::string_view ip,
                         std::string_view key) {
  // Checks nothing; duplicates and stray blanks must be ruled out by the caller, as Handle does.
  lines_.push_back(std::string(id) + " " + std::string(name) + " " + std::string(ip) + " " +
                   std::string(key));
}

bool ClientKeysFile::Remove(std::string_view id) {
  // Erases every line with this ID. The ID must not be empty, since lines that are not entries
  // parse to an empty ID and would go too.
  return std::erase_if(lines_, [&](const std::string& l) { return IdAndName(l).first == id; }) > 0;
}

toolchains::Status ClientKeysFile::Save(const std::string& path) const {
  std::string content;
  for (const std::string& line : lines_) content += line + "\n";
  // Placed beside the target because rename cannot cross file systems.
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return Fail(ErrnoText("create temporary file for", path));
  struct stat old {};
  // mkstemp creates the file with mode 0600, so the old file's mode has to be carried over.
  if (::stat(path.c_str(), &old) == 0) {
    (void)::fchown(fd, old.st_uid, old.st_gid);  // only root may; tests run unprivileged
    ::fchmod(fd, old.st_mode & 07777);
  } else {
    ::fchmod(fd, 0640);
  }
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Flushed before the rename, so that a crash does not leave the final name on unwritten data.
  const bool written = rest.empty() && ::fsync(fd) == 0;
  const std::string error = written ? "" : ErrnoText("write", temp);
  ::close(fd);
  // On failure the temporary is removed and the old file stays untouched.
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string text = written ? ErrnoText("rename", temp) : error;
    ::unlink(temp.c_str());
    return Fail(text);
  }
  return {};
}

}  // namespace testbed
