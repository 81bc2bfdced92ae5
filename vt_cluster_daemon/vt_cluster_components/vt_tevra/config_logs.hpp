// Records of the log collection and rule sections of tevra.conf: labels,
// localfile, logging, remote, rules and ruleset. Leaves are verbatim texts,
// absent => empty; vectors keep file order. Plain value types; not synchronised.
#pragma once

#include <string>
#include <vector>

namespace vt_tevra {

struct TVTevraConfigLabel {
  std::string Value;        // element text
  std::string Key, Hidden;  // [key], [hidden]
  bool operator==(const TVTevraConfigLabel&) const = default;
};

struct TVTevraConfigLabels {
  std::vector<TVTevraConfigLabel> Label;
  bool operator==(const TVTevraConfigLabels&) const = default;
};

struct TVTevraConfigLocalfileLabel {
  std::string Value;  // element text
  std::string Key;    // [key]
  bool operator==(const TVTevraConfigLocalfileLabel&) const = default;
};

struct TVTevraConfigLocalfile {
  std::string LogFormat, Location, Command, Alias, Frequency, CheckDiff, OnlyFutureEvents, Query;
  std::vector<TVTevraConfigLocalfileLabel> Label;
  std::string ReconnectTime, IgnoreBinaries;
  bool operator==(const TVTevraConfigLocalfile&) const = default;
};

// One `log_format` entry of `logging`; its own text is not kept, only the
// text of a nested `log_format` child.
struct TVTevraConfigLogFormat {
  std::string LogFormat;
  bool operator==(const TVTevraConfigLogFormat&) const = default;
};

struct TVTevraConfigLogging {
  std::vector<TVTevraConfigLogFormat> LogFormat;
  bool operator==(const TVTevraConfigLogging&) const = default;
};

struct TVTevraConfigRemote {
  std::string Connection, Port, Protocol;
  std::vector<std::string> AllowedIPs, DeniedIPs;
  std::string LocalIP, IPv6;
  bool operator==(const TVTevraConfigRemote&) const = default;
};

// `decoder_dir` / `rule_dir`: a directory as text with an optional [pattern].
struct TVTevraConfigRulesDir {
  std::string Value;    // element text
  std::string Pattern;  // [pattern]
  bool operator==(const TVTevraConfigRulesDir&) const = default;
};

// Shape of both `rules` and `ruleset`.
struct TVTevraConfigRules {
  TVTevraConfigRulesDir DecoderDir, RuleDir;
  std::string Include, Rule, Decoder;
  std::vector<std::string> List;
  bool operator==(const TVTevraConfigRules&) const = default;
};

}  // namespace vt_tevra
