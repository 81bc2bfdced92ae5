// The master's worker status book: which updates it keeps, how links that
// come and go mark it, its bound, and the operator's view made from it.
#include "vt_cluster_daemon/vt_cluster_state/worker_status.hpp"

#include <gtest/gtest.h>

#include <map>

namespace vt_cluster_state {
namespace {

using namespace std::chrono_literals;
using TimePoint = TVTWorkerStatusBook::TimePoint;

// 2026-12-16T10:00:00Z
const TimePoint kT0 = TimePoint{} + std::chrono::seconds(1797415200);

int link_a, link_b;  // stand-ins for two connections, compared by address only

// The result points into `all`, so that vector must outlive it. With a temporary Snapshot() the
// pointer is good only for a null test in the same statement.
const TVTWorkerStatus* Find(const std::vector<TVTWorkerStatus>& all, const std::string& addr) {
  for (const auto& w : all) {
    if (w.Address == addr) return &w;
  }
  return nullptr;
}

TEST(WorkerStatusBookTest, KeepsWhatARegisteredWorkerSentOnItsLinkAndIgnoresTheRest) {
  TVTWorkerStatusBook book;
  book.Connected("198.18.0.2", &link_a, kT0);
  // The worker's own link, then an address that never registered, then the
  // worker's address on another connection (the operator port on loopback,
  // say): only the first counts.
  const struct {
    std::string addr;
    const void* link;
  } senders[] = {{"198.18.0.2", &link_a}, {"127.0.0.1", &link_a}, {"198.18.0.2", &link_b}};
  for (const auto& [addr, link] : senders) {
    // The kind differs by sender, so a stray update that was kept would show as "other" in
    // LastMessage.
    book.MessageReceived(
        addr, link, addr == "198.18.0.2" && link == &link_a ? "alert_data" : "other", kT0 + 1s);
    // Two alerts from each of three senders make six calls. The count of 2 checked below means
    // that only the registered link's pair was added.
    book.AlertForwarded(addr, link);
    book.AlertForwarded(addr, link);
    book.IntegrityReported(addr, link, "/etc/a", true, kT0 + 2s);
    book.IntegrityReported(addr, link, "/etc/b", false, kT0 + 2s);
    if (link == &link_a) book.TableStored(addr, "001", "sys_osinfo", 3, kT0 + 3s);
  }
  // A file that comes back in step is counted once, as in step.
  book.IntegrityReported("198.18.0.2", &link_a, "/etc/b", true, kT0 + 4s);
  // The last verdict per path is now: a in step, b in step (it was differing), c differing. That
  // gives InStep 2 and Differing 1, where adding up the reports would give 2 and 2.
  book.IntegrityReported("198.18.0.2", &link_a, "/etc/c", false, kT0 + 4s);

  const auto all = book.Snapshot();
  // Fatal on failure, because all[0] is read next.
  ASSERT_EQ(all.size(), 1u) << "no entry for an address that never registered";
  const TVTWorkerStatus& w = all[0];
  EXPECT_EQ(w.Address, "198.18.0.2");
  EXPECT_TRUE(w.Connected);
  EXPECT_EQ(w.ConnectedSince, kT0);
  ASSERT_TRUE(w.LastMessage);
  EXPECT_EQ(w.LastMessage->Kind, "alert_data");
  EXPECT_EQ(w.LastMessage->At, kT0 + 1s);
  EXPECT_EQ(w.AlertsForwarded, 2u);
  ASSERT_TRUE(w.LastIntegrity);
  EXPECT_EQ(w.LastIntegrity->InStep, 2);
  EXPECT_EQ(w.LastIntegrity->Differing, 1);
  EXPECT_EQ(w.LastIntegrity->At, kT0 + 4s);
  ASSERT_TRUE(w.LastTable);
  EXPECT_EQ(w.LastTable->Agent, "001");
  EXPECT_EQ(w.LastTable->Name, "sys_osinfo");
  EXPECT_EQ(w.LastTable->Rows, 3);
}

// Runs one address through two overlapping links. The order matters: the second Connected comes
// before the first link's Disconnected, as when a worker reconnects before the master has noticed
// the old connection's end.
TEST(WorkerStatusBookTest, OnlyTheCurrentLinkMarksAWorkerDisconnectedAndAReconnectStartsAfresh) {
  TVTWorkerStatusBook book;
  book.Connected("198.18.0.2", &link_a, kT0);
  book.AlertForwarded("198.18.0.2", &link_a);
  book.Connected("198.18.0.2", &link_b, kT0 + 5s);  // a newer link replaces the old one
  book.Disconnected("198.18.0.2", &link_a, kT0 + 6s);
  auto w = book.Snapshot().at(0);
  EXPECT_TRUE(w.Connected) << "the older link's end leaves the newer one alone";
  EXPECT_EQ(w.ConnectedSince, kT0 + 5s);
  // The alert counted on link_a before the reconnect is gone, since the second Connected started
  // the counters afresh.
  EXPECT_EQ(w.AlertsForwarded, 0u);

  book.AlertForwarded("198.18.0.2", &link_a);  // the old link's late alert
  book.AlertForwarded("198.18.0.2", &link_b);
  book.Disconnected("198.18.0.2", &link_b, kT0 + 7s);
  book.Disconnected("198.18.0.2", &link_b, kT0 + 9s);  // a second end changes nothing
  book.MessageReceived("198.18.0.2", &link_b, "late", kT0 + 8s);
  // Taken again because Snapshot returns copies; the earlier `w` does not follow the book.
  w = book.Snapshot().at(0);
  EXPECT_FALSE(w.Connected);
  // The first end, at +7s, is the one kept. Were the second end at +9s to overwrite it, the entry
  // would look younger than it is when the book chooses which one to evict.
  EXPECT_EQ(w.DisconnectedAt, kT0 + 7s);
  EXPECT_EQ(w.AlertsForwarded, 1u) << "a marked entry keeps its last values";
}

TEST(WorkerStatusBookTest, AtCapacityTheLongestGoneEntryMakesRoomAndConnectedOnesStay) {
  TVTWorkerStatusBook book(2);
  // One link pointer serves all three addresses. That works because a link is compared only with
  // the one stored for the same address, so it need not be unique across the book.
  book.Connected("198.18.0.2", &link_a, kT0);
  book.Connected("198.18.0.3", &link_a, kT0);
  book.Connected("198.18.0.4", &link_a, kT0);  // full of connected workers: not kept
  EXPECT_EQ(Find(book.Snapshot(), "198.18.0.4"), nullptr);

  // The ends come in the reverse of address order: .3 at +1s, then .2 at +2s. Evicting simply the
  // first entry of the map would remove .2 and fail the checks below.
  book.Disconnected("198.18.0.3", &link_a, kT0 + 1s);
  book.Disconnected("198.18.0.2", &link_a, kT0 + 2s);
  book.Connected("198.18.0.4", &link_a, kT0 + 3s);
  const auto all = book.Snapshot();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(Find(all, "198.18.0.3"), nullptr) << "gone the longest";
  EXPECT_NE(Find(all, "198.18.0.2"), nullptr);
  EXPECT_NE(Find(all, "198.18.0.4"), nullptr);
}

TEST(WorkerStatusBookTest, BoundsTheKindTextAndThePathsPerWorker) {
  TVTWorkerStatusBook book;
  book.Connected("198.18.0.2", &link_a, kT0);
  // Far over the limit: of these 10000 bytes, 64 are kept.
  book.MessageReceived("198.18.0.2", &link_a, std::string(10000, 'x'), kT0);
  // Reports 266 distinct paths, ten more than the bound. All are differing, so the Differing count
  // equals the number of paths the book kept, 256.
  for (size_t i = 0; i < kMaxStatusPaths + 10; ++i) {
    book.IntegrityReported("198.18.0.2", &link_a, "/etc/f" + std::to_string(i), false, kT0);
  }
  const auto w = book.Snapshot().at(0);
  EXPECT_EQ(w.LastMessage->Kind.size(), kMaxStatusKindLength);
  EXPECT_EQ(w.LastIntegrity->Differing, static_cast<int64_t>(kMaxStatusPaths));
}

TEST(WorkerStatusBookTest, TheOperatorViewGivesUtcTimesAndLeavesAbsentValuesEmpty) {
  TVTWorkerStatusBook book;
  book.Connected("198.18.0.2", &link_a, kT0);
  // 61 seconds carry into the minutes, so 10:00:00 must become 10:01:01 in the view.
  book.MessageReceived("198.18.0.2", &link_a, "sync_integrity_file", kT0 + 61s);
  book.IntegrityReported("198.18.0.2", &link_a, "/etc/a", false, kT0 + 61s);
  book.Connected("198.18.0.3", &link_b, kT0);
  book.Disconnected("198.18.0.3", &link_b, kT0 + 3600s);
  // Without the master's digest the key file column is "unknown", whatever the worker reported.
  const auto status = MasterClusterStatus(book.Snapshot(), std::nullopt);
  EXPECT_EQ(status.Role, "master");
  ASSERT_EQ(status.Workers.size(), 2u);
  // The snapshot is ordered by address and the view keeps that order, so index 0 is .2 and index 1
  // is .3.
  const auto& a = status.Workers[0];
  EXPECT_EQ(a.ConnectedSince, "2026-12-16T10:00:00Z");
  EXPECT_EQ(a.DisconnectedAt, "");
  EXPECT_EQ(a.LastMessageAt, "2026-12-16T10:01:01Z");
  EXPECT_EQ(a.LastMessageKind, "sync_integrity_file");
  EXPECT_EQ(a.LastIntegrity,
            (vt_common_typedef::TVTWorkerStatusLine::Integrity{0, 1, "2026-12-16T10:01:01Z"}));
  EXPECT_FALSE(a.LastTable);
  EXPECT_EQ(a.KeyFileAgrees, "unknown");
  const auto& b = status.Workers[1];
  EXPECT_FALSE(b.Connected);
  EXPECT_EQ(b.DisconnectedAt, "2026-12-16T11:00:00Z");
  EXPECT_EQ(b.LastMessageAt, "");
  EXPECT_FALSE(b.LastIntegrity);
}

TEST(WorkerStatusBookTest, KeyFilesAgreeByEntryCountAndDigestOfTheirEntries) {
  // Written with 002 first, but std::map sorts by key. The digest therefore covers the line of
  // 001, a newline, the line of 002 and a newline.
  const std::map<std::string, std::string> lines = {{"002", "002 db1 any k2"},
                                                    {"001", "001 web1 any k1"}};
  const auto keys = KeysDigestOf(lines);
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(*keys, (TVTKeysDigest{2, "91523d01364cbb884a2b034d6550e467"}))
      << "lines in ID order, each ended by \\n";
  // An empty map is no error: it has a digest too, that of MD5 over no bytes.
  EXPECT_EQ(KeysDigestOf({}).value().Digest, "d41d8cd98f00b204e9800998ecf8427e");

  // The second case changes only the digest and the third only the count, so each shows that its
  // member takes part in the comparison. The last two leave out one side each.
  const struct {
    const char* name;
    std::optional<TVTKeysDigest> worker, master;
    std::string want;
  } cases[] = {
      {"same entries", *keys, *keys, "yes"},
      {"same count, other entries", TVTKeysDigest{2, std::string(32, '0')}, *keys, "no"},
      {"other count", TVTKeysDigest{3, keys->Digest}, *keys, "no"},
      {"no report from the worker", std::nullopt, *keys, "unknown"},
      {"the master's own file unreadable", *keys, std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    // A new book for each case, so that no key report carries over from the one before.
    TVTWorkerStatusBook book;
    book.Connected("198.18.0.2", &link_a, kT0);
    // If this report were kept, the case without a worker report would give "no" instead of
    // "unknown".
    book.KeysReported("198.18.0.2", &link_b, TVTKeysDigest{9, "x"});  // not its link: ignored
    if (c.worker) book.KeysReported("198.18.0.2", &link_a, *c.worker);
    const auto status = MasterClusterStatus(book.Snapshot(), c.master);
    ASSERT_EQ(status.Workers.size(), 1u) << c.name;
    EXPECT_EQ(status.Workers[0].KeyFileAgrees, c.want) << c.name;
  }
}

}  // namespace
}  // namespace vt_cluster_state
