// Records of the host monitoring sections of tevra.conf: syscheck (with its
// directories / ignore / windows_registry entries), rootcheck, sca and
// vulnerability-detector. Leaves are verbatim texts, absent => empty; vectors
// keep file order. Plain value types; not synchronised.
#pragma once

#include <string>
#include <vector>

namespace vt_tevra {

// A syscheck `directories` entry: the paths as text, options as attributes.
struct TVTevraConfigSyscheckDirectories {
  std::string Value;  // element text
  std::string Realtime, CheckAll, WhoData, ReportChanges, CheckSum, CheckSHA1Sum, CheckMD5Sum;
  std::string CheckSize, CheckOwner, CheckGroup, CheckPerm, Restrict;
  bool operator==(const TVTevraConfigSyscheckDirectories&) const = default;
};

// A syscheck `ignore` or `registry_ignore` entry.
struct TVTevraConfigSyscheckIgnore {
  std::string Value;  // element text
  std::string Type;   // [type]
  bool operator==(const TVTevraConfigSyscheckIgnore&) const = default;
};

struct TVTevraConfigSyscheckWindowsRegistry {
  std::string Value;  // element text
  std::string Arch;   // [arch]
  bool operator==(const TVTevraConfigSyscheckWindowsRegistry&) const = default;
};

struct TVTevraConfigSyscheck {
  std::string Disabled, AutoIgnore, AlertNewFiles, Frequency;
  std::vector<TVTevraConfigSyscheckDirectories> Directories;
  std::vector<TVTevraConfigSyscheckIgnore> Ignore;
  std::string ScanTime, ScanDay, ScanOnStart;
  std::vector<TVTevraConfigSyscheckWindowsRegistry> WindowsRegistry;
  std::vector<TVTevraConfigSyscheckIgnore> RegistryIgnore;
  std::string PrefilterCmd, SkipNFS;
  bool operator==(const TVTevraConfigSyscheck&) const = default;
};

struct TVTevraConfigRootcheck {
  std::string BaseDirectory, Frequency, RootkitFiles, RootkitTrojans;
  std::vector<std::string> SystemAudit, WindowsAudit, WindowsApps, WindowsMalware;
  std::string ScanAll, Disabled, CheckDev, CheckFiles, CheckIf, CheckPids, CheckPolicy;
  std::string CheckPorts, CheckSys, CheckTrojans, CheckUnixAudit, CheckWinApps, CheckWinAudit;
  std::string CheckWinMalware, SkipNFS;
  bool operator==(const TVTevraConfigRootcheck&) const = default;
};

struct TVTevraConfigSCAPolicies {
  std::vector<std::string> Policy;
  bool operator==(const TVTevraConfigSCAPolicies&) const = default;
};

struct TVTevraConfigSCA {
  std::string Enabled, ScanOnStart, Interval, SkipNFS;
  TVTevraConfigSCAPolicies Policies;
  bool operator==(const TVTevraConfigSCA&) const = default;
};

struct TVTevraConfigVulnerabilityProviderOS {
  std::string Value;  // element text
  std::string Path;   // [path]
  bool operator==(const TVTevraConfigVulnerabilityProviderOS&) const = default;
};

struct TVTevraConfigVulnerabilityProvider {
  std::string Name;  // [name]
  std::vector<TVTevraConfigVulnerabilityProviderOS> OS;
  std::string Path, Enabled, UpdateInterval, UpdateFromYear;
  bool operator==(const TVTevraConfigVulnerabilityProvider&) const = default;
};

// Element `vulnerability-detector` directly under the root.
struct TVTevraConfigVulnerabilityDetector {
  std::string Enabled, Interval, IgnoreTime, RunOnStart;
  std::vector<TVTevraConfigVulnerabilityProvider> Provider;
  bool operator==(const TVTevraConfigVulnerabilityDetector&) const = default;
};

}  // namespace vt_tevra
