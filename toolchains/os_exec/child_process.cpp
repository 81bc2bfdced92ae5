#include "toolchains/os_exec/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "toolchains/file_tools/fd_io.hpp"

extern char** environ;

namespace toolchains::os_exec {
namespace {

using file_tools::UniqueFd;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A close-on-exec pipe whose ends are never 0, 1 or 2, so that moving the
// write end onto 1 or 2 in the child cannot clobber the other pipe.
std::optional<Pipe> MakePipe(std::string* error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *error = fmt::format("pipe2: {}", std::strerror(errno));
    return std::nullopt;
  }
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd* end : {&p.read, &p.write}) {
    if (end->get() > 2) continue;
    const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      *error = fmt::format("fcntl: {}", std::strerror(errno));
      return std::nullopt;
    }
    *end = UniqueFd(moved);
  }
  return p;
}

// posix_spawn set-up: stdin from /dev/null, stdout and stderr into the pipes.
class SpawnSetup {
 public:
  SpawnSetup(int out_fd, int err_fd) {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions_, out_fd, 1);
    ::posix_spawn_file_actions_adddup2(&actions_, err_fd, 2);
    ::posix_spawnattr_init(&attr_);
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigmask(&attr_, &empty);
    ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Reads both pipes until both reach end of file.
void DrainBoth(UniqueFd& out_fd, UniqueFd& err_fd, ChildOutcome& outcome) {
  pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  UniqueFd* owners[2] = {&out_fd, &err_fd};
  char buf[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      outcome.io_error = fmt::format("poll: {}", std::strerror(errno));
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && !outcome.io_error) {
        outcome.io_error = fmt::format("read |{}: {}", i, std::strerror(errno));
      }
      fds[i].fd = -1;
      owners[i]->Close();
    }
  }
}

}  // namespace

ChildOutcome RunCaptured(const std::string& path, const std::string& arg0,
                         const std::vector<std::string>& params) {
  ChildOutcome outcome;
  std::string error;
  std::optional<Pipe> out_pipe = MakePipe(&error);
  std::optional<Pipe> err_pipe = out_pipe ? MakePipe(&error) : std::nullopt;
  if (!out_pipe || !err_pipe) {
    outcome.start_error = error;
    return outcome;
  }
  std::vector<char*> argv;
  argv.reserve(params.size() + 2);
  argv.push_back(const_cast<char*>(arg0.c_str()));
  for (const std::string& p : params) argv.push_back(const_cast<char*>(p.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc;
  {
    SpawnSetup setup(out_pipe->write.get(), err_pipe->write.get());
    rc = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  }
  out_pipe->write.Close();
  err_pipe->write.Close();
  if (rc != 0) {
    outcome.start_error = fmt::format("fork/exec {}: {}", path, std::strerror(rc));
    return outcome;
  }
  DrainBoth(out_pipe->read, err_pipe->read, outcome);
  // Closed before the wait: after a failed drain the child must not stay
  // blocked on a full pipe that nobody reads.
  out_pipe->read.Close();
  err_pipe->read.Close();
  while (::waitpid(pid, &outcome.wait_status, 0) < 0) {
    if (errno == EINTR) continue;
    outcome.io_error = fmt::format("wait: {}", std::strerror(errno));
    outcome.wait_status = 0;
    break;
  }
  return outcome;
}

}  // namespace toolchains::os_exec
