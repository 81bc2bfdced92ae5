// The readers of the database daemon's replies. The first byte chooses:
//   below 22: the table parser of that row table, by table name; where the
//             fast decoder takes the reply's array, its rows must equal the
//             general decoder's (UTF-8 repaired, then JSON, then each
//             record's decoding rules);
//   22: the agent group table reader; 23: the judgement of a reply
//   ("ok" / SQL error); 24: the agent ID and decimal readers.
// The rest of the input is the reply text.
#include <re2/re2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>

#include "fuzz/fuzz_input.hpp"
#include "vt_cluster_daemon/vt_cluster_state/db_outcome.hpp"
#include "vt_common/agent_group_params.hpp"
#include "vt_common/row_parsers/agent_id.hpp"
#include "vt_common/row_parsers/flat_json.hpp"
#include "vt_common/row_parsers/row_parsers.hpp"
#include "vt_common/vt_common_typedef/peer_json.hpp"
#include "vt_common/vt_common_typedef/record_json.hpp"
#include "vt_common/vt_common_typedef/row_record.hpp"
#include "vt_common/vt_common_typedef/utf8_text.hpp"

namespace {

namespace td = vt_common_typedef;

template <size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> TableNames(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, td::TVTRowRecord>::kTable...};
}
constexpr auto kTables = TableNames(std::make_index_sequence<td::kRowTableCount>{});

template <typename Record>
void CompareDecoders(std::string_view reply) {
  const size_t open = reply.find('['), close = reply.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return;
  const std::string_view array_text = reply.substr(open, close - open + 1);
  const auto fast = vt_common::flat_json::DecodeArray<Record, Record>(array_text);
  if (!fast) return;
  auto parsed = td::ParsePeerJson(td::ReplaceInvalidUtf8(array_text));
  if (!parsed || !parsed->is_array() || parsed->size() != fast->size()) __builtin_trap();
  for (size_t i = 0; i < fast->size(); ++i) {
    Record general{};
    if (!td::FromJson((*parsed)[i], general) || !(general == (*fast)[i])) __builtin_trap();
  }
}

template <size_t... I>
void ParseTable(size_t index, std::string_view reply, std::index_sequence<I...>) {
  auto rows = vt_common::DBParseTableRows(kTables[index], reply);
  if (!rows) __builtin_trap();  // every listed table has a parser
  ((index == I ? CompareDecoders<std::variant_alternative_t<I, td::TVTRowRecord>>(reply) : void()),
   ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view reply = vt_fuzz::AsText(data + 1, size - 1);
  const size_t choice = data[0] % (kTables.size() + 3);
  if (choice < kTables.size()) {
    ParseTable(choice, reply, std::make_index_sequence<td::kRowTableCount>{});
  } else if (choice == kTables.size()) {
    for (const auto& [id, group] : vt_common::ParseAgentGroupTable(reply)) {
      if (id.size() < 3 || !vt_common::IsAgentIDText(id) || id == "000") __builtin_trap();
      (void)vt_common::AgentGroupNameCheck(group);
    }
  } else if (choice == kTables.size() + 1) {
    static const RE2 err("err Cannot execute SQL query");
    static const RE2 ok("ok");
    (void)vt_cluster_state::DBJudgeReply("Fuzz:Judge", std::string(reply), {err, ok});
  } else {
    if (auto id = vt_common::FormatAgentID(reply)) {
      if (!vt_common::IsAgentIDText(*id) || id->size() < 3) __builtin_trap();
    }
  }
  return 0;
}
