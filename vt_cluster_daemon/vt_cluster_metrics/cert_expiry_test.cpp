// Certificate expiry: notAfter read from a generated certificate, and the
// daily warning decided on an injected clock.
#include "vt_cluster_daemon/vt_cluster_metrics/cert_expiry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "toolchains/crypt/certificate.hpp"
#include "toolchains/file_tools/temp_dir_for_test.hpp"

namespace vt_cluster_metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A whole number of seconds, so times derived from it survive the metrics' storage in seconds
// unchanged.
const TVTCertTime kNow{std::chrono::seconds(1'800'000'000)};

TEST(CertExpiryTest, ReadsNotAfterOfAGeneratedCertificateAndRefusesOtherFiles) {
  toolchains::testing::TempDirForTest dir;
  const std::string base = dir / "node";
  ASSERT_TRUE(toolchains::crypt::CertificateGenerate("server", base, true));
  // Taken after the certificate was made, so the expected expiry can lie slightly late; the
  // absolute difference with its 120 s margin absorbs that.
  const auto before = Clock::now();
  const auto not_after = CertificateNotAfter(base + ".crt");
  ASSERT_TRUE(not_after.has_value()) << not_after.error().message();
  // Generated certificates are valid for 730 days from their making.
  EXPECT_LE(std::chrono::abs(*not_after - (before + std::chrono::days(730))), 120s);

  // A begin marker followed by a broken body, so the failure comes from parsing and not from
  // opening the file.
  std::ofstream(dir / "junk.crt") << "-----BEGIN CERTIFICATE-----\nnot base64\n";
  // Three ways to fail: a PEM file holding a key instead of a certificate, a damaged certificate,
  // and no file at all.
  for (const std::string& path : {base + ".key", dir / "junk.crt", dir / "missing.crt"}) {
    EXPECT_FALSE(CertificateNotAfter(path).has_value()) << path;
  }
  TVTNodeMetrics metrics;
  // The failed read must leave the slot at its initial 0, which the watch skips; the good file
  // afterwards fills the same slot.
  RecordCertificate(metrics, TVTCertSlot::kPinnedMaster, dir / "missing.crt");
  EXPECT_EQ(metrics.CertNotAfter[static_cast<size_t>(TVTCertSlot::kPinnedMaster)], 0);
  RecordCertificate(metrics, TVTCertSlot::kPinnedMaster, base + ".crt");
  EXPECT_EQ(
      metrics.CertNotAfter[static_cast<size_t>(TVTCertSlot::kPinnedMaster)],
      std::chrono::duration_cast<std::chrono::seconds>(not_after->time_since_epoch()).count());
}

TEST(CertExpiryTest, WarnsFromThirtyDaysBeforeExpiryOnceADay) {
  const auto day = std::chrono::days(1);
  // The rows sit on both sides of each limit. At 30 days and 1 s nothing is due, at exactly 30
  // days it is; a warning 23 h 59 min old still silences, one exactly 24 h old does not. Expiry
  // itself does not override the daily limit: with 0 s left and a warning 1 h ago, nothing is due.
  const struct {
    std::chrono::seconds left;
    std::optional<std::chrono::seconds> warned_ago;
    bool due;
  } kCases[] = {
      {31 * day, std::nullopt, false},
      {30 * day + 1s, std::nullopt, false},
      {30 * day, std::nullopt, true},
      {29 * day, std::nullopt, true},
      {29 * day, 23h + 59min, false},
      {29 * day, 24h, true},
      {0s, 1h, false},
      {-5 * day, std::nullopt, true},  // expired: still warned about
      {-5 * day, 25h, true},
  };
  for (const auto& c : kCases) {
    std::optional<TVTCertTime> last;
    if (c.warned_ago) last = kNow - *c.warned_ago;
    EXPECT_EQ(CertWarningDue(kNow, kNow + c.left, last), c.due)
        << c.left.count() << "s left, warned " << (c.warned_ago ? c.warned_ago->count() : -1)
        << "s ago";
  }
}

TEST(CertExpiryTest, TheWatchLogsEachCertificateOnceADayOnTheGivenClock) {
  TVTNodeMetrics metrics;
  metrics.SetCertNotAfter(TVTCertSlot::kListener, kNow + std::chrono::days(31));
  metrics.SetCertNotAfter(TVTCertSlot::kLinkClient, kNow + std::chrono::days(40));
  std::vector<std::string> lines;
  // Copies each line, since the view handed in need not outlive the call.
  const toolchains::LogFn log = [&lines](int, std::string_view line) { lines.emplace_back(line); };
  TVTCertExpiryWatch watch;

  watch.Check(metrics, kNow, log);  // 31 days left
  EXPECT_TRUE(lines.empty());
  watch.Check(metrics, kNow + std::chrono::days(1), log);  // 30 days left
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("TVTClusterState:CertificateExpiry:warning - The listener "
                                  "certificate expires in 30 days ("));
  EXPECT_THAT(lines[0], HasSubstr("renew it with vc-cluster-provision renew"));
  // One hour after the first warning, then one second short of 24 hours after it: neither call may
  // add a line.
  watch.Check(metrics, kNow + std::chrono::days(1) + 1h, log);
  watch.Check(metrics, kNow + std::chrono::days(2) - 1s, log);
  EXPECT_EQ(lines.size(), 1u);
  // Exactly 24 hours after the first warning, with 31 - 2 = 29 days left. The link certificate
  // still has 38 days and stays silent.
  watch.Check(metrics, kNow + std::chrono::days(2), log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], HasSubstr("listener certificate expires in 29 days"));
  lines.clear();
  // The listener ran out a day earlier and was last warned about 30 days ago; the link has 40 - 32
  // = 8 days left and gets its first warning. Lines come in slot order, listener before link
  // client, which ElementsAre relies on.
  watch.Check(metrics, kNow + std::chrono::days(32), log);  // listener expired, link in 8 days
  EXPECT_THAT(lines, ElementsAre(HasSubstr("The listener certificate has expired ("),
                                 HasSubstr("The link_client certificate expires in 8 days (")));
}

}  // namespace
}  // namespace vt_cluster_metrics
