// The stand-ins' output is read here exactly as the node reads it: with the
// node's own patterns and field rule.
#include "testbed/agent_tools/agent_tools.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "toolchains/file_tools/built_program_for_test.hpp"
#include "vt_cluster_daemon/vt_cluster_state/regex_fields.hpp"
#include "vt_common/vt_constants/manager_patterns.hpp"

namespace testbed {
namespace {

using toolchains::testing::BuiltProgramForTest;
using vt_cluster_state::ReplaceMatchesWithGroup;
using IDs = std::vector<std::string>;

// The newline ending the last line adds no empty entry, so line counts and indexes match what was
// printed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// `agent_control -l` as the active-agent table reads it.
IDs ActiveAgents(const std::string& output) {
  const RE2 re{std::string(vt_constants::kActiveAgentPattern)};
  IDs ids;
  for (const auto& line : Lines(output)) {
    // The pattern's first group fills id; the header and other lines that do not match add
    // nothing.
    if (std::string id; RE2::PartialMatch(line, re, &id)) ids.push_back(id);
  }
  return ids;
}

// `agent_control -lc` as the malware-scan listing reads it.
IDs ListedActiveAgents(const std::string& output) {
  const RE2 re{std::string(vt_constants::kListedAgentPattern)};
  IDs ids;
  for (const auto& line : Lines(output)) {
    if (!RE2::PartialMatch(line, re)) continue;
    // The pattern also takes agents in other states, so group 2 has to be compared with "Active"
    // here before the id in group 1 counts.
    if (ReplaceMatchesWithGroup(re, line, 2) == "Active")
      ids.push_back(ReplaceMatchesWithGroup(re, line, 1));
  }
  return ids;
}

// `agent_groups -l -g <group>` as the malware-scan listing reads it.
IDs GroupMembers(const std::string& output) {
  const RE2 re{std::string(vt_constants::kGroupMemberPattern)};
  IDs ids;
  for (const auto& line : Lines(output)) {
    if (RE2::PartialMatch(line, re)) ids.push_back(ReplaceMatchesWithGroup(re, line, 1));
  }
  return ids;
}

// Each agent covers a different case for the patterns: a name with blanks and brackets, an address
// that is "any" or holds a "/", other states, a name with dots, dash and underscore. The tests
// below spell out ids and counts from this list, so a change here means changing them too.
// fail_command is left at its default, false.
TAgentState SampleState() {
  TAgentState state;
  state.manager = "node-1";
  state.agents = {
      {"001", "web1", "10.0.0.1", "Active", {"web", "default"}},
      {"002", "db (eu)", "any", "Active", {"db"}},
      {"003", "mail", "10.0.0.3", "Disconnected", {"web"}},
      {"004", "new", "any", "Never connected", {}},
      {"005", "web-2_x.example.com", "192.168.1.5", "Active", {"web"}},
      {"006", "edge", "10.0.0.0/24", "Active", {}},
  };
  // Listed without a member, so that asking for it succeeds, unlike a group that nobody knows.
  state.groups = {"empty"};
  return state;
}

TEST(AgentToolsTest, ListingPrintsTheLineFormAndTheActiveAgentPatternFindsTheActiveOnes) {
  const auto listed = RunAgentControl({"-l"}, SampleState());
  ASSERT_EQ(listed.exit_code, 0);
  // Index 0 is the header, so the manager is at 1 and the first agent at 2.
  EXPECT_EQ(Lines(listed.out).at(1),
            "   ID: 000, Name: node-1 (server), IP: 127.0.0.1, Active/Local");
  EXPECT_EQ(Lines(listed.out).at(2), "   ID: 001, Name: web1, IP: 10.0.0.1, Active");
  // One header, the manager and six agents, whatever their state.
  EXPECT_EQ(Lines(listed.out).size(), 8u);
  // Not 000 (Active/Local), 003/004 (other states), 006 (an address with "/").
  EXPECT_EQ(ActiveAgents(listed.out), (IDs{"001", "002", "005"}));
}

TEST(AgentToolsTest, ConnectedListingShowsActiveAgentsForTheScanPattern) {
  const auto listed = RunAgentControl({"-lc"}, SampleState());
  ASSERT_EQ(listed.exit_code, 0);
  // Looks at the raw text, to show that the tool itself leaves out agent 003; the reader below
  // would drop a disconnected agent anyway.
  EXPECT_EQ(listed.out.find("mail"), std::string::npos) << listed.out;
  // 002's name holds blanks and brackets, which this pattern does not take.
  EXPECT_EQ(ListedActiveAgents(listed.out), (IDs{"001", "005", "006"}));
  // Disconnected agents would be read but not counted as active.
  EXPECT_EQ(ListedActiveAgents(RunAgentControl({"-l"}, SampleState()).out),
            (IDs{"001", "005", "006"}));
}

TEST(AgentToolsTest, GroupListingYieldsExactlyTheMemberIds) {
  const auto web = RunAgentGroups({"-l", "-g", "web"}, SampleState());
  ASSERT_EQ(web.exit_code, 0);
  EXPECT_EQ(Lines(web.out).at(1), "  ID: 001  Name: web1.");
  // 003 is disconnected and still listed, since membership does not depend on the state. The
  // heading with the count must not be read as a member.
  EXPECT_EQ(GroupMembers(web.out), (IDs{"001", "003", "005"}));

  const auto empty = RunAgentGroups({"-l", "-g", "empty"}, SampleState());
  EXPECT_EQ(empty.exit_code, 0);
  // The output is not empty here: it holds the "No agent found" sentence, which the member pattern
  // must not match.
  EXPECT_EQ(GroupMembers(empty.out), IDs{});

  // The first call fails on the unknown group, the second already on its arguments, as -l is
  // missing.
  EXPECT_EQ(RunAgentGroups({"-l", "-g", "nosuch"}, SampleState()).exit_code, 1);
  EXPECT_EQ(RunAgentGroups({"-g", "web"}, SampleState()).exit_code, 1);
}

TEST(AgentToolsTest, CommandRunsOnlyOnAnActiveAgentThatIsNotSetToFail) {
  TAgentState state = SampleState();
  // Counted from 0, so index 4 is the fifth agent. It is active, which leaves fail_command as the
  // only reason for its failure.
  state.agents[4].fail_command = true;  // 005
  // out is compared in full, while standard error is only checked for being empty or not, so the
  // wording of the reasons may change without touching the cases.
  struct Case {
    IDs args;
    int exit_code;
    std::string out;
  } cases[] = {
      {{"-f", "malware-scan0", "-u", "001", "-b", "/tmp /home scanid:1718000000"},
       0,
       "Tevra agent_control: Running active response 'malware-scan0' on: 001\n"},
      {{"-u", "001", "-b", "/tmp scanid:1", "-f", "malware-scan0"},
       0,
       "Tevra agent_control: Running active response 'malware-scan0' on: 001\n"},
      {{"-f", "malware-scan0", "-u", "003", "-b", "/tmp scanid:1"}, 1, ""},  // disconnected
      {{"-f", "malware-scan0", "-u", "099", "-b", "/tmp scanid:1"}, 1, ""},  // unknown
      {{"-f", "malware-scan0", "-u", "005", "-b", "/tmp scanid:1"}, 1, ""},  // set to fail
      {{"-f", "malware-scan0", "-u", "001"}, 1, ""},                         // no argument
  };
  // The messages print args[3], so each case needs at least four arguments; the shortest one has
  // exactly four.
  for (const Case& c : cases) {
    const auto got = RunAgentControl(c.args, state);
    EXPECT_EQ(got.exit_code, c.exit_code) << c.args[3];
    EXPECT_EQ(got.out, c.out) << c.args[3];
    EXPECT_EQ(got.err.empty(), c.exit_code == 0) << c.args[3];
  }
}

TEST(AgentToolsTest, ForcedModesFailOrPrintNothing) {
  TAgentState state = SampleState();
  // The listings are keyed by their flag, the groups program by its name. "-f" is left out on
  // purpose for the last check, which shows that the other modes do not affect commands.
  state.modes = {{"-l", "empty"}, {"-lc", "fail"}, {"agent_groups", "fail"}};
  const auto empty = RunAgentControl({"-l"}, state);
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, "");
  // Same exit code as a usage error, but reached with valid arguments.
  const auto failed = RunAgentControl({"-lc"}, state);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(RunAgentGroups({"-l", "-g", "web"}, state).exit_code, 1);
  EXPECT_EQ(RunAgentControl({"-f", "c", "-u", "001", "-b", "x"}, state).exit_code, 0);
}

// Runs the built programs as real processes, which covers what the direct calls above skip:
// finding the state file, the exit status and the call log. Every test gets its own temporary
// directory, so logs and state files do not mix.
class AgentToolProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vt_agents_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // remove_all deletes symlinks themselves and does not follow them, so the built programs linked
  // into the directory stay.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs `program` with `args` and exactly the environment `env`.
  TToolOutput Run(const std::string& program, IDs args, IDs env) {
    // args and env are taken by value because argv[0] is added here and the spawn call wants
    // pointers to non-const characters.
    args.insert(args.begin(), program);
    // These hold pointers into args and env, so neither may be changed until the spawn has
    // returned. Both arrays must end in a null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    // Each run truncates the same file, so the result holds only its own output. Standard error is
    // not redirected, and err in the result stays empty.
    const std::string out_path = dir_ + "/stdout";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    // -1 remains when the program cannot be started and is also given when a signal ends it, so
    // neither passes for exit code 0 or 1.
    TToolOutput result{.out = "", .err = "", .exit_code = -1};
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Read only after waitpid, when the child has written everything.
    std::ifstream in(out_path);
    std::stringstream s;
    s << in.rdbuf();
    result.out = s.str();
    return result;
  }

  // A missing log gives an empty list. A line that is not complete JSON makes parse throw and the
  // test fail, so this also checks the one record per line form.
  std::vector<nlohmann::json> Calls(const std::string& state_dir) {
    std::vector<nlohmann::json> calls;
    std::ifstream in(state_dir + "/calls.jsonl");
    for (std::string line; std::getline(in, line);) calls.push_back(nlohmann::json::parse(line));
    return calls;
  }

  std::string dir_;
};

// The second agent has neither groups nor fail_command, so loading this text also goes through the
// optional fields.
constexpr char kStateJson[] = R"({"manager": "node-1",
  "agents": [{"id": "001", "name": "web1", "ip": "10.0.0.1", "state": "Active", "groups": ["web"]},
             {"id": "002", "name": "db1", "ip": "any", "state": "Disconnected"}]})";

TEST_F(AgentToolProgramTest, FindsTheStateBesideItsOwnDirectoryAndRecordsEveryCall) {
  // The layout of a test host: <root>/bin/<tool>, <root>/testbed-state/agents.json.
  std::filesystem::create_directories(dir_ + "/bin");
  std::filesystem::create_directories(dir_ + "/testbed-state");
  std::ofstream(dir_ + "/testbed-state/agents.json") << kStateJson;
  // The tools are started through these links, with a slash in argv[0], so they look beside the
  // link's directory and not beside the build output.
  std::filesystem::create_symlink(BuiltProgramForTest(VT_AGENT_CONTROL_BIN),
                                  dir_ + "/bin/agent_control");
  std::filesystem::create_symlink(BuiltProgramForTest(VT_AGENT_GROUPS_BIN),
                                  dir_ + "/bin/agent_groups");

  // The empty environment matters: with VT_TESTBED_AGENT_STATE set, the tool would not search
  // beside its own directory.
  const auto listed = Run(dir_ + "/bin/agent_control", {"-lc"}, {});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_EQ(ListedActiveAgents(listed.out), IDs{"001"});
  const auto scan = Run(dir_ + "/bin/agent_control",
                        {"-f", "malware-scan0", "-u", "002", "-b", "/tmp scanid:5"}, {});
  // 002 is disconnected. The failing run is there to show below that failures are recorded too,
  // with their exit code.
  EXPECT_EQ(scan.exit_code, 1);
  const auto members = Run(dir_ + "/bin/agent_groups", {"-l", "-g", "web"}, {});
  EXPECT_EQ(GroupMembers(members.out), IDs{"001"});

  const auto calls = Calls(dir_ + "/testbed-state");
  // Two programs and three runs share one log. Run waits for each child, so the records come in
  // the order of the calls.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["program"], "agent_control");
  EXPECT_EQ(calls[0]["args"], nlohmann::json({"-lc"}));
  EXPECT_EQ(calls[1]["args"],
            nlohmann::json({"-f", "malware-scan0", "-u", "002", "-b", "/tmp scanid:5"}));
  EXPECT_EQ(calls[1]["exit"], 1);
  EXPECT_EQ(calls[2]["program"], "agent_groups");
  // The value changes from run to run, so only its type is checked.
  EXPECT_TRUE(calls[2]["time"].is_number_integer());
}

TEST_F(AgentToolProgramTest, EnvironmentNamesAnotherStateAndAMissingStateFails) {
  std::ofstream(dir_ + "/agents.json") << kStateJson;
  // An entry in the form NAME=value, as the environment array expects. The state lies directly in
  // dir_ here, where the search beside the program would not find it.
  const std::string env = std::string(kAgentStateEnv) + "=" + dir_ + "/agents.json";
  const auto listed = Run(BuiltProgramForTest(VT_AGENT_CONTROL_BIN), {"-l"}, {env});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_EQ(ActiveAgents(listed.out), IDs{"001"});
  // The log moved along with the state file: it is in dir_, not near the program.
  EXPECT_EQ(Calls(dir_).size(), 1u);

  const std::string missing = std::string(kAgentStateEnv) + "=" + dir_ + "/none.json";
  // The directory exists and only the file is missing, so the failure comes from loading the
  // state; the reason goes to standard error and standard output stays empty.
  const auto failed = Run(BuiltProgramForTest(VT_AGENT_CONTROL_BIN), {"-l"}, {missing});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out, "");
}

}  // namespace
}  // namespace testbed
