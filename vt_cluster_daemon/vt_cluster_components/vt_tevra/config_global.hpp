// Records of the manager-wide sections of tevra.conf: global, database_output,
// alerts, auth, command, active-response and agentless. Every leaf is the
// element's text verbatim; an absent element leaves it empty; vectors hold
// every occurrence in file order. Plain value types; not synchronised.
#pragma once

#include <string>
#include <vector>

namespace vt_tevra {

struct TVTevraConfigGlobal {
  std::string EmailNotification, EmailTo, SMTPServer, HeloServer, EmailFrom, EmailMaxPerHour;
  std::vector<std::string> WhiteList;
  std::string EmailIDSName, CustomAlertOutput, Stats, LogAll, MemorySize, HostInformation;
  std::string JSONOutOutput, PreludeOutput, PicvizOutput, PicvizSocket, ZeroMQOutput, ZeroMQURI;
  std::string GeoIPDB;
  bool operator==(const TVTevraConfigGlobal&) const = default;
};

struct TVTevraConfigDatabaseOutput {
  std::string Hostname, Username, Password, Database, Type;
  bool operator==(const TVTevraConfigDatabaseOutput&) const = default;
};

struct TVTevraConfigCommand {
  std::string Name, Executable, Expect, TimeoutAllowed;
  bool operator==(const TVTevraConfigCommand&) const = default;
};

// Element `active-response`.
struct TVTevraConfigActiveResponse {
  std::string Command, Location, Timeout, RepeatedOffenders;
  std::vector<std::string> RulesID;
  std::string Disabled, AgentID;
  std::vector<std::string> RulesGroup;
  std::string Level;
  bool operator==(const TVTevraConfigActiveResponse&) const = default;
};

struct TVTevraConfigAgentless {
  std::string Type, Frequency, Host, State, Arguments;
  bool operator==(const TVTevraConfigAgentless&) const = default;
};

struct TVTevraConfigAlerts {
  std::string LogAlertLevel, EmailAlertLevel, UseGeoIP;
  bool operator==(const TVTevraConfigAlerts&) const = default;
};

struct TVTevraConfigAuth {
  std::string Disabled, Port, UseSourceIP, ForceInsert, ForceTime, Purge, UsePassword;
  std::string SSLAgentCA, SSLVerifyHost, SSLManagerCert, SSLManagerKey, SSLAutoNegotiate;
  std::string Ciphers, LimitMaxAgents;
  bool operator==(const TVTevraConfigAuth&) const = default;
};

}  // namespace vt_tevra
