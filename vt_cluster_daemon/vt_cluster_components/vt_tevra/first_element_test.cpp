/*
 * Runs FirstElementEnd over a table of texts and compares the prefix it marks off with the
 * expected one, or expects no result. The cases place tag-like text in comments, CDATA, processing
 * instructions, quoted attribute values and a DOCTYPE subset, where it must not count as an
 * element's start or end.
 */
#include "vt_cluster_daemon/vt_cluster_components/vt_tevra/first_element.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vt_tevra::xml {
namespace {

struct Case {
  std::string text;
  std::optional<std::string> first;  // the prefix up to the end; nullopt: none found
};

TEST(FirstElementEndTest, StopsAfterTheFirstTopLevelElement) {
  const Case cases[] = {
      {"<a/><b/>", "<a/>"},
      {"<a></a>\n<a><x>y</x></a>", "<a></a>"},
      {"<a><a></a></a><b>", "<a><a></a></a>"},
      {"<?xml version=\"1.0\"?>\n<!-- <b> -->\n<a>t</a> tail",
       "<?xml version=\"1.0\"?>\n<!-- <b> -->\n<a>t</a>"},
      {"<!DOCTYPE a [<!ENTITY e \"<x>\">]><a/><b/>", "<!DOCTYPE a [<!ENTITY e \"<x>\">]><a/>"},
      {"<a x=\"/>\" y='</a>'>v</a><b/>", "<a x=\"/>\" y='</a>'>v</a>"},
      {"<a><!-- </a> --><![CDATA[</a>]]><?pi </a>?></a><b/>",
       "<a><!-- </a> --><![CDATA[</a>]]><?pi </a>?></a>"},
      {"<a><b/></a >", "<a><b/></a >"},
      {"<a>", std::nullopt},
      {"<a><b></a>", std::nullopt},
      {"<a x=\"unclosed></a>", std::nullopt},
      {"<a><!-- never closed </a>", std::nullopt},
      {"</a><a/>", std::nullopt},
      {"", std::nullopt},
      {"just text", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto end = FirstElementEnd(c.text);
    if (c.first) {
      ASSERT_TRUE(end.has_value()) << c.text;
      // The result is an offset just past the element's last '>', so it serves directly as a
      // length: "<a/><b/>" gives 4.
      EXPECT_EQ(c.text.substr(0, *end), *c.first);
    } else {
      EXPECT_FALSE(end.has_value()) << c.text << " ended at " << end.value_or(0);
    }
  }
}

}  // namespace
}  // namespace vt_tevra::xml
