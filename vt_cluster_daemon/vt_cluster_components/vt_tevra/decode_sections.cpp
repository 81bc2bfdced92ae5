// Bindings of the tevra.conf section records to their element names, the
// `client` element reader and the root `tevra_config` binding. The wodle
// bindings live in decode_wodle.cpp. Leaves first: a record's Bind must be
// declared before a parent's Bind names it.
#include "vt_cluster_daemon/vt_cluster_components/vt_tevra/decode_root.hpp"
#include "vt_cluster_daemon/vt_cluster_components/vt_tevra/xml_binder.hpp"

namespace vt_tevra {

using xml::Binder;

// Binds the tevra.conf section records to the XML names they are read from, with one Bind overload
// for each record type. DecodeTevraConfigElement hands the root to xml::Decode. The root Bind at
// the end of this list of overloads names the sections, and their Binds name the nested records in
// turn, so the names and nesting of the file are spelled out here. Two sections need a decision at
// run time and go through BindCustom to their own UnmarshalXML: client picks one of two layouts by
// its Is43 flag, and wodle sorts elements by name. All results land in the caller's TVTevraConfig.
static void Bind(Binder& b, TVTevraConfigGlobal& r) {
  b.Text("email_notification", r.EmailNotification);
  b.Text("email_to", r.EmailTo);
  b.Text("smtp_server", r.SMTPServer);
  b.Text("helo_server", r.HeloServer);
  b.Text("email_from", r.EmailFrom);
  b.Text("email_maxperhour", r.EmailMaxPerHour);
  b.Texts("white_list", r.WhiteList);
  b.Text("email_idsname", r.EmailIDSName);
  b.Text("custom_alert_output", r.CustomAlertOutput);
  b.Text("stats", r.Stats);
  b.Text("logall", r.LogAll);
  b.Text("memory_size", r.MemorySize);
  b.Text("host_information", r.HostInformation);
  b.Text("jsonout_output", r.JSONOutOutput);
  b.Text("prelude_output", r.PreludeOutput);
  b.Text("picviz_output", r.PicvizOutput);
  b.Text("picviz_socket", r.PicvizSocket);
  b.Text("zeromq_output", r.ZeroMQOutput);
  b.Text("zeromq_uri", r.ZeroMQURI);
  b.Text("geoipdb", r.GeoIPDB);
}

static void Bind(Binder& b, TVTevraConfigDatabaseOutput& r) {
  b.Text("hostname", r.Hostname);
  b.Text("username", r.Username);
  b.Text("password", r.Password);
  b.Text("database", r.Database);
  b.Text("type", r.Type);
}

// Paths come from the element's own text and options from its attributes. For example, a
// directories element with realtime="yes" and the text "/etc,/usr/bin" gives Value "/etc,/usr/bin"
// as one unsplit string and Realtime "yes", while the other option fields stay empty. A reader of
// the record must do its own splitting and tell an empty option from an explicit "no".
static void Bind(Binder& b, TVTevraConfigSyscheckDirectories& r) {
  b.OwnText(r.Value);
  b.Attr("realtime", r.Realtime);
  b.Attr("check_all", r.CheckAll);
  b.Attr("whodata", r.WhoData);
  b.Attr("report_changes", r.ReportChanges);
  b.Attr("check_sum", r.CheckSum);
  b.Attr("check_sha1sum", r.CheckSHA1Sum);
  b.Attr("check_md5sum", r.CheckMD5Sum);
  b.Attr("check_size", r.CheckSize);
  b.Attr("check_owner", r.CheckOwner);
  b.Attr("check_group", r.CheckGroup);
  b.Attr("check_perm", r.CheckPerm);
  b.Attr("restrict", r.Restrict);
}

static void Bind(Binder& b, TVTevraConfigSyscheckIgnore& r) {
  b.OwnText(r.Value);
  b.Attr("type", r.Type);
}

static void Bind(Binder& b, TVTevraConfigSyscheckWindowsRegistry& r) {
  b.OwnText(r.Value);
  b.Attr("arch", r.Arch);
}

static void Bind(Binder& b, TVTevraConfigSyscheck& r) {
  b.Text("disabled", r.Disabled);
  b.Text("auto_ignore", r.AutoIgnore);
  b.Text("alert_new_files", r.AlertNewFiles);
  b.Text("frequency", r.Frequency);
  // Bound as a list because each directories element carries its own set of options. Merging two
  // elements into one record would lose which options belong to which paths.
  b.Records("directories", r.Directories);
  b.Records("ignore", r.Ignore);
  b.Text("scan_time", r.ScanTime);
  b.Text("scan_day", r.ScanDay);
  b.Text("scan_on_start", r.ScanOnStart);
  b.Records("windows_registry", r.WindowsRegistry);
  // Shares the record type, and so the Bind, with ignore above: a new attribute added there is
  // read for both elements. The entries themselves stay in separate lists.
  b.Records("registry_ignore", r.RegistryIgnore);
  b.Text("prefilter_cmd", r.PrefilterCmd);
  b.Text("skip_nfs", r.SkipNFS);
}

static void Bind(Binder& b, TVTevraConfigCommand& r) {
  b.Text("name", r.Name);
  b.Text("executable", r.Executable);
  b.Text("expect", r.Expect);
  b.Text("timeout_allowed", r.TimeoutAllowed);
}

static void Bind(Binder& b, TVTevraConfigActiveResponse& r) {
  b.Text("command", r.Command);
  b.Text("location", r.Location);
  b.Text("timeout", r.Timeout);
  b.Text("repeated_offenders", r.RepeatedOffenders);
  // A list holds one entry per element, not per id. A single rules_id with the text "100,200" is
  // one entry "100,200"; two rules_id elements give two entries.
  b.Texts("rules_id", r.RulesID);
  b.Text("disabled", r.Disabled);
  b.Text("agent_id", r.AgentID);
  b.Texts("rules_group", r.RulesGroup);
  b.Text("level", r.Level);
}

static void Bind(Binder& b, TVTevraConfigAgentless& r) {
  b.Text("type", r.Type);
  b.Text("frequency", r.Frequency);
  b.Text("host", r.Host);
  b.Text("state", r.State);
  b.Text("arguments", r.Arguments);
}

static void Bind(Binder& b, TVTevraConfigAlerts& r) {
  b.Text("log_alert_level", r.LogAlertLevel);
  b.Text("email_alert_level", r.EmailAlertLevel);
  b.Text("use_geoip", r.UseGeoIP);
}

static void Bind(Binder& b, TVTevraConfigAuth& r) {
  b.Text("disabled", r.Disabled);
  b.Text("port", r.Port);
  b.Text("use_source_ip", r.UseSourceIP);
  b.Text("force_insert", r.ForceInsert);
  b.Text("force_time", r.ForceTime);
  b.Text("purge", r.Purge);
  b.Text("use_password", r.UsePassword);
  b.Text("ssl_agent_ca", r.SSLAgentCA);
  b.Text("ssl_verify_host", r.SSLVerifyHost);
  b.Text("ssl_manager_cert", r.SSLManagerCert);
  b.Text("ssl_manager_key", r.SSLManagerKey);
  b.Text("ssl_auto_negotiate", r.SSLAutoNegotiate);
  b.Text("ciphers", r.Ciphers);
  b.Text("limit_maxagents", r.LimitMaxAgents);
}

// Hyphens and underscores are mixed in these names, as in server-ip next to notify_time. Each
// string has to match the spelling used in the file, so evening them out would stop the field from
// being filled.
static void Bind(Binder& b, TVTevraConfigClient42& r) {
  b.Text("server-ip", r.ServerIP);
  b.Text("server-hostname", r.ServerHostname);
  b.Text("port", r.Port);
  b.Texts("config-profile", r.ConfigProfile);
  b.Text("notify_time", r.NotifyTime);
  b.Text("time-reconnect", r.TimeReconnect);
}

static void Bind(Binder& b, TVTevraConfigClient43Server& r) {
  b.Text("address", r.Address);
  b.Text("protocol", r.Protocol);
}

static void Bind(Binder& b, TVTevraConfigClient43Enrollment& r) {
  b.Text("manager_address", r.ManagerAddress);
  b.Text("port", r.Port);
  b.Text("delay_after_enrollment", r.DelayAfterEnrollment);
}

// The server's address sits in a nested server element here, where the Client42 layout has
// server-ip directly under client. The config-profile element is a single text in this record but
// a list in Client42, so code that handles both must treat the two fields differently.
static void Bind(Binder& b, TVTevraConfigClient43& r) {
  b.Record("server", r.Server);
  b.Text("config-profile", r.ConfigProfile);
  b.Text("crypto_method", r.CryptoMethod);
  b.Record("enrollment", r.Enrollment);
}

static void Bind(Binder& b, TVTevraConfigCluster& r) {
  b.Text("node_type", r.NodeType);
  b.Text("client_dst_port", r.ClientDestPort);
  b.Text("master_ip", r.MasterIP);
  b.Text("disabled", r.Disabled);
}

static void Bind(Binder& b, TVTevraConfigEmailAlerts& r) {
  b.Text("email_to", r.EmailTo);
  b.Text("level", r.Level);
  b.Texts("group", r.Group);
  b.Texts("event_location", r.EventLocation);
  b.Text("format", r.Format);
  b.Text("rule_id", r.RuleID);
  // Records that the element occurred, not what it says. Both an empty do_not_delay and one with
  // the text "no" give "SELFCLOSED", and a missing one leaves the field empty. Test these two
  // fields for emptiness rather than comparing them with "yes" or "no".
  b.Presence("do_not_delay", r.DoNotDelay, kSelfClosedMarker);
  b.Presence("do_not_group", r.DoNotGroup, kSelfClosedMarker);
}

static void Bind(Binder& b, TVTevraConfigIntegration& r) {
  b.Text("name", r.Name);
  b.Text("hook_url", r.HookURL);
  b.Text("api_key", r.APIKey);
  b.Text("level", r.Level);
  b.Text("rule_id", r.RuleID);
  b.Text("group", r.Group);
  b.Text("event_location", r.EventLocation);
  b.Text("alert_format", r.AlertFormat);
  b.Text("max_log", r.MaxLog);
}

static void Bind(Binder& b, TVTevraConfigLabel& r) {
  b.OwnText(r.Value);
  b.Attr("key", r.Key);
  b.Attr("hidden", r.Hidden);
}

static void Bind(Binder& b, TVTevraConfigLabels& r) { b.Records("label", r.Label); }

// Reads key and text but has no hidden attribute, unlike the label entries of the labels section,
// which is why the two label records are separate types.
static void Bind(Binder& b, TVTevraConfigLocalfileLabel& r) {
  b.OwnText(r.Value);
  b.Attr("key", r.Key);
}

static void Bind(Binder& b, TVTevraConfigLocalfile& r) {
  b.Text("log_format", r.LogFormat);
  b.Text("location", r.Location);
  b.Text("command", r.Command);
  b.Text("alias", r.Alias);
  b.Text("frequency", r.Frequency);
  b.Text("check_diff", r.CheckDiff);
  b.Text("only-future-events", r.OnlyFutureEvents);
  b.Text("query", r.Query);
  b.Records("label", r.Label);
  b.Text("reconnect_time", r.ReconnectTime);
  b.Text("ignore_binaries", r.IgnoreBinaries);
}

static void Bind(Binder& b, TVTevraConfigLogFormat& r) { b.Text("log_format", r.LogFormat); }

static void Bind(Binder& b, TVTevraConfigLogging& r) { b.Records("log_format", r.LogFormat); }

static void Bind(Binder& b, TVTevraConfigRemote& r) {
  b.Text("connection", r.Connection);
  b.Text("port", r.Port);
  b.Text("protocol", r.Protocol);
  // Address lists repeat the element, one entry for each, in contrast to the single-valued
  // local_ip below.
  b.Texts("allowed-ips", r.AllowedIPs);
  b.Texts("denied-ips", r.DeniedIPs);
  b.Text("local_ip", r.LocalIP);
  b.Text("ipv6", r.IPv6);
}

static void Bind(Binder& b, TVTevraConfigReports& r) {
  b.Text("group", r.Group);
  b.Text("categories", r.Categories);
  b.Text("rule", r.Rule);
  b.Text("level", r.Level);
  b.Text("location", r.Location);
  b.Text("srcip", r.SrcIP);
  b.Text("user", r.User);
  b.Text("title", r.Title);
  b.Text("email_to", r.EmailTo);
  b.Text("showlogs", r.ShowLogs);
}

static void Bind(Binder& b, TVTevraConfigRootcheck& r) {
  b.Text("base_directory", r.BaseDirectory);
  b.Text("frequency", r.Frequency);
  b.Text("rootkit_files", r.RootkitFiles);
  b.Text("rootkit_trojans", r.RootkitTrojans);
  b.Texts("system_audit", r.SystemAudit);
  b.Texts("windows_audit", r.WindowsAudit);
  b.Texts("windows_apps", r.WindowsApps);
  b.Texts("windows_malware", r.WindowsMalware);
  b.Text("scanall", r.ScanAll);
  b.Text("disabled", r.Disabled);
  b.Text("check_dev", r.CheckDev);
  b.Text("check_files", r.CheckFiles);
  b.Text("check_if", r.CheckIf);
  b.Text("check_pids", r.CheckPids);
  b.Text("check_policy", r.CheckPolicy);
  b.Text("check_ports", r.CheckPorts);
  b.Text("check_sys", r.CheckSys);
  b.Text("check_trojans", r.CheckTrojans);
  b.Text("check_unixaudit", r.CheckUnixAudit);
  b.Text("check_winapps", r.CheckWinApps);
  b.Text("check_winaudit", r.CheckWinAudit);
  b.Text("check_winmalware", r.CheckWinMalware);
  b.Text("skip_nfs", r.SkipNFS);
}

// The directory is the element's text and pattern is an attribute beside it, so the two must be
// read together from one record.
static void Bind(Binder& b, TVTevraConfigRulesDir& r) {
  b.OwnText(r.Value);
  b.Attr("pattern", r.Pattern);
}

static void Bind(Binder& b, TVTevraConfigRules& r) {
  b.Record("decoder_dir", r.DecoderDir);
  b.Record("rule_dir", r.RuleDir);
  b.Text("include", r.Include);
  b.Text("rule", r.Rule);
  b.Text("decoder", r.Decoder);
  b.Texts("list", r.List);
}

static void Bind(Binder& b, TVTevraConfigSocket& r) {
  b.Text("name", r.Name);
  b.Text("location", r.Location);
  b.Text("mode", r.Mode);
  b.Text("prefix", r.Prefix);
}

static void Bind(Binder& b, TVTevraConfigSyslogOutput& r) {
  b.Text("server", r.Server);
  b.Text("port", r.Port);
  b.Text("level", r.Level);
  b.Text("group", r.Group);
  b.Text("rule_id", r.RuleID);
  b.Text("location", r.Location);
  b.Text("use_fqdn", r.UseFQDN);
  b.Text("format", r.Format);
}

// Wrapper for the policies element, kept as a record of its own because the list sits one level
// below sca. Two policy elements inside policies give two entries in Policies.Policy.
static void Bind(Binder& b, TVTevraConfigSCAPolicies& r) { b.Texts("policy", r.Policy); }

static void Bind(Binder& b, TVTevraConfigSCA& r) {
  b.Text("enabled", r.Enabled);
  b.Text("scan_on_start", r.ScanOnStart);
  b.Text("interval", r.Interval);
  b.Text("skip_nfs", r.SkipNFS);
  b.Record("policies", r.Policies);
}

static void Bind(Binder& b, TVTevraConfigVulnerabilityProviderOS& r) {
  b.OwnText(r.Value);
  b.Attr("path", r.Path);
}

// The name is an attribute while the other settings are child elements. There are two different
// paths: this record's comes from a path child element, and the one in each OS entry comes from
// the path attribute of an os element.
static void Bind(Binder& b, TVTevraConfigVulnerabilityProvider& r) {
  b.Attr("name", r.Name);
  b.Records("os", r.OS);
  b.Text("path", r.Path);
  b.Text("enabled", r.Enabled);
  b.Text("update_interval", r.UpdateInterval);
  b.Text("update_from_year", r.UpdateFromYear);
}

static void Bind(Binder& b, TVTevraConfigVulnerabilityDetector& r) {
  b.Text("enabled", r.Enabled);
  b.Text("interval", r.Interval);
  b.Text("ignore_time", r.IgnoreTime);
  b.Text("run_on_start", r.RunOnStart);
  b.Records("provider", r.Provider);
}

// Picks the record by Is43, which is read here and not worked out from the element, so it must be
// set before decoding starts. BindCustom keeps a client object that is already present, so a flag
// set on it in advance still holds here; an object created there has the default flag.
toolchains::Status TVTevraConfigClient::UnmarshalXML(const pugi::xml_node& element) {
  if (Is43) {
    // Created only when empty, so a second client element is decoded into the same record. An
    // unconditional emplace would throw away what the first one had filled in.
    if (!Client43) Client43.emplace();
    return xml::Decode(element, *Client43);
  }
  if (!Client42) Client42.emplace();
  return xml::Decode(element, *Client42);
}

// Optional section with its own element reader: created on first use.
template <class R>
static void BindCustom(Binder& b, std::string_view name, std::optional<R>& out) {
  // The callback refers to the optional inside the caller's record, not to a local of this
  // function, so it remains usable after BindCustom returns for as long as that record lives.
  b.Element(name, [&out](const pugi::xml_node& e) {
    // Keeping an existing object is what lets wodle elements accumulate. With a "command" wodle
    // followed by an "osquery" one, the first call creates the object and the second reuses it,
    // ending with one entry in each list. Replacing the object each time would leave just the last
    // element.
    if (!out) out.emplace();
    return out->UnmarshalXML(e);
  });
}

// Root table of the sections found directly under tevra_config. To add a section, declare its Bind
// above this function and give it a line here; without that line its Bind is not reached from the
// root.
static void Bind(Binder& b, TVTevraConfig& r) {
  b.Record("global", r.Global);
  b.Optional("database_output", r.DatabaseOutput);
  b.Record("syscheck", r.Syscheck);
  b.Records("command", r.Command);
  b.Records("active-response", r.ActiveResponse);
  b.Records("agentless", r.Agentless);
  b.Record("alerts", r.Alerts);
  b.Optional("auth", r.Auth);
  // A plain Bind lists fixed names for one record type, which cannot express a layout chosen by a
  // flag, so client supplies its own reader.
  BindCustom(b, "client", r.Client);
  b.Optional("vc_cluster", r.VcCluster);
  b.Records("email_alerts", r.EmailAlerts);
  b.Optional("integration", r.Integration);
  b.Optional("labels", r.Labels);
  b.Records("localfile", r.Localfile);
  b.Record("logging", r.Logging);
  b.Records("remote", r.Remote);
  b.Optional("reports", r.Reports);
  b.Optional("rootcheck", r.Rootcheck);
  b.Record("rules", r.Rules);
  b.Optional("ruleset", r.Ruleset);
  b.Optional("socket", r.Socket);
  b.Records("syslog_output", r.SyslogOutput);
  b.Optional("sca", r.SCA);
  // This is the standalone section. A wodle element whose name is "vulnerability-detector" is a
  // different record and ends up in a list inside r.Wodle, so a search for detector settings has
  // to look in both places.
  b.Optional("vulnerability-detector", r.VulnerabilityDetector);
  BindCustom(b, "wodle", r.Wodle);
}

// Fills out in place. A failure deep inside, such as an unknown wodle name, comes back as the
// returned Status after earlier elements may already have been stored, so out should be used only
// when the Status reports success.
toolchains::Status DecodeTevraConfigElement(const pugi::xml_node& element, TVTevraConfig& out) {
  return xml::Decode(element, out);
}

}  // namespace vt_tevra
