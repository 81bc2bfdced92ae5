#include "testbed/authd_standin/authd_standin.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "toolchains/file_tools/built_program_for_test.hpp"

// Passed to posix_spawn so that the child gets this process's environment.
extern char** environ;

namespace testbed {
namespace {

using toolchains::testing::BuiltProgramForTest;
using namespace std::chrono_literals;
using toolchains::net::Deadline;
using toolchains::net::UnixConn;

constexpr char kKey1[] = "5d2c7e1f0a9b8c3d4e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d";

// Puts the length in front, lowest byte first: a body of 300 bytes (0x12C) starts with 2C 01 00
// 00.
std::string Frame(std::string_view body) {
  const auto n = static_cast<uint32_t>(body.size());
  std::string frame{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 24)};
  return frame + std::string(body);
}

std::string Request(std::string_view function, std::string_view id, std::string_view name,
                    std::string_view ip, std::string_view key) {
  nlohmann::ordered_json r;
  // Each inner pair starts with a text, so the json library builds an object here and not an
  // array.
  r["arguments"] = {{"id", id}, {"ip", ip}, {"key", key}, {"name", name}};
  r["function"] = function;
  return r.dump();
}

// Sends one framed request and returns everything the daemon writes back.
std::string Exchange(const std::string& socket, const std::string& frame) {
  auto conn = UnixConn::Dial(socket, Deadline::After(5s));
  // Failures come back as plain text, which is not JSON and so fails the callers' checks with the
  // reason visible where they print the reply.
  if (!conn) return "dial failed: " + conn.error().message();
  if (!(*conn)->WriteAll(frame, Deadline::After(5s))) return "write failed";
  // The answer has no length header, so reading goes on until Read yields no more data.
  std::string reply;
  char buf[4096];
  while (auto n = (*conn)->Read(buf, Deadline::After(5s))) reply.append(buf, *n);
  return reply;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AuthdStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/vt_authd_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    socket_ = dir_ + "/auth";
    keys_ = dir_ + "/client.keys";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void StartStandin() {
    auto s = AuthdStandin::Start(socket_, keys_,
                                 [this](int, std::string_view t) { log_.emplace_back(t); });
    ASSERT_TRUE(s) << s.error().message();
    standin_ = std::move(*s);
  }
  std::string dir_, socket_, keys_;
  std::vector<std::string> log_;
  // Declared after log_ and therefore destroyed first: its destructor joins the thread that may
  // still append to log_.
  std::unique_ptr<AuthdStandin> standin_;
};

TEST_F(AuthdStandinTest, AddAppendsTheLineAndRemoveTakesItOutAgain) {
  std::ofstream(keys_) << "000 manager any " << kKey1 << "\n";
  StartStandin();
  const std::string added =
      Exchange(socket_, Frame(Request("add", "001", "web1", "10.0.0.1", kKey1)));
  EXPECT_EQ(added, R"({"error":0,"data":{"id":"001","name":"web1","ip":"10.0.0.1"}})");
  EXPECT_EQ(ReadFile(keys_),
            "000 manager any " + std::string(kKey1) + "\n001 web1 10.0.0.1 " + kKey1 + "\n");

  // Name, address and key differ from the stored line on purpose, showing that the ID alone
  // selects the entry.
  const std::string removed = Exchange(socket_, Frame(Request("remove", "001", "x", "any", "k")));
  EXPECT_TRUE(removed.starts_with(R"({"error":0,)")) << removed;
  EXPECT_EQ(ReadFile(keys_), "000 manager any " + std::string(kKey1) + "\n");
  // Handle logs before the reply is sent, so both requests' lines are present once Exchange has
  // returned.
  for (const auto& line : log_) EXPECT_EQ(line.find(kKey1), std::string::npos) << line;
}

TEST_F(AuthdStandinTest, RefusesWithACodeAndLeavesTheFileAlone) {
  // Five words, of which the middle two form the name "web one"; the name case below depends on
  // this.
  const std::string original = "001 web one 10.0.0.1 " + std::string(kKey1) + "\n";
  std::ofstream(keys_) << original;
  StartStandin();
  struct Case {
    const char* what;
    std::string frame;
    int code;
  } cases[] = {
      {"ID already held", Frame(Request("add", "001", "web2", "10.0.0.2", "k2")), 2},
      {"name already held (with a blank)", Frame(Request("add", "002", "web one", "any", "k2")), 3},
      {"removal of an unknown ID", Frame(Request("remove", "009", "web9", "any", "k9")), 4},
      {"ID with a letter", Frame(Request("add", "00a", "web2", "any", "k2")), 1},
      {"name with a line break", Frame(Request("add", "002", "we\nb2", "any", "k2")), 1},
      {"key with a blank", Frame(Request("add", "002", "web2", "any", "k 2")), 1},
      {"empty address", Frame(Request("add", "002", "web2", "", "k2")), 1},
      {"unknown function", Frame(Request("rename", "002", "web2", "any", "k2")), 1},
      {"not JSON", Frame("{arguments"), 1},
      {"member not a text",
       Frame(R"({"arguments":{"id":2,"ip":"any","key":"k","name":"n"},"function":"add"})"), 1},
      {"announced length over 1 MiB", std::string("\x01\x00\x20\x00", 4), 5},
  };
  for (const Case& c : cases) {
    // Parsed without exceptions, so an unusable answer fails the assertion below with the case's
    // name.
    const auto reply = nlohmann::json::parse(Exchange(socket_, c.frame), nullptr, false);
    ASSERT_TRUE(reply.is_object()) << c.what;
    EXPECT_EQ(reply.value("error", -1), c.code) << c.what;
    EXPECT_TRUE(reply.contains("message")) << c.what;
    // Compared after each case, so a refusal that touched the file is pinned to the request that
    // caused it.
    EXPECT_EQ(ReadFile(keys_), original) << c.what;
  }
}

TEST_F(AuthdStandinTest, RewritesTheFileWholeKeepingItsMode) {
  // The second line has three words, too few for an entry, and must survive the rewrite unchanged.
  std::ofstream(keys_) << "001 web1 any k1\nnot an entry\n";
  ASSERT_EQ(::chmod(keys_.c_str(), 0600), 0);
  struct stat before {};
  ASSERT_EQ(::stat(keys_.c_str(), &before), 0);
  StartStandin();
  ASSERT_TRUE(Exchange(socket_, Frame(Request("add", "002", "web2", "any", "k2")))
                  .starts_with(R"({"error":0)"));
  struct stat after {};
  ASSERT_EQ(::stat(keys_.c_str(), &after), 0);
  // The temporary file exists beside the old one until the rename, so the two cannot share an
  // inode number.
  EXPECT_NE(after.st_ino, before.st_ino) << "written in place instead of renamed over";
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(keys_), "001 web1 any k1\nnot an entry\n002 web2 any k2\n");
  // The two entries are the socket and client.keys.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 2)
      << "temporary file left";
}

TEST_F(AuthdStandinTest, CreatesAMissingFile) {
  // No key file is written beforehand; Load treats its absence as an empty list and Save creates
  // it.
  StartStandin();
  ASSERT_TRUE(Exchange(socket_, Frame(Request("add", "001", "web1", "any", "k1")))
                  .starts_with(R"({"error":0)"));
  EXPECT_EQ(ReadFile(keys_), "001 web1 any k1\n");
}

TEST_F(AuthdStandinTest, StopEndsAStalledReplyPromptly) {
  StartStandin();
  // Far longer than the 5 s allowed below, so the test passes only if Stop cuts the wait short.
  // Stall and script are set before the client connects because ServeOne reads the stall time when
  // it begins.
  standin_->SetStallForTest(60s);
  standin_->ScriptForTest({AuthdStandin::Behaviour::kStallReply});
  std::jthread client(
      [&] { (void)Exchange(socket_, Frame(Request("add", "001", "w", "any", "k"))); });
  while (standin_->RequestsForTest().empty()) std::this_thread::sleep_for(5ms);
  const auto start = std::chrono::steady_clock::now();
  // The request has been read by now, so Stop meets a connection that is being handled or is
  // already stalled.
  standin_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

TEST_F(AuthdStandinTest, ProgramServesUntilTerminated) {
  std::vector<std::string> args = {BuiltProgramForTest(VT_AUTHD_STANDIN_BIN), "--socket", socket_,
                                   "--keys", keys_};
  std::vector<char*> argv;
  // The pointers refer into args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  // The socket file appearing is the sign that the program is up; the loop gives it about 5 s (500
  // waits of 10 ms).
  for (int i = 0; i < 500 && !std::filesystem::exists(socket_); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Exchange(socket_, Frame(Request("add", "001", "web1", "any", "k1")))
                  .starts_with(R"({"error":0)"));
  EXPECT_EQ(ReadFile(keys_), "001 web1 any k1\n");
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A process killed by the signal's default action would fail WIFEXITED, so the program has to
  // catch SIGTERM and exit with 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace testbed
