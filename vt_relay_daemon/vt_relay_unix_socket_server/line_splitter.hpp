// TVTLineSplitter: cuts the byte stream of one manager connection into
// lines. Each Feed handles the complete lines of (kept unfinished line +
// chunk) in order and keeps the part after the last line break for the
// next Feed; Finish hands out what is left at the end of the stream as a
// last line. Empty lines are skipped; lines are passed without their "\n".
//
// The unfinished line kept between feeds is bounded by `max_unfinished`
// bytes: when it would grow past the bound it is dropped, Feed reports the
// overflow, and every byte up to the next line break is skipped as well;
// the line after that is handled normally. A complete line is never cut.
//
// Lines inside the chunk are passed as views into it, without copying;
// only a line that spans feeds is gathered in the splitter's own buffer.
// A view is valid during the callback only.
//
// Not synchronised: one per connection, used by its receive loop.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace vt_relay_unix_socket_server {

class TVTLineSplitter {
 public:
  explicit TVTLineSplitter(size_t max_unfinished) : max_unfinished_(max_unfinished) {}

  // Calls on_line(std::string_view) for each complete non-empty line.
  // Returns true when an unfinished line was dropped by the bound.
  template <typename OnLine>
  bool Feed(std::string_view chunk, OnLine&& on_line) {
    size_t pos = 0;
    while (pos < chunk.size()) {
      const void* found = std::memchr(chunk.data() + pos, '\n', chunk.size() - pos);
      if (found == nullptr) return Keep(chunk.substr(pos));
      const size_t end = static_cast<size_t>(static_cast<const char*>(found) - chunk.data());
      const std::string_view piece = chunk.substr(pos, end - pos);
      pos = end + 1;
      if (skipping_) {
        skipping_ = false;  // the dropped line ends here
      } else if (pending_.empty()) {
        if (!piece.empty()) on_line(piece);
      } else {
        pending_.append(piece);
        on_line(std::string_view(pending_));
        pending_.clear();
      }
    }
    return false;
  }

  // Hands out the unfinished line, if any, as a last line.
  template <typename OnLine>
  void Finish(OnLine&& on_line) {
    if (!skipping_ && !pending_.empty()) on_line(std::string_view(pending_));
    pending_.clear();
    skipping_ = false;
  }

  [[nodiscard]] size_t UnfinishedSizeForTest() const { return pending_.size(); }

 private:
  bool Keep(std::string_view tail) {
    if (skipping_) return false;
    if (pending_.size() + tail.size() > max_unfinished_) {
      pending_.clear();
      pending_.shrink_to_fit();
      skipping_ = true;
      return true;
    }
    pending_.append(tail);
    return false;
  }

  const size_t max_unfinished_;
  std::string pending_;
  bool skipping_ = false;  // inside a dropped line, until its line break
};

}  // namespace vt_relay_unix_socket_server
