// Records of the local wodles of tevra.conf: agent-key-polling, cis-cat,
// command, docker-listener, open-scap, osquery, syscollector and
// vulnerability-detector. Leaves are verbatim texts, absent => empty; vectors
// keep file order. Plain value types; not synchronised.
#pragma once

#include <string>
#include <vector>

namespace vt_tevra {

// Equality goes by raw text, field by field: a Timeout of "5" and one of "05" compare unequal.
// Nothing here parses or checks a value, so that is left to whoever reads the record.
struct TVTevraConfigWodleAgentKeyPolling {
  std::string Enabled, Timeout, ExecPath, Socket, Threads, QueueSize, ForceInsert;
  bool operator==(const TVTevraConfigWodleAgentKeyPolling&) const = default;
};

// An attribute or element that is present but empty leaves the same empty string as an absent one,
// so the record cannot tell the two apart.
struct TVTevraConfigWodleCISCATContent {
  std::string Type, Path;  // [type], [path]
  std::string Timeout, Profile;
  bool operator==(const TVTevraConfigWodleCISCATContent&) const = default;
};

struct TVTevraConfigWodleCISCAT {
  std::string Name;  // [name]
  std::string Disabled, JavaPath, CISCATPath, Interval, ScanOnStart, Day, WDay, Time;
  // Order and duplicates count in the comparison: the entries A, B and the entries B, A make
  // unequal records.
  std::vector<TVTevraConfigWodleCISCATContent> Content;
  bool operator==(const TVTevraConfigWodleCISCAT&) const = default;
};

struct TVTevraConfigWodleCommand {
  std::string Name;  // [name]
  std::string Disabled, Tag, Command, Interval, IgnoreOutput, RunOnStart, Timeout;
  std::string VerifyMD5, VerifySHA1, VerifySHA256, SkipVerification;
  // The defaulted operator takes in every member, so a field added to this struct joins the
  // comparison without an edit here.
  bool operator==(const TVTevraConfigWodleCommand&) const = default;
};

struct TVTevraConfigWodleDockerListener {
  std::string Name;  // [name]
  std::string Disabled, RunOnStart, Attempts;
  bool operator==(const TVTevraConfigWodleDockerListener&) const = default;
};

struct TVTevraConfigWodleOscapContent {
  std::string Type, Path;                                   // [type], [path]
  std::string Timeout, XCCDFID, OVALID, DatastreamID, CPE;  // xccdf-id, oval-id, datastream-id
  // A list, where the CIS-CAT content keeps a single Profile text; an empty vector means no
  // profile was given.
  std::vector<std::string> Profile;
  bool operator==(const TVTevraConfigWodleOscapContent&) const = default;
};

struct TVTevraConfigWodleOscap {
  std::string Name;  // [name]
  std::string Disabled, Timeout, Interval, ScanOnStart;
  std::vector<TVTevraConfigWodleOscapContent> Content;
  bool operator==(const TVTevraConfigWodleOscap&) const = default;
};

// Nothing here makes Name unique: two packs of the same name can stand side by side in the vector
// below, each with its own Value.
struct TVTevraConfigWodleOSQueryPack {
  std::string Name;   // [name]
  std::string Value;  // element text
  bool operator==(const TVTevraConfigWodleOSQueryPack&) const = default;
};

struct TVTevraConfigWodleOSQuery {
  std::string Name;  // [name]
  std::string Disabled, RunDaemon, BinPath, LogPath, ConfigPath, AddLabels;
  std::vector<TVTevraConfigWodleOSQueryPack> Pack;
  bool operator==(const TVTevraConfigWodleOSQuery&) const = default;
};

struct TVTevraConfigWodleSysCollector {
  std::string Name;  // [name]
  // The switches stay texts rather than bools, so an empty one still reads as "not given" and
  // differs from an explicit "no".
  std::string Disabled, Interval, ScanOnStart, Hardware, OS, Network, Packages, Ports, Processes;
  bool operator==(const TVTevraConfigWodleSysCollector&) const = default;
};

struct TVTevraConfigWodleFeedURL {
  std::string Port;   // [port]
  std::string Value;  // element text
  bool operator==(const TVTevraConfigWodleFeedURL&) const = default;
};

struct TVTevraConfigWodleVulnerabilityFeed {
  std::string Name;  // [name]
  std::string Disabled, UpdateInterval;
  // Held by value, so it exists even for a feed without a URL; Port and Value are then both empty.
  TVTevraConfigWodleFeedURL URL;
  std::string Path, Allow, UpdateFromYear;
  bool operator==(const TVTevraConfigWodleVulnerabilityFeed&) const = default;
};

struct TVTevraConfigWodleVulnerabilityDetector {
  std::string Name;  // [name]
  std::string Disabled, Interval, RunOnStart, IgnoreTime;
  std::vector<TVTevraConfigWodleVulnerabilityFeed> Feed;
  // The comparison descends through Feed into each URL, so one changed port makes two detectors
  // unequal.
  bool operator==(const TVTevraConfigWodleVulnerabilityDetector&) const = default;
};

}  // namespace vt_tevra
