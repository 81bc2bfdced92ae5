// The integrity list loader.
#include <gtest/gtest.h>

#include "toolchains/crypt/hasher.hpp"
#include "vt_cluster_daemon/vt_cluster_state/node_root_for_test.hpp"

namespace vt_cluster_state {
namespace {

using testing::NodeRootForTest;

// Spelled out again because the loader's own constant sits in an unnamed namespace; the two texts
// must be changed together.
constexpr const char* kTag =
    "vt_cluster_state_typedef:TVTClusterState:LaunchIntegrityHasher:error - ";

class IntegrityDataTest : public ::testing::Test {
 protected:
  // InitIntegrityData hashes the file through this member, so it is set before any load.
  void SetUp() override {
    state_ = root_.NewState();
    state_->Hasher = toolchains::crypt::NewHasher();
  }
  // Writes the file first, then loads it under IntegrityMux, which the loader expects its caller
  // to hold. The lock ends on return, so tests take it again before reading the state.
  toolchains::Status Load(const std::string& text) {
    NodeRootForTest::Write(root_.paths().IntegrityListJson(), text);
    toolchains::MutexLock lock(&state_->IntegrityMux);
    return state_->InitIntegrityData();
  }

  NodeRootForTest root_;
  std::unique_ptr<TVTClusterState> state_;
};

// The second list shares no prefix with the first, so leftovers of a merge would show. A null list
// keeps its prefix with no names.
TEST_F(IntegrityDataTest, ANewListReplacesTheOldOneWithItsDigest) {
  ASSERT_TRUE(Load(R"({"/var/tevra/etc/": ["tevra.conf", "local_internal_options.conf"],
                       "/var/tevra/etc/rules/": ["local_rules.xml"]})"));
  const std::string second = R"({"/var/tevra/vc-cluster/etc/": ["cluster.json"], "/x/": null})";
  ASSERT_TRUE(Load(second));
  toolchains::MutexLock lock(&state_->IntegrityMux);
  EXPECT_EQ(state_->IntegrityUnmarshalledList,
            (TVTIntegrityList{{"/var/tevra/vc-cluster/etc/", {"cluster.json"}}, {"/x/", {}}}));
  EXPECT_EQ(state_->IntegrityListMD5, *toolchains::crypt::md5hash(second));
}

// The digest is taken before the parse: a copy that does not parse keeps
// the old list under the new digest.
TEST_F(IntegrityDataTest, AnUnparsableListKeepsTheOldListUnderTheNewDigest) {
  ASSERT_TRUE(Load(R"({"/etc/": ["a"]})"));
  // In turn: cut-off JSON, names that are not a list, a name that is not a text, and a document
  // that is not an object.
  for (const std::string text : {"{", R"({"/etc/": "a"})", R"({"/etc/": [1]})", "[]"}) {
    const auto status = Load(text);
    ASSERT_FALSE(status) << text;
    EXPECT_EQ(status.error().message(), std::string(kTag) + "Failed to unmarshal integrity list");
    toolchains::MutexLock lock(&state_->IntegrityMux);
    EXPECT_EQ(state_->IntegrityUnmarshalledList, (TVTIntegrityList{{"/etc/", {"a"}}}));
    EXPECT_EQ(state_->IntegrityListMD5, *toolchains::crypt::md5hash(text));
  }
  // With the file gone, the loader fails at the read, before any hashing or parsing.
  std::filesystem::remove(root_.paths().IntegrityListJson());
  toolchains::MutexLock lock(&state_->IntegrityMux);
  const auto status = state_->InitIntegrityData();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            std::string(kTag) + "Failed to read " + root_.paths().IntegrityListJson());
}

}  // namespace
}  // namespace vt_cluster_state
