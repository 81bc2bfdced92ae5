/*
 * Checks the depth scan by itself, then ParsePeerJson, then the readers listed in kReaders. The
 * last two tests share that table: each entry puts a generated nest inside a text its reader would
 * otherwise accept, so that the nesting decides the outcome. One test goes far past the limit,
 * with balanced and with cut text; the other stops exactly at the limit and then one level beyond
 * it.
 */
#include "vt_common/vt_common_typedef/peer_json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vt_common/vt_common_typedef/file_owner_data.hpp"
#include "vt_common/vt_common_typedef/interaction.hpp"
#include "vt_common/vt_common_typedef/malware_scan_response.hpp"

namespace vt_common_typedef {
namespace {

// `inner` wrapped in `depth` arrays ("[[...]]") or objects ({"k":{"k":...}}).
std::string Nested(size_t depth, bool objects, std::string_view inner = "1") {
  std::string out;
  // Six bytes cover one object level, five for the opening {"k": and one for the closing brace; an
  // array level needs only two.
  out.reserve(depth * 6 + inner.size());
  for (size_t i = 0; i < depth; ++i) out += objects ? "{\"k\":" : "[";
  out += inner;
  for (size_t i = 0; i < depth; ++i) out += objects ? '}' : ']';
  return out;
}

constexpr size_t kHostile = 300000;  // about what one authenticated frame carried

TEST(PeerJsonTest, DepthCountsBracketsOutsideStrings) {
  struct Case {
    std::string text;
    size_t max_depth;
    bool within;
  };
  // In ["\"[[[", "\\", [2]] the escaped quote keeps the first string open, so its three brackets
  // are not counted. The second string holds one escaped backslash and ends at the next quote, so
  // [2] is seen as level 2.
  const Case cases[] = {
      {"1", 0, true},
      {"[]", 0, false},
      {"[[1]]", 2, true},
      {"[[1]]", 1, false},
      {R"({"a":{"b":[]}})", 3, true},
      {R"({"a":{"b":[]}})", 2, false},
      {R"(["[[[[", "{{{{"])", 1, true},
      {R"(["\"[[[", "\\", [2]])", 2, true},
      {R"(["\"[[[", "\\", [[2]]])", 2, false},
      {"[1],[2],[3]", 1, true},
      {"]]]][[", 1, false},
      {Nested(32, false), kMaxJsonDepth, true},
      {Nested(33, true), kMaxJsonDepth, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonDepthWithin(c.text, c.max_depth), c.within) << c.text;
  }
}

TEST(PeerJsonTest, ParseRefusesDeepTextAndReadsTheRest) {
  auto deep = ParsePeerJson(Nested(kHostile, false));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "JSON nested deeper than 32 levels");

  auto at_bound = ParsePeerJson(Nested(kMaxJsonDepth, true));
  ASSERT_TRUE(at_bound.has_value()) << at_bound.error().message();
  // The generated text has no spaces and dump() writes compact text, so equal lengths (32 * 6 + 1
  // = 193) show that no level was lost.
  EXPECT_EQ(at_bound->dump().size(), Nested(kMaxJsonDepth, true).size());

  // Only one level deep, so the scan passes it and the failure comes from the parser's exception,
  // turned into a Result.
  EXPECT_FALSE(ParsePeerJson("[1,").has_value());
}

// Every reader of a peer's JSON in this package, reduced to accepted or not.
struct Reader {
  const char* name;
  std::function<bool(std::string_view)> accepts;
  // Places a value inside an otherwise acceptable text.
  std::function<std::string(std::string_view)> around;
};

const Reader kReaders[] = {
    {"envelope flag",
     [](std::string_view t) {
       auto m = UnmarshalInteraction(t);
       return m.has_value() && !m->FlagForLog().empty();
     },
     [](std::string_view v) { return R"({"data":null,"flag":)" + std::string(v) + "}"; }},
    {"envelope data", [](std::string_view t) { return UnmarshalInteraction(t).has_value(); },
     [](std::string_view v) { return R"({"flag":"debug","data":)" + std::string(v) + "}"; }},
    {"envelope item", [](std::string_view t) { return UnmarshalInteraction(t).has_value(); },
     [](std::string_view v) { return R"({"flag":"debug","data":["a",)" + std::string(v) + "]}"; }},
    {"envelope other key", [](std::string_view t) { return UnmarshalInteraction(t).has_value(); },
     [](std::string_view v) {
       return R"({"flag":"debug","data":null,"x":)" + std::string(v) + "}";
     }},
    {"malware scan response",
     [](std::string_view t) { return UnmarshalMalwareScanResponse(t).has_value(); },
     [](std::string_view v) {
       return R"({"ResponseType":"success","Data":"001","x":)" + std::string(v) + "}";
     }},
    {"file owner data", [](std::string_view t) { return UnmarshalFileOwnerData(t).has_value(); },
     [](std::string_view v) {
       return R"({"tevra.conf":{"owner":"root","x":)" + std::string(v) + "}}";
     }},
};

TEST(PeerJsonTest, EveryReaderRefusesHostileNestingWithoutCrashing) {
  for (const Reader& reader : kReaders) {
    for (bool objects : {false, true}) {
      SCOPED_TRACE(std::string(reader.name) + (objects ? ", objects" : ", arrays"));
      EXPECT_FALSE(reader.accepts(reader.around(Nested(kHostile, objects))));
      // Unbalanced: the text is cut before its closing brackets.
      const std::string cut = Nested(kHostile, objects);
      // For arrays, half of the 600001 bytes is exactly the 300000 opening brackets. For objects,
      // half of 1800001 bytes still opens 180000 levels.
      EXPECT_FALSE(reader.accepts(reader.around(cut.substr(0, cut.size() / 2))));
    }
  }
}

TEST(PeerJsonTest, NestingUpToTheBoundStillReads) {
  // The reader's own text adds one level (two for the owner table), so
  // the value may add the rest; one more level is refused.
  const size_t own_levels[] = {1, 1, 2, 1, 1, 2};
  size_t i = 0;
  for (const Reader& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    // own_levels is matched to kReaders by position, so adding or moving a reader means changing
    // both. The envelope item reader opens an object and an array itself, which leaves 32 - 2 = 30
    // levels.
    const size_t room = kMaxJsonDepth - own_levels[i++];
    const bool flag_reader = std::string_view(reader.name) == "envelope flag";
    const std::string inner = flag_reader ? "\"x\"" : "1";
    EXPECT_TRUE(reader.accepts(reader.around(Nested(room, true, inner))));
    EXPECT_FALSE(reader.accepts(reader.around(Nested(room + 1, false, inner))));
  }
}

}  // namespace
}  // namespace vt_common_typedef
