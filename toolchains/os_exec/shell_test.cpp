/*
 * Runs RunShellDiscovery against a FakeHost, so hosts with bash, dash, another shell or failing
 * commands can be tried on one machine. A test fills the answer table, passes AsExec() as the exec
 * function, then checks the TShell and TState it got and, through the recorded commands, how far
 * the discovery went. The last test instead looks at the process-wide result on the real host.
 */
#include "toolchains/os_exec/shell.hpp"

#include <gtest/gtest.h>

#include <map>

namespace toolchains::os_exec {
namespace {

// A host that answers the discovery's commands from a table; an unknown
// command exits 127. Records every command it was asked to run.
class FakeHost {
 public:
  // Returns the host itself so answers can be chained; a second answer for the same command
  // replaces the first.
  FakeHost& Answer(const std::string& command, int exit_code, const std::string& out) {
    answers_[command] = {exit_code, out};
    return *this;
  }
  ExecFn AsExec() {
    // Captures this, so the FakeHost must outlive the returned function.
    return [this](bool, const std::string& cmd, const std::vector<std::string>& params) {
      std::string line = cmd;
      // Joins command and parameters with single spaces to form the table key: "which" with {"sh"}
      // becomes "which sh".
      for (const auto& p : params) line += " " + p;
      asked.push_back(line);
      TCmdResult r;
      auto it = answers_.find(line);
      r.ExitCode = it == answers_.end() ? 127 : it->second.first;
      // Output is handed over only on exit code 0; a failing command's table text is ignored.
      if (r.ExitCode == 0) r.Out = it->second.second;
      return r;
    };
  }
  std::vector<std::string> asked;

 private:
  std::map<std::string, std::pair<int, std::string>> answers_;
};

constexpr const char* kWhichSh = "which sh";
// The joined form of sh with the two parameters "-c" and "readlink -f `which sh`". It must match
// the discovery's command exactly, or the host answers 127.
constexpr const char* kReadlink = "sh -c readlink -f `which sh`";
constexpr const char* kWhichBash = "which bash";

std::vector<std::string> ErrorTexts(const TState& state) {
  std::vector<std::string> texts;
  for (const Error& e : state.Errors) texts.push_back(e.message());
  return texts;
}

TEST(ShellDiscovery, ShThatIsBashIsUsedDirectly) {
  FakeHost host;
  // The stray space and "\r\n" check that the paths are trimmed before they are stored.
  host.Answer(kWhichSh, 0, "/bin/sh\n").Answer(kReadlink, 0, " /usr/bin/bash\r\n");
  TShell shell;
  TState state;
  RunShellDiscovery(host.AsExec(), shell, state);
  EXPECT_TRUE(state.IsOk);
  EXPECT_TRUE(shell.IsBash);
  EXPECT_FALSE(shell.IsDash);
  EXPECT_EQ(shell.PathSH, "/bin/sh");
  EXPECT_EQ(shell.PathSHDeref, "/usr/bin/bash");
  EXPECT_EQ(shell.PathBash, "/usr/bin/bash");
  // No "which bash" follows, because the resolved sh already is bash.
  EXPECT_EQ(host.asked, (std::vector<std::string>{kWhichSh, kReadlink}));
}

TEST(ShellDiscovery, DashHostWithBashRunsLinesUnderBash) {
  FakeHost host;
  host.Answer(kWhichSh, 0, "/usr/bin/sh\n")
      .Answer(kReadlink, 0, "/usr/bin/dash\n")
      .Answer(kWhichBash, 0, "/usr/bin/bash\n");
  TShell shell;
  TState state;
  RunShellDiscovery(host.AsExec(), shell, state);
  EXPECT_TRUE(state.IsOk);
  EXPECT_TRUE(shell.IsDash);
  EXPECT_FALSE(shell.IsBash);
  EXPECT_EQ(shell.PathBash, "/usr/bin/bash");
  EXPECT_EQ(ShellProgramFor(shell), "/usr/bin/bash");
  EXPECT_TRUE(state.Errors.empty());
}

TEST(ShellDiscovery, FailuresAndOtherShellsFallBackToSh) {
  // Each case leaves PathBash empty. Busybox is the one without an error text: IsOk stays false
  // there simply because nothing sets it.
  const struct {
    const char* name;
    std::vector<std::tuple<const char*, int, const char*>> answers;
    std::vector<std::string> errors;
    bool is_dash;
  } cases[] = {
      {"busybox", {{kWhichSh, 0, "/bin/sh"}, {kReadlink, 0, "/bin/busybox"}}, {}, false},
      {"dash without bash",
       {{kWhichSh, 0, "/bin/sh"}, {kReadlink, 0, "/bin/dash"}, {kWhichBash, 1, ""}},
       {"`which bash` returned 1"},
       true},
      {"no sh", {{kWhichSh, 1, ""}}, {"`which sh` returned 1"}, false},
      {"readlink fails",
       {{kWhichSh, 0, "/bin/sh"}, {kReadlink, 2, ""}},
       {"readlink -f `which sh` returned 2"},
       false},
  };
  for (const auto& c : cases) {
    FakeHost host;
    for (const auto& [cmd, code, out] : c.answers) host.Answer(cmd, code, out);
    TShell shell;
    TState state;
    RunShellDiscovery(host.AsExec(), shell, state);
    EXPECT_FALSE(state.IsOk) << c.name;
    EXPECT_EQ(ErrorTexts(state), c.errors) << c.name;
    EXPECT_EQ(shell.PathBash, "") << c.name;
    EXPECT_EQ(shell.IsDash, c.is_dash) << c.name;
    EXPECT_EQ(ShellProgramFor(shell), "sh") << c.name;
    // Each table lists just the commands its case should reach, so equal counts show that the
    // discovery stopped at the expected step. With "no sh" that is after one command.
    EXPECT_EQ(host.asked.size(), c.answers.size()) << c.name;
  }
}

TEST(ShellDiscovery, SkippedWhenBashIsAlreadyKnown) {
  FakeHost host;
  TShell shell;
  shell.PathBash = "/opt/bash";
  TState state;
  // The host has no answers, so any command run would have failed with 127 and been recorded.
  RunShellDiscovery(host.AsExec(), shell, state);
  EXPECT_TRUE(host.asked.empty());
  EXPECT_EQ(shell.PathBash, "/opt/bash");
}

TEST(ShellDiscovery, ProcessWideResultAgreesWithThisHost) {
  DiscoverShell();
  // Bash is used exactly when the discovery succeeded.
  EXPECT_EQ(State().IsOk, !Shell().PathBash.empty());
  // A host without a usable bash is valid too; the checks below hold only after a success.
  if (!State().IsOk) return;
  EXPECT_TRUE(State().Errors.empty());
  EXPECT_NE(Shell().PathBash.find("bash"), std::string::npos);
  EXPECT_EQ(Shell().PathBash.front(), '/');
  // A success comes through either the bash or the dash branch, so exactly one flag is set.
  EXPECT_NE(Shell().IsBash, Shell().IsDash);
}

}  // namespace
}  // namespace toolchains::os_exec
