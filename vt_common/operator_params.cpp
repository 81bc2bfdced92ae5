/*
 * Turns a received envelope into checked values: item 0 is opened with the master key, then its
 * plaintext is split, parsed or compared, depending on the message. A reader's failure goes
 * through Refuse, which logs one line under the reader's name and returns the same line as the
 * error. The line is logged where the failure is found, so readers hand on an error of
 * OpenFirstItem unchanged; a second Refuse would log it twice. The master's status reply is built
 * here too, in the shape that its reader expects.
 */
#include "vt_common/operator_params.hpp"

#include <re2/re2.h>

#include "vt_common/encrypted_item.hpp"
#include "vt_common/frame.hpp"
#include "vt_common/vt_common_typedef/peer_json.hpp"

namespace vt_common {
namespace {

// Logs "VT_COMMON:<reader>:error - <reason>" and returns it as the error.
std::unexpected<toolchains::Error> Refuse(const toolchains::LogFn& log, std::string_view reader,
                                          std::string_view reason) {
  std::string line = "VT_COMMON:";
  line += reader;
  line += ":error - ";
  line += reason;
  // The callback may be empty; the error carries the line either way. Logging has to come before
  // the move below, which gives the text away.
  if (log) log(0, line);
  return toolchains::Fail(std::move(line));
}

// Item 0 opened with the master key.
toolchains::Result<std::string> OpenFirstItem(const ReceivedInteraction& message,
                                              std::string_view key, const toolchains::LogFn& log,
                                              std::string_view reader) {
  // A null or empty data list is refused here as well, so the dereference of Data and the index 0
  // below are reached only when the item exists.
  if (!message.ItemIsText(0)) return Refuse(log, reader, "data list holds no text item");
  auto plain = ReadEncryptedItem(key, (*message.interaction.Data)[0]);
  if (!plain) return Refuse(log, reader, plain.error().message());
  return plain;
}

// Item 0 opened, refused when its text is empty.
toolchains::Result<std::string> OpenNonEmptyItem(const ReceivedInteraction& message,
                                                 std::string_view key, const toolchains::LogFn& log,
                                                 std::string_view reader) {
  auto plain = OpenFirstItem(message, key, log, reader);
  // A failed open skips this check and is returned as it is, since its line has already been
  // logged.
  if (plain && plain->empty()) return Refuse(log, reader, "return value empty.");
  return plain;
}

// Byte-wise matching: "." takes any byte but "\n", valid UTF-8 or not.
RE2::Options ByteOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

// The pattern is compiled on the first call and kept. Initialisation of a local static is
// thread-safe, and a const RE2 can be matched from several threads at once.
const RE2& TwoFields() {
  static const RE2 pattern("(.*):(.*)", ByteOptions());
  return pattern;
}

const RE2& ThreeFields() {
  static const RE2 pattern("(.*):(.*):(.*)", ByteOptions());
  return pattern;
}

constexpr std::string_view kBadFormat = "received data did not match expected format.";
constexpr std::string_view kEmptyValue = "received data holds an empty value.";

}  // namespace

toolchains::Result<std::string> MalwareScanAllParamsGet(const ReceivedInteraction& message,
                                                        std::string_view key,
                                                        const toolchains::LogFn& log) {
  return OpenNonEmptyItem(message, key, log, "MalwareScanAllParamsGet");
}

toolchains::Result<TVTScanTargetParams> MalwareScanAgentAndGroupParamsGet(
    const ReceivedInteraction& message, std::string_view key, const toolchains::LogFn& log) {
  constexpr std::string_view kReader = "MalwareScanAgentAndGroupParamsGet";
  auto plain = OpenFirstItem(message, key, log, kReader);
  if (!plain) return std::unexpected(plain.error());
  TVTScanTargetParams params;
  // The first group is greedy and takes as much as it can: "a:b:/tmp" gives Name "a:b" and Paths
  // "/tmp".
  if (!RE2::PartialMatch(*plain, TwoFields(), &params.Name, &params.Paths)) {
    return Refuse(log, kReader, kBadFormat);
  }
  // ".*" also matches nothing, so ":/tmp" gets past the pattern with an empty name and has to be
  // caught here.
  if (params.Name.empty() || params.Paths.empty()) return Refuse(log, kReader, kEmptyValue);
  return params;
}

toolchains::Result<TVTWorkerScanParams> WorkerMalwareScanParamsGet(
    const ReceivedInteraction& message, std::string_view key, const toolchains::LogFn& log) {
  constexpr std::string_view kReader = "WorkerMalwareScanParamsGet";
  auto plain = OpenFirstItem(message, key, log, kReader);
  if (!plain) return std::unexpected(plain.error());
  TVTWorkerScanParams params;
  // Surplus colons end up in the first field: "agent:a:b:/tmp" gives Option "agent:a", Name "b"
  // and Paths "/tmp".
  if (!RE2::PartialMatch(*plain, ThreeFields(), &params.Option, &params.Name, &params.Paths)) {
    return Refuse(log, kReader, kBadFormat);
  }
  if (params.Option.empty() || params.Name.empty() || params.Paths.empty()) {
    return Refuse(log, kReader, kEmptyValue);
  }
  return params;
}

toolchains::Result<vt_common_typedef::TVTMalwareScanResponse> MalwareResponseParamsGet(
    const ReceivedInteraction& message, std::string_view key, const toolchains::LogFn& log) {
  constexpr std::string_view kReader = "MalwareResponseParamsGet";
  auto plain = OpenFirstItem(message, key, log, kReader);
  if (!plain) return std::unexpected(plain.error());
  auto object = vt_common_typedef::ParsePeerJson(*plain);
  // An item opened with the wrong key gives meaningless bytes, not an error, so such a report is
  // refused at this point for not being a JSON object.
  if (!object || !object->is_object()) {
    return Refuse(log, kReader, "Failed to unmarshal malware response decrypted bytes...");
  }
  auto response = vt_common_typedef::MalwareScanResponseFromObject(*object);
  if (!response) return Refuse(log, kReader, response.error().message());
  return response;
}

toolchains::Result<std::string> DebugModeParamsGet(const ReceivedInteraction& message,
                                                   std::string_view key,
                                                   const toolchains::LogFn& log) {
  return OpenNonEmptyItem(message, key, log, "DebugModeParamsGet");
}

toolchains::Status ClusterStatusRequestGet(const ReceivedInteraction& message, std::string_view key,
                                           const toolchains::LogFn& log) {
  constexpr std::string_view kReader = "ClusterStatusRequestGet";
  auto plain = OpenFirstItem(message, key, log, kReader);
  if (!plain) return std::unexpected(plain.error());
  // The comparison is exact, so a request sealed under a different key is refused here too: it
  // opens to other bytes.
  if (*plain != kClusterStatusAsk) return Refuse(log, kReader, kBadFormat);
  return {};
}

toolchains::Result<std::string> ClusterStatusReplyFrame(
    const vt_common_typedef::TVTClusterStatus& status, std::string_view key) {
  auto item = MakeEncryptedItem(key, vt_common_typedef::MarshalClusterStatus(status));
  if (!item) return std::unexpected(item.error());
  // The data list gets exactly one element, because OpenFirstItem reads item 0 at the other end.
  return EncodeInteraction({.Flag = std::string(kClusterStatusReplyFlag),
                            .Data = std::vector<std::string>{std::move(*item)}});
}

toolchains::Result<vt_common_typedef::TVTClusterStatus> ClusterStatusReplyGet(
    const ReceivedInteraction& message, std::string_view key, const toolchains::LogFn& log) {
  constexpr std::string_view kReader = "ClusterStatusReplyGet";
  // The item's Base64 of salt and ciphertext, over the reply's own bound.
  constexpr size_t kMaxItemLength = vt_common_typedef::kMaxStatusReplyBytes / 3 * 4 + 64;
  // Checked before opening, so an oversized reply costs no decoding or decryption. Base64 turns 3
  // bytes into 4 characters, and the extra 64 cover the salt and rounding: for a bound of 3000
  // bytes the limit would be 4064, while 16 + 3000 bytes take 1006 * 4 = 4024 characters. An item
  // that is not a text falls through to OpenFirstItem, which has the line for it.
  if (message.ItemIsText(0) && (*message.interaction.Data)[0].size() > kMaxItemLength) {
    return Refuse(log, kReader, "reply over the size limit");
  }
  auto plain = OpenFirstItem(message, key, log, kReader);
  if (!plain) return std::unexpected(plain.error());
  auto status = vt_common_typedef::UnmarshalClusterStatus(*plain);
  if (!status) return Refuse(log, kReader, status.error().message());
  return status;
}

}  // namespace vt_common
