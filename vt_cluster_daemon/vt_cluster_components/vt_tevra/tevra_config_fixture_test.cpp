// Loads a complete manager configuration, as a worker host would have it, and
// checks fields of every section, nested records and attribute-carrying lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vt_cluster_daemon/vt_cluster_components/vt_tevra/test_files.hpp"
#include "vt_cluster_daemon/vt_cluster_components/vt_tevra/tevra_config.hpp"

namespace vt_tevra {
namespace {

using Texts = std::vector<std::string>;

// One raw string holds the whole sample, so quotes and backslashes stand as they do in a file; a
// closing parenthesis followed by a double quote would end it early. The tests below depend on the
// order of elements here, since lists are checked by index. The block after the first closing root
// tag sets node_type to master: if it were ever read, it would overwrite worker and the cluster
// test would fail.
constexpr const char* kWorkerConf = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- Tevra manager configuration -->
<tevra_config>
  <global>
    <jsonout_output>yes</jsonout_output>
    <logall>no</logall>
    <email_notification>no</email_notification>
    <smtp_server>smtp.example.com</smtp_server>
    <email_from>tevra@example.com</email_from>
    <email_to>soc@example.com</email_to>
    <email_maxperhour>12</email_maxperhour>
    <white_list>127.0.0.1</white_list>
    <white_list>^localhost.localdomain$</white_list>
    <white_list>10.0.0.2</white_list>
  </global>
  <database_output>
    <hostname>db.local</hostname>
    <type>mysql</type>
  </database_output>
  <alerts>
    <log_alert_level>3</log_alert_level>
    <email_alert_level>12</email_alert_level>
  </alerts>
  <logging>
    <log_format><log_format>plain</log_format></log_format>
    <log_format><log_format>json</log_format></log_format>
  </logging>
  <remote>
    <connection>secure</connection>
    <port>1514</port>
    <protocol>tcp</protocol>
    <allowed-ips>10.0.0.0/8</allowed-ips>
    <allowed-ips>192.168.0.0/16</allowed-ips>
    <denied-ips>10.9.9.9</denied-ips>
  </remote>
  <remote>
    <connection>syslog</connection>
    <port>514</port>
  </remote>
  <client>
    <server-ip>10.0.0.1</server-ip>
    <port>1514</port>
    <config-profile>centos</config-profile>
    <config-profile>centos7</config-profile>
    <notify_time>10</notify_time>
    <time-reconnect>60</time-reconnect>
  </client>
  <vc_cluster>
    <node_type>worker</node_type>
    <client_dst_port>31000</client_dst_port>
    <master_ip>10.0.0.1</master_ip>
    <disabled>no</disabled>
  </vc_cluster>
  <email_alerts>
    <email_to>ops@example.com</email_to>
    <level>10</level>
    <group>sshd,</group>
    <group>pam,</group>
    <do_not_delay />
  </email_alerts>
  <integration>
    <name>slack</name>
    <hook_url>https://hooks.example.com/x</hook_url>
    <alert_format>json</alert_format>
  </integration>
  <labels>
    <label key="aws.instance-id">i-052a1838c</label>
    <label key="network.mac" hidden="yes">02:42:ac:11:00:02</label>
  </labels>
  <rootcheck>
    <disabled>no</disabled>
    <check_files>yes</check_files>
    <rootkit_files>etc/rootcheck/rootkit_files.txt</rootkit_files>
    <system_audit>etc/rootcheck/system_audit_rcl.txt</system_audit>
    <system_audit>etc/rootcheck/system_audit_ssh.txt</system_audit>
    <frequency>43200</frequency>
    <skip_nfs>yes</skip_nfs>
  </rootcheck>
  <wodle name="open-scap">
    <disabled>yes</disabled>
    <interval>1d</interval>
    <content type="xccdf" path="ssg-centos-7-ds.xml">
      <profile>xccdf_org.ssgproject.content_profile_pci-dss</profile>
      <profile>xccdf_org.ssgproject.content_profile_common</profile>
    </content>
  </wodle>
  <wodle name="cis-cat">
    <disabled>yes</disabled>
    <ciscat_path>wodles/ciscat</ciscat_path>
    <content type="xccdf" path="benchmarks/CIS_Ubuntu.xml">
      <profile>xccdf_org.cisecurity.benchmarks_profile_Level_2_-_Server</profile>
    </content>
  </wodle>
  <wodle name="osquery">
    <disabled>yes</disabled>
    <config_path>/etc/osquery/osquery.conf</config_path>
    <pack name="hardware">/usr/share/osquery/packs/hardware.conf</pack>
  </wodle>
  <wodle name="syscollector">
    <disabled>no</disabled>
    <interval>1h</interval>
    <scan_on_start>yes</scan_on_start>
    <packages>yes</packages>
  </wodle>
  <wodle name="aws-s3">
    <disabled>no</disabled>
    <interval>10m</interval>
    <bucket type="cloudtrail">
      <name>trail-bucket</name>
      <aws_profile>default</aws_profile>
      <regions>us-east-1,us-east-2</regions>
    </bucket>
    <bucket type="guardduty"><name>gd-bucket</name></bucket>
  </wodle>
  <wodle name="azure-logs">
    <disabled>no</disabled>
    <log_analytics>
      <auth_path>/var/tevra/wodles/azure/credentials</auth_path>
      <tenantdomain>example.onmicrosoft.com</tenantdomain>
      <request>
        <query>AzureActivity</query>
        <workspace>ws-1</workspace>
        <time_offset>1d</time_offset>
      </request>
    </log_analytics>
    <storage>
      <account_name>store</account_name>
      <container name="insights-operational-logs"><blobs>.json</blobs></container>
    </storage>
  </wodle>
  <wodle name="vulnerability-detector">
    <disabled>yes</disabled>
    <feed name="ubuntu-18">
      <disabled>no</disabled>
      <url port="8080">http://feeds.local/bionic.xml</url>
    </feed>
    <feed name="redhat"><update_from_year>2010</update_from_year></feed>
  </wodle>
  <sca>
    <enabled>yes</enabled>
    <interval>12h</interval>
    <policies>
      <policy>cis_debian9.yml</policy>
      <policy>system_audit_ssh.yml</policy>
    </policies>
  </sca>
  <vulnerability-detector>
    <enabled>no</enabled>
    <provider name="canonical">
      <enabled>no</enabled>
      <os>trusty</os>
      <os path="/local/bionic.xml">bionic</os>
      <update_interval>1h</update_interval>
    </provider>
  </vulnerability-detector>
  <syscheck>
    <disabled>no</disabled>
    <frequency>43200</frequency>
    <scan_on_start>yes</scan_on_start>
    <alert_new_files>yes</alert_new_files>
    <directories check_all="yes" realtime="yes" report_changes="yes">/etc,/usr/bin,/usr/sbin</directories>
    <directories check_all="yes" whodata="yes" restrict=".conf$">/bin,/sbin</directories>
    <ignore>/etc/mtab</ignore>
    <ignore type="sregex">.log$|.swp$</ignore>
    <windows_registry arch="both">HKEY_LOCAL_MACHINE\Software\Classes\batfile</windows_registry>
    <registry_ignore type="sregex">\Enum$</registry_ignore>
    <skip_nfs>yes</skip_nfs>
  </syscheck>
  <command>
    <name>disable-account</name>
    <executable>disable-account.sh</executable>
    <expect>user</expect>
    <timeout_allowed>yes</timeout_allowed>
  </command>
  <command>
    <name>firewall-drop</name>
    <executable>firewall-drop.sh</executable>
  </command>
  <active-response>
    <command>firewall-drop</command>
    <location>local</location>
    <rules_id>5712</rules_id>
    <rules_id>5720</rules_id>
    <rules_group>authentication_failed</rules_group>
    <timeout>600</timeout>
    <repeated_offenders>30,60,120</repeated_offenders>
  </active-response>
  <agentless>
    <type>ssh_integrity_check_linux</type>
    <frequency>3600</frequency>
    <host>admin@192.168.1.10</host>
    <state>periodic</state>
    <arguments>/etc /usr/bin</arguments>
  </agentless>
  <localfile>
    <log_format>syslog</log_format>
    <location>/var/log/auth.log</location>
    <label key="@source">auth</label>
    <label key="env">prod</label>
  </localfile>
  <localfile>
    <log_format>command</log_format>
    <command>df -P</command>
    <frequency>360</frequency>
  </localfile>
  <localfile>
    <log_format>full_command</log_format>
    <command>netstat -tulpn | sort</command>
    <alias>netstat listening ports</alias>
    <only-future-events>no</only-future-events>
  </localfile>
  <ruleset>
    <decoder_dir pattern=".xml$">ruleset/decoders</decoder_dir>
    <rule_dir>ruleset/rules</rule_dir>
    <list>etc/lists/audit-keys</list>
    <list>etc/lists/security-eventchannel</list>
  </ruleset>
  <rules>
    <include>rules_config.xml</include>
  </rules>
  <auth>
    <disabled>no</disabled>
    <port>1515</port>
    <use_password>no</use_password>
    <ssl_manager_cert>etc/sslmanager.cert</ssl_manager_cert>
    <ciphers>HIGH:!ADH:!EXP:!MD5:!RC4:!3DES:!CAMELLIA:@STRENGTH</ciphers>
  </auth>
  <reports>
    <group>syscheck</group>
    <title>Daily report: File changes</title>
    <email_to>reports@example.com</email_to>
  </reports>
  <socket>
    <name>custom</name>
    <location>/var/run/custom.sock</location>
    <mode>udp</mode>
  </socket>
  <syslog_output>
    <server>192.168.1.240</server>
    <port>514</port>
    <format>json</format>
  </syslog_output>
  <syslog_output>
    <server>192.168.1.241</server>
    <level>9</level>
  </syslog_output>
</tevra_config>

<tevra_config>
  <!-- a second block, never read -->
  <vc_cluster><node_type>master</node_type></vc_cluster>
</tevra_config>
)";

// GoogleTest builds a new fixture object for each TEST_F, so each test writes and loads its own
// copy of the sample and cannot see changes made by another test.
class FullConfigTest : public ::testing::Test {
 protected:
  // Write closes its stream before it returns the path, so FromFile sees the complete text. A
  // fatal failure in SetUp makes GoogleTest skip the test body, which keeps the tests from
  // examining a record that was never filled. The error message is built only when the check
  // fails, as error() may not be used on a result that holds a value.
  void SetUp() override {
    const auto status = config_.FromFile(dir_.Write("tevra.conf", kWorkerConf));
    ASSERT_TRUE(status.has_value()) << status.error().message();
  }
  // Inside vt_tevra the plain name testing finds vt_tevra::testing, which is why GoogleTest's own
  // base class is written with a leading "::" above. Writing ::testing::TempDir here would name a
  // GoogleTest function instead.
  testing::TempDir dir_;
  TVTevraConfig config_;
};

// Neither FromFile nor ParseTevraConfig calls ValidateClusterConfig directly, so the test runs it
// on the loaded section as a separate step.
TEST_F(FullConfigTest, ClusterSectionIsLoadedAndValid) {
  const TVTevraConfigCluster cluster = config_.ClusterSection();
  // The values stand in the order node type, port, master address, disabled flag. The first one
  // being "worker" also shows that the second root block was left out.
  EXPECT_EQ(cluster, (TVTevraConfigCluster{"worker", "31000", "10.0.0.1", "no"}));
  EXPECT_TRUE(cluster.ValidateClusterConfig().has_value());
}

// Covers single-valued sections, optional ones and lists of records together. Numbers such as "12"
// are compared as strings because the record keeps them as text.
TEST_F(FullConfigTest, ManagerSections) {
  EXPECT_EQ(config_.Global.SMTPServer, "smtp.example.com");
  EXPECT_EQ(config_.Global.EmailMaxPerHour, "12");
  EXPECT_EQ(config_.Global.WhiteList, (Texts{"127.0.0.1", "^localhost.localdomain$", "10.0.0.2"}));
  // The sample's global section has no element for this field, and that is no error: the field
  // just stays empty.
  EXPECT_EQ(config_.Global.GeoIPDB, "");
  // The check has to be an ASSERT, which leaves the test on failure, because the next line
  // dereferences the optional and doing so on an empty one is undefined. The size checks further
  // down guard the indexing in the same way.
  ASSERT_TRUE(config_.DatabaseOutput.has_value());
  EXPECT_EQ(config_.DatabaseOutput->Type, "mysql");
  EXPECT_EQ(config_.Alerts.EmailAlertLevel, "12");
  ASSERT_TRUE(config_.Auth.has_value());
  EXPECT_EQ(config_.Auth->Ciphers, "HIGH:!ADH:!EXP:!MD5:!RC4:!3DES:!CAMELLIA:@STRENGTH");
  EXPECT_EQ(config_.Auth->SSLManagerCert, "etc/sslmanager.cert");
  ASSERT_EQ(config_.Command.size(), 2u);
  EXPECT_EQ(config_.Command[0].TimeoutAllowed, "yes");
  // The index shows that records keep file order: disable-account comes first in the sample and
  // firewall-drop second.
  EXPECT_EQ(config_.Command[1].Name, "firewall-drop");
  ASSERT_EQ(config_.ActiveResponse.size(), 1u);
  // Only repeated elements make list entries. Two rules_id elements give two strings, while
  // "30,60,120" inside one repeated_offenders element stays a single string with its commas.
  EXPECT_EQ(config_.ActiveResponse[0].RulesID, (Texts{"5712", "5720"}));
  EXPECT_EQ(config_.ActiveResponse[0].RulesGroup, (Texts{"authentication_failed"}));
  EXPECT_EQ(config_.ActiveResponse[0].RepeatedOffenders, "30,60,120");
  ASSERT_EQ(config_.Agentless.size(), 1u);
  EXPECT_EQ(config_.Agentless[0].Arguments, "/etc /usr/bin");
}

// The client record has two possible layouts, Client42 and Client43, chosen by Is43. Loading a
// file leaves Is43 false, so only Client42 is filled, and code that reads the client section after
// FromFile has to look there.
TEST_F(FullConfigTest, ClientUsesTheOldLayout) {
  ASSERT_TRUE(config_.Client.has_value());
  EXPECT_FALSE(config_.Client->Is43);
  EXPECT_FALSE(config_.Client->Client43.has_value());
  ASSERT_TRUE(config_.Client->Client42.has_value());
  // The reference is bound only after the ASSERT above has shown that Client42 holds a value. It
  // stays valid because config_ is not reloaded during the test.
  const TVTevraConfigClient42& client = *config_.Client->Client42;
  EXPECT_EQ(client.ServerIP, "10.0.0.1");
  // In this layout a repeated config-profile element builds a list. The Client43 layout keeps a
  // single text for the same element, so the two fields are not interchangeable.
  EXPECT_EQ(client.ConfigProfile, (Texts{"centos", "centos7"}));
  EXPECT_EQ(client.TimeReconnect, "60");
}

TEST_F(FullConfigTest, OutputSections) {
  ASSERT_EQ(config_.EmailAlerts.size(), 1u);
  // The trailing commas belong to the element texts and are kept; a consumer that wants bare group
  // names has to strip them itself.
  EXPECT_EQ(config_.EmailAlerts[0].Group, (Texts{"sshd,", "pam,"}));
  // This text does not occur in the sample. The reader stores it as a marker when the do_not_delay
  // element is present, so presence can be told from absence, which leaves the field empty as the
  // next line shows for do_not_group.
  EXPECT_EQ(config_.EmailAlerts[0].DoNotDelay, "SELFCLOSED");
  EXPECT_EQ(config_.EmailAlerts[0].DoNotGroup, "");
  ASSERT_TRUE(config_.Integration.has_value());
  EXPECT_EQ(config_.Integration->HookURL, "https://hooks.example.com/x");
  ASSERT_TRUE(config_.Reports.has_value());
  EXPECT_EQ(config_.Reports->Title, "Daily report: File changes");
  ASSERT_TRUE(config_.Socket.has_value());
  EXPECT_EQ(config_.Socket->Mode, "udp");
  ASSERT_EQ(config_.SyslogOutput.size(), 2u);
  // The two syslog_output elements set different children: the first has a format and no level,
  // the second a level and no format. Each element gets a record of its own, so values from one do
  // not carry over to the other.
  EXPECT_EQ(config_.SyslogOutput[0].Format, "json");
  EXPECT_EQ(config_.SyslogOutput[1].Level, "9");
}

// Checks how element text and attributes share one record, and how lists nest inside lists, as
// with the labels of each localfile.
TEST_F(FullConfigTest, LogSections) {
  ASSERT_TRUE(config_.Labels.has_value());
  ASSERT_EQ(config_.Labels->Label.size(), 2u);
  // The values are the element text, then the key attribute, then the hidden attribute. This label
  // has no hidden attribute, so the third value is empty, while the second label has "yes" there.
  EXPECT_EQ(config_.Labels->Label[0], (TVTevraConfigLabel{"i-052a1838c", "aws.instance-id", ""}));
  EXPECT_EQ(config_.Labels->Label[1],
            (TVTevraConfigLabel{"02:42:ac:11:00:02", "network.mac", "yes"}));
  ASSERT_EQ(config_.Localfile.size(), 3u);
  EXPECT_EQ(config_.Localfile[0].Location, "/var/log/auth.log");
  // A localfile label is a different type from the labels above and is built from two values, text
  // and key. The sample writes key="@source" around the text auth, which becomes {"auth",
  // "@source"}.
  EXPECT_EQ(config_.Localfile[0].Label,
            (std::vector<TVTevraConfigLocalfileLabel>{{"auth", "@source"}, {"prod", "env"}}));
  // The three localfile records use different children depending on their log_format: a file
  // location in the first, a command in the other two. The loader puts them all in one list, so
  // the index is the only way the test tells them apart.
  EXPECT_EQ(config_.Localfile[1].Command, "df -P");
  EXPECT_EQ(config_.Localfile[1].Frequency, "360");
  EXPECT_EQ(config_.Localfile[2].Alias, "netstat listening ports");
  EXPECT_EQ(config_.Localfile[2].OnlyFutureEvents, "no");
  ASSERT_EQ(config_.Logging.LogFormat.size(), 2u);
  // The sample nests a log_format element inside another of the same name, hence the repeated
  // member. The outer elements make the list, and the inner text of the second one is "json".
  EXPECT_EQ(config_.Logging.LogFormat[1].LogFormat, "json");
  ASSERT_EQ(config_.Remote.size(), 2u);
  EXPECT_EQ(config_.Remote[0].AllowedIPs, (Texts{"10.0.0.0/8", "192.168.0.0/16"}));
  EXPECT_EQ(config_.Remote[0].DeniedIPs, (Texts{"10.9.9.9"}));
  EXPECT_EQ(config_.Remote[1].Connection, "syslog");
  // The ruleset and rules elements are decoded into the same type but separate fields. Ruleset is
  // optional and needs this check, whereas Rules is a plain member that can be read even when the
  // file lacks the element.
  ASSERT_TRUE(config_.Ruleset.has_value());
  // The pair is the element text followed by the pattern attribute. The rule_dir element in the
  // sample has no pattern, so only its text is checked on the next line.
  EXPECT_EQ(config_.Ruleset->DecoderDir, (TVTevraConfigRulesDir{"ruleset/decoders", ".xml$"}));
  EXPECT_EQ(config_.Ruleset->RuleDir.Value, "ruleset/rules");
  EXPECT_EQ(config_.Ruleset->List,
            (Texts{"etc/lists/audit-keys", "etc/lists/security-eventchannel"}));
  EXPECT_EQ(config_.Rules.Include, "rules_config.xml");
}

TEST_F(FullConfigTest, MonitoringSections) {
  const TVTevraConfigSyscheck& fim = config_.Syscheck;
  EXPECT_EQ(fim.Frequency, "43200");
  ASSERT_EQ(fim.Directories.size(), 2u);
  // A comma-separated set of paths remains one string. The list has two entries because there are
  // two directories elements, not because of the five paths they name.
  EXPECT_EQ(fim.Directories[0].Value, "/etc,/usr/bin,/usr/sbin");
  EXPECT_EQ(fim.Directories[0].Realtime, "yes");
  EXPECT_EQ(fim.Directories[0].ReportChanges, "yes");
  // The first directories element sets realtime and not whodata, the second the reverse. An empty
  // value here shows that the attributes of the two elements are not mixed up.
  EXPECT_EQ(fim.Directories[0].WhoData, "");
  EXPECT_EQ(fim.Directories[1].WhoData, "yes");
  EXPECT_EQ(fim.Directories[1].Restrict, ".conf$");
  // Each pair is the element text and the type attribute. The first ignore element has no type, so
  // its second value is empty, and a reader can tell it from the sregex entry by that.
  EXPECT_EQ(fim.Ignore, (std::vector<TVTevraConfigSyscheckIgnore>{{"/etc/mtab", ""},
                                                                  {".log$|.swp$", "sregex"}}));
  ASSERT_EQ(fim.WindowsRegistry.size(), 1u);
  EXPECT_EQ(fim.WindowsRegistry[0].Arch, "both");
  // The expected value is a raw literal so that its backslashes match the file's characters one
  // for one. XML gives the backslash no special meaning, so the loader passes it through.
  EXPECT_EQ(fim.WindowsRegistry[0].Value, R"(HKEY_LOCAL_MACHINE\Software\Classes\batfile)");
  ASSERT_EQ(fim.RegistryIgnore.size(), 1u);
  EXPECT_EQ(fim.RegistryIgnore[0].Type, "sregex");

  ASSERT_TRUE(config_.Rootcheck.has_value());
  EXPECT_EQ(config_.Rootcheck->SystemAudit,
            (Texts{"etc/rootcheck/system_audit_rcl.txt", "etc/rootcheck/system_audit_ssh.txt"}));
  EXPECT_EQ(config_.Rootcheck->CheckFiles, "yes");
  ASSERT_TRUE(config_.SCA.has_value());
  // The policy elements sit inside a policies wrapper, and the record mirrors this with a Policies
  // member that holds the list.
  EXPECT_EQ(config_.SCA->Policies.Policy, (Texts{"cis_debian9.yml", "system_audit_ssh.yml"}));
  // This is the top-level vulnerability-detector element. The sample also has a wodle with that
  // name, which lands in Wodle->WodleVulnerabilityDetector and is checked in the next test.
  ASSERT_TRUE(config_.VulnerabilityDetector.has_value());
  ASSERT_EQ(config_.VulnerabilityDetector->Provider.size(), 1u);
  const TVTevraConfigVulnerabilityProvider& provider = config_.VulnerabilityDetector->Provider[0];
  EXPECT_EQ(provider.Name, "canonical");
  EXPECT_EQ(provider.UpdateInterval, "1h");
  // The pair is the element text and the path attribute: os without a path gives {"trusty", ""},
  // and the one with a path gives {"bionic", "/local/bionic.xml"}.
  EXPECT_EQ(provider.OS, (std::vector<TVTevraConfigVulnerabilityProviderOS>{
                             {"trusty", ""}, {"bionic", "/local/bionic.xml"}}));
}

// All wodle elements share one TVTevraConfigWodle record. The name attribute decides which of its
// lists an element joins, so the seven wodles in the sample fill seven lists with one entry each,
// and the three lists without a matching element stay empty.
TEST_F(FullConfigTest, WodlesLandInTheirLists) {
  ASSERT_TRUE(config_.Wodle.has_value());
  const TVTevraConfigWodle& w = *config_.Wodle;
  // Name is overwritten by each wodle element, so it ends up with the name of the last one in the
  // file. Adding a wodle after vulnerability-detector in the sample would change this value.
  EXPECT_EQ(w.Name, "vulnerability-detector");
  EXPECT_TRUE(w.WodleAgentKeyPolling.empty());
  EXPECT_TRUE(w.WodleCommand.empty());
  EXPECT_TRUE(w.WodleDockerListener.empty());

  ASSERT_EQ(w.WodleOscap.size(), 1u);
  ASSERT_EQ(w.WodleOscap[0].Content.size(), 1u);
  EXPECT_EQ(w.WodleOscap[0].Content[0].Path, "ssg-centos-7-ds.xml");
  EXPECT_EQ(w.WodleOscap[0].Content[0].Profile.size(), 2u);
  ASSERT_EQ(w.WodleCISCAT.size(), 1u);
  EXPECT_EQ(w.WodleCISCAT[0].CISCATPath, "wodles/ciscat");
  ASSERT_EQ(w.WodleCISCAT[0].Content.size(), 1u);
  EXPECT_EQ(w.WodleCISCAT[0].Content[0].Type, "xccdf");
  ASSERT_EQ(w.WodleOSQuery.size(), 1u);
  // Here the name attribute comes first and the element text second, the opposite of the label
  // records, so the order of braces cannot be copied from one type to another.
  EXPECT_EQ(w.WodleOSQuery[0].Pack, (std::vector<TVTevraConfigWodleOSQueryPack>{
                                        {"hardware", "/usr/share/osquery/packs/hardware.conf"}}));
  ASSERT_EQ(w.WodleSysCollector.size(), 1u);
  EXPECT_EQ(w.WodleSysCollector[0].Packages, "yes");

  ASSERT_EQ(w.WodleAWSS3.size(), 1u);
  // Unlike the log_analytics and storage parts of the azure-logs wodle, which are single nested
  // records, bucket elements form a list. The second bucket in the sample has only a type and a
  // name, and its position shows that file order holds.
  ASSERT_EQ(w.WodleAWSS3[0].Bucket.size(), 2u);
  EXPECT_EQ(w.WodleAWSS3[0].Bucket[0].Type, "cloudtrail");
  EXPECT_EQ(w.WodleAWSS3[0].Bucket[0].Regions, "us-east-1,us-east-2");
  EXPECT_EQ(w.WodleAWSS3[0].Bucket[1].Name, "gd-bucket");
  ASSERT_EQ(w.WodleAzureLogs.size(), 1u);
  // LogAnalytics, Request, Storage and Container are plain members, so they can be read without a
  // presence check; a missing element would show only as empty texts.
  EXPECT_EQ(w.WodleAzureLogs[0].LogAnalytics.TenantDomain, "example.onmicrosoft.com");
  EXPECT_EQ(w.WodleAzureLogs[0].LogAnalytics.Request.Workspace, "ws-1");
  EXPECT_EQ(w.WodleAzureLogs[0].Storage.Container.Name, "insights-operational-logs");
  EXPECT_EQ(w.WodleAzureLogs[0].Storage.Container.Blobs, ".json");

  ASSERT_EQ(w.WodleVulnerabilityDetector.size(), 1u);
  const auto& feeds = w.WodleVulnerabilityDetector[0].Feed;
  ASSERT_EQ(feeds.size(), 2u);
  // The port attribute is the first value and the address text the second, so the port stays apart
  // from the address even though both describe one url element.
  EXPECT_EQ(feeds[0].URL, (TVTevraConfigWodleFeedURL{"8080", "http://feeds.local/bionic.xml"}));
  EXPECT_EQ(feeds[1].Name, "redhat");
  EXPECT_EQ(feeds[1].UpdateFromYear, "2010");
}

}  // namespace
}  // namespace vt_tevra
