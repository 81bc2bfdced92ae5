// Row records of the network inventory tables: ports, interfaces,
// addresses and protocols. Fields in JSON order; kTable is the table's
// name. Plain values; the codec is in record_json.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "vt_common/vt_common_typedef/record_fields.hpp"

namespace vt_common_typedef {

// Binds the members of each network row to JSON keys, so that code given only the record type can
// walk Fields() and reach the values through member pointers. The numeric columns, ids and ports
// included, are double. A double holds whole numbers exactly up to 2^53; beyond that, neighbours
// merge, so 9007199254740993 is stored as 9007199254740992. Each struct is a separate aggregate
// with no shared state, and rows of different tables are related only by the values they hold.
struct TVTSysPorts {
  static constexpr std::string_view kTable = "sys_ports";
  double ScanId = 0;
  std::string ScanTime;
  std::string Protocol;
  std::string LocalIp;
  // Port 443 is held as 443.0. Nothing here limits the value to whole numbers or to 0..65535, so
  // check it before converting to an integer type.
  double LocalPort = 0;
  std::string RemoteIp;
  double RemotePort = 0;
  double TxQueue = 0;
  double RxQueue = 0;
  double Inode = 0;
  std::string State;
  double PID = 0;
  std::string Process;
  std::string Checksum;
  std::string ItemId;

  static constexpr auto Fields() {
    using R = TVTSysPorts;
    // The process id's key is "PID" in capitals, while the other keys of this table are lower
    // case.
    return std::tuple{Field("scan_id", &R::ScanId),
                      Field("scan_time", &R::ScanTime),
                      Field("protocol", &R::Protocol),
                      Field("local_ip", &R::LocalIp),
                      Field("local_port", &R::LocalPort),
                      Field("remote_ip", &R::RemoteIp),
                      Field("remote_port", &R::RemotePort),
                      Field("tx_queue", &R::TxQueue),
                      Field("rx_queue", &R::RxQueue),
                      Field("inode", &R::Inode),
                      Field("state", &R::State),
                      Field("PID", &R::PID),
                      Field("process", &R::Process),
                      Field("checksum", &R::Checksum),
                      Field("item_id", &R::ItemId)};
  }
  // Doubles compare by value with no tolerance: 0.0 equals -0.0, and a NaN makes a record unequal
  // even to itself.
  bool operator==(const TVTSysPorts&) const = default;
};

struct TVTSysNetiface {
  static constexpr std::string_view kTable = "sys_netiface";
  double ScanID = 0;
  std::string ScanTime;
  std::string Name;
  std::string Adapter;
  std::string Type;
  std::string State;
  double MTU = 0;
  std::string MAC;
  // The counters come in pairs, tx before rx. All are doubles, so exchanging two of them here or
  // in the tuple would compile and silently swap columns.
  double TxPackets = 0;
  double RxPackets = 0;
  double TxBytes = 0;
  double RxBytes = 0;
  double TxErrors = 0;
  double RxErrors = 0;
  double TxDropped = 0;
  double RxDropped = 0;
  std::string Checksum;
  std::string ItemID;

  static constexpr auto Fields() {
    using R = TVTSysNetiface;
    // Keys are lower case even for MTU, MAC and ScanID; the literal alone decides the key, so
    // renaming a member does not change the JSON.
    return std::tuple{Field("scan_id", &R::ScanID),
                      Field("scan_time", &R::ScanTime),
                      Field("name", &R::Name),
                      Field("adapter", &R::Adapter),
                      Field("type", &R::Type),
                      Field("state", &R::State),
                      Field("mtu", &R::MTU),
                      Field("mac", &R::MAC),
                      Field("tx_packets", &R::TxPackets),
                      Field("rx_packets", &R::RxPackets),
                      Field("tx_bytes", &R::TxBytes),
                      Field("rx_bytes", &R::RxBytes),
                      Field("tx_errors", &R::TxErrors),
                      Field("rx_errors", &R::RxErrors),
                      Field("tx_dropped", &R::TxDropped),
                      Field("rx_dropped", &R::RxDropped),
                      Field("checksum", &R::Checksum),
                      Field("item_id", &R::ItemID)};
  }
  bool operator==(const TVTSysNetiface&) const = default;
};

// Iface is plain text with no link in code to TVTSysNetiface, so nothing checks that a matching
// interface row exists. The address texts are likewise held as given, without parsing.
struct TVTSysNetaddr {
  static constexpr std::string_view kTable = "sys_netaddr";
  double ScanId = 0;
  std::string Iface;
  std::string Proto;
  std::string Address;
  std::string Netmask;
  std::string Broadcast;
  std::string Checksum;
  std::string ItemId;

  static constexpr auto Fields() {
    using R = TVTSysNetaddr;
    // Two entries share a line; the order runs across first and matches the declarations above.
    return std::tuple{Field("scan_id", &R::ScanId),    Field("iface", &R::Iface),
                      Field("proto", &R::Proto),       Field("address", &R::Address),
                      Field("netmask", &R::Netmask),   Field("broadcast", &R::Broadcast),
                      Field("checksum", &R::Checksum), Field("item_id", &R::ItemId)};
  }
  bool operator==(const TVTSysNetaddr&) const = default;
};

struct TVTSysNetproto {
  static constexpr std::string_view kTable = "sys_netproto";
  double ScanID = 0;
  std::string Iface;
  std::string Type;
  std::string Gateway;
  // Text, not a bool, so a value that was not filled in (empty) can be told from a stated one.
  std::string DHCP;
  // Reads 0 both for a metric of 0 and for one never set; the record cannot tell them apart.
  double Metric = 0;
  std::string Checksum;
  std::string ItemID;

  static constexpr auto Fields() {
    using R = TVTSysNetproto;
    return std::tuple{Field("scan_id", &R::ScanID),    Field("iface", &R::Iface),
                      Field("type", &R::Type),         Field("gateway", &R::Gateway),
                      Field("dhcp", &R::DHCP),         Field("metric", &R::Metric),
                      Field("checksum", &R::Checksum), Field("item_id", &R::ItemID)};
  }
  bool operator==(const TVTSysNetproto&) const = default;
};

}  // namespace vt_common_typedef
