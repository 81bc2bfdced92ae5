#include "vt_common/vt_common_typedef/interaction.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "toolchains/base/text_scan.hpp"
#include "vt_common/vt_common_typedef/json_text.hpp"
#include "vt_common/vt_common_typedef/peer_json.hpp"

namespace vt_common_typedef {

void AppendInteractionJSON(const TVTInteraction& interaction, std::string& out) {
  size_t room = interaction.Flag.size() + 32;
  if (interaction.Data) {
    for (const auto& item : *interaction.Data) room += item.size() + 3;
  }
  out.reserve(out.size() + room);
  out += "{\"flag\":";
  AppendJSONString(interaction.Flag, out);
  out += ",\"data\":";
  if (!interaction.Data) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < interaction.Data->size(); ++i) {
      if (i > 0) out += ',';
      AppendJSONString((*interaction.Data)[i], out);
    }
    out += ']';
  }
  out += '}';
}

std::string MarshalInteraction(const TVTInteraction& interaction) {
  std::string out;
  AppendInteractionJSON(interaction, out);
  return out;
}

bool ReceivedInteraction::ItemIsText(size_t index) const {
  return interaction.Data && index < interaction.Data->size() &&
         !std::binary_search(non_text_items.begin(), non_text_items.end(), index);
}

std::string ReceivedInteraction::FlagForLog() const {
  switch (flag) {
    case FieldState::kPresent:
      return interaction.Flag;
    case FieldState::kWrongType:
      return flag_json;
    case FieldState::kMissing:
      break;
  }
  return "null";
}

namespace {

void TakeData(nlohmann::json& data, ReceivedInteraction& out) {
  if (data.is_null()) {
    out.data = FieldState::kPresent;
    return;
  }
  if (!data.is_array()) {
    out.data = FieldState::kWrongType;
    return;
  }
  out.data = FieldState::kPresent;
  auto& items = out.interaction.Data.emplace();
  items.reserve(data.size());
  for (auto& item : data) {
    if (item.is_string()) {
      items.push_back(std::move(item.get_ref<std::string&>()));
    } else {
      out.non_text_items.push_back(items.size());
      items.emplace_back();
    }
  }
}

// The exact compact form that MarshalInteraction writes, with a flag and
// items of plain printable ASCII and no escapes: every envelope the nodes,
// the relay and the operator tool send (flags and Base64 items). Such text
// means the same to any JSON reader, so it is read here directly, without
// the general parser that dominates the cost of a message. Anything else
// gives nullopt and goes through the general parser. Its texts nest two
// levels at most, so the depth bound of the general parser holds here too.
std::optional<ReceivedInteraction> ParseCompactEnvelope(std::string_view json) {
  auto take = [&json](std::string_view literal) {
    if (!json.starts_with(literal)) return false;
    json.remove_prefix(literal.size());
    return true;
  };
  auto take_text = [&json, &take](std::string& out) {
    if (!take("\"")) return false;
    for (size_t i = toolchains::PlainJsonRunEnd(json, 0); i < json.size();
         i = toolchains::PlainJsonRunEnd(json, i + 1)) {
      const char c = json[i];
      if (c == '"') {
        out.assign(json.substr(0, i));
        json.remove_prefix(i + 1);
        return true;
      }
      if (c != '<' && c != '>' && c != '&') return false;  // printable, kept as it is
    }
    return false;
  };
  ReceivedInteraction out;
  if (!take("{\"flag\":") || !take_text(out.interaction.Flag) || !take(",\"data\":")) {
    return std::nullopt;
  }
  out.flag = FieldState::kPresent;
  out.data = FieldState::kPresent;
  if (!take("null")) {
    if (!take("[")) return std::nullopt;
    auto& items = out.interaction.Data.emplace();
    if (!take("]")) {
      do {
        if (!take_text(items.emplace_back())) return std::nullopt;
      } while (take(","));
      if (!take("]")) return std::nullopt;
    }
  }
  if (!take("}") || !json.empty()) return std::nullopt;
  return out;
}

}  // namespace

toolchains::Result<ReceivedInteraction> UnmarshalInteraction(std::string_view json) {
  if (auto compact = ParseCompactEnvelope(json)) return std::move(*compact);
  auto parsed = ParsePeerJson(json);
  if (!parsed) return std::unexpected(parsed.error());
  nlohmann::json& doc = *parsed;
  ReceivedInteraction out;
  if (doc.is_null()) return out;  // "null" is an envelope without fields
  if (!doc.is_object()) return toolchains::Fail("interaction is not a JSON object");

  if (auto it = doc.find("flag"); it != doc.end()) {
    if (it->is_string()) {
      out.flag = FieldState::kPresent;
      out.interaction.Flag = std::move(it->get_ref<std::string&>());
    } else {
      out.flag = FieldState::kWrongType;
      out.flag_json = it->dump();
    }
  }
  if (auto it = doc.find("data"); it != doc.end()) TakeData(*it, out);
  return out;
}

}  // namespace vt_common_typedef
