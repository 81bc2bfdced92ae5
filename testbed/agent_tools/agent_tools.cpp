/*
 * Builds the output of both programs as a TToolOutput from the arguments and a loaded state,
 * without printing, so tests can call the two Run functions directly. Each of them checks the
 * shape of its arguments first, then a forced mode, and only then looks at agents or groups.
 * AgentToolMain does the input and output around them: it loads the state, prints the result and
 * records the call with its exit code.
 */
#include "testbed/agent_tools/agent_tools.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace testbed {
namespace {

TToolOutput Failure(std::string err) {
  return {.out = "", .err = std::move(err) + "\n", .exit_code = 1};
}

// The output of a forced mode, or nothing when the state sets none.
std::optional<TToolOutput> Forced(const TAgentState& state, std::string_view mode) {
  // The map's transparent std::less<> lets find take the string_view without building a string.
  const auto it = state.modes.find(mode);
  if (it == state.modes.end()) return std::nullopt;
  if (it->second == "empty") return TToolOutput{};
  if (it->second == "fail") return Failure("Tevra testbed: forced failure of " + std::string(mode));
  // A value other than "empty" or "fail" acts as if the mode were not set.
  return std::nullopt;
}

std::string AgentLine(std::string_view id, std::string_view name, std::string_view ip,
                      std::string_view agent_state) {
  return "   ID: " + std::string(id) + ", Name: " + std::string(name) + ", IP: " + std::string(ip) +
         ", " + std::string(agent_state) + "\n";
}

TToolOutput ListAgents(const TAgentState& state, bool active_only) {
  TToolOutput output;
  output.out = active_only ? "Tevra agent_control. List of active agents:\n"
                           : "Tevra agent_control. List of available agents:\n";
  // The manager's line comes from here, not from state.agents, so both listings carry it but a
  // command sent to 000 finds an agent only if the state lists one.
  output.out += AgentLine("000", state.manager + " (server)", "127.0.0.1", "Active/Local");
  for (const TAgent& a : state.agents) {
    if (!active_only || a.state == "Active") output.out += AgentLine(a.id, a.name, a.ip, a.state);
  }
  return output;
}

TToolOutput RunCommand(const TAgentState& state, const std::string& command,
                       const std::string& id) {
  // Ids compare as whole text, so "1" does not find "001"; of two agents with the same id the
  // first is used.
  const auto agent = std::ranges::find(state.agents, id, &TAgent::id);
  if (agent == state.agents.end())
    return Failure("Tevra agent_control: Invalid agent ID '" + id + "'.");
  // This comes before fail_command: a disconnected agent set to fail is reported as not active.
  if (agent->state != "Active")
    return Failure("Tevra agent_control: Agent '" + id + "' is not active.");
  if (agent->fail_command) {
    return Failure("Tevra agent_control: Unable to run active response '" + command +
                   "' on agent '" + id + "'.");
  }
  TToolOutput output;
  output.out = "Tevra agent_control: Running active response '" + command + "' on: " + id + "\n";
  return output;
}

// The value after `flag`, or nullptr.
const std::string* ValueOf(const std::vector<std::string>& args, std::string_view flag) {
  // Comparing i + 1 with the size skips a flag in last place, which has no value, and also holds
  // for an empty list, where size() - 1 would wrap. The result points into args and must not
  // outlive it.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return &args[i + 1];
  }
  return nullptr;
}

}  // namespace

TToolOutput RunAgentControl(const std::vector<std::string>& args, const TAgentState& state) {
  if (args.size() == 1 && (args[0] == "-l" || args[0] == "-lc")) {
    if (auto forced = Forced(state, args[0])) return *forced;
    return ListAgents(state, args[0] == "-lc");
  }
  const std::string* command = ValueOf(args, "-f");
  const std::string* id = ValueOf(args, "-u");
  const std::string* argument = ValueOf(args, "-b");
  // Six arguments are three flag and value pairs, in whatever order. The value of -b must be there
  // but does not change the output.
  if (args.size() == 6 && command != nullptr && id != nullptr && argument != nullptr) {
    if (auto forced = Forced(state, "-f")) return *forced;
    return RunCommand(state, *command, *id);
  }
  return Failure("usage: agent_control -l | -lc | -f <command> -u <id> -b <argument>");
}

TToolOutput RunAgentGroups(const std::vector<std::string>& args, const TAgentState& state) {
  const std::string* group = ValueOf(args, "-g");
  if (args.size() != 3 || std::ranges::find(args, "-l") == args.end() || group == nullptr) {
    return Failure("usage: agent_groups -l -g <group>");
  }
  if (auto forced = Forced(state, "agent_groups")) return *forced;
  std::vector<const TAgent*> members;
  for (const TAgent& a : state.agents) {
    if (std::ranges::find(a.groups, *group) != a.groups.end()) members.push_back(&a);
  }
  // Having a member is enough for a group to exist; state.groups matters only for groups without
  // one.
  if (members.empty() && std::ranges::find(state.groups, *group) == state.groups.end()) {
    return Failure("Tevra agent_groups: Group '" + *group + "' not found.");
  }
  TToolOutput output;
  if (members.empty()) {
    output.out = "No agent found in group '" + *group + "'.\n";
    return output;
  }
  output.out = std::to_string(members.size()) + " agent(s) in group '" + *group + "':\n";
  for (const TAgent* a : members) output.out += "  ID: " + a->id + "  Name: " + a->name + ".\n";
  return output;
}

int AgentToolMain(std::string_view program, int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string state_path = AgentStatePath(argc > 0 ? argv[0] : "");
  TToolOutput output;
  // A state that cannot be loaded becomes ordinary output with exit code 1, so it is printed and
  // recorded like other failures.
  if (auto state = LoadAgentState(state_path)) {
    output =
        program == "agent_groups" ? RunAgentGroups(args, *state) : RunAgentControl(args, *state);
  } else {
    output = Failure(std::string(program) + ": " + state.error().message());
  }
  std::fwrite(output.out.data(), 1, output.out.size(), stdout);
  std::fwrite(output.err.data(), 1, output.err.size(), stderr);
  // A failure to record is only reported on standard error; the exit code stays that of the tool
  // itself.
  if (auto recorded = AppendCall(state_path, program, args, output.exit_code); !recorded) {
    std::fprintf(stderr, "%s: %s\n", std::string(program).c_str(),
                 recorded.error().message().c_str());
  }
  return output.exit_code;
}

}  // namespace testbed
