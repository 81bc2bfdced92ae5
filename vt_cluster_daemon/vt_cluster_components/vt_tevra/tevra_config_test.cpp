/*
 * Checks the loading rules one at a time on short inline texts. ParseBody and MustParseBody add
 * the root element and go through ParseTevraConfig, while tests about the root itself call that
 * function directly. The client test hands a node to UnmarshalXML, because it has to set a flag
 * first. The FromFile tests write files into a temporary directory to reach the read errors and
 * the replacement of an existing record.
 */
#include "vt_cluster_daemon/vt_cluster_components/vt_tevra/tevra_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <string>

#include "vt_cluster_daemon/vt_cluster_components/vt_tevra/test_files.hpp"

namespace vt_tevra {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Parses `body` wrapped in one tevra_config element.
toolchains::Result<TVTevraConfig> ParseBody(const std::string& body) {
  // The opening tag takes 14 characters, so a body without line breaks starts at column 15 in any
  // syntax error position.
  return ParseTevraConfig("<tevra_config>" + body + "</tevra_config>");
}

// For bodies expected to load. A function that returns a value cannot use ASSERT, so a failed
// parse is recorded and an empty record returned; the caller then goes on with its own checks
// against that.
TVTevraConfig MustParseBody(const std::string& body) {
  auto parsed = ParseBody(body);
  EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
  return parsed.value_or(TVTevraConfig{});
}

// The third block is malformed and would fail the load if the parser saw it. The text is cut after
// the first block, so later ones are neither merged nor checked for syntax.
TEST(TevraConfigTest, OnlyTheFirstTopLevelBlockIsLoaded) {
  const auto config = ParseTevraConfig(
      "<?xml version=\"1.0\"?>\n"
      "<tevra_config><global><email_to>first@example.com</email_to></global></tevra_config>\n"
      "<tevra_config><vc_cluster><node_type>worker</node_type></vc_cluster></tevra_config>\n"
      "<tevra_config><broken></tevra_config>\n");
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(config->Global.EmailTo, "first@example.com");
  EXPECT_FALSE(config->VcCluster.has_value());
  EXPECT_EQ(config->ClusterSection(), TVTevraConfigCluster{});
}

TEST(TevraConfigTest, MalformedXmlFailsWithTheParserText) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"<tevra_config>\n  <global><email_to>x</global>\n</tevra_config>",
       "XML syntax error on line 2, column 24: Start-end tags mismatch"},
      {"<tevra_config><vc_cluster>", "Start-end tags mismatch"},
      {"<tevra_config><a b=\"1></tevra_config>", "XML syntax error"},
      {"", "No document element found"},
      {"<!-- only a comment -->", "No document element found"},
      // Malformed content inside the first block fails even when a later
      // block would close it.
      {"<tevra_config><vc_cluster></tevra_config><tevra_config></tevra_config>",
       "Start-end tags mismatch"},
  };
  for (const Case& c : cases) {
    const auto config = ParseTevraConfig(c.text);
    ASSERT_FALSE(config.has_value()) << c.text;
    EXPECT_THAT(config.error().message(), HasSubstr(c.error)) << c.text;
    EXPECT_THAT(config.error().message(), StartsWith("XML syntax error on line ")) << c.text;
  }
}

TEST(TevraConfigTest, FirstElementMustBeTevraConfig) {
  const auto config = ParseTevraConfig("<ossec_config/><tevra_config/>");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message(),
            "expected element type <tevra_config> but have <ossec_config>");
}

// Covers the parser options that keep texts intact as well as the joining of text pieces by the
// reader.
TEST(TevraConfigTest, LeafTextsAreVerbatimAndAbsentOnesEmpty) {
  const auto config = MustParseBody(
      "<vc_cluster><node_type> worker\n</node_type><master_ip>  </master_ip>"
      "<client_dst_port><![CDATA[31<000]]></client_dst_port></vc_cluster>"
      "<global><email_to>a &amp; b<!-- note -->c</email_to></global>");
  ASSERT_TRUE(config.VcCluster.has_value());
  EXPECT_EQ(config.VcCluster->NodeType, " worker\n");
  // pugixml drops text made only of whitespace unless parse_ws_pcdata is set; without that option
  // this value would be empty.
  EXPECT_EQ(config.VcCluster->MasterIP, "  ");
  EXPECT_EQ(config.VcCluster->ClientDestPort, "31<000");
  EXPECT_EQ(config.VcCluster->Disabled, "");
  // The entity is decoded to "&", and the comment splits the text into "a & b" and "c", which the
  // reader joins without a gap.
  EXPECT_EQ(config.Global.EmailTo, "a & bc");
  EXPECT_FALSE(config.Auth.has_value());
  EXPECT_FALSE(config.Client.has_value());
}

// The second global element has no email_to, so "two" from the first survives, while its
// white_list entry is appended to the two already there.
TEST(TevraConfigTest, RepeatedLeavesKeepTheLastAndListsAccumulate) {
  const auto config = MustParseBody(
      "<global><email_to>one</email_to><white_list>10.0.0.1</white_list>"
      "<email_to>two</email_to><white_list>10.0.0.2</white_list></global>"
      "<global><smtp_server>smtp</smtp_server><white_list>10.0.0.3</white_list></global>"
      "<vc_cluster><node_type>worker</node_type></vc_cluster>"
      "<vc_cluster><node_type>master</node_type></vc_cluster>");
  EXPECT_EQ(config.Global.EmailTo, "two");
  EXPECT_EQ(config.Global.SMTPServer, "smtp");
  EXPECT_EQ(config.Global.WhiteList,
            (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(config.ClusterSection().NodeType, "master");
}

TEST(TevraConfigTest, UnknownElementsAndAttributesAreSkipped) {
  const auto config = MustParseBody(
      "<mystery><vc_cluster><node_type>worker</node_type></vc_cluster></mystery>"
      "<vc_cluster extra=\"1\"><node_type>master<junk>x</junk></node_type><nope/></vc_cluster>");
  // Unknown elements are skipped with their whole subtree: the "worker" inside mystery is not
  // found, and the "x" inside junk is not added to the text of node_type.
  EXPECT_EQ(config.ClusterSection().NodeType, "master");
}

TEST(TevraConfigTest, DoNotDelayAndDoNotGroupLoadAsPresenceMarkers) {
  const auto config = MustParseBody(
      "<email_alerts><email_to>a@x</email_to><do_not_delay/></email_alerts>"
      "<email_alerts><do_not_group></do_not_group><do_not_delay>no</do_not_delay></email_alerts>"
      "<email_alerts><email_to>c@x</email_to></email_alerts>");
  ASSERT_EQ(config.EmailAlerts.size(), 3u);
  EXPECT_EQ(config.EmailAlerts[0].DoNotDelay, "SELFCLOSED");
  EXPECT_EQ(config.EmailAlerts[0].DoNotGroup, "");
  // The element's text plays no part: even "no" gives the marker, so the option cannot be switched
  // off by its content, only by leaving the element out.
  EXPECT_EQ(config.EmailAlerts[1].DoNotDelay, "SELFCLOSED");
  EXPECT_EQ(config.EmailAlerts[1].DoNotGroup, "SELFCLOSED");
  EXPECT_EQ(config.EmailAlerts[2].DoNotDelay, "");
  EXPECT_EQ(config.EmailAlerts[2].DoNotGroup, "");
}

TEST(TevraConfigTest, WodlesWithTheSameNameAccumulateInFileOrder) {
  const auto config = MustParseBody(
      "<wodle name=\"syscollector\"><interval>1h</interval><os>yes</os></wodle>"
      "<wodle name=\"command\"><tag>t</tag></wodle>"
      "<wodle name=\"syscollector\"><interval>2h</interval></wodle>");
  ASSERT_TRUE(config.Wodle.has_value());
  const TVTevraConfigWodle& w = *config.Wodle;
  ASSERT_EQ(w.WodleSysCollector.size(), 2u);
  EXPECT_EQ(w.WodleSysCollector[0].Interval, "1h");
  EXPECT_EQ(w.WodleSysCollector[0].OS, "yes");
  EXPECT_EQ(w.WodleSysCollector[0].Name, "syscollector");
  EXPECT_EQ(w.WodleSysCollector[1].Interval, "2h");
  // Each wodle element starts a new record, so the "yes" from the first syscollector does not
  // carry over. This differs from repeated sections such as global, which merge.
  EXPECT_EQ(w.WodleSysCollector[1].OS, "");
  ASSERT_EQ(w.WodleCommand.size(), 1u);
  EXPECT_EQ(w.WodleCommand[0].Tag, "t");
  EXPECT_EQ(w.Name, "syscollector");
}

// Names are matched exactly, with case and trailing spaces counting. An unmatched wodle is an
// error, unlike other unknown elements, which are skipped.
TEST(TevraConfigTest, WodleWithoutAKnownNameFailsTheWholeLoad) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"<wodle name=\"nmap\"/>",
       "xml: wodle element was not consumed: unknown wodle name \"nmap\""},
      {"<wodle name=\"Syscollector\"/>",
       "xml: wodle element was not consumed: unknown wodle name \"Syscollector\""},
      {"<wodle name=\"syscollector \"/>",
       "xml: wodle element was not consumed: unknown wodle name \"syscollector \""},
      // A nameless wodle fails even after a named one set Name.
      {"<wodle name=\"syscollector\"/><wodle><interval>1</interval></wodle>",
       "xml: wodle element was not consumed: it has no name attribute"},
  };
  for (const Case& c : cases) {
    const auto config = ParseBody(c.body);
    ASSERT_FALSE(config.has_value()) << c.body;
    EXPECT_EQ(config.error().message(), c.error);
  }
}

TEST(TevraConfigTest, ClientReaderFollowsIs43) {
  pugi::xml_document doc;
  // The element holds the server address in both layouts, so the value that comes out shows which
  // reader ran.
  ASSERT_TRUE(doc.load_string(
      "<client><server><address>10.1.1.1</address></server><server-ip>10.2.2.2</server-ip>"
      "<config-profile>a</config-profile><config-profile>b</config-profile></client>"));
  TVTevraConfigClient as42;
  ASSERT_TRUE(as42.UnmarshalXML(doc.document_element()).has_value());
  ASSERT_TRUE(as42.Client42.has_value());
  EXPECT_FALSE(as42.Client43.has_value());
  EXPECT_EQ(as42.Client42->ServerIP, "10.2.2.2");
  EXPECT_EQ(as42.Client42->ConfigProfile, (std::vector<std::string>{"a", "b"}));

  TVTevraConfigClient as43;
  // Is43 must be set before UnmarshalXML, since that call picks the layout from it.
  as43.Is43 = true;
  ASSERT_TRUE(as43.UnmarshalXML(doc.document_element()).has_value());
  ASSERT_TRUE(as43.Client43.has_value());
  EXPECT_FALSE(as43.Client42.has_value());
  EXPECT_EQ(as43.Client43->Server.Address, "10.1.1.1");
  EXPECT_EQ(as43.Client43->ConfigProfile, "b");
}

TEST(TevraConfigFromFileTest, ReadFailuresCarryTheSystemText) {
  testing::TempDir dir;
  TVTevraConfig config;
  const std::string missing = dir.Path("missing.conf");
  const auto not_there = config.FromFile(missing);
  ASSERT_FALSE(not_there.has_value());
  EXPECT_EQ(not_there.error().message(), "open " + missing + ": No such file or directory");

  // Joining an empty name yields the directory itself. On Linux, opening a directory read-only
  // succeeds and the first read fails, so this reaches the read error rather than the open error.
  const auto directory = config.FromFile(dir.Path(""));
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message(), "read " + dir.Path("") + ": Is a directory");
}

TEST(TevraConfigFromFileTest, FailedLoadLeavesTheEarlierRecordUnchanged) {
  testing::TempDir dir;
  TVTevraConfig config;
  ASSERT_TRUE(config
                  .FromFile(dir.Write("good.conf",
                                      "<tevra_config><vc_cluster><node_type>master</node_type>"
                                      "</vc_cluster><wodle name=\"osquery\"/></tevra_config>"))
                  .has_value());
  const TVTevraConfig loaded = config;
  ASSERT_EQ(loaded.ClusterSection().NodeType, "master");

  // The files fail at different stages: XML syntax, root name, decoding of a section and opening
  // the file. FromFile assigns the record only after all of these have passed.
  const std::string bad_files[] = {
      dir.Write("malformed.conf", "<tevra_config><vc_cluster><node_type>worker</vc_cluster>"),
      dir.Write("wrong_root.conf", "<config><vc_cluster/></config>"),
      // Fails only at the last element, after sections have been decoded.
      dir.Write("bad_wodle.conf",
                "<tevra_config><vc_cluster><node_type>worker</node_type></vc_cluster>"
                "<wodle name=\"osquery\"/><wodle name=\"unknown\"/></tevra_config>"),
      dir.Path("missing.conf"),
  };
  for (const std::string& file : bad_files) {
    EXPECT_FALSE(config.FromFile(file).has_value()) << file;
    // Comparing after each file, with the defaulted comparison of the whole record, ties a change
    // to the load that caused it.
    EXPECT_EQ(config, loaded) << file;
  }

  // A successful load replaces the whole record, not only the sections it names.
  ASSERT_TRUE(config.FromFile(dir.Write("other.conf", "<tevra_config/>")).has_value());
  EXPECT_EQ(config, TVTevraConfig{});
}

}  // namespace
}  // namespace vt_tevra
