/*
 * Checks how file content is cut into numbered fragments and put together again, for two forms
 * that differ in fragment size and in how the end is sent. Pieces from SplitFragments go into a
 * TVTFragmentAssembly in both orders and must join to the same content. Hand-made fragments then
 * pin down what is refused, what restarts an assembly and when it is complete. The last test
 * covers the limit on parallel transfers and the dropping of idle ones, with times passed in
 * rather than waited for.
 */
#include "vt_common/file_fragments.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vt_common {
namespace {

using namespace std::chrono_literals;
using Clock = TVTFragmentClock;

// The letters repeat every 23 bytes, which divides neither 200 nor 4096, so neighbouring fragments
// differ. With 200-byte fragments, number 1 starts at 200 % 23 = 16, the letter 'q', and a join in
// the wrong order would not match.
std::string Content(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 23);
  return out;
}

// In the integrity form lengths can have one entry more than total: 200 bytes announce 1 but send
// {200, 0}, the empty fragment marking the end. An empty file announces 0 and still sends one
// empty fragment. In the shared form both counts agree, and an empty file is 1 of 1.
struct SplitCase {
  const char* name;
  TVTFragmentForm form;
  size_t size;
  uint64_t total;
  std::vector<size_t> lengths;  // of every fragment sent, in order; the last is marked last
};

TEST(FileFragments, SplitSizesAndTotalsOfBothForms) {
  constexpr size_t S = 4096, I = 200;
  const SplitCase cases[] = {
      {"shared empty", kSharedConfigFragments, 0, 1, {0}},
      {"shared 1", kSharedConfigFragments, 1, 1, {1}},
      {"shared size", kSharedConfigFragments, S, 1, {S}},
      {"shared size+1", kSharedConfigFragments, S + 1, 2, {S, 1}},
      {"shared twice", kSharedConfigFragments, 2 * S, 2, {S, S}},
      {"integrity empty", kIntegrityFragments, 0, 0, {0}},
      {"integrity 1", kIntegrityFragments, 1, 1, {1}},
      {"integrity size", kIntegrityFragments, I, 1, {I, 0}},
      {"integrity size+1", kIntegrityFragments, I + 1, 2, {I, 1}},
      {"integrity twice", kIntegrityFragments, 2 * I, 2, {I, I, 0}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = Content(c.size);
    EXPECT_EQ(FragmentTotal(c.form, c.size), c.total);
    const auto pieces = SplitFragments(c.form, content);
    ASSERT_EQ(pieces.size(), c.lengths.size());
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].Number, i);
      EXPECT_EQ(pieces[i].Data.size(), c.lengths[i]);
      EXPECT_EQ(pieces[i].Last, i + 1 == pieces.size());
      joined += pieces[i].Data;
    }
    EXPECT_EQ(joined, content);

    // What the sender cuts, the receiver accepts and puts together, in
    // either order.
    for (const bool reversed : {false, true}) {
      TVTFragmentAssembly assembly(c.form);
      std::vector<TVTFilePiece> order = pieces;
      // Reversed, the empty closing fragment comes first. For 200 bytes it has number 1 with total
      // 1, so a number equal to the total must be accepted in the integrity form.
      if (reversed) std::reverse(order.begin(), order.end());
      for (const TVTFilePiece& piece : order) {
        ASSERT_TRUE(assembly
                        .Add({std::to_string(c.total), "0640", "root", "tevra"},
                             std::to_string(piece.Number), std::string(piece.Data), Clock::now())
                        .has_value());
      }
      ASSERT_TRUE(assembly.Complete());
      EXPECT_EQ(assembly.Join(), content);
    }
  }
}

struct Step {
  std::string total;
  std::string number;
  size_t length;
  bool accepted;
};

struct AssemblyCase {
  const char* name;
  TVTFragmentForm form;
  std::vector<Step> steps;
  bool complete;
  size_t joined_size;  // when complete
};

TEST(FileFragments, AssemblyRefusesWhatAPeerCannotHaveCut) {
  constexpr size_t I = 200, S = 4096;
  // Steps of one row go to the same assembly. In the changed-total row, fragments 0 and 1 of 3 are
  // followed by 1 of 2; if the old fragment 0 were kept, the result would wrongly count as
  // complete. In the last row the empty closing fragment 3 of 3 is accepted, but the gap at 2
  // keeps the assembly open.
  const AssemblyCase cases[] = {
      {"in order", kIntegrityFragments, {{"2", "0", I, true}, {"2", "1", 7, true}}, true, I + 7},
      {"repeated number counts once",
       kSharedConfigFragments,
       {{"3", "0", S, true}, {"3", "0", S, true}, {"3", "1", S, true}},
       false,
       0},
      {"number past the total", kSharedConfigFragments, {{"2", "2", 1, false}}, false, 0},
      {"non-canonical number", kSharedConfigFragments, {{"2", "01", 1, false}}, false, 0},
      {"signed number", kIntegrityFragments, {{"2", "+1", 1, false}}, false, 0},
      {"total -1", kIntegrityFragments, {{"-1", "0", 0, false}}, false, 0},
      {"total 0 with data", kIntegrityFragments, {{"0", "0", 5, false}}, false, 0},
      {"total 0 empty is an empty file", kIntegrityFragments, {{"0", "0", 0, true}}, true, 0},
      {"shared total 0", kSharedConfigFragments, {{"0", "0", 0, false}}, false, 0},
      {"total over the cap", kIntegrityFragments, {{"99999999", "0", I, false}}, false, 0},
      {"data over the fragment size", kIntegrityFragments, {{"2", "0", I + 1, false}}, false, 0},
      {"short fragment before the last", kSharedConfigFragments, {{"2", "0", 10, false}}, false, 0},
      {"empty last data fragment", kIntegrityFragments, {{"2", "1", 0, false}}, false, 0},
      {"changed total restarts",
       kIntegrityFragments,
       {{"3", "0", I, true}, {"3", "1", I, true}, {"2", "1", 9, true}},
       false,
       0},
      {"last fragments never come",
       kIntegrityFragments,
       {{"3", "0", I, true}, {"3", "3", 0, true}},
       false,
       0},
  };
  for (const AssemblyCase& c : cases) {
    SCOPED_TRACE(c.name);
    TVTFragmentAssembly assembly(c.form);
    for (const Step& step : c.steps) {
      auto added = assembly.Add({step.total, "0640", "root", "root"}, step.number,
                                std::string(step.length, 'x'), Clock::now());
      // Accepted means only that no error came back: repeated and restarting fragments count as
      // accepted too.
      EXPECT_EQ(added.has_value(), step.accepted) << step.total << "/" << step.number;
    }
    EXPECT_EQ(assembly.Complete(), c.complete);
    if (c.complete) EXPECT_EQ(assembly.Join().size(), c.joined_size);
  }
}

TEST(FileFragments, ChangedOwnerRestartsAndMissingListsTheGaps) {
  TVTFragmentAssembly assembly(kIntegrityFragments);
  const std::string full(200, 'a');
  ASSERT_TRUE(assembly.Add({"3", "0640", "root", "tevra"}, "0", full, Clock::now()));
  // Number 2 is the last data fragment of 3, so it may be shorter than 200 bytes.
  ASSERT_TRUE(assembly.Add({"3", "0640", "root", "tevra"}, "2", "tail", Clock::now()));
  EXPECT_EQ(assembly.Missing(10), (std::vector<uint64_t>{1}));
  auto restarted = assembly.Add({"3", "0640", "tevra", "tevra"}, "1", full, Clock::now());
  ASSERT_TRUE(restarted);
  EXPECT_EQ(*restarted, TVTFragmentAdd::kRestarted);
  // The fragment that caused the restart is itself kept: 1 is now held, while 0 and 2, received
  // under the old owner, are wanted again.
  EXPECT_EQ(assembly.Missing(10), (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(assembly.Missing(1), (std::vector<uint64_t>{0}));
}

TEST(FileFragments, TransfersAreCappedAndIdleOnesDropped) {
  TVTFragmentTransfers transfers(kSharedConfigFragments, 2);
  const auto start = Clock::now();
  auto a = transfers.FindOrStart("a");
  auto b = transfers.FindOrStart("b");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(transfers.FindOrStart("c"));
  // At the limit a known key still gets its running assembly; only a new key is refused.
  EXPECT_EQ(*transfers.FindOrStart("a"), *a);
  ASSERT_TRUE((*a)->Add({"2", "1", "u", "g"}, "0", std::string(4096, 'x'), start));
  ASSERT_TRUE((*b)->Add({"2", "1", "u", "g"}, "0", std::string(4096, 'x'), start + 50s));
  // At start + 70 s, "a" has been idle for 70 s, over the 60 s allowed, but "b" for only 20 s
  // since its last fragment.
  EXPECT_EQ(transfers.DropIdle(start + 70s, 60s), std::vector<std::string>{"a"});
  EXPECT_EQ(transfers.Find("a"), nullptr);
  EXPECT_NE(transfers.Find("b"), nullptr);
}

}  // namespace
}  // namespace vt_common
