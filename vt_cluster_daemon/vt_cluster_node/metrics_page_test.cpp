// The /metrics text and the /health verdict, from a metrics record the
// tests fill by hand.
#include "vt_cluster_daemon/vt_cluster_node/metrics_page.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

namespace vt_cluster_node {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace vm = vt_cluster_metrics;
namespace vs = vt_cluster_state;
using Clock = std::chrono::system_clock;

// A fixed time passed in as Now makes the seconds left on certificates exact, whatever the real
// clock says.
const Clock::time_point kNow{std::chrono::seconds(1'800'000'000)};

// Builds the page from the record, with no queues unless the test names some.
std::string Text(const vm::TVTNodeMetrics& metrics, TVTNodeRole role,
                 std::vector<vs::TVTQueueDepth> queues = {}) {
  return MetricsText({.Metrics = metrics, .Queues = std::move(queues), .Role = role, .Now = kNow});
}

// Checks the rules of the text format a scraper relies on and returns the
// samples by "name{labels}": every sample's family has HELP and TYPE lines
// before it, each family is declared once, counters end in _total, no
// sample appears twice and every value is a number.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> samples;
  // `types` and `helped` remember the families declared so far, which is how a repeated or late
  // header is noticed.
  std::map<std::string, std::string> types;
  std::set<std::string> helped;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first, name, rest;
    words >> first;
    if (first == "#") {
      // For "# HELP name text" this leaves the keyword in `rest` and the family in `name`; the
      // help text itself is not read.
      words >> rest >> name;
      if (rest == "HELP") {
        // The insertion reports false when the name is already there, which is how a second HELP
        // line is caught.
        EXPECT_TRUE(helped.insert(name).second) << "HELP twice: " << name;
      } else {
        EXPECT_EQ(rest, "TYPE") << line;
        std::string type;
        words >> type;
        EXPECT_TRUE(helped.contains(name)) << "TYPE before HELP: " << name;
        EXPECT_TRUE(types.emplace(name, type).second) << "TYPE twice: " << name;
        if (type == "counter") {
          EXPECT_TRUE(name.ends_with("_total")) << name;
        }
      }
      continue;
    }
    // The value follows the last space. Searching from the end keeps a label value that contains
    // spaces inside the key.
    const size_t space = line.rfind(' ');
    const std::string key = line.substr(0, space);
    // Without a brace the search gives npos, and substr then returns the whole key, so samples
    // without labels work as well.
    const std::string family = key.substr(0, key.find('{'));
    EXPECT_TRUE(types.contains(family)) << "sample without TYPE: " << line;
    size_t used = 0;
    const double value = std::stod(line.substr(space + 1), &used);
    // stod stops at the first character it cannot use, so "12x" would pass as 12. Requiring that
    // all characters were used rejects it.
    EXPECT_EQ(used, line.size() - space - 1) << line;
    EXPECT_TRUE(samples.emplace(key, value).second) << "sample twice: " << key;
  }
  return samples;
}

TEST(MetricsTextTest, EscapesLabelValues) {
  // The raw strings on the expected side hold a backslash followed by the letter n, not a line
  // feed. The sixth-from-last character mix, a backslash, a quote and a line feed in a row, checks
  // that the escapes do not disturb each other.
  const struct {
    std::string_view in;
    std::string_view out;
  } kCases[] = {
      {"WriteChan", "WriteChan"}, {R"(a"b)", R"(a\"b)"},   {R"(a\b)", R"(a\\b)"},
      {"a\nb", R"(a\nb)"},        {"\\\"\n", R"(\\\"\n)"}, {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(EscapeLabelValue(c.in), c.out) << c.in;

  vm::TVTNodeMetrics metrics;
  // Sends an awkward name through the whole page, to show that the queue samples really use the
  // escaping.
  const auto text = Text(metrics, TVTNodeRole::kMaster, {{"odd\"queue\n", 2, 8}});
  EXPECT_THAT(text, HasSubstr("vc_cluster_queue_items{queue=\"odd\\\"queue\\n\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("vc_cluster_queue_capacity_items{queue=\"odd\\\"queue\\n\"} 8\n"));
}

TEST(MetricsTextTest, EveryRoleGivesAWellFormedPageWithItsOwnFamilies) {
  vm::TVTNodeMetrics metrics;
  // Samples also checks the format as it parses, so each of these three calls tests a whole page
  // before any value is compared.
  const auto unknown = Samples(Text(metrics, TVTNodeRole::kUnknown, {{"WriteChan", 0, 4096}}));
  const auto master = Samples(Text(metrics, TVTNodeRole::kMaster, {{"WriteChan", 0, 4096}}));
  const auto worker = Samples(Text(metrics, TVTNodeRole::kWorker, {{"WriteChan", 0, 4096}}));
  EXPECT_EQ(master.at("vc_cluster_workers_connected"), 0);
  EXPECT_FALSE(master.contains("vc_cluster_link_up"));
  EXPECT_FALSE(master.contains("vc_cluster_alerts_unconfirmed"));
  EXPECT_EQ(worker.at("vc_cluster_link_up"), 0);
  EXPECT_EQ(worker.at("vc_cluster_link_reconnects_total"), 0);
  EXPECT_FALSE(worker.contains("vc_cluster_workers_connected"));
  // Before the role is known the page has neither the master's families nor the worker's.
  EXPECT_FALSE(unknown.contains("vc_cluster_workers_connected"));
  EXPECT_FALSE(unknown.contains("vc_cluster_link_up"));
  EXPECT_EQ(master.at("vc_cluster_queue_capacity_items{queue=\"WriteChan\"}"), 4096);
  // Every kind has a sample from the start, "other" included.
  EXPECT_EQ(master.at("vc_cluster_frames_sent_total{kind=\"other\"}"), 0);
  EXPECT_EQ(master.at("vc_cluster_sent_bytes_total{kind=\"update_file_fragment\"}"), 0);
  EXPECT_EQ(master.at("vc_cluster_sync_last_success_timestamp_seconds{kind=\"tables\"}"), 0);
}

TEST(MetricsTextTest, BumpedCountersShowUpUnderTheirLabels) {
  vm::TVTNodeMetrics metrics;
  metrics.CountIn("alert_data", 100);  // a 104-byte frame: "100:" and the text
  // Nine characters get the head "9:", which makes 11 bytes, so the kind's total below is 104 + 11
  // = 115.
  metrics.CountIn("alert_data", 9);
  // An unknown flag and an empty one both land in "other", hence the 2 expected there.
  metrics.CountIn("made_up_flag", 5);
  metrics.CountIn("", 5);
  vm::TVTNodeMetrics::Bump(metrics.AlertsWritten, 3);
  vm::TVTNodeMetrics::Bump(metrics.AlertsDropped);
  // Three connections are the first one plus two reconnects, and 2 is what the page must show.
  vm::TVTNodeMetrics::Bump(metrics.LinkConnections, 3);
  metrics.LinkUp = true;
  metrics.AlertsUnconfirmed = 7;
  vm::TVTNodeMetrics::Bump(metrics.AlertsUnconfirmedForgotten, 2);
  // Two syncs of one kind: the count goes to 2, while the time kept is that of the later call,
  // 1800000000, and not the one five seconds before.
  metrics.SyncSucceeded(vm::TVTSyncKind::kGroups, kNow - std::chrono::seconds(5));
  metrics.SyncSucceeded(vm::TVTSyncKind::kGroups, kNow);
  vm::TVTNodeMetrics::Bump(metrics.DBExchangesAbandoned);

  const auto s = Samples(Text(metrics, TVTNodeRole::kWorker));
  EXPECT_EQ(s.at("vc_cluster_frames_received_total{kind=\"alert_data\"}"), 2);
  EXPECT_EQ(s.at("vc_cluster_received_bytes_total{kind=\"alert_data\"}"), 104 + 11);
  EXPECT_EQ(s.at("vc_cluster_frames_received_total{kind=\"other\"}"), 2);
  EXPECT_EQ(s.at("vc_cluster_frames_received_total{kind=\"debug\"}"), 0);
  EXPECT_EQ(s.at("vc_cluster_alerts_written_total"), 3);
  EXPECT_EQ(s.at("vc_cluster_alerts_dropped_total"), 1);
  EXPECT_EQ(s.at("vc_cluster_alerts_received_total"), 0);
  EXPECT_EQ(s.at("vc_cluster_link_up"), 1);
  EXPECT_EQ(s.at("vc_cluster_link_reconnects_total"), 2);
  EXPECT_EQ(s.at("vc_cluster_alerts_unconfirmed"), 7);
  EXPECT_EQ(s.at("vc_cluster_alerts_unconfirmed_forgotten_total"), 2);
  EXPECT_EQ(s.at("vc_cluster_syncs_total{kind=\"groups\"}"), 2);
  EXPECT_EQ(s.at("vc_cluster_syncs_total{kind=\"keys\"}"), 0);
  EXPECT_EQ(s.at("vc_cluster_sync_last_success_timestamp_seconds{kind=\"groups\"}"), 1.8e9);
  EXPECT_EQ(s.at("vc_cluster_db_exchanges_abandoned_total"), 1);
}

TEST(MetricsTextTest, CertificatesShowOnceLoadedWithSecondsLeftNegativeWhenExpired) {
  vm::TVTNodeMetrics metrics;
  // The pattern ends in a brace because the HELP and TYPE lines carry the bare name even now; only
  // a sample has the brace.
  EXPECT_THAT(Text(metrics, TVTNodeRole::kMaster),
              Not(HasSubstr("vc_cluster_certificate_expiry_seconds{")));
  // One hour ahead must read 3600 and ten seconds ago -10. The link_client slot is left unset and
  // must stay off the page.
  metrics.SetCertNotAfter(vm::TVTCertSlot::kListener, kNow + std::chrono::hours(1));
  metrics.SetCertNotAfter(vm::TVTCertSlot::kPinnedMaster, kNow - std::chrono::seconds(10));
  const auto s = Samples(Text(metrics, TVTNodeRole::kWorker));
  EXPECT_EQ(s.at("vc_cluster_certificate_expiry_seconds{certificate=\"listener\"}"), 3600);
  EXPECT_EQ(s.at("vc_cluster_certificate_expiry_seconds{certificate=\"pinned_master\"}"), -10);
  EXPECT_FALSE(s.contains("vc_cluster_certificate_expiry_seconds{certificate=\"link_client\"}"));
}

TEST(HealthVerdictTest, NamesTheFirstMissingPieceOfTheRole) {
  // The second row has every flag set but no role, and is still "starting". The master rows with
  // link and key false show that those flags do not count for a master, while each worker row but
  // the last clears just one flag and expects its reason.
  const struct {
    TVTNodeRole role;
    bool started, bound, link, key;
    int status;
    std::string_view text;
  } kCases[] = {
      {TVTNodeRole::kUnknown, false, false, false, false, 503, "starting"},
      {TVTNodeRole::kUnknown, true, true, true, true, 503, "starting"},
      {TVTNodeRole::kMaster, false, true, false, false, 503, "starting"},
      {TVTNodeRole::kMaster, true, false, false, false, 503, "listener not bound"},
      {TVTNodeRole::kMaster, true, true, false, false, 200, "ok"},
      {TVTNodeRole::kWorker, true, false, true, true, 503, "listener not bound"},
      {TVTNodeRole::kWorker, true, true, false, true, 503, "link to master down"},
      {TVTNodeRole::kWorker, true, true, true, false, 503, "master key not held"},
      {TVTNodeRole::kWorker, true, true, true, true, 200, "ok"},
  };
  for (const auto& c : kCases) {
    // A fresh record per row, so no flag carries over from the row before.
    vm::TVTNodeMetrics metrics;
    metrics.RolesStarted = c.started;
    metrics.ListenerBound = c.bound;
    metrics.LinkUp = c.link;
    metrics.MasterKeyHeld = c.key;
    const auto verdict = HealthVerdict(metrics, c.role);
    EXPECT_EQ(verdict.Status, c.status) << c.text;
    EXPECT_EQ(verdict.Text, c.text);
  }
}

}  // namespace
}  // namespace vt_cluster_node
