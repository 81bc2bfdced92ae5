// Internal to vt_tevra: decodes a parsed `tevra_config` element into a
// record. The caller has checked the element's name.
#pragma once

#include <pugixml.hpp>

#include "toolchains/base/result.hpp"
#include "vt_cluster_daemon/vt_cluster_components/vt_tevra/tevra_config.hpp"

namespace vt_tevra {

[[nodiscard]] toolchains::Status DecodeTevraConfigElement(const pugi::xml_node& element,
                                                          TVTevraConfig& out);

}  // namespace vt_tevra
