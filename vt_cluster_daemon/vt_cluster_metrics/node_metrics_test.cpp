// Message kinds of the node's metrics: the kind of an outgoing frame is
// found from its head alone, and anything unknown or malformed is "other".
#include "vt_cluster_daemon/vt_cluster_metrics/node_metrics.hpp"

#include <gtest/gtest.h>

#include "vt_common/alert_sequence.hpp"
#include "vt_common/frame.hpp"

namespace vt_cluster_metrics {
namespace {

TEST(NodeMetricsTest, EveryKnownFlagIsFoundInFramesOfAnySize) {
  for (size_t kind = 0; kind < kMessageKinds.size(); ++kind) {
    const std::string flag(KindLabel(kind));
    EXPECT_EQ(KindOfFlag(flag), kind) << flag;
    EXPECT_EQ(FrameKind(vt_common::EncodeInteraction({flag, std::nullopt})), kind) << flag;
    const std::string big(100'000, 'x');
    EXPECT_EQ(FrameKind(vt_common::EncodeInteraction({flag, {{big}}})), kind) << flag;
  }
  EXPECT_EQ(KindLabel(kOtherKind), "other");
  // The alert road's own frames: numbered alerts and their confirmations.
  EXPECT_EQ(KindLabel(FrameKind(vt_common::AlertDataFrame("item", {.Session = 1, .Seq = 2}))),
            "alert_data");
  EXPECT_EQ(KindLabel(FrameKind(vt_common::AlertDataConfirmFrame({.Session = 1, .Seq = 2}))),
            "alert_data_confirm");
}

TEST(NodeMetricsTest, UnknownOrMalformedFramesCountAsOther) {
  const std::string known = vt_common::EncodeInteraction({"alert_data", {{"a"}}});
  const std::string cases[] = {
      vt_common::EncodeInteraction({"alert_dat", std::nullopt}),     // a prefix of a kind
      vt_common::EncodeInteraction({"alert_data_x", std::nullopt}),  // a kind as prefix
      vt_common::EncodeInteraction({"alert\\u005fdata", std::nullopt}),
      vt_common::EncodeInteraction({std::string(200, 'a'), std::nullopt}),
      vt_common::FrameEncode(R"({"data":null,"flag":"alert_data"})"),
      vt_common::FrameEncode(R"( {"flag":"alert_data"})"),
      "",
      "12",
      known.substr(known.find(':') + 1),     // no length head
      "99999999999999999999999:" + known,    // head too long
      known.substr(0, known.find(':') + 8),  // cut inside the flag
      "20:!!!!!!!!!!!!!!!!!!!!",
  };
  for (const auto& frame : cases) EXPECT_EQ(FrameKind(frame), kOtherKind) << frame;
  EXPECT_EQ(KindOfFlag("ALERT_DATA"), kOtherKind);
  EXPECT_EQ(KindOfFlag(""), kOtherKind);
}

TEST(NodeMetricsTest, OutgoingBytesAreWholeFramesAndIncomingAddTheLengthHead) {
  TVTNodeMetrics metrics;
  const std::string frame = vt_common::EncodeInteraction({"debug", {{"2"}}});
  const std::string_view frames[] = {frame, "3:abc"};
  metrics.CountOut(frames);
  const size_t debug = KindOfFlag("debug");
  EXPECT_EQ(metrics.FramesOut[debug], 1u);
  EXPECT_EQ(metrics.BytesOut[debug], frame.size());
  EXPECT_EQ(metrics.FramesOut[kOtherKind], 1u);
  EXPECT_EQ(metrics.BytesOut[kOtherKind], 5u);

  const struct {
    size_t b64;
    uint64_t bytes;
  } kIn[] = {{0, 2}, {9, 11}, {10, 13}, {99, 102}, {100, 104}, {123456, 123463}};
  for (const auto& c : kIn) {
    TVTNodeMetrics in;
    in.CountIn("debug", c.b64);
    EXPECT_EQ(in.BytesIn[debug], c.bytes) << c.b64;
    EXPECT_EQ(in.FramesIn[debug], 1u);
  }
}

}  // namespace
}  // namespace vt_cluster_metrics
