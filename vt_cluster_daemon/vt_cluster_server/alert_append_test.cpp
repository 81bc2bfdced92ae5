// The master's side of alert forwarding: "alert_data" messages through the
// dispatcher into the daily alert file, and what a failed read, seek or
// write leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "toolchains/base/base64.hpp"
#include "toolchains/file_tools/fd_io.hpp"
#include "toolchains/file_tools/file_read.hpp"
#include "toolchains/file_tools/temp_dir_for_test.hpp"
#include "toolchains/net_tools/mem_conn.hpp"
#include "vt_cluster_daemon/vt_cluster_server/cluster_server.hpp"
#include "vt_cluster_daemon/vt_cluster_server/server_testing.hpp"
#include "vt_common/alert_sequence.hpp"
#include "vt_common/encrypted_item.hpp"

namespace vt_cluster_server {
namespace {

namespace b64 = toolchains::base64;
namespace ft = toolchains::file_tools;

const std::string kKey(32, 'k');
constexpr const char* kReadFailed =
    "TVTClusterServer:BranchRequestHandle:error - Failed to get alert parameter data.";

class AlertAppendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = testing::MakeState(dir_.path(), "master", log_.Fn(), kKey);
    server_ = TVTClusterServer::WithoutListenersForTest(log_.Fn(), *state_);
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  }

  // Makes `content` today's file with `mode` and opens it as the master does.
  void OpenDayFile(const std::string& content, unsigned mode, int flags = O_RDWR | O_APPEND) {
    std::ofstream(path_, std::ios::binary) << content;
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
    auto fd = ft::OpenFile(path_, flags);
    ASSERT_TRUE(fd.has_value());
    toolchains::MutexLock lock(&state_->AlertTimeDateMux);
    state_->TevraAlertsPath = path_;
    state_->CurrentAlertfile = std::move(*fd);
  }

  void Append(std::string_view text) {
    // state_'s mutex, named the way AppendAlert's lock requirement names it.
    toolchains::MutexLock lock(&server_->VTState.AlertTimeDateMux);
    server_->AppendAlert(text);
  }

  // Delivers an "alert_data" message with `item` as a worker's link would.
  void Deliver(const std::string& item) {
    const std::string json = R"({"flag":"alert_data","data":[")" + item + R"("]})";
    server_->BranchRequestHandle(nullptr, b64::Encode(json, b64::Alphabet::kStandard));
  }
  // The same for `text` numbered `seq` in `session`.
  void DeliverNumbered(const std::string& text, uint64_t seq, uint64_t session = 0xa1) {
    const std::string frame =
        vt_common::AlertDataFrame(vt_common::MakeEncryptedItem(kKey, text).value(), {session, seq});
    server_->BranchRequestHandle(nullptr, frame.substr(frame.find(':') + 1));
  }
  // The confirmations queued for workers, as "<session>:<seq>" texts.
  std::vector<std::string> Confirmations() {
    std::vector<std::string> out;
    while (auto queued = server_->VTState.WriteChan.try_pop()) {
      const std::string& frame = queued->Data;
      auto json = b64::Decode(frame.substr(frame.find(':') + 1));
      auto message = vt_common_typedef::UnmarshalInteraction(json.value_or(""));
      if (!message || message->interaction.Flag != vt_common::kAlertDataConfirmFlag) continue;
      out.push_back((*message->interaction.Data)[0]);
    }
    return out;
  }

  [[nodiscard]] std::string FileText() const { return ft::FileReadBytes(path_).value_or("?"); }
  [[nodiscard]] unsigned Mode() const {
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  toolchains::testing::TempDirForTest dir_;
  const std::string path_ = dir_.path() + "/logs/alerts/2024/Mar/tevra-alerts-05.json";
  testing::LogCapture log_;
  std::unique_ptr<vt_cluster_state::TVTClusterState> state_;
  std::unique_ptr<TVTClusterServer> server_;
};

TEST_F(AlertAppendTest, EachAlertIsALineBreakAndTheTextAtTheEndAndTheFileKeepsItsMode) {
  struct Case {
    std::string before;
    unsigned mode;
  };
  for (const Case& c : {Case{"", 0640}, Case{"old\n{\"a\":1}", 0604}}) {
    OpenDayFile(c.before, c.mode);
    Append("x");
    EXPECT_EQ(FileText(), c.before + "\nx") << "nothing after the text";
    Append(R"({"rule":{"level":5}})");
    EXPECT_EQ(FileText(), c.before + "\nx\n{\"rule\":{\"level\":5}}");
    EXPECT_EQ(Mode(), c.mode);
  }
  EXPECT_EQ(log_.Lines().size(), 0u);
}

TEST_F(AlertAppendTest, AnAlertThatCannotBeSeekedOrWrittenIsLoggedAndDropped) {
  OpenDayFile("kept", 0640, O_RDONLY);
  Append("lost");
  EXPECT_EQ(log_.Count("TVTClusterServer:AppendAlert:error - Failed to append alert to alert "
                       "file:" +
                       path_),
            1);
  {
    toolchains::MutexLock lock(&state_->AlertTimeDateMux);
    (void)state_->CurrentAlertfile.Close();  // as after a failed midnight switch
  }
  Append("lost too");
  EXPECT_EQ(log_.Count("TVTClusterServer:AppendAlert:error - Failed seeking to the end of the "
                       "file:seek " +
                       path_ + ": Bad file descriptor"),
            1);
  EXPECT_EQ(FileText(), "kept");
}

TEST_F(AlertAppendTest, MasterAppendsReadableAlertsAndLogsTheUnreadableOnesAndCarriesOn) {
  OpenDayFile("", 0640);
  const std::string short_item = b64::Encode("fifteen bytes..", b64::Alphabet::kStandard);
  Deliver(vt_common::MakeEncryptedItem(kKey, "first").value());
  Deliver(short_item);
  Deliver("not*base64");
  server_->BranchRequestHandle(
      nullptr, b64::Encode(R"({"flag":"alert_data","data":[]})", b64::Alphabet::kStandard));
  Deliver(vt_common::MakeEncryptedItem(kKey, "second").value());

  EXPECT_EQ(FileText(), "\nfirst\nsecond");
  const std::vector<std::string> want = {kReadFailed, "encrypted item too short",
                                         kReadFailed, "illegal base64 data at input byte 3",
                                         kReadFailed, "alert data: item 0 missing or not a text"};
  EXPECT_EQ(log_.Lines(), want);
  EXPECT_EQ(state_->AlertQueueChan.size(), 0u) << "the master does not forward";
}

// Alerts appended together leave the file exactly as one-by-one appends
// do, also past the system's limit of parts per write.
TEST_F(AlertAppendTest, AlertsAppendedTogetherLandAsOneByOneAppendsWould) {
  std::vector<std::vector<std::string>> cases = {{"one"}, {"", "x", ""}, {}};
  std::vector<std::string>& many = cases.emplace_back();
  for (int i = 0; i < 1500; ++i) many.push_back(R"({"n":)" + std::to_string(i) + "}");
  for (const auto& texts : cases) {
    OpenDayFile("old", 0640);
    for (const auto& text : texts) Append(text);
    const std::string one_by_one = FileText();
    OpenDayFile("old", 0640);
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    {
      toolchains::MutexLock lock(&server_->VTState.AlertTimeDateMux);
      server_->AppendAlerts(views);
    }
    EXPECT_EQ(FileText(), one_by_one) << texts.size() << " alerts";
  }
  EXPECT_TRUE(log_.Lines().empty());
}

// While a batch scope lives, delivered alerts wait for the flush (or the
// scope's end) and then land in the order they came; without one, each
// lands at once.
TEST_F(AlertAppendTest, AGatheringReceiverAppendsItsAlertsInOrderAtTheFlush) {
  OpenDayFile("", 0640);
  {
    TVTClusterServer::AlertBatchScope scope(*server_, nullptr);
    Deliver(vt_common::MakeEncryptedItem(kKey, "a").value());
    Deliver(vt_common::MakeEncryptedItem(kKey, "b").value());
    EXPECT_EQ(FileText(), "");
    server_->FlushAlertBatch();
    EXPECT_EQ(FileText(), "\na\nb");
    Deliver(vt_common::MakeEncryptedItem(kKey, "c").value());
    EXPECT_EQ(FileText(), "\na\nb");
  }
  EXPECT_EQ(FileText(), "\na\nb\nc") << "the scope's end flushes";
  Deliver(vt_common::MakeEncryptedItem(kKey, "d").value());
  EXPECT_EQ(FileText(), "\na\nb\nc\nd");
  {
    // Large alerts go out once their text reaches the byte bound.
    TVTClusterServer::AlertBatchScope scope(*server_, nullptr);
    const size_t before = FileText().size();
    const std::string big(TVTClusterServer::kAlertBatchMaxBytes / 2, 'z');
    Deliver(vt_common::MakeEncryptedItem(kKey, big).value());
    EXPECT_EQ(FileText().size(), before);
    Deliver(vt_common::MakeEncryptedItem(kKey, big).value());
    EXPECT_EQ(FileText().size(), before + 2 * (big.size() + 1));
  }
}

// A worker sends again what it has not seen confirmed, over the same link
// or a new one, before or after a restart of the master: each numbered
// alert is written once, and the connection that brought numbered alerts
// learns how far each session is written.
TEST_F(AlertAppendTest, NumberedAlertsAreWrittenOnceAlsoAfterTheMasterRestarts) {
  OpenDayFile("", 0640);
  std::filesystem::create_directories(state_->Paths.DataDir());  // where the marks are kept
  const auto link = toolchains::net::MakeMemConnPair("198.18.0.9:40000");
  {
    TVTClusterServer::AlertBatchScope scope(*server_, link.a);
    DeliverNumbered("a1", 1);
    DeliverNumbered("a2", 2);
    DeliverNumbered("b1", 1, 0xb2);
    DeliverNumbered("a1", 1);  // a copy within the same batch
  }
  EXPECT_EQ(FileText(), "\na1\na2\nb1");
  EXPECT_EQ(Confirmations(),
            (std::vector<std::string>{"00000000000000a1:2", "00000000000000b2:1"}));

  DeliverNumbered("a2", 2);                                      // resent on another link
  Deliver(vt_common::MakeEncryptedItem(kKey, "relay").value());  // unnumbered: always written
  server_ = TVTClusterServer::WithoutListenersForTest(log_.Fn(), *state_);  // a restart
  {
    TVTClusterServer::AlertBatchScope scope(*server_, link.a);
    for (int seq = 1; seq <= 3; ++seq) DeliverNumbered("a" + std::to_string(seq), seq);
  }
  EXPECT_EQ(FileText(), "\na1\na2\nb1\nrelay\na3");
  EXPECT_EQ(Confirmations(), std::vector<std::string>{"00000000000000a1:3"});
  EXPECT_EQ(log_.Count("error"), 0) << ::testing::PrintToString(log_.Lines());
}

}  // namespace
}  // namespace vt_cluster_server
