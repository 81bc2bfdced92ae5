// Every byte value in every lane of the wide scan and in the byte-wise tail:
// the scans stop exactly where the byte-wise definition stops.
#include "toolchains/base/text_scan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace toolchains {
namespace {

struct Scan {
  const char* name;
  size_t (*fast)(std::string_view, size_t);
  size_t (*bytewise)(std::string_view, size_t);
  std::string_view sample_run;  // bytes inside the run
};

const Scan kScans[] = {
    {"base64", Base64RunEnd, Base64RunEndBytewiseForTest,
     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="},
    {"plain json", PlainJsonRunEnd, PlainJsonRunEndBytewiseForTest,
     " !#$%'()*+,-./0123456789:;=?@AZ[]^_`az{|}~"},
};

TEST(TextScan, EachByteValueAtEachOffsetStopsWhereTheByteWiseScanStops) {
  for (const Scan& scan : kScans) {
    SCOPED_TRACE(scan.name);
    for (int b = 0; b < 256; ++b) {
      for (size_t at = 0; at < 40; ++at) {
        std::string text(40, 'Q');
        text[at] = static_cast<char>(b);
        const size_t want = scan.bytewise(text, 0);
        ASSERT_TRUE(want == at || want == text.size()) << b;
        ASSERT_EQ(scan.fast(text, 0), want) << "byte " << b << " at " << at;
        ASSERT_EQ(scan.fast(text, 3), scan.bytewise(text, 3)) << b;
      }
    }
  }
}

TEST(TextScan, RunBytesAreNeverStopsAndStopBytesAlwaysAre) {
  for (const Scan& scan : kScans) {
    SCOPED_TRACE(scan.name);
    std::string run(scan.sample_run);
    run += run;  // longer than one wide step
    EXPECT_EQ(scan.fast(run, 0), run.size());
    for (char stop : {'"', '\\', '\n', '\x7f', '\x80', '\xff'}) {
      EXPECT_EQ(scan.fast(run + stop + "AAAA", 0), run.size()) << static_cast<int>(stop);
    }
  }
  EXPECT_EQ(Base64RunEnd("abc:def", 0), 3u);
  EXPECT_EQ(PlainJsonRunEnd("ab<", 0), 2u);
  EXPECT_EQ(PlainJsonRunEnd("", 0), 0u);
}

}  // namespace
}  // namespace toolchains
