/*
 * Drives one TVTUnconfirmedAlerts through numbering, confirming and withdrawing, then fills fresh
 * ones past each of the two bounds. What is kept is read through Pending, which needs an earlier
 * confirmation of the same session before it returns alerts.
 */
#include "vt_cluster_daemon/vt_cluster_client/unconfirmed_alerts.hpp"

#include <gtest/gtest.h>

namespace vt_cluster_client {
namespace {

using vt_common::AlertSequence;

std::vector<uint64_t> PendingSeqs(const TVTUnconfirmedAlerts& alerts) {
  std::vector<uint64_t> out;
  for (const auto& item : alerts.Pending()) out.push_back(item.sequence.Seq);
  return out;
}

TEST(UnconfirmedAlertsTest, KeepsWhatNoConfirmationCoversInOrder) {
  TVTUnconfirmedAlerts alerts(7);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(alerts.Add("a"), (AlertSequence{7, uint64_t(i) + 1}));
  EXPECT_TRUE(PendingSeqs(alerts).empty()) << "nothing resent before a master confirms";
  EXPECT_EQ(alerts.Size(), 5u);

  alerts.Confirm({8, 4});  // another session's number
  alerts.Confirm({7, 2});
  EXPECT_EQ(PendingSeqs(alerts), (std::vector<uint64_t>{3, 4, 5}));
  alerts.Confirm({7, 1});  // an older confirmation changes nothing
  EXPECT_EQ(PendingSeqs(alerts), (std::vector<uint64_t>{3, 4, 5}));

  alerts.Withdraw({7, 4});  // not the newest: kept
  alerts.Withdraw({7, 5});
  EXPECT_EQ(PendingSeqs(alerts), (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(alerts.Add("b").Seq, 5u) << "a withdrawn number is given again";
  // A confirmation above the highest number given, here 9 against 5, covers everything kept.
  alerts.Confirm({7, 9});
  EXPECT_EQ(alerts.Size(), 0u);
}

TEST(UnconfirmedAlertsTest, ForgetsTheOldestBeyondItsBounds) {
  struct Case {
    size_t count;
    size_t item_bytes;
    size_t kept;
  };
  const size_t big = TVTUnconfirmedAlerts::kMaxBytes / 4;
  // In the second case each item is a quarter of kMaxBytes: four fill the bound exactly and still
  // fit, so of six the first two are forgotten and the front is number 6 - 4 + 1 = 3.
  for (const Case& c :
       {Case{TVTUnconfirmedAlerts::kMaxItems + 3, 1, TVTUnconfirmedAlerts::kMaxItems},
        Case{6, big, 4}}) {
    TVTUnconfirmedAlerts alerts(1);
    // Numbers start at 1, so confirming 0 drops nothing and only opens Pending.
    alerts.Confirm({1, 0});
    for (size_t i = 0; i < c.count; ++i) (void)alerts.Add(std::string(c.item_bytes, 'x'));
    const auto pending = PendingSeqs(alerts);
    ASSERT_EQ(pending.size(), c.kept);
    EXPECT_EQ(pending.front(), c.count - c.kept + 1) << "the newest are kept";
    EXPECT_EQ(alerts.Forgotten(), c.count - c.kept);
  }
}

}  // namespace
}  // namespace vt_cluster_client
