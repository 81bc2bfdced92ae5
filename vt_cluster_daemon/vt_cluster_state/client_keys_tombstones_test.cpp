// Removal records: which registration a record stands for, the bound on
// their number, and reading their file back as hostile bytes.
#include "vt_cluster_daemon/vt_cluster_state/client_keys_tombstones.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "toolchains/file_tools/temp_dir_for_test.hpp"
#include "vt_cluster_daemon/vt_cluster_state/client_keys_fixture_for_test.hpp"
#include "vt_common/vt_constants/manager_patterns.hpp"

namespace vt_cluster_state {
namespace {

using Bed = testing::ClientKeysBedForTest;

const RE2 kRe{vt_constants::kClientKeysPattern};

// For a record, arg is a whole entry line; for a drop it is the bare agent ID, such as "001".
struct Op {
  char what;  // 'r' record, 'd' drop
  std::string arg;
};

struct OpsCase {
  std::string name;
  std::vector<Op> ops;
  std::vector<std::string> lines;     // oldest first, afterwards
  std::vector<std::string> matching;  // lines Matches() accepts
  std::vector<std::string> other;     // lines it refuses
};

TEST(KeyTombstonesTest, RecordsStandForOneRegistrationAndTheNewestAreKept) {
  const std::vector<OpsCase> cases = {
      {"a record matches its ID with its key only",
       {{'r', Bed::Line(1)}},
       {Bed::Line(1)},
       {Bed::Line(1), "001 renamed 10.9.9.9 " + std::string(Bed::kKeys[1])},
       {Bed::Line(1, 2), Bed::Line(2, 1), "001 agent1 10.0.0.1"}},
      {"recording an ID again replaces its record and makes it the newest",
       {{'r', Bed::Line(1)}, {'r', Bed::Line(2)}, {'r', Bed::Line(1, 3)}},
       {Bed::Line(2), Bed::Line(1, 3)},
       {Bed::Line(1, 3)},
       {Bed::Line(1)}},
      {"past the capacity the oldest goes",
       {{'r', Bed::Line(1)}, {'r', Bed::Line(2)}, {'r', Bed::Line(3)}},
       {Bed::Line(2), Bed::Line(3)},
       {Bed::Line(2), Bed::Line(3)},
       {Bed::Line(1)}},
      {"a dropped ID leaves room and matches nothing",
       {{'r', Bed::Line(1)}, {'r', Bed::Line(2)}, {'d', "001"}, {'r', Bed::Line(3)}},
       {Bed::Line(2), Bed::Line(3)},
       {Bed::Line(2)},
       {Bed::Line(1)}},
      {"an unparsable line is not recorded", {{'r', "garbage"}}, {}, {}, {"garbage"}},
  };
  for (const OpsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Capacity 2 lets a third ID force an eviction. In the drop case, removing 001 leaves one
    // record, so 003 fits and 002 survives.
    TVTKeyTombstones records(2);
    for (const Op& op : c.ops) {
      if (op.what == 'r') (void)records.Record(kRe, op.arg);
      if (op.what == 'd') (void)records.Drop(op.arg);
    }
    EXPECT_EQ(records.Lines(), c.lines);
    for (const auto& line : c.matching) EXPECT_TRUE(records.Matches(kRe, line)) << line;
    for (const auto& line : c.other) EXPECT_FALSE(records.Matches(kRe, line)) << line;
  }
}

// The skipped count covers rejected lines only: blank lines, records pushed out by the capacity
// and the part cut off before the tail do not add to it.
struct FileCase {
  std::string name;
  std::string bytes;
  std::vector<std::string> lines;
  size_t skipped;
};

TEST(KeyTombstonesTest, TheFileIsReadBackWithinBounds) {
  // The 20 bytes in front make this 2068 bytes against a limit of 2048. It has the form of an
  // entry, so it is the length that rules it out.
  const std::string too_long = "004 agent4 10.0.0.4 " + std::string(kKeyTombstoneMaxLineBytes, 'a');
  const std::string nul = Bed::Line(4) + std::string(1, '\0');
  // Larger than the read bound for two records: only its tail is read, and
  // the cut line at the tail's start is not taken for a record.
  const std::string huge =
      std::string(3 * kKeyTombstoneMaxLineBytes, 'x') + Bed::Line(5) + "\n" + Bed::Lines({1, 2});
  // The bound for two records is 2 * 2049 = 4098 bytes. The huge text is 6144 + 3 * 85 = 6399
  // bytes, so reading starts at offset 2301, among the x bytes; dropping through the first newline
  // removes agent 5 and leaves agents 1 and 2. In the newest-records case, 3 pushes out 1, then 1
  // pushes out 2.
  const std::vector<FileCase> cases = {
      {"the file form round trip", Bed::Lines({1, 2}), {Bed::Line(1), Bed::Line(2)}, 0},
      {"blank lines are no records", "\n\n" + Bed::Line(1) + "\n\n", {Bed::Line(1)}, 0},
      {"unparsable, over-long and NUL lines are skipped",
       "junk\n" + too_long + "\n" + nul + "\n" + Bed::Line(3) + "\n",
       {Bed::Line(3)},
       3},
      {"the newest records are kept", Bed::Lines({1, 2, 3, 1}), {Bed::Line(3), Bed::Line(1)}, 0},
      {"a file past the bound is read from its tail", huge, {Bed::Line(1), Bed::Line(2)}, 0},
  };
  toolchains::testing::TempDirForTest dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "records";
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the load opens it.
    std::ofstream(path, std::ios::trunc | std::ios::binary) << c.bytes;
    TVTKeyTombstones records(2);
    (void)records.Record(kRe, Bed::Line(4));  // replaced by the load
    auto skipped = records.Load(kRe, path);
    ASSERT_TRUE(skipped) << skipped.error().message();
    EXPECT_EQ(*skipped, c.skipped);
    EXPECT_EQ(records.Lines(), c.lines);
    // Saving over the input and loading into a fresh object shows that the kept records and their
    // order survive the file form, including in the cases where lines were skipped or evicted.
    ASSERT_TRUE(records.Save(path));
    TVTKeyTombstones again(2);
    ASSERT_TRUE(again.Load(kRe, path));
    EXPECT_EQ(again.Lines(), c.lines);
  }
}

TEST(KeyTombstonesTest, AMissingFileHoldsNoRecordAndALinkIsNotFollowed) {
  toolchains::testing::TempDirForTest dir;
  ASSERT_TRUE(dir.ok());
  TVTKeyTombstones records(2);
  (void)records.Record(kRe, Bed::Line(1));
  // A missing file is a success with a count of 0, and the record made above must still be gone.
  auto none = records.Load(kRe, dir / "missing");
  ASSERT_TRUE(none);
  EXPECT_EQ(records.size(), 0u);

  // The link's target holds a valid record, so following the link would load it; the failure comes
  // from opening with O_NOFOLLOW.
  std::ofstream(dir / "elsewhere") << Bed::Lines({1});
  std::filesystem::create_symlink(dir / "elsewhere", dir / "link");
  EXPECT_FALSE(records.Load(kRe, dir / "link"));
  EXPECT_EQ(records.size(), 0u);
}

}  // namespace
}  // namespace vt_cluster_state
