// Bindings of the ten wodle records to their element names, and the `wodle`
// element reader that routes each element to its list by `name` attribute.
#include <fmt/format.h>

#include "toolchains/base/go_format.hpp"
#include "vt_cluster_daemon/vt_cluster_components/vt_tevra/config_wodle.hpp"
#include "vt_cluster_daemon/vt_cluster_components/vt_tevra/xml_binder.hpp"

namespace vt_tevra {

using xml::Binder;

// Turns each wodle element into a typed record and files it in the list that matches its name
// attribute. TVTevraConfigWodle::UnmarshalXML finds the name, Route compares it with the known
// keys, and Append adds an empty record to the chosen list and has xml::Decode fill it according
// to the Bind overloads. One TVTevraConfigWodle is shared by successive calls, so its lists grow
// with each element while Name is overwritten. A missing or unknown name gives a failed Status.
static void Bind(Binder& b, TVTevraConfigWodleAgentKeyPolling& r) {
  // The other records that Route can choose also bind the name attribute; this one does not, so
  // its kind is known just from the list it sits in.
  b.Text("enabled", r.Enabled);
  b.Text("timeout", r.Timeout);
  b.Text("exec_path", r.ExecPath);
  b.Text("socket", r.Socket);
  b.Text("threads", r.Threads);
  b.Text("queuesize", r.QueueSize);
  b.Text("force_insert", r.ForceInsert);
}

// Here type is the attribute and name a child element, the reverse of what the enclosing wodle
// might suggest, since that one takes its name from an attribute.
static void Bind(Binder& b, TVTevraConfigWodleAWSS3Bucket& r) {
  b.Attr("type", r.Type);
  b.Text("name", r.Name);
  b.Text("aws_account_id", r.AWSAccountID);
  b.Text("aws_account_alias", r.AWSAccountAlias);
  b.Text("access_key", r.AccessKey);
  b.Text("secret_key", r.SecretKey);
  b.Text("aws_profile", r.AWSProfile);
  b.Text("iam_role_arn", r.IAMRoleARN);
  b.Text("path", r.Path);
  b.Text("only_logs_after", r.OnlyLogsAfter);
  b.Text("regions", r.Regions);
  b.Text("aws_organization_id", r.AWSOrganizationID);
}

static void Bind(Binder& b, TVTevraConfigWodleAWSS3& r) {
  b.Attr("name", r.Name);
  b.Text("disabled", r.Disabled);
  b.Text("interval", r.Interval);
  // The bucket record has access_key and secret_key fields too. The two levels are bound
  // separately, and nothing here copies a value from one to the other.
  b.Text("access_key", r.AccessKey);
  b.Text("secret_key", r.SecretKey);
  b.Text("remove_from_bucket", r.RemoveFromBucket);
  b.Text("run_on_start", r.RunOnStart);
  b.Text("skip_on_error", r.SkipOnError);
  b.Records("bucket", r.Bucket);
}

static void Bind(Binder& b, TVTevraConfigWodleAzureRequest& r) {
  b.Text("tag", r.Tag);
  b.Text("query", r.Query);
  b.Text("workspace", r.Workspace);
  b.Text("timeout", r.Timeout);
  b.Text("time_offset", r.TimeOffset);
}

static void Bind(Binder& b, TVTevraConfigWodleAzureApp& r) {
  b.Text("application_id", r.ApplicationID);
  b.Text("application_key", r.ApplicationKey);
  b.Text("auth_path", r.AuthPath);
  b.Text("tenantdomain", r.TenantDomain);
  b.Record("request", r.Request);
}

static void Bind(Binder& b, TVTevraConfigWodleAzureContainer& r) {
  b.Attr("name", r.Name);
  b.Text("blobs", r.Blobs);
  b.Text("content_type", r.ContentType);
  b.Text("timeout", r.Timeout);
  b.Text("time_offset", r.TimeOffset);
}

static void Bind(Binder& b, TVTevraConfigWodleAzureStorage& r) {
  b.Text("account_name", r.AccountName);
  b.Text("account_key", r.AccountKey);
  b.Text("auth_path", r.AuthPath);
  b.Text("tag", r.Tag);
  b.Record("container", r.Container);
}

// The timeout here is separate from those in the nested request and container records. A value
// given only at this level leaves the nested fields empty, so any fallback is up to the code that
// reads them.
static void Bind(Binder& b, TVTevraConfigWodleAzureLogs& r) {
  b.Attr("name", r.Name);
  b.Text("disabled", r.Disabled);
  b.Text("run_on_start", r.RunOnStart);
  b.Text("day", r.Day);
  b.Text("wday", r.WDay);
  b.Text("time", r.Time);
  b.Text("timeout", r.Timeout);
  b.Record("log_analytics", r.LogAnalytics);
  b.Record("graph", r.Graph);
  b.Record("storage", r.Storage);
}

static void Bind(Binder& b, TVTevraConfigWodleCISCATContent& r) {
  b.Attr("type", r.Type);
  b.Attr("path", r.Path);
  b.Text("timeout", r.Timeout);
  b.Text("profile", r.Profile);
}

static void Bind(Binder& b, TVTevraConfigWodleCISCAT& r) {
  b.Attr("name", r.Name);
  b.Text("disabled", r.Disabled);
  b.Text("java_path", r.JavaPath);
  b.Text("ciscat_path", r.CISCATPath);
  b.Text("interval", r.Interval);
  // Spelled with hyphens here and in open-scap, but with underscores in syscollector, while
  // several other wodles use run_on_start. The strings follow each wodle's own element names and
  // are not interchangeable.
  b.Text("scan-on-start", r.ScanOnStart);
  b.Text("day", r.Day);
  b.Text("wday", r.WDay);
  b.Text("time", r.Time);
  b.Records("content", r.Content);
}

static void Bind(Binder& b, TVTevraConfigWodleCommand& r) {
  b.Attr("name", r.Name);
  b.Text("disabled", r.Disabled);
  b.Text("tag", r.Tag);
  b.Text("command", r.Command);
  b.Text("interval", r.Interval);
  b.Text("ignore_output", r.IgnoreOutput);
  b.Text("run_on_start", r.RunOnStart);
  b.Text("timeout", r.Timeout);
  b.Text("verify_md5", r.VerifyMD5);
  b.Text("verify_sha1", r.VerifySHA1);
  b.Text("verify_sha256", r.VerifySHA256);
  b.Text("skip_verification", r.SkipVerification);
}

static void Bind(Binder& b, TVTevraConfigWodleDockerListener& r) {
  b.Attr("name", r.Name);
  b.Text("disabled", r.Disabled);
  b.Text("run_on_start", r.RunOnStart);
  b.Text("attempts", r.Attempts);
}

// Mixes attributes (type, path) with child elements. Unlike the cis-cat content record, which
// holds a single profile, this one collects a list: two profile elements give two entries.
static void Bind(Binder& b, TVTevraConfigWodleOscapContent& r) {
  b.Attr("type", r.Type);
  b.Attr("path", r.Path);
  b.Text("timeout", r.Timeout);
  b.Text("xccdf-id", r.XCCDFID);
  b.Text("oval-id", r.OVALID);
  b.Text("datastream-id", r.DatastreamID);
  b.Text("cpe", r.CPE);
  b.Texts("profile", r.Profile);
}

static void Bind(Binder& b, TVTevraConfigWodleOscap& r) {
  b.Attr("name", r.Name);
  b.Text("disabled", r.Disabled);
  b.Text("timeout", r.Timeout);
  b.Text("interval", r.Interval);
  b.Text("scan-on-start", r.ScanOnStart);
  b.Records("content", r.Content);
}

// The pack's name is an attribute and its value is the element's own text, so a pack element has
// no child elements to bind.
static void Bind(Binder& b, TVTevraConfigWodleOSQueryPack& r) {
  b.Attr("name", r.Name);
  b.OwnText(r.Value);
}

static void Bind(Binder& b, TVTevraConfigWodleOSQuery& r) {
  b.Attr("name", r.Name);
  b.Text("disabled", r.Disabled);
  b.Text("run_daemon", r.RunDaemon);
  b.Text("bin_path", r.BinPath);
  b.Text("log_path", r.LogPath);
  b.Text("config_path", r.ConfigPath);
  b.Text("add_labels", r.AddLabels);
  b.Records("pack", r.Pack);
}

static void Bind(Binder& b, TVTevraConfigWodleSysCollector& r) {
  b.Attr("name", r.Name);
  b.Text("disabled", r.Disabled);
  b.Text("interval", r.Interval);
  b.Text("scan_on_start", r.ScanOnStart);
  b.Text("hardware", r.Hardware);
  b.Text("os", r.OS);
  b.Text("network", r.Network);
  b.Text("packages", r.Packages);
  b.Text("ports", r.Ports);
  b.Text("processes", r.Processes);
}

static void Bind(Binder& b, TVTevraConfigWodleFeedURL& r) {
  b.Attr("port", r.Port);
  b.OwnText(r.Value);
}

// Both url and path are bound, and neither excludes the other. If a feed gives both, both fields
// are filled and the choice is left to the reader of the record.
static void Bind(Binder& b, TVTevraConfigWodleVulnerabilityFeed& r) {
  b.Attr("name", r.Name);
  b.Text("disabled", r.Disabled);
  b.Text("update_interval", r.UpdateInterval);
  b.Record("url", r.URL);
  b.Text("path", r.Path);
  b.Text("allow", r.Allow);
  b.Text("update_from_year", r.UpdateFromYear);
}

static void Bind(Binder& b, TVTevraConfigWodleVulnerabilityDetector& r) {
  b.Attr("name", r.Name);
  b.Text("disabled", r.Disabled);
  b.Text("interval", r.Interval);
  b.Text("run_on_start", r.RunOnStart);
  b.Text("ignore_time", r.IgnoreTime);
  b.Records("feed", r.Feed);
}

// The record is added first and decoded in place through the reference that emplace_back returns.
// If decoding fails, the partly filled record stays in the list, so the lists are meaningful only
// after a successful Status.
template <class R>
static toolchains::Status Append(const pugi::xml_node& element, std::vector<R>& list) {
  return xml::Decode(element, list.emplace_back());
}

// Decodes `element` into the list whose key is `name`; nullopt when none is.
static std::optional<toolchains::Status> Route(TVTevraConfigWodle& w, std::string_view name,
                                               const pugi::xml_node& element) {
  // The result has two layers: nullopt means that no key matched, while a Status, even a failed
  // one, means that the key was known and decoding was tried. A new kind of wodle needs a record
  // with its Bind, a list in TVTevraConfigWodle and a comparison here.
  if (name == "agent-key-polling") return Append(element, w.WodleAgentKeyPolling);
  if (name == "aws-s3") return Append(element, w.WodleAWSS3);
  if (name == "azure-logs") return Append(element, w.WodleAzureLogs);
  if (name == "cis-cat") return Append(element, w.WodleCISCAT);
  if (name == "command") return Append(element, w.WodleCommand);
  if (name == "docker-listener") return Append(element, w.WodleDockerListener);
  if (name == "open-scap") return Append(element, w.WodleOscap);
  if (name == "osquery") return Append(element, w.WodleOSQuery);
  if (name == "syscollector") return Append(element, w.WodleSysCollector);
  if (name == "vulnerability-detector") return Append(element, w.WodleVulnerabilityDetector);
  return std::nullopt;
}

toolchains::Status TVTevraConfigWodle::UnmarshalXML(const pugi::xml_node& element) {
  // Tracked apart from Name, which may still hold the value of an earlier wodle element. It also
  // separates a missing attribute from name="", which counts as named and then fails as an unknown
  // name.
  bool named = false;
  // Runs through all attributes without stopping at a match, so the last one wins: "command"
  // followed by a second name attribute "osquery" is routed as osquery.
  for (const pugi::xml_attribute& attr : element.attributes()) {
    if (xml::LocalName(attr.name()) == "name") {
      Name = attr.value();
      named = true;
    }
  }
  if (!named) {
    return toolchains::Fail("xml: wodle element was not consumed: it has no name attribute");
  }
  // Route receives a view into Name, which stays valid because Route appends to the lists and does
  // not change Name. The inner Status is returned as it is, so bad content in a known wodle is not
  // reported as an unknown name.
  if (auto routed = Route(*this, Name, element)) return *routed;
  return toolchains::Fail(fmt::format("xml: wodle element was not consumed: unknown wodle name {}",
                                      toolchains::QuoteText(Name)));
}

}  // namespace vt_tevra
