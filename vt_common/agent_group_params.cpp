/*
 * Moves agent groups between text and map along two separate paths. A database reply goes through
 * ParseAgentGroupTable, which tries JSON and falls back to lines; both forms store through
 * PutNormalised, so the ID rules sit in one place. The cluster payload is written by
 * AgentGroupUpdatesJson and read by AgentGroupUpdatesParamsGet, which keeps the IDs as they
 * arrive. Neither path calls AgentGroupNameCheck; that is a separate step for the code that uses a
 * name.
 */
#include "vt_common/agent_group_params.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>

#include "toolchains/base/line_views.hpp"
#include "vt_common/encrypted_item.hpp"
#include "vt_common/row_parsers/agent_id.hpp"
#include "vt_common/vt_common_typedef/peer_json.hpp"
#include "vt_common/vt_common_typedef/record_json.hpp"

namespace vt_common {
namespace {

constexpr std::string_view kReaderPrefix = "vt_common:AgentGroupUpdatesParamsGet:error - ";

// IDs are compared after formatting, so "1" and "001" share one key and the later row replaces the
// earlier.
void PutNormalised(TVTGroupMap& groups, std::string_view id, std::string name) {
  auto formatted = FormatAgentID(id);
  if (!formatted || *formatted == "000") return;
  groups[*formatted] = std::move(name);
}

// The id member as a text: a string unchanged, a number without decimals.
std::optional<std::string> IdText(const nlohmann::json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_integer()) return id.dump();
  // A float such as 3.0 gives "3", which then becomes "003". Infinity and NaN have no digits to
  // print, so they count as no ID.
  if (id.is_number_float() && std::isfinite(id.get<double>())) {
    return fmt::format("{:.0f}", id.get<double>());
  }
  return std::nullopt;
}

// False means "not this form" and makes the caller read the same text as lines. The rows are
// checked in a pass of their own so that `groups` is still untouched then: [{"id":1},5] must not
// leave 001 behind.
bool ParseJsonForm(std::string_view text, TVTGroupMap& groups) {
  auto parsed = vt_common_typedef::ParsePeerJson(text);
  if (!parsed || !parsed->is_array()) return false;
  for (const auto& row : *parsed) {
    if (!row.is_object()) return false;
  }
  for (const auto& row : *parsed) {
    const auto id = row.find("id");
    if (id == row.end()) continue;
    auto id_text = IdText(*id);
    if (!id_text) continue;
    const auto group = row.find("group");
    PutNormalised(groups, *id_text,
                  group != row.end() && group->is_string() ? group->get<std::string>() : "");
  }
  return true;
}

void ParseLineForm(std::string_view text, TVTGroupMap& groups) {
  toolchains::ForEachLine(text, [&](std::string_view line) {
    // Removes the CR of a CRLF ending, which would otherwise become part of the group name. It
    // runs before the empty test so that a line holding only a CR is skipped too.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) return;
    // Only the first bar separates: "2|a|b" gives 002 the name "a|b". Without a bar, npos makes
    // the substr below take the whole line as the ID.
    const size_t bar = line.find('|');
    PutNormalised(groups, line.substr(0, bar),
                  bar == std::string_view::npos ? "" : std::string(line.substr(bar + 1)));
  });
}

}  // namespace

TVTGroupMap ParseAgentGroupTable(std::string_view text) {
  TVTGroupMap groups;
  if (!ParseJsonForm(text, groups)) ParseLineForm(text, groups);
  return groups;
}

toolchains::Status AgentGroupNameCheck(std::string_view name) {
  if (name.size() > kMaxGroupNameBytes) return toolchains::Fail("group name longer than 255 bytes");
  // Only the whole name counts here; "..." passes.
  if (name == "." || name == "..") return toolchains::Fail("group name is a dot entry");
  for (const char c : name) {
    // Where char is signed, the bytes of a UTF-8 letter are negative and would fall below 0x20.
    // The cast keeps names such as "grüppe" acceptable.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/') return toolchains::Fail("group name contains '/'");
    if (byte < 0x20 || byte == 0x7f) return toolchains::Fail("group name contains a control byte");
  }
  return {};
}

std::string AgentGroupUpdatesJson(const TVTGroupMap& updates) {
  nlohmann::json inner = nlohmann::json::object();
  for (const auto& [id, name] : updates) inner[id] = name;
  return vt_common_typedef::DumpJson(nlohmann::json{{"agent_group_updates", std::move(inner)}});
}

toolchains::Result<TVTGroupMap> AgentGroupUpdatesParamsGet(
    const vt_common_typedef::ReceivedInteraction& data, std::string_view aes_master_key,
    const toolchains::LogFn& /*log*/) {
  if (!data.ItemIsText(0)) {
    return toolchains::Fail(std::string(kReaderPrefix) + "item 0 missing or not a text");
  }
  auto plain = ReadEncryptedItem(aes_master_key, (*data.interaction.Data)[0]);
  if (!plain) return toolchains::Fail(std::string(kReaderPrefix) + plain.error().message());
  const std::string unmarshal =
      std::string(kReaderPrefix) + "Failed to unmarshal group updates data: ";
  auto parsed = vt_common_typedef::ParsePeerJson(*plain);
  if (!parsed) return toolchains::Fail(unmarshal + parsed.error().message());
  // A payload that is not an object yields end() as well, so one test refuses it together with an
  // absent member, before `updates` is dereferenced.
  const auto updates = parsed->is_object() ? parsed->find("agent_group_updates") : parsed->end();
  if (updates == parsed->end() || !(updates->is_object() || updates->is_null())) {
    return toolchains::Fail(unmarshal + "agent_group_updates is not an object");
  }
  TVTGroupMap groups;
  // A null member is accepted as "no updates".
  if (updates->is_null()) return groups;
  for (const auto& [id, name] : updates->items()) {
    // One name that is not a text refuses the whole payload; the entries read so far are not
    // returned.
    if (!name.is_string()) return toolchains::Fail(unmarshal + "group of " + id + " is not a text");
    groups[id] = name.get<std::string>();
  }
  return groups;
}

}  // namespace vt_common
