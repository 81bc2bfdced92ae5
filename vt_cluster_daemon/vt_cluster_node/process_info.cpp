/*
 * Builds plain text from the files of a process directory, read afresh on each call. ThreadsText
 * collects the numeric names under task, sorts them, then reads each thread's files. MemoryText
 * filters status line by line, and gives an empty text when that file cannot be opened.
 */
#include "vt_cluster_daemon/vt_cluster_node/process_info.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace vt_cluster_node {
namespace {

// Gives an empty string when the file cannot be opened, which ThreadsText takes as a sign that the
// thread is gone.
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The state letter of a `stat` line: the field after the name, which is in
// parentheses and may itself hold blanks and parentheses.
std::string StateLetter(const std::string& stat_line) {
  // Searching from the end copes with a name like "a) b": in "12 (a) b) S 1" the last ')' is
  // followed by a blank, then S.
  const size_t close = stat_line.rfind(')');
  if (close == std::string::npos || close + 2 >= stat_line.size()) return "?";
  return stat_line.substr(close + 2, 1);
}

}  // namespace

std::string ThreadsText(const std::string& proc_dir) {
  std::vector<long> tids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc_dir + "/task", ec)) {
    const std::string name = entry.path().filename().string();
    // std::stol throws on a name that does not start with a number, so others are filtered out
    // first.
    if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) {
      tids.push_back(std::stol(name));
    }
  }
  std::sort(tids.begin(), tids.end());
  std::string lines;
  size_t count = 0;
  for (const long tid : tids) {
    const std::string dir = fmt::format("{}/task/{}", proc_dir, tid);
    const std::string stat = FirstLine(dir + "/stat");
    if (stat.empty()) continue;  // ended meanwhile
    lines += fmt::format("{} {} {}\n", tid, StateLetter(stat), FirstLine(dir + "/comm"));
    // Counted here rather than taken from tids.size(), so the header agrees with the lines listed.
    ++count;
  }
  return fmt::format("threads: {}\n{}", count, lines);
}

std::string MemoryText(const std::string& proc_dir) {
  std::ifstream in(proc_dir + "/status");
  std::string out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Vm") || line.starts_with("Rss") || line.starts_with("Threads:")) {
      out += line + "\n";
    }
  }
  return out;
}

}  // namespace vt_cluster_node
