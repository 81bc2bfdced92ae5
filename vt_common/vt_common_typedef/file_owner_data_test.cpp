/*
 * Pins which odd shapes UnmarshalFileOwnerData reads as empty values and which ones make it fail.
 */
#include "vt_common/vt_common_typedef/file_owner_data.hpp"

#include <gtest/gtest.h>

namespace vt_common_typedef {
namespace {

TEST(FileOwnerDataTest, ReadsOwnerAndGroupPerBaseNameIgnoringOtherMembers) {
  // The number under "mode" would be refused as an owner or group; it does no harm because that
  // key is never looked up.
  const auto table = UnmarshalFileOwnerData(R"({
    "tevra.conf": {"owner": "root", "group": "tevra", "mode": 640},
    "local_rules.xml": {"group": "tevra"},
    "cluster.json": null
  })");
  ASSERT_TRUE(table.has_value()) << table.error().message();
  EXPECT_EQ(*table, (TVTFileOwnerData{{"tevra.conf", {"root", "tevra"}},
                                      {"local_rules.xml", {"", "tevra"}},
                                      {"cluster.json", {"", ""}}}));
}

TEST(FileOwnerDataTest, NullDocumentIsAnEmptyTable) {
  const auto table = UnmarshalFileOwnerData("null");
  ASSERT_TRUE(table.has_value());
  EXPECT_TRUE(table->empty());
}

TEST(FileOwnerDataTest, WrongShapesFailTheWholeRead) {
  // The last text has a good owner ahead of its bad group, which shows that one wrong member
  // discards what was already read.
  for (const char* text : {"", "{", "[]", R"({"a": "root"})", R"({"a": {"owner": 0}})",
                           R"({"a": {"owner": "root", "group": ["tevra"]}})"}) {
    EXPECT_FALSE(UnmarshalFileOwnerData(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace vt_common_typedef
