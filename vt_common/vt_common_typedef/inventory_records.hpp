// Row records of an agent's inventory bookkeeping tables: file integrity,
// scan and sync times, metadata, policy-monitoring events and CIS-CAT
// results. One record per table, fields in JSON order; kTable is the
// table's name. Plain values; the codec is in record_json.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "vt_common/vt_common_typedef/record_fields.hpp"

namespace vt_common_typedef {

// Holds one row of each bookkeeping table as a plain aggregate and describes that row to generic
// code. Each struct pairs its data members with a static Fields() tuple, which binds a JSON key to
// a pointer to the member that carries it, so a caller can walk the tuple and read or write a
// record without naming its members. Fields() and kTable need no object, so a layout can be chosen
// by type alone. Numbers start at zero and texts empty. The structs share no state and do not
// depend on one another.
struct TVTFimEntry {
  static constexpr std::string_view kTable = "fim_entry";
  std::string FullPath;
  std::string File;
  std::string Type;
  int64_t Date = 0;
  int64_t Changes = 0;
  std::string Arch;
  std::string ValueName;
  std::string ValueType;
  int64_t Size = 0;
  std::string Perm;
  // User and group ids are texts, unlike the 64-bit inode below, so an id of "0" stays distinct
  // from one that was not filled in, which is empty.
  std::string UID;
  std::string GID;
  std::string MD5;
  std::string SHA1;
  std::string UName;
  std::string GName;
  int64_t MTime = 0;
  int64_t INode = 0;
  // Declaration order matches the tuple below. Positional initialization of this aggregate depends
  // on it, and two swapped texts would still compile.
  std::string SHA256;
  std::string Attributes;
  std::string SymbolicPath;
  std::string Checksum;

  static constexpr auto Fields() {
    using R = TVTFimEntry;
    // The member pointers differ in type, std::string R::* for File and int64_t R::* for Date, so
    // a tuple carries them where an array could not. A member left out here would still take part
    // in operator== but stay invisible to code that walks the tuple; the 22 entries cover the 22
    // data members.
    return std::tuple{Field("full_path", &R::FullPath),
                      Field("file", &R::File),
                      Field("type", &R::Type),
                      Field("date", &R::Date),
                      Field("changes", &R::Changes),
                      Field("arch", &R::Arch),
                      Field("value_name", &R::ValueName),
                      Field("value_type", &R::ValueType),
                      Field("size", &R::Size),
                      Field("perm", &R::Perm),
                      Field("uid", &R::UID),
                      Field("gid", &R::GID),
                      Field("md5", &R::MD5),
                      Field("sha1", &R::SHA1),
                      Field("uname", &R::UName),
                      Field("gname", &R::GName),
                      Field("mtime", &R::MTime),
                      Field("inode", &R::INode),
                      Field("sha256", &R::SHA256),
                      Field("attributes", &R::Attributes),
                      Field("symbolic_path", &R::SymbolicPath),
                      Field("checksum", &R::Checksum)};
  }
  // Compares the data members in declaration order; kTable is static and takes no part.
  bool operator==(const TVTFimEntry&) const = default;
};

// Keeps attempts apart from completions, each with a time and a count, so a row can say that two
// of three attempts finished (NAttempts 3, NCompletions 2). Nothing here enforces that completions
// stay within attempts.
struct TVTSyncInfo {
  static constexpr std::string_view kTable = "sync_info";
  std::string Component;
  int64_t LastAttempt = 0;
  int64_t LastCompletion = 0;
  int64_t NAttempts = 0;
  int64_t NCompletions = 0;
  std::string LastManagerChecksum;
  std::string LastAgentChecksum;

  static constexpr auto Fields() {
    using R = TVTSyncInfo;
    return std::tuple{Field("component", &R::Component),
                      Field("last_attempt", &R::LastAttempt),
                      Field("last_completion", &R::LastCompletion),
                      Field("n_attempts", &R::NAttempts),
                      Field("n_completions", &R::NCompletions),
                      Field("last_manager_checksum", &R::LastManagerChecksum),
                      Field("last_agent_checksum", &R::LastAgentChecksum)};
  }
  bool operator==(const TVTSyncInfo&) const = default;
};

struct TVTScanInfo {
  static constexpr std::string_view kTable = "scan_info";
  std::string Module;
  // A stage that was not filled in reads as 0, and no rule here ties a start to its end.
  int64_t FirstStart = 0;
  int64_t FirstEnd = 0;
  int64_t StartScan = 0;
  int64_t EndScan = 0;
  int64_t FimFirstCheck = 0;
  int64_t FimSecondCheck = 0;
  int64_t FimThirdCheck = 0;

  static constexpr auto Fields() {
    using R = TVTScanInfo;
    return std::tuple{Field("module", &R::Module),
                      Field("first_start", &R::FirstStart),
                      Field("first_end", &R::FirstEnd),
                      Field("start_scan", &R::StartScan),
                      Field("end_scan", &R::EndScan),
                      Field("fim_first_check", &R::FimFirstCheck),
                      Field("fim_second_check", &R::FimSecondCheck),
                      Field("fim_third_check", &R::FimThirdCheck)};
  }
  bool operator==(const TVTScanInfo&) const = default;
};

// Both halves are text, so a number kept as a value keeps its written form: "01" and "1" compare
// unequal.
struct TVTMetaData {
  static constexpr std::string_view kTable = "metadata";
  std::string Key;
  std::string Value;

  static constexpr auto Fields() {
    using R = TVTMetaData;
    return std::tuple{Field("key", &R::Key), Field("value", &R::Value)};
  }
  bool operator==(const TVTMetaData&) const = default;
};

struct TVTPmEvent {
  static constexpr std::string_view kTable = "pm_event";
  int64_t Id = 0;
  int64_t DateFirst = 0;
  int64_t DateLast = 0;
  std::string Log;
  std::string PciDss;
  std::string Cis;

  static constexpr auto Fields() {
    using R = TVTPmEvent;
    // Read the entries left to right, then down: that sequence, not the columns, is the tuple's
    // order.
    return std::tuple{
        Field("id", &R::Id),   Field("date_first", &R::DateFirst), Field("date_last", &R::DateLast),
        Field("log", &R::Log), Field("pci_dss", &R::PciDss),       Field("cis", &R::Cis)};
  }
  bool operator==(const TVTPmEvent&) const = default;
};

struct TVTCiscatResults {
  static constexpr std::string_view kTable = "ciscat_results";
  int64_t ID = 0;
  int64_t ScanID = 0;
  // Text here, whereas the times in the records above are int64_t.
  std::string ScanTime;
  std::string Benchmark;
  std::string Profile;
  int64_t Pass = 0;
  int64_t Fail = 0;
  int64_t Error = 0;
  int64_t NotChecked = 0;
  int64_t Unknown = 0;
  int64_t Score = 0;

  static constexpr auto Fields() {
    using R = TVTCiscatResults;
    // NotChecked maps to "notchecked", without an underscore, so take keys from these literals and
    // do not derive them from member names.
    return std::tuple{Field("id", &R::ID),
                      Field("scan_id", &R::ScanID),
                      Field("scan_time", &R::ScanTime),
                      Field("benchmark", &R::Benchmark),
                      Field("profile", &R::Profile),
                      Field("pass", &R::Pass),
                      Field("fail", &R::Fail),
                      Field("error", &R::Error),
                      Field("notchecked", &R::NotChecked),
                      Field("unknown", &R::Unknown),
                      Field("score", &R::Score)};
  }
  bool operator==(const TVTCiscatResults&) const = default;
};

}  // namespace vt_common_typedef
