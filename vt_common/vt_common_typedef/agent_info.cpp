/*
 * Compares two agent records field by field for IsEqual and blanks out agent keys in JSON text for
 * MaskInternalKey. The comparison walks the record's field list and stops looking after the first
 * difference, which it may log. Both functions put kMaskedKey in place of a key, so the two kinds
 * of log text look alike.
 */
#include "vt_common/vt_common_typedef/agent_info.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace vt_common_typedef {
namespace {

// Field names as the comparison's log lines print them, in field order.
constexpr std::array<std::string_view, 25> kFieldNames = {"Id",
                                                          "Name",
                                                          "Ip",
                                                          "RegisterIp",
                                                          "InternalKey",
                                                          "OsName",
                                                          "OsVersion",
                                                          "OsMajor",
                                                          "OsMinor",
                                                          "OsCodeName",
                                                          "OsBuild",
                                                          "OsPlatform",
                                                          "OsUname",
                                                          "OsArch",
                                                          "Version",
                                                          "ConfigSum",
                                                          "MergedSum",
                                                          "ManagerHost",
                                                          "NodeName",
                                                          "DateAdd",
                                                          "LastKeepAlive",
                                                          "Group",
                                                          "SyncStatus",
                                                          "ConnectionStatus",
                                                          "DisconnectionTime"};
// Checks the count only, not the order: IsEqual pairs names with fields by position, so a field
// added or moved in Fields() needs the same change here, or log lines name the wrong field.
static_assert(kFieldNames.size() == FieldCount<TVTAgentInfo>());

}  // namespace

bool TVTAgentInfo::IsEqual(const toolchains::LogFn& log, std::string_view debug_level,
                           const TVTAgentInfo& other) const {
  size_t index = 0;
  bool equal = true;
  ForEachField<TVTAgentInfo>([&](const auto& field) {
    // ForEachField offers no early exit here, so once a difference is found the remaining fields
    // are skipped one by one. This keeps the log to one line.
    if (!equal) return;
    const auto& mine = this->*field.member;
    const auto& theirs = other.*field.member;
    if (mine != theirs) {
      equal = false;
      // The level decides only whether a line is written; the result is the same at each level.
      if (debug_level == "1" || debug_level == "2") {
        // Recognised by its JSON key, so renaming "internal_key" in Fields() without changing this
        // line would put real keys in the log.
        const bool key = field.key == "internal_key";
        log(0, key ? fmt::format("VT_COMMON:TVTAgentInfo:IsEqual:info - {}: {} != {}",
                                 kFieldNames[index], kMaskedKey, kMaskedKey)
                   : fmt::format("VT_COMMON:TVTAgentInfo:IsEqual:info - {}: {} != {}",
                                 kFieldNames[index], mine, theirs));
      }
    }
    ++index;
  });
  return equal;
}

// Scans the text instead of parsing it, because a record cut short is not valid JSON. Text outside
// the replaced values is copied as it stands.
std::string MaskInternalKey(std::string_view text) {
  constexpr std::string_view kMember = "\"internal_key\"";
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t found = text.find(kMember, pos);
    if (found == std::string_view::npos) break;
    size_t value = found + kMember.size();
    while (value < text.size() && (text[value] == ' ' || text[value] == ':')) ++value;
    out.append(text.substr(pos, value - pos));
    // A value that is not a string, such as null, stays as it is. Scanning goes on from the value,
    // past the member name, so the loop moves forward.
    if (value >= text.size() || text[value] != '"') {
      pos = value;
      continue;
    }
    // A backslash takes the next character with it, so the quote in "a\"bc" does not end the
    // value.
    size_t end = value + 1;  // the closing quote, escapes skipped
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    out += '"';
    out += kMaskedKey;
    out += '"';
    // In a cut text end can lie past the last character. With 18 characters ending in a backslash
    // at index 17, end becomes 19 and end + 1 is 20; unless held to 18, the next substr would
    // throw.
    pos = std::min(end + 1, text.size());
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace vt_common_typedef
