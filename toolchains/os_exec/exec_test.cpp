/*
 * Runs real programs such as sh, echo and cat and compares the result fields with exact values, so
 * the host needs these tools on its search path and a Linux-style /proc. Small shell scripts
 * produce the wanted output, exit status or signal. The time-limit tests depend on the wall clock
 * and therefore leave wide margins. The status and line-splitting helpers are also called directly
 * with handmade input.
 */
#include "toolchains/os_exec/exec.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "toolchains/file_tools/file_write.hpp"
#include "toolchains/file_tools/temp_dir_for_test.hpp"
#include "toolchains/os_exec/shell.hpp"

namespace toolchains::os_exec {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using toolchains::testing::TempDirForTest;

TEST(Exec, SuccessfulRunFillsEveryOutputField) {
  // The doubled backslashes leave the escapes for the shell's printf to expand. The output covers
  // a carriage return to drop, an empty line to keep and a last line without a line feed.
  const TCmdResult r = Exec(false, "sh", {"-c", "printf 'a\\r\\nb\\n\\nc'; printf oops >&2"});
  EXPECT_EQ(r.Cmd, "sh");
  EXPECT_EQ(r.Params, (Lines{"-c", "printf 'a\\r\\nb\\n\\nc'; printf oops >&2"}));
  EXPECT_EQ(r.Out_b, "a\r\nb\n\nc");
  EXPECT_EQ(r.Out, "a\r\nb\n\nc");
  EXPECT_EQ(r.Out_s, (Lines{"a", "b", "", "c"}));
  EXPECT_EQ(r.Err_b, "oops");
  EXPECT_EQ(r.Err_s, "");
  EXPECT_EQ(r.ExitCode, 0);
}

TEST(Exec, PidofOfANameNoProcessHasFailsWithExitStatusOne) {
  const TCmdResult r = Exec(false, "pidof", {"no-such-process-vt-test"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Err_s, "Execution failed: pidof - exit status 1");
  EXPECT_EQ(r.Out, "");
  EXPECT_TRUE(r.Out_s.empty());
  EXPECT_EQ(r.Out_b, "");
}

TEST(Exec, ProgramNotOnTheSearchPathIsNotRun) {
  const TCmdResult r = Exec(false, "no-such-program-vt-test", {"x"});
  EXPECT_EQ(r.Err_s,
            "Execution failed: no-such-program-vt-test - exec: \"no-such-program-vt-test\": "
            "executable file not found in $PATH");
  // Nothing was started, so ExitCode keeps its default 0; a caller can tell this failure from
  // success only by Err_s.
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Params, Lines{"x"});
  EXPECT_EQ(r.Out_b + r.Err_b + r.Out, "");
}

TEST(Exec, FailedExitStatusesGiveTheirMessages) {
  const struct {
    int code;
    std::string want;
  } cases[] = {
      {2, "Execution failed: sh - exit status 2"},
      {126, "sh - (exit status 126) is not executable"},
      {127, "sh - (exit status 127) is not found/no permission"},
      {128, "sh - (exit status 128) invalid exit code"},
      {255, "sh - (exit status 255) invalid exit code"},
  };
  for (const auto& c : cases) {
    // The echo before the exit shows that a failed run keeps its output in Out_b while Out and
    // Out_s stay empty.
    const TCmdResult r = Exec(false, "sh", {"-c", "echo partial; exit " + std::to_string(c.code)});
    EXPECT_EQ(r.ExitCode, c.code);
    EXPECT_EQ(r.Err_s, c.want);
    EXPECT_EQ(r.Out_b, "partial\n");
    EXPECT_EQ(r.Out, "");
    EXPECT_TRUE(r.Out_s.empty());
  }
}

TEST(Exec, NoWaitReportsFailureWithoutExitCodeAndNeverFillsOut) {
  const TCmdResult failed = Exec(true, "sh", {"-c", "echo x; exit 3"});
  EXPECT_EQ(failed.ExitCode, 0);
  EXPECT_EQ(failed.Err_s, "Execution failed: sh - exit status 3");
  EXPECT_EQ(failed.Out_b, "x\n");
  EXPECT_EQ(failed.Out, "");
  const TCmdResult ok = Exec(true, "sh", {"-c", "echo y; exit 127"});
  EXPECT_EQ(ok.Err_s, "Execution failed: sh - exit status 127");  // no exit-code message
  const TCmdResult success = Exec(true, "echo", {"z"});
  EXPECT_EQ(success.Err_s, "");
  EXPECT_EQ(success.Out_b, "z\n");
  EXPECT_EQ(success.Out, "");
  EXPECT_TRUE(success.Out_s.empty());
}

TEST(Exec, ProgramKilledByASignalHasExitCodeMinusOne) {
  // $$ is the shell's own process id, so the shell kills itself and its wait status carries signal
  // 9 rather than an exit code.
  const TCmdResult r = Exec(false, "sh", {"-c", "echo before; kill -9 $$"});
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Err_s, "Execution failed: sh - signal: killed");
  EXPECT_EQ(r.Out_b, "before\n");
}

TEST(Exec, WaitStatusTextsNameTheSignal) {
  EXPECT_EQ(WaitStatusText(0), "");
  // Linux keeps the exit code in the second byte of a wait status, so 3 << 8 means exit 3. The low
  // seven bits hold the signal and 0x80 marks a core dump.
  EXPECT_EQ(WaitStatusText(3 << 8), "exit status 3");
  EXPECT_EQ(WaitStatusText(SIGTERM), "signal: terminated");
  EXPECT_EQ(WaitStatusText(SIGSEGV | 0x80), "signal: segmentation fault (core dumped)");
  // Real-time signals lie beyond the name table and get the numbered form; the number is computed
  // because the C library may choose SIGRTMIN at run time.
  EXPECT_EQ(WaitStatusText(SIGRTMIN + 1), "signal: signal " + std::to_string(SIGRTMIN + 1));
}

TEST(Exec, FileThatCannotBeExecutedFailsToStart) {
  TempDirForTest dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "garbage";
  // Mode 0755 gets the file past the execute check in LookPath, so the failure comes from the
  // spawn itself.
  ASSERT_TRUE(file_tools::FileWriteBytesNoBackup("\x7f\x01not a program", path, 0755));
  const TCmdResult r = Exec(false, path, {});
  EXPECT_EQ(r.Err_s, "Execution failed: " + path + " - fork/exec " + path + ": Exec format error");
  EXPECT_EQ(r.ExitCode, 0);
}

TEST(Exec, StandardInputIsEmpty) {
  // cat copies its input until end of file, so it ends by itself only because that input is
  // /dev/null.
  const TCmdResult r = Exec(false, "cat", {});
  EXPECT_EQ(r.Err_s, "");
  EXPECT_EQ(r.Out_b, "");
}

TEST(Exec, LargeOutputOnBothStreamsDoesNotStall) {
  // Both amounts exceed the usual 64 KiB pipe buffer, and standard error is written in full first.
  // A reader that emptied standard output before turning to standard error would wait forever.
  const TCmdResult r = Exec(
      false, "sh", {"-c", "head -c 1000000 /dev/zero >&2; head -c 700000 /dev/zero | tr '\\0' x"});
  EXPECT_EQ(r.Err_s, "");
  EXPECT_EQ(r.Err_b.size(), 1000000u);
  EXPECT_EQ(r.Out_b, std::string(700000, 'x'));
  ASSERT_EQ(r.Out_s.size(), 0u);  // one line longer than 65536 bytes ends the list
}

TEST(Exec, ConcurrentRunsKeepTheirOwnOutput) {
  std::vector<std::jthread> threads;
  // One slot per thread: each thread writes only its own element, so no lock is needed.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int i = 0; i < 15; ++i) {
        const std::string word = "t" + std::to_string(t) + "i" + std::to_string(i);
        const TCmdResult r = Exec(false, "echo", {word});
        if (r.Out_s != Lines{word} || !r.Err_s.empty()) ++mismatches[t];
      }
    });
  }
  // Destroying a jthread joins it, so the counters must not be read before this line.
  threads.clear();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// True while `pid` names a process that has not ended (a zombie has ended).
bool ProcessRuns(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  // A missing or unreadable stat file counts as a process that has ended.
  if (!std::getline(stat, line)) return false;
  // The program name stands in parentheses and may itself contain spaces or ')', hence the search
  // from the right. In "42 (sleep) S 1" the last ')' is at 9 and the state letter at 11.
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

TEST(ExecWithTimeLimit, AHungRunIsKilledWithItsHelpersAndReportedAsTimedOut) {
  // The helper holds both pipes: without the group kill the read would wait
  // for it as long as it sleeps.
  const auto start = std::chrono::steady_clock::now();
  // $! is the helper's process id; the script prints it so that the test can look for the helper
  // afterwards.
  const TCmdResult r =
      ExecWithTimeLimit("sh", {"-c", "sleep 30 & echo $!; echo waiting >&2; wait"}, 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 5s);
  EXPECT_GE(took, 300ms);
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Err_s, "Execution failed: sh - time limit of 300ms exceeded");
  EXPECT_EQ(r.Err_b, "waiting\n");
  EXPECT_TRUE(r.Out_s.empty());
  // Out_s is not filled for a timed-out run, so the id is split out of Out_b.
  const std::string helper = BytesToStringSlice(r.Out_b).at(0);
  // The run reaps only the shell, not the helper, whose end may show a moment later; this allows
  // about a second, 100 steps of 10 ms.
  for (int i = 0; i < 100 && ProcessRuns(helper); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(ProcessRuns(helper)) << "the helper " << helper << " outlived its run";
}

TEST(ExecWithTimeLimit, RunsThatEndInTimeAreReportedAsExecReportsThem) {
  const TCmdResult ok = ExecWithTimeLimit("sh", {"-c", "echo done"}, 5s);
  EXPECT_FALSE(ok.TimedOut);
  EXPECT_EQ(ok.Err_s, "");
  EXPECT_EQ(ok.Out_s, Lines{"done"});
  // A child that closes its output but runs on is still waited for.
  const TCmdResult late = ExecWithTimeLimit("sh", {"-c", "exec >&- 2>&-; sleep 0.2; exit 4"}, 5s);
  EXPECT_FALSE(late.TimedOut);
  EXPECT_EQ(late.ExitCode, 4);
  // Both pipes reach end of file at once, so here the limit is noticed while waiting for the child
  // and not while reading.
  const TCmdResult closed = ExecWithTimeLimit("sh", {"-c", "exec >&- 2>&-; sleep 30"}, 200ms);
  EXPECT_TRUE(closed.TimedOut);
}

TEST(ExecRaw, RunsTheLineUnderTheDiscoveredShell) {
  // The expansion gives "bash" only when BASH_VERSION is set and not empty, so the first line
  // tells which shell ran; under another shell it is an empty line.
  const TCmdResult r = ExecRaw(false, "echo \"${BASH_VERSION:+bash}\"; echo $((2 + 3))");
  EXPECT_EQ(r.Err_s, "");
  EXPECT_EQ(r.Cmd, ShellProgramFor(Shell()));
  EXPECT_EQ(r.Params, (Lines{"-c", "echo \"${BASH_VERSION:+bash}\"; echo $((2 + 3))"}));
  const std::string want_first = Shell().PathBash.empty() ? "" : "bash";
  EXPECT_EQ(r.Out_s, (Lines{want_first, "5"}));
}

TEST(ExecRaw, MissingProgramGivesExitCode127WithTheShellPath) {
  const TCmdResult r = ExecRaw(false, "no-such-program-vt-test --flag");
  // The shell itself starts and exits with 127 for the unknown command, unlike Exec, where the
  // lookup fails and ExitCode stays 0.
  EXPECT_EQ(r.ExitCode, 127);
  EXPECT_EQ(r.Err_s, ShellProgramFor(Shell()) + " - (exit status 127) is not found/no permission");
  EXPECT_NE(r.Err_b.find("no-such-program-vt-test"), std::string::npos);
}

TEST(BytesToStringSlice, SplitsCarriageReturnLineFeedOutput) {
  EXPECT_EQ(BytesToStringSlice("a\r\nb\n\nc"), (Lines{"a", "b", "", "c"}));
  // A final line feed ends the last line and does not open another, empty one.
  EXPECT_EQ(BytesToStringSlice("a\n"), Lines{"a"});
  EXPECT_TRUE(BytesToStringSlice("").empty());
}

}  // namespace
}  // namespace toolchains::os_exec
