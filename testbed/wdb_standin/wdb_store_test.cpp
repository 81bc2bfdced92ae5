#include "testbed/wdb_standin/wdb_store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "testbed/wdb_standin/wdb_commands.hpp"
#include "testbed/wdb_standin/wdb_seed.hpp"
#include "toolchains/file_tools/temp_dir_for_test.hpp"

namespace testbed {
namespace {

constexpr size_t kMaxReply = 1 << 20;

size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

std::string Ask(WdbStore& store, const std::string& command) {
  return WdbAnswer(store, command, kMaxReply);
}

// Ten times more agents than the store keeps open: every file is closed
// and opened again between its write, its second write and its read, and
// the process holds no more descriptors than the open bound allows. Agent
// 1's handle is held by a "command in flight" throughout and stays usable
// after the store has let go of it.
TEST(WdbStoreTest, ServesMoreAgentsThanItKeepsOpenWithinTheDescriptorBound) {
  toolchains::testing::TempDirForTest dir;
  constexpr size_t kMaxOpen = 4;
  auto store = WdbStore::Open(dir.path(), kMaxOpen);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  WdbStore& s = **store;
  const size_t descriptors = OpenDescriptors();
  auto held = s.Agent("1");
  ASSERT_TRUE(held.has_value());

  constexpr int kAgents = 40;
  for (int n = 1; n <= kAgents; ++n) {
    ASSERT_EQ(Ask(s, fmt::format("agent {:03d} sql INSERT INTO fim_entry (full_path, size) "
                                 "VALUES ('/a{}', {});", n, n, n)), "ok []");
  }
  for (int n = 1; n <= kAgents; ++n) {
    ASSERT_EQ(Ask(s, fmt::format(R"(agent {} syscollector_hotfixes save2 )"
                                 R"({{"attributes":{{"scan_id":{},"hotfix":"KB{}"}}}})", n, n, n)),
              "ok");
  }
  EXPECT_LE(s.OpenAgents(), kMaxOpen);
  // Beyond the open ones: the held file's three, and one that SQLite keeps
  // from the second handle on that file (closed, but its locks live on
  // while the held handle uses the file).
  EXPECT_LE(OpenDescriptors(), descriptors + 3 * kMaxOpen + 4);

  std::string out;
  ASSERT_TRUE((*held)->Query("INSERT INTO sys_hotfixes (scan_id, hotfix) VALUES (0, 'late');",
                             kMaxReply, out));
  for (int n = 1; n <= kAgents; ++n) {
    EXPECT_EQ(Ask(s, fmt::format("agent {} sql select full_path, size from fim_entry;", n)),
              fmt::format(R"(ok [{{"full_path":"/a{}","size":{}}}])", n, n));
    EXPECT_TRUE(std::filesystem::exists(WdbStore::AgentPath(dir.path(), n)));
  }
  EXPECT_EQ(Ask(s, "agent 1 sql select scan_id, hotfix from sys_hotfixes order by scan_id;"),
            R"(ok [{"scan_id":0,"hotfix":"late"},{"scan_id":1,"hotfix":"KB1"}])");
  EXPECT_EQ(Ask(s, "agent 40 sql select hotfix from sys_hotfixes;"), R"(ok [{"hotfix":"KB40"}])");
}

// Seeded files are the stand-in's own: every table exists, the rows are
// the fleet's, and the stand-in reads and writes them as it does files it
// made itself.
TEST(WdbStoreTest, SeededAgentsHoldTheFleetRowsAndEveryTable) {
  toolchains::testing::TempDirForTest dir;
  ASSERT_TRUE(SeedFleetAgents(dir.path(), 7, 1009, 1765000000).has_value());
  EXPECT_FALSE(SeedFleetAgents(dir.path(), 5, 4, 0).has_value());
  EXPECT_FALSE(std::filesystem::exists(WdbStore::AgentPath(dir.path(), 6)));
  auto store = WdbStore::Open(dir.path(), 2);
  ASSERT_TRUE(store.has_value());
  WdbStore& s = **store;
  for (const int n : {7, 1009}) {
    EXPECT_EQ(Ask(s, fmt::format("agent {} sql select component, last_completion from sync_info "
                                 "order by component;", n)),
              R"(ok [{"component":"fim_file","last_completion":1765000000},)"
              R"({"component":"syscollector-packages","last_completion":1765000000}])");
    EXPECT_EQ(Ask(s, fmt::format("agent {} sql select count(*) from fim_entry;", n)),
              fmt::format(R"j(ok [{{"count(*)":{}}}])j", kFleetFimRows));
    EXPECT_EQ(Ask(s, fmt::format("agent {} sql select full_path from fim_entry limit 1;", n)),
              fmt::format(R"(ok [{{"full_path":"/etc/fleet/{:03d}/file1.conf"}}])", n));
  }
  for (const auto& table : AgentTables()) {
    EXPECT_EQ(Ask(s, fmt::format("agent 8 sql select count(*) from {};", QuoteIdentifier(table.name)))
                  .substr(0, 3), "ok ") << table.name;
  }
  EXPECT_EQ(Ask(s, "agent 8 sql DELETE from fim_entry;"), "ok []");
  EXPECT_EQ(Ask(s, "agent 8 sql select count(*) from fim_entry;"), R"j(ok [{"count(*)":0}])j");
}

}  // namespace
}  // namespace testbed
