/*
 * Feeds sealed plaintexts to the operator message readers and checks the values returned or, for a
 * refusal, the exact line that is both returned and logged. Messages are marshalled and parsed
 * back, so a reader gets an envelope in the form it has after being received. Readers with
 * different result types share one table through Drop, which reduces each result to a Status.
 */
#include "vt_common/operator_params.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "toolchains/base/base64.hpp"
#include "vt_common/encrypted_item.hpp"

namespace vt_common {
namespace {

namespace b64 = toolchains::base64;
using vt_common_typedef::TVTMalwareScanResponse;

const std::string kKey = "0123456789abcdefghijklmnopqrstuv";  // 32 bytes

// Takes raw JSON so that tests can also give data lists no sealed message would have, such as null
// or a number. value() throws on text that does not parse, which fails the test.
ReceivedInteraction FromJSON(std::string_view json) {
  return vt_common_typedef::UnmarshalInteraction(json).value();
}

// A message whose item 0 is `plaintext` sealed with kKey. The flag is an arbitrary "x", because
// the readers look only at the data list.
ReceivedInteraction Sealed(std::string_view plaintext) {
  std::string item = MakeEncryptedItem(kKey, plaintext).value();
  return FromJSON(vt_common_typedef::MarshalInteraction({"x", std::vector<std::string>{item}}));
}

// Collects logged lines for comparison. The callback keeps `this`, so a Capture must stay in place
// and outlive the LogFn it handed out. Each line is copied, since the view may point into a string
// that is gone after the call.
struct Capture {
  std::vector<std::string> lines;
  toolchains::LogFn Fn() {
    return [this](int, std::string_view line) { lines.emplace_back(line); };
  }
};

TEST(OperatorParams, ReadersReturnTheirValues) {
  Capture log;
  EXPECT_EQ(MalwareScanAllParamsGet(Sealed("/tmp|/home"), kKey, log.Fn()).value(), "/tmp|/home");
  EXPECT_EQ(MalwareScanAgentAndGroupParamsGet(Sealed("web:/tmp|/var/www"), kKey, log.Fn()).value(),
            (TVTScanTargetParams{"web", "/tmp|/var/www"}));
  // The name runs up to the last ":".
  EXPECT_EQ(MalwareScanAgentAndGroupParamsGet(Sealed("a:b:/tmp"), kKey, log.Fn()).value(),
            (TVTScanTargetParams{"a:b", "/tmp"}));
  EXPECT_EQ(WorkerMalwareScanParamsGet(Sealed("group:web:/tmp|/x"), kKey, log.Fn()).value(),
            (TVTWorkerScanParams{"group", "web", "/tmp|/x"}));
  // The split is at the last two colons, so the surplus one stays in Option and not in Name.
  EXPECT_EQ(WorkerMalwareScanParamsGet(Sealed("agent:a:b:/tmp"), kKey, log.Fn()).value(),
            (TVTWorkerScanParams{"agent:a", "b", "/tmp"}));
  // In the raw string "\n" is a JSON escape; the parsed Data holds a real newline, as the expected
  // value does.
  EXPECT_EQ(MalwareResponseParamsGet(Sealed(R"({"ResponseType":"success","Data":"001\n002"})"),
                                     kKey, log.Fn())
                .value(),
            (TVTMalwareScanResponse{"success", "001\n002"}));
  EXPECT_EQ(DebugModeParamsGet(Sealed("10"), kKey, log.Fn()).value(), "10");
  // A successful read must log nothing.
  EXPECT_TRUE(log.lines.empty());
}

using Reader = toolchains::Status (*)(const ReceivedInteraction&, std::string_view,
                                      const toolchains::LogFn&);

// Adapts a reader to the Reader signature by discarding its value and keeping its error. Since Fn
// is a template argument, each reader gets a plain function of its own, whose address fits the
// table.
template <auto Fn>
toolchains::Status Drop(const ReceivedInteraction& m, std::string_view k,
                        const toolchains::LogFn& log) {
  auto r = Fn(m, k, log);
  if (r) return {};
  return std::unexpected(r.error());
}

struct RefusalCase {
  std::string_view what;
  Reader reader;
  ReceivedInteraction message;
  std::string want;
};

TEST(OperatorParams, ReadersRefuseBadItemsWithTheirOwnLine) {
  // One byte less than the 16 of the salt: the Base64 is valid, so only the length check can
  // refuse the item.
  const std::string short_item = b64::Encode(std::string(15, 'k'), b64::Alphabet::kStandard);
  const auto with_item = [](std::string item) {
    return FromJSON(vt_common_typedef::MarshalInteraction({"x", std::vector<std::string>{item}}));
  };
  // The cases run along a reader's path: data list, Base64, length, then the form of the
  // plaintext. In "ab$d" the "$" has index 2, hence "input byte 2". "all::/tmp" splits into "all",
  // "" and "/tmp", so it matches the pattern but fails on the empty name. The 300000 brackets are
  // balanced, so it is the depth and not the syntax that gets that report refused.
  const RefusalCase cases[] = {
      {"null data", Drop<MalwareScanAllParamsGet>, FromJSON(R"({"flag":"x","data":null})"),
       "VT_COMMON:MalwareScanAllParamsGet:error - data list holds no text item"},
      {"empty list", Drop<DebugModeParamsGet>, FromJSON(R"({"flag":"x","data":[]})"),
       "VT_COMMON:DebugModeParamsGet:error - data list holds no text item"},
      {"number item", Drop<MalwareResponseParamsGet>, FromJSON(R"({"flag":"x","data":[7]})"),
       "VT_COMMON:MalwareResponseParamsGet:error - data list holds no text item"},
      {"not base64", Drop<MalwareScanAllParamsGet>, with_item("ab$d"),
       "VT_COMMON:MalwareScanAllParamsGet:error - illegal base64 data at input byte 2"},
      {"short item", Drop<WorkerMalwareScanParamsGet>, with_item(short_item),
       "VT_COMMON:WorkerMalwareScanParamsGet:error - encrypted item too short"},
      {"all empty", Drop<MalwareScanAllParamsGet>, Sealed(""),
       "VT_COMMON:MalwareScanAllParamsGet:error - return value empty."},
      {"debug empty", Drop<DebugModeParamsGet>, Sealed(""),
       "VT_COMMON:DebugModeParamsGet:error - return value empty."},
      {"target no colon", Drop<MalwareScanAgentAndGroupParamsGet>, Sealed("web"),
       "VT_COMMON:MalwareScanAgentAndGroupParamsGet:error - received data did not match "
       "expected format."},
      {"target empty name", Drop<MalwareScanAgentAndGroupParamsGet>, Sealed(":/tmp"),
       "VT_COMMON:MalwareScanAgentAndGroupParamsGet:error - received data holds an empty value."},
      {"target empty paths", Drop<MalwareScanAgentAndGroupParamsGet>, Sealed("001:"),
       "VT_COMMON:MalwareScanAgentAndGroupParamsGet:error - received data holds an empty value."},
      {"worker one colon", Drop<WorkerMalwareScanParamsGet>, Sealed("all:/tmp"),
       "VT_COMMON:WorkerMalwareScanParamsGet:error - received data did not match expected "
       "format."},
      {"worker empty name", Drop<WorkerMalwareScanParamsGet>, Sealed("all::/tmp"),
       "VT_COMMON:WorkerMalwareScanParamsGet:error - received data holds an empty value."},
      {"response not object", Drop<MalwareResponseParamsGet>, Sealed("[1]"),
       "VT_COMMON:MalwareResponseParamsGet:error - Failed to unmarshal malware response "
       "decrypted bytes..."},
      {"response no data", Drop<MalwareResponseParamsGet>, Sealed(R"({"ResponseType":"bypass"})"),
       "VT_COMMON:MalwareResponseParamsGet:error - member Data missing or not a text"},
      {"response nested past the bound", Drop<MalwareResponseParamsGet>,
       Sealed(R"({"ResponseType":"success","Data":"1","x":)" + std::string(300000, '[') +
              std::string(300000, ']') + "}"),
       "VT_COMMON:MalwareResponseParamsGet:error - Failed to unmarshal malware response "
       "decrypted bytes..."},
  };
  for (const RefusalCase& c : cases) {
    Capture log;
    auto got = c.reader(c.message, kKey, log.Fn());
    // Stops the test here, because error() must not be read from a result that holds a value.
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().message(), c.want) << c.what;
    // Exactly one line is expected; a reader that logged an inner error again would leave two. The
    // Capture is new for each case, so no earlier lines are counted.
    EXPECT_EQ(log.lines, std::vector<std::string>{c.want}) << c.what;
  }
}

TEST(OperatorParams, AWrongKeyNeverPassesAsAReport) {
  const std::string other_key(32, 'z');
  Capture log;
  // Opening with the other key does not fail by itself; the expected line shows that the refusal
  // comes from the JSON step, which finds no object in the resulting bytes.
  auto got = MalwareResponseParamsGet(Sealed(R"({"ResponseType":"success","Data":"1"})"), other_key,
                                      log.Fn());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "VT_COMMON:MalwareResponseParamsGet:error - Failed to unmarshal malware response "
            "decrypted bytes...");
}

}  // namespace
}  // namespace vt_common
