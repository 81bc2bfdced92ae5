/*
 * Compares the field tables of the row records with a second list of tables, keys and kinds. The
 * single test walks the types in TVTRowRecord, finds each one's columns by its kTable name and
 * passes them to ExpectColumns. That function checks the key order of an empty record first, then
 * sends sample values of each kind through FromJson and ToJson. A field that is added, dropped,
 * renamed or moved therefore fails until the list is changed to match.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "vt_common/vt_common_typedef/row_record.hpp"

namespace vt_common_typedef {
namespace {

// Unscoped, so the long table can name the kinds bare, and a failure message prints the kind as a
// number: 0 for text, 1 for integer, 2 for number.
enum Kind { kText, kInteger, kNumber };

struct Column {
  // Points at a string literal, so copying a Column copies only the pointer, and it stays valid
  // for the whole run.
  const char* key;
  Kind kind;
};

// Every row record's JSON keys, in the order they are written, and the kind
// of value each holds, as the database daemon's tables and the peers define
// them. Written out by hand: the records, the readers and the test bed's
// database are all generated from the records' own field tables, so only a
// table kept apart from them can catch a wrong key or kind.
const std::map<std::string, std::vector<Column>>& Expected() {
  // Column order within a table matters, while the order of the tables does not, since the map
  // sorts them by name. The same key can have different kinds in different tables: scan_id is an
  // integer in ciscat_results but a number in sys_ports, and size is an integer in fim_entry but a
  // number in sys_programs. A table name entered twice would keep a single entry, and the count at
  // the end of the test would then fall short.
  static const std::map<std::string, std::vector<Column>> tables = {
      {"fim_entry",
       {{"full_path", kText},     {"file", kText},     {"type", kText},       {"date", kInteger},
        {"changes", kInteger},    {"arch", kText},     {"value_name", kText}, {"value_type", kText},
        {"size", kInteger},       {"perm", kText},     {"uid", kText},        {"gid", kText},
        {"md5", kText},           {"sha1", kText},     {"uname", kText},      {"gname", kText},
        {"mtime", kInteger},      {"inode", kInteger}, {"sha256", kText},     {"attributes", kText},
        {"symbolic_path", kText}, {"checksum", kText}}},
      {"sync_info",
       {{"component", kText},
        {"last_attempt", kInteger},
        {"last_completion", kInteger},
        {"n_attempts", kInteger},
        {"n_completions", kInteger},
        {"last_manager_checksum", kText},
        {"last_agent_checksum", kText}}},
      {"scan_info",
       {{"module", kText},
        {"first_start", kInteger},
        {"first_end", kInteger},
        {"start_scan", kInteger},
        {"end_scan", kInteger},
        {"fim_first_check", kInteger},
        {"fim_second_check", kInteger},
        {"fim_third_check", kInteger}}},
      {"metadata", {{"key", kText}, {"value", kText}}},
      {"pm_event",
       {{"id", kInteger},
        {"date_first", kInteger},
        {"date_last", kInteger},
        {"log", kText},
        {"pci_dss", kText},
        {"cis", kText}}},
      {"ciscat_results",
       {{"id", kInteger},
        {"scan_id", kInteger},
        {"scan_time", kText},
        {"benchmark", kText},
        {"profile", kText},
        {"pass", kInteger},
        {"fail", kInteger},
        {"error", kInteger},
        {"notchecked", kInteger},
        {"unknown", kInteger},
        {"score", kInteger}}},
      {"sys_hwinfo",
       {{"scan_id", kNumber},
        {"scan_time", kText},
        {"board_serial", kText},
        {"cpu_name", kText},
        {"cpu_cores", kNumber},
        {"cpu_mhz", kNumber},
        {"ram_total", kNumber},
        {"ram_free", kNumber},
        {"ram_usage", kNumber},
        {"checksum", kText}}},
      {"sys_osinfo", {{"scan_id", kNumber},    {"scan_time", kText}, {"hostname", kText},
                      {"architecture", kText}, {"os_name", kText},   {"os_version", kText},
                      {"os_codename", kText},  {"os_major", kText},  {"os_minor", kText},
                      {"os_patch", kText},     {"os_build", kText},  {"os_platform", kText},
                      {"sysname", kText},      {"release", kText},   {"version", kText},
                      {"os_release", kText},   {"checksum", kText},  {"os_display_version", kText},
                      {"triaged", kNumber},    {"reference", kText}}},
      {"sys_ports",
       {{"scan_id", kNumber},
        {"scan_time", kText},
        {"protocol", kText},
        {"local_ip", kText},
        {"local_port", kNumber},
        {"remote_ip", kText},
        {"remote_port", kNumber},
        {"tx_queue", kNumber},
        {"rx_queue", kNumber},
        {"inode", kNumber},
        {"state", kText},
        {"PID", kNumber},
        {"process", kText},
        {"checksum", kText},
        {"item_id", kText}}},
      {"sys_netiface",
       {{"scan_id", kNumber},
        {"scan_time", kText},
        {"name", kText},
        {"adapter", kText},
        {"type", kText},
        {"state", kText},
        {"mtu", kNumber},
        {"mac", kText},
        {"tx_packets", kNumber},
        {"rx_packets", kNumber},
        {"tx_bytes", kNumber},
        {"rx_bytes", kNumber},
        {"tx_errors", kNumber},
        {"rx_errors", kNumber},
        {"tx_dropped", kNumber},
        {"rx_dropped", kNumber},
        {"checksum", kText},
        {"item_id", kText}}},
      {"sys_netaddr",
       {{"scan_id", kNumber},
        {"iface", kText},
        {"proto", kText},
        {"address", kText},
        {"netmask", kText},
        {"broadcast", kText},
        {"checksum", kText},
        {"item_id", kText}}},
      {"sys_netproto",
       {{"scan_id", kNumber},
        {"iface", kText},
        {"type", kText},
        {"gateway", kText},
        {"dhcp", kText},
        {"metric", kNumber},
        {"checksum", kText},
        {"item_id", kText}}},
      {"sys_programs", {{"scan_id", kNumber}, {"scan_time", kText},    {"format", kText},
                        {"name", kText},      {"priority", kText},     {"section", kText},
                        {"size", kNumber},    {"vendor", kText},       {"install_time", kText},
                        {"version", kText},   {"architecture", kText}, {"multiarch", kText},
                        {"source", kText},    {"description", kText},  {"location", kText},
                        {"triaged", kNumber}, {"cpe", kText},          {"msu_name", kText},
                        {"checksum", kText},  {"item_id", kText}}},
      {"sys_processes",
       {{"scan_id", kNumber}, {"scan_time", kText},   {"pid", kText},     {"name", kText},
        {"state", kText},     {"ppid", kNumber},      {"utime", kNumber}, {"stime", kNumber},
        {"cmd", kText},       {"argvs", kText},       {"euser", kText},   {"ruser", kText},
        {"suser", kText},     {"egroup", kText},      {"rgroup", kText},  {"sgroup", kText},
        {"fgroup", kText},    {"priority", kNumber},  {"nice", kNumber},  {"size", kNumber},
        {"vm_size", kNumber}, {"resident", kNumber},  {"share", kNumber}, {"start_time", kNumber},
        {"pgrp", kNumber},    {"session", kNumber},   {"nlwp", kNumber},  {"tgid", kNumber},
        {"tty", kNumber},     {"processor", kNumber}, {"checksum", kText}}},
      {"sys_hotfixes",
       {{"scan_id", kNumber}, {"scan_time", kText}, {"hotfix", kText}, {"checksum", kText}}},
      {"vuln_cves",
       {{"name", kText},
        {"version", kText},
        {"architecture", kText},
        {"cve", kText},
        {"detection_time", kText},
        {"severity", kText},
        {"cvss2_score", kNumber},
        {"cvss3_score", kNumber},
        {"reference", kText},
        {"type", kText},
        {"status", kText},
        {"external_references", kText},
        {"condition", kText},
        {"title", kText},
        {"published", kText},
        {"updated", kText}}},
      {"vuln_metadata", {{"last_partial_scan", kInteger}, {"last_full_scan", kInteger}}},
      {"sca_scan_info",
       {{"id", kInteger},
        {"start_scan", kInteger},
        {"end_scan", kInteger},
        {"policy_id", kText},
        {"pass", kInteger},
        {"fail", kInteger},
        {"invalid", kInteger},
        {"total_checks", kInteger},
        {"score", kInteger},
        {"hash", kText}}},
      {"sca_check",
       {{"scan_id", kNumber},
        {"id", kNumber},
        {"policy_id", kText},
        {"title", kText},
        {"description", kText},
        {"rationale", kText},
        {"remediation", kText},
        {"file", kText},
        {"process", kText},
        {"directory", kText},
        {"registry", kText},
        {"command", kText},
        {"references", kText},
        {"result", kText},
        {"status", kText},
        {"reason", kText},
        {"condition", kText}}},
      {"sca_check_rules", {{"id_check", kInteger}, {"type", kText}, {"rule", kText}}},
      {"sca_check_compliance", {{"id_check", kInteger}, {"key", kText}, {"value", kText}}},
      {"sca_policy",
       {{"name", kText},
        {"file", kText},
        {"id", kText},
        {"description", kText},
        {"references", kText},
        {"hash_file", kText}}},
  };
  // The map is built on the first call and then kept, so each call refers to the same one. The
  // test relies on this when it compares an iterator from one call with end() from another.
  return tables;
}

// The samples are chosen to tell the kinds apart. 2.5 needs its fraction: 2.0 would be written
// back by JsonNumber as 2, and the text comparison in ExpectColumns would fail.
nlohmann::json Sample(Kind kind) {
  switch (kind) {
    case kText:
      return "v";
    case kInteger:
      return 7;
    case kNumber:
      return 2.5;
  }
  // None of the three kinds gets here, but an enum variable can hold other values, so the function
  // still needs a return after the switch.
  return nullptr;
}

template <typename Record>
void ExpectColumns(const std::vector<Column>& columns) {
  // Keys, in order, of a record written to JSON.
  std::vector<std::string> written;
  // An ordered_json keeps the order in which ToJson added the fields; a plain json would sort the
  // keys and hide a wrong order. The object has a name because items() only refers to it, and a
  // temporary could be gone before the loop runs.
  const nlohmann::ordered_json zero = ToJson(Record{});
  for (const auto& [key, value] : zero.items()) written.push_back(key);
  std::vector<std::string> want;
  for (const Column& c : columns) want.emplace_back(c.key);
  // Compares exact spelling, which reading alone would not prove: FromJson also matches keys in
  // another letter case, so "pid" would be read into a field named "PID".
  EXPECT_EQ(written, want);

  // Each key takes a value of its own kind into the record, which writes it
  // back unchanged, and refuses the values of the other kinds. A whole
  // number is a valid value for a number field as well.
  for (const Column& c : columns) {
    SCOPED_TRACE(c.key);
    Record record{};
    // The library reads the inner pair as a key and its value, giving an object such as
    // {"size":7}. If this assertion fails, it leaves only this function: the table's remaining
    // columns go unchecked, but the test carries on with the next record type.
    ASSERT_TRUE(FromJson(nlohmann::json{{c.key, Sample(c.kind)}}, record).has_value());
    // FromJson ignores a key that has no field, so its success is not enough. Such a key would
    // show here as null instead of the sample. The dumped texts are compared because one side is
    // an ordered_json and the other a plain json.
    EXPECT_EQ(ToJson(record)[c.key].dump(), Sample(c.kind).dump());
    for (Kind other : {kText, kInteger, kNumber}) {
      // A text or integer column is tried with both other kinds, a number column with text only.
      // This loop is what catches an integer column whose member is a double: it would take 7 and
      // write 7 back, and only its acceptance of 2.5 gives it away.
      if (other == c.kind || (c.kind == kNumber && other == kInteger)) continue;
      Record refused{};
      EXPECT_FALSE(FromJson(nlohmann::json{{c.key, Sample(other)}}, refused).has_value())
          << "takes a value of kind " << other;
    }
  }
}

TEST(RowRecordsTest, EveryRowRecordHasTheKeysAndKindsOfItsTable) {
  std::vector<std::string> seen;
  ForEachRowType([&](auto type) {
    using Record = typename decltype(type)::type;
    // Copied into a std::string because the map is keyed by std::string and its find() does not
    // take a string_view.
    const std::string table(Record::kTable);
    SCOPED_TRACE(table);
    // Recorded before the lookup, so that a record without an expected table still counts in the
    // totals below.
    seen.push_back(table);
    const auto it = Expected().find(table);
    // Guards the use of the iterator below. A failure returns from the lambda only, so the other
    // record types are still checked.
    ASSERT_NE(it, Expected().end());
    ExpectColumns<Record>(it->second);
  });
  // The lookups show that each record has an expected table, but not the reverse. With distinct
  // table names, equal counts also rule out an expected table that no record uses. The fixed 22
  // catches a record and its table being removed together.
  EXPECT_EQ(seen.size(), Expected().size());
  EXPECT_EQ(seen.size(), 22u);
}

}  // namespace
}  // namespace vt_common_typedef
