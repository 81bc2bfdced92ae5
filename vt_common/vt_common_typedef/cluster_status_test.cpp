// The status reply: its JSON both ways, what a reader refuses, and the
// lines the operator sees.
#include "vt_common/vt_common_typedef/cluster_status.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vt_common_typedef {
namespace {

// A connected worker with each optional part set, the nested Integrity and Table values included.
// The expected operator line in the last test spells these same numbers and times out, so a value
// changed here must be changed there too.
TVTWorkerStatusLine Full() {
  return {.Address = "198.18.0.181",
          .Connected = true,
          .ConnectedSince = "2026-12-16T10:00:00Z",
          .DisconnectedAt = "",
          .LastMessageAt = "2026-12-16T10:05:00Z",
          .LastMessageKind = "alert_data",
          .AlertsForwarded = 12,
          .LastIntegrity = TVTWorkerStatusLine::Integrity{3, 1, "2026-12-16T10:04:00Z"},
          .LastTable = TVTWorkerStatusLine::Table{"001", "sys_osinfo", 1, "2026-12-16T10:03:00Z"},
          .KeyFileAgrees = "unknown"};
}

// The members not named here keep their defaults. The last test shows how those read to the
// operator: no message, 0 alerts, no integrity report, no table and "unknown" for the key file.
TVTWorkerStatusLine Gone() {
  return {.Address = "198.18.0.182",
          .Connected = false,
          .ConnectedSince = "2026-12-16T09:00:00Z",
          .DisconnectedAt = "2026-12-16T09:30:00Z"};
}

TEST(ClusterStatusTest, JsonReadsBackToTheSameRecord) {
  const TVTClusterStatus status{.Role = "master", .Workers = {Full(), Gone()}};
  // In nlohmann's dump an indent of -1 means one compact line and 2 a pretty-printed text. The
  // reader has to give the same record from the output of either value.
  for (int indent : {-1, 2}) {
    const std::string text = MarshalClusterStatus(status, indent);
    EXPECT_EQ(UnmarshalClusterStatus(text), status) << text;
  }
  // A round trip would still pass if writer and reader shared a wrong key, so the raw JSON is
  // looked at as well. The member LastIntegrity travels under the key "Integrity", and as null
  // when the worker has none.
  const auto j = nlohmann::json::parse(MarshalClusterStatus(status));
  EXPECT_EQ(j["Workers"][0]["LastTable"]["Table"], "sys_osinfo");
  EXPECT_TRUE(j["Workers"][1]["Integrity"].is_null());
}

TEST(ClusterStatusTest, TheReaderRefusesWhatTheNodeNeverWrites) {
  nlohmann::json good =
      nlohmann::json::parse(MarshalClusterStatus({.Role = "master", .Workers = {Full()}}));
  // Each call edits a fresh copy of the good document, so a case differs from readable text in one
  // place only and the cases can't affect each other.
  const auto with = [&](const std::function<void(nlohmann::json&)>& change) {
    nlohmann::json j = good;
    change(j);
    return j.dump();
  };
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", "{\"Role\":"},
      {"not an object", "[]"},
      {"no Role", with([](auto& j) { j.erase("Role"); })},
      {"Workers not a list", with([](auto& j) { j["Workers"] = "x"; })},
      {"a worker not an object", with([](auto& j) { j["Workers"][0] = 1; })},
      {"a member missing", with([](auto& j) { j["Workers"][0].erase("KeyFileAgrees"); })},
      {"a count negative", with([](auto& j) { j["Workers"][0]["AlertsForwarded"] = -1; })},
      {"a count not a number", with([](auto& j) { j["Workers"][0]["AlertsForwarded"] = "1"; })},
      {"a flag not a boolean", with([](auto& j) { j["Workers"][0]["Connected"] = 1; })},
      {"a nested count wrong",
       with([](auto& j) { j["Workers"][0]["Integrity"]["Differing"] = 1.5; })},
      {"a text too long", with([](auto& j) {
         // One character over the limit, the shortest text that breaks it.
         j["Workers"][0]["Address"] = std::string(kMaxStatusTextLength + 1, 'a');
       })},
      {"too many workers", with([](auto& j) {
         j["Workers"] = nlohmann::json::array();
         // The inclusive bound pushes kMaxStatusReplyWorkers + 1 entries, one more than the limit.
         for (size_t i = 0; i <= kMaxStatusReplyWorkers; ++i) j["Workers"].push_back(nullptr);
       })},
      {"too long a reply", std::string(kMaxStatusReplyBytes + 1, ' ')},
  };
  for (const auto& c : cases) EXPECT_FALSE(UnmarshalClusterStatus(c.text)) << c.name;
  // Without this check, a base document that failed to read would make the edited cases above pass
  // for the wrong reason.
  EXPECT_TRUE(UnmarshalClusterStatus(good.dump())) << "the base case reads";
}

// A master gets one line per worker in list order, or a single fixed line when the list is empty.
// Any worker list in the reply of a node with the role "worker" is passed over: that case holds a
// full record and still expects just kNotMasterLine.
TEST(ClusterStatusTest, OperatorLinesPerWorkerAndForOtherRoles) {
  TVTWorkerStatusLine hostile = Gone();
  hostile.LastMessageAt = "2026-12-16T09:29:00Z";
  // The message kind holds an escape character and a newline, which would clear a terminal and
  // split the line if printed raw. Each of the two becomes one question mark while the printable
  // "[2J" between them stays, which gives "evil?[2J?".
  hostile.LastMessageKind = "evil\x1b[2J\n";
  const struct {
    const char* name;
    TVTClusterStatus status;
    std::vector<std::string> want;
  } cases[] = {
      {"connected with every value",
       {"master", {Full()}},
       {"198.18.0.181  connected since 2026-12-16T10:00:00Z  last message: alert_data at "
        "2026-12-16T10:05:00Z  alerts forwarded: 12  integrity: 3 in step / 1 differing at "
        "2026-12-16T10:04:00Z  last table stored: agent 001 sys_osinfo (1 rows) at "
        "2026-12-16T10:03:00Z  key file agrees: unknown"}},
      {"disconnected, nothing received, control bytes masked",
       {"master", {Gone(), hostile}},
       {"198.18.0.182  disconnected since 2026-12-16T09:30:00Z (connected "
        "2026-12-16T09:00:00Z)  last message: none  alerts forwarded: 0  integrity: no report  "
        "last table stored: none  key file agrees: unknown",
        "198.18.0.182  disconnected since 2026-12-16T09:30:00Z (connected "
        "2026-12-16T09:00:00Z)  last message: evil?[2J? at 2026-12-16T09:29:00Z  alerts "
        "forwarded: 0  integrity: no report  last table stored: none  key file agrees: "
        "unknown"}},
      {"no worker yet",
       {"master", {}},
       {"no worker has connected to this master since it started"}},
      {"a worker answers", {"worker", {Full()}}, {std::string(kNotMasterLine)}},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusLines(c.status), c.want) << c.name;
}

}  // namespace
}  // namespace vt_common_typedef
