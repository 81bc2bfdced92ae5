// Records of the alert output sections of tevra.conf: email_alerts,
// integration, reports, socket and syslog_output. Leaves are verbatim texts,
// absent => empty; vectors keep file order. Plain value types; not synchronised.
#pragma once

#include <string>
#include <vector>

namespace vt_tevra {

// Text given to do_not_delay / do_not_group when the element occurs at all.
inline constexpr const char* kSelfClosedMarker = "SELFCLOSED";

struct TVTevraConfigEmailAlerts {
  std::string EmailTo, Level;
  std::vector<std::string> Group, EventLocation;
  std::string Format, RuleID;
  std::string DoNotDelay;  // "SELFCLOSED" when the element occurred, else empty
  std::string DoNotGroup;  // likewise
  bool operator==(const TVTevraConfigEmailAlerts&) const = default;
};

struct TVTevraConfigIntegration {
  std::string Name, HookURL, APIKey, Level, RuleID, Group, EventLocation, AlertFormat, MaxLog;
  bool operator==(const TVTevraConfigIntegration&) const = default;
};

struct TVTevraConfigReports {
  std::string Group, Categories, Rule, Level, Location, SrcIP, User, Title, EmailTo, ShowLogs;
  bool operator==(const TVTevraConfigReports&) const = default;
};

struct TVTevraConfigSocket {
  std::string Name, Location, Mode, Prefix;
  bool operator==(const TVTevraConfigSocket&) const = default;
};

struct TVTevraConfigSyslogOutput {
  std::string Server, Port, Level, Group, RuleID, Location, UseFQDN, Format;
  bool operator==(const TVTevraConfigSyslogOutput&) const = default;
};

}  // namespace vt_tevra
