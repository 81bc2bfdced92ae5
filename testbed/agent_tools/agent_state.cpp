/*
 * Reads the JSON state file into a TAgentState and appends a record of each run beside that file.
 * AgentStatePath picks the path; LoadAgentState and AppendCall both take it, so the log follows
 * the state wherever it lies. JSON errors are thrown by the helpers and turned into a failed
 * Result in one place, LoadAgentState.
 */
#include "testbed/agent_tools/agent_state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace testbed {
namespace {

using toolchains::Fail;

std::vector<std::string> Texts(const nlohmann::json& list) {
  std::vector<std::string> texts;
  for (const auto& item : list) texts.push_back(item.get<std::string>());
  return texts;
}

TAgent AgentFrom(const nlohmann::json& j) {
  // id, name, ip and state are required: at() throws when one is missing, and that rejects the
  // whole file, not just this agent.
  TAgent agent;
  agent.id = j.at("id").get<std::string>();
  agent.name = j.at("name").get<std::string>();
  agent.ip = j.at("ip").get<std::string>();
  agent.state = j.at("state").get<std::string>();
  if (j.contains("groups")) agent.groups = Texts(j.at("groups"));
  agent.fail_command = j.value("fail_command", false);
  return agent;
}

}  // namespace

toolchains::Result<TAgentState> LoadAgentState(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail("cannot read agent state " + path);
  std::stringstream text;
  text << in.rdbuf();
  try {
    const auto j = nlohmann::json::parse(text.str());
    TAgentState state;
    state.manager = j.value("manager", state.manager);
    if (j.contains("agents")) {
      for (const auto& a : j.at("agents")) state.agents.push_back(AgentFrom(a));
    }
    if (j.contains("groups")) state.groups = Texts(j.at("groups"));
    if (j.contains("modes")) {
      // Mode names and values are taken as they come; Forced in agent_tools.cpp decides which
      // values count.
      for (const auto& [mode, what] : j.at("modes").items()) {
        state.modes[mode] = what.get<std::string>();
      }
    }
    return state;
  } catch (const nlohmann::json::exception& e) {
    return Fail("bad agent state " + path + ": " + e.what());
  }
}

std::string AgentStatePath(std::string_view argv0) {
  if (const char* env = std::getenv(kAgentStateEnv); env != nullptr && *env != '\0') return env;
  std::filesystem::path program(argv0);
  // With a slash, the directory is taken from argv0 as written, so a symlink counts where it lies:
  // /r/bin/tool gives /r/testbed-state/agents.json. A bare name says nothing about its directory,
  // hence the running executable's link.
  if (argv0.find('/') == std::string_view::npos) {
    std::error_code ec;
    program = std::filesystem::read_symlink("/proc/self/exe", ec);
  }
  return (program.parent_path() / ".." / "testbed-state" / "agents.json").lexically_normal();
}

toolchains::Status AppendCall(const std::string& state_path, std::string_view program,
                              const std::vector<std::string>& args, int exit_code) {
  const auto log_path = std::filesystem::path(state_path).parent_path() / "calls.jsonl";
  nlohmann::ordered_json call;
  call["program"] = std::string(program);
  call["args"] = args;
  call["exit"] = exit_code;
  call["time"] = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // Indent -1 keeps the record on one line, as newlines inside arguments are escaped. Without
  // replace, dump throws on arguments that are not UTF-8.
  const std::string line =
      call.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("cannot open " + log_path.string() + ": " + std::strerror(errno));
  ::flock(fd, LOCK_EX);
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);  // releases the lock
  if (!written) return Fail("cannot write " + log_path.string());
  return {};
}

}  // namespace testbed
