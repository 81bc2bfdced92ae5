// The `client` section of tevra.conf in its two layouts (4.2 and 4.3). The
// layout is chosen by Is43, which the file never sets, so a loaded file always
// fills Client42. Plain value types; not synchronised.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "toolchains/base/result.hpp"

namespace pugi {
class xml_node;
}

namespace vt_tevra {

struct TVTevraConfigClient42 {
  std::string ServerIP, ServerHostname, Port;  // server-ip, server-hostname, port
  std::vector<std::string> ConfigProfile;      // config-profile
  std::string NotifyTime, TimeReconnect;       // notify_time, time-reconnect
  bool operator==(const TVTevraConfigClient42&) const = default;
};

struct TVTevraConfigClient43Server {
  std::string Address, Protocol;
  bool operator==(const TVTevraConfigClient43Server&) const = default;
};

struct TVTevraConfigClient43Enrollment {
  std::string ManagerAddress, Port, DelayAfterEnrollment;
  bool operator==(const TVTevraConfigClient43Enrollment&) const = default;
};

struct TVTevraConfigClient43 {
  TVTevraConfigClient43Server Server;
  std::string ConfigProfile, CryptoMethod;
  TVTevraConfigClient43Enrollment Enrollment;
  bool operator==(const TVTevraConfigClient43&) const = default;
};

struct TVTevraConfigClient {
  bool Is43 = false;  // never read from the file
  std::optional<TVTevraConfigClient42> Client42;
  std::optional<TVTevraConfigClient43> Client43;

  // Element reader for one `client` element: decodes it into Client43 when
  // Is43 is set, else into Client42 (created on first use; a repeated element
  // overwrites the leaves it names and extends the lists).
  [[nodiscard]] toolchains::Status UnmarshalXML(const pugi::xml_node& element);

  bool operator==(const TVTevraConfigClient&) const = default;
};

}  // namespace vt_tevra
