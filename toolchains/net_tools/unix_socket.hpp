// Unix stream sockets: a client connection and a listener, with deadlines.
// A UnixConn is used by one thread at a time (the callers in this system
// hold their own lock around each exchange); Close may be called from any
// thread to stop a blocked read.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "toolchains/base/result.hpp"
#include "toolchains/net_tools/deadline.hpp"

namespace toolchains::net {

class UnixConn {
 public:
  // Connects to the socket at `path`; the error text names the path.
  [[nodiscard]] static Result<std::unique_ptr<UnixConn>> Dial(const std::string& path,
                                                             Deadline deadline = {});
  static std::unique_ptr<UnixConn> FromFd(int fd);
  ~UnixConn();
  UnixConn(const UnixConn&) = delete;
  UnixConn& operator=(const UnixConn&) = delete;

  // Reads what is available (at least one byte). End of stream is the error "EOF".
  [[nodiscard]] Result<size_t> Read(std::span<char> buf, Deadline deadline = {});
  // Reads exactly buf.size() bytes.
  [[nodiscard]] Status ReadFull(std::span<char> buf, Deadline deadline = {});
  [[nodiscard]] Status WriteAll(std::string_view data, Deadline deadline = {});
  void Close();
  [[nodiscard]] int fd() const { return fd_; }

 private:
  explicit UnixConn(int fd) : fd_(fd) {}
  int fd_;
};

class UnixListener {
 public:
  // Removes a stale socket file at `path`, binds and listens. `mode` is
  // applied to the socket file; kModeFromUmask leaves the bits that the
  // process's file-creation mask gave it.
  static constexpr unsigned kModeFromUmask = ~0u;
  [[nodiscard]] static Result<std::unique_ptr<UnixListener>> Listen(const std::string& path,
                                                                   unsigned mode = 0660);
  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // Waits for the next client; fails once Close() was called.
  [[nodiscard]] Result<std::unique_ptr<UnixConn>> Accept();
  // Wakes a blocked Accept and removes the socket file.
  void Close();
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  UnixListener(int fd, std::string path);
  int fd_;
  int wake_[2];
  std::string path_;
};

}  // namespace toolchains::net
