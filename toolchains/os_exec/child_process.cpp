#include "toolchains/os_exec/child_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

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
// With `own_group` the child leads a new process group (its id is the
// child's pid), so that the whole group can be killed.
class SpawnSetup {
 public:
  SpawnSetup(int out_fd, int err_fd, bool own_group) {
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
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      ::posix_spawnattr_setpgroup(&attr_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    ::posix_spawnattr_setflags(&attr_, flags);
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

using Clock = std::chrono::steady_clock;

// The poll(2) time-out until `deadline` (-1: none), rounded up to whole
// milliseconds so that an unexpired deadline never gives 0.
int PollTimeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

// Reads both pipes until both reach end of file, or until `deadline`
// passes (outcome.timed_out).
void DrainBoth(UniqueFd& out_fd, UniqueFd& err_fd, ChildOutcome& outcome,
               const std::optional<Clock::time_point>& deadline) {
  pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  UniqueFd* owners[2] = {&out_fd, &err_fd};
  char buf[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const int timeout = PollTimeout(deadline);
    if (timeout == 0) {
      outcome.timed_out = true;
      return;
    }
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      outcome.io_error = fmt::format("poll: {}", std::strerror(errno));
      return;
    }
    if (ready == 0) continue;  // the deadline is checked at the top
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

// Waits for the child to end and stores its status.
void Reap(pid_t pid, ChildOutcome& outcome) {
  while (::waitpid(pid, &outcome.wait_status, 0) < 0) {
    if (errno == EINTR) continue;
    outcome.io_error = fmt::format("wait: {}", std::strerror(errno));
    outcome.wait_status = 0;
    break;
  }
}

// Like Reap, but the child may still be running past the deadline: it is
// then killed with its whole group before it is reaped.
void ReapWithin(pid_t pid, ChildOutcome& outcome, const Clock::time_point& deadline) {
  while (!outcome.timed_out) {
    const pid_t done = ::waitpid(pid, &outcome.wait_status, WNOHANG);
    if (done == pid) return;
    if (done < 0 && errno != EINTR) {
      outcome.io_error = fmt::format("wait: {}", std::strerror(errno));
      outcome.wait_status = 0;
      return;
    }
    if (Clock::now() >= deadline) {
      outcome.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // in case it left its group
  Reap(pid, outcome);
}

}  // namespace

ChildOutcome RunCaptured(const std::string& path, const std::string& arg0,
                         const std::vector<std::string>& params,
                         std::optional<std::chrono::milliseconds> time_limit) {
  std::optional<Clock::time_point> deadline;
  if (time_limit) deadline = Clock::now() + *time_limit;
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
    SpawnSetup setup(out_pipe->write.get(), err_pipe->write.get(), deadline.has_value());
    rc = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  }
  out_pipe->write.Close();
  err_pipe->write.Close();
  if (rc != 0) {
    outcome.start_error = fmt::format("fork/exec {}: {}", path, std::strerror(rc));
    return outcome;
  }
  DrainBoth(out_pipe->read, err_pipe->read, outcome, deadline);
  // Closed before the wait: after a failed drain the child must not stay
  // blocked on a full pipe that nobody reads.
  out_pipe->read.Close();
  err_pipe->read.Close();
  if (deadline) {
    ReapWithin(pid, outcome, *deadline);
  } else {
    Reap(pid, outcome);
  }
  return outcome;
}

}  // namespace toolchains::os_exec
