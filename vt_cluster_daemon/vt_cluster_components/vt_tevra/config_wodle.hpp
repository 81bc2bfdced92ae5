// The `wodle` sections of tevra.conf. Every `wodle` element of the file is
// read into the one TVTevraConfigWodle record: its `name` attribute picks the
// list it is appended to. Plain value type; not synchronised.
#pragma once

#include <string>
#include <vector>

#include "toolchains/base/result.hpp"
#include "vt_cluster_daemon/vt_cluster_components/vt_tevra/wodle_cloud_records.hpp"
#include "vt_cluster_daemon/vt_cluster_components/vt_tevra/wodle_records.hpp"

namespace pugi {
class xml_node;
}

namespace vt_tevra {

struct TVTevraConfigWodle {
  std::string Name;  // `name` attribute of the last wodle element read
  std::vector<TVTevraConfigWodleAgentKeyPolling> WodleAgentKeyPolling;  // "agent-key-polling"
  std::vector<TVTevraConfigWodleAWSS3> WodleAWSS3;                      // "aws-s3"
  std::vector<TVTevraConfigWodleAzureLogs> WodleAzureLogs;              // "azure-logs"
  std::vector<TVTevraConfigWodleCISCAT> WodleCISCAT;                    // "cis-cat"
  std::vector<TVTevraConfigWodleCommand> WodleCommand;                  // "command"
  std::vector<TVTevraConfigWodleDockerListener> WodleDockerListener;    // "docker-listener"
  std::vector<TVTevraConfigWodleOscap> WodleOscap;                      // "open-scap"
  std::vector<TVTevraConfigWodleOSQuery> WodleOSQuery;                  // "osquery"
  std::vector<TVTevraConfigWodleSysCollector> WodleSysCollector;        // "syscollector"
  std::vector<TVTevraConfigWodleVulnerabilityDetector> WodleVulnerabilityDetector;
  // ^ "vulnerability-detector"

  // Element reader for one `wodle` element. Sets Name from the element's
  // `name` attribute (last one wins); when it is one of the ten keys above
  // (exact, case-sensitive), decodes the element into a new record appended to
  // that list. Any other name, or no name attribute, is an error: the element
  // is not consumed and the whole load fails.
  [[nodiscard]] toolchains::Status UnmarshalXML(const pugi::xml_node& element);

  bool operator==(const TVTevraConfigWodle&) const = default;
};

}  // namespace vt_tevra
