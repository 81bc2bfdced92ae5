// Row records of the installed-package and running-process inventory
// tables. Fields in JSON order; kTable is the table's name. Plain values;
// the codec is in record_json.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "vt_common/vt_common_typedef/record_fields.hpp"

namespace vt_common_typedef {

// Binds the members of package and process rows to JSON keys through Fields(), which generic code
// can walk from the record type alone, without an object. Numeric columns are double and start at
// 0, texts start empty, so a default-constructed row has no indeterminate values. The two tables
// use some of the same names with different types, so code that handles both must take the type
// from the member pointer and not from the key.
struct TVTSysPrograms {
  static constexpr std::string_view kTable = "sys_programs";
  double ScanId = 0;
  std::string ScanTime;
  std::string Format;
  std::string Name;
  // Text here, but a double in TVTSysProcesses under the same key "priority".
  std::string Priority;
  std::string Section;
  double Size = 0;
  std::string Vendor;
  std::string InstallTime;
  std::string Version;
  std::string Architecture;
  std::string Multiarch;
  std::string Source;
  std::string Description;
  std::string Location;
  // A double like the other numbers, so the type does not restrict it to 0 and 1.
  double Triaged = 0;
  std::string Cpe;
  std::string MsuName;
  std::string Checksum;
  std::string ItemId;

  static constexpr auto Fields() {
    using R = TVTSysPrograms;
    // The 20 entries cover the 20 data members; a new column needs both a member and an entry at
    // the matching position.
    return std::tuple{Field("scan_id", &R::ScanId),
                      Field("scan_time", &R::ScanTime),
                      Field("format", &R::Format),
                      Field("name", &R::Name),
                      Field("priority", &R::Priority),
                      Field("section", &R::Section),
                      Field("size", &R::Size),
                      Field("vendor", &R::Vendor),
                      Field("install_time", &R::InstallTime),
                      Field("version", &R::Version),
                      Field("architecture", &R::Architecture),
                      Field("multiarch", &R::Multiarch),
                      Field("source", &R::Source),
                      Field("description", &R::Description),
                      Field("location", &R::Location),
                      Field("triaged", &R::Triaged),
                      Field("cpe", &R::Cpe),
                      Field("msu_name", &R::MsuName),
                      Field("checksum", &R::Checksum),
                      Field("item_id", &R::ItemId)};
  }
  bool operator==(const TVTSysPrograms&) const = default;
};

struct TVTSysProcesses {
  static constexpr std::string_view kTable = "sys_processes";
  double ScanId = 0;
  std::string ScanTime;
  // Text, while PPID below is a double, so matching a process to its parent needs a conversion:
  // "42" against 42.0.
  std::string PID;
  std::string Name;
  std::string State;
  double PPID = 0;
  double Utime = 0;
  double Stime = 0;
  std::string Cmd;
  std::string Argvs;
  // The order is effective, real, saved for users, then the same for groups with Fgroup last. All
  // seven are texts, so a mix-up would still compile.
  std::string Euser;
  std::string Ruser;
  std::string Suser;
  std::string Egroup;
  std::string Rgroup;
  std::string Sgroup;
  std::string Fgroup;
  double Priority = 0;
  double Nice = 0;
  double Size = 0;
  double VmSize = 0;
  double Resident = 0;
  double Share = 0;
  // A number, whereas ScanTime is text, so the two cannot be compared directly.
  double StartTime = 0;
  double Pgrp = 0;
  double Session = 0;
  double Nlwp = 0;
  double Tgid = 0;
  double Tty = 0;
  double Processor = 0;
  // The last member: unlike TVTSysPrograms, this record has no ItemId, so generic code must not
  // expect an "item_id" key in every table.
  std::string Checksum;

  static constexpr auto Fields() {
    using R = TVTSysProcesses;
    // Entries run across, then down, 31 in all, one for each data member.
    return std::tuple{Field("scan_id", &R::ScanId),   Field("scan_time", &R::ScanTime),
                      Field("pid", &R::PID),          Field("name", &R::Name),
                      Field("state", &R::State),      Field("ppid", &R::PPID),
                      Field("utime", &R::Utime),      Field("stime", &R::Stime),
                      Field("cmd", &R::Cmd),          Field("argvs", &R::Argvs),
                      Field("euser", &R::Euser),      Field("ruser", &R::Ruser),
                      Field("suser", &R::Suser),      Field("egroup", &R::Egroup),
                      Field("rgroup", &R::Rgroup),    Field("sgroup", &R::Sgroup),
                      Field("fgroup", &R::Fgroup),    Field("priority", &R::Priority),
                      Field("nice", &R::Nice),        Field("size", &R::Size),
                      Field("vm_size", &R::VmSize),   Field("resident", &R::Resident),
                      Field("share", &R::Share),      Field("start_time", &R::StartTime),
                      Field("pgrp", &R::Pgrp),        Field("session", &R::Session),
                      Field("nlwp", &R::Nlwp),        Field("tgid", &R::Tgid),
                      Field("tty", &R::Tty),          Field("processor", &R::Processor),
                      Field("checksum", &R::Checksum)};
  }
  // Exact comparison of every column, so two snapshots of one process differ as soon as a counter
  // such as Utime moves.
  bool operator==(const TVTSysProcesses&) const = default;
};

}  // namespace vt_common_typedef
