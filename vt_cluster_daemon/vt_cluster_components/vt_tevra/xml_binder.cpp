/*
 * Fills plain string records from XML elements in two phases. The registering methods only store a
 * name with a target pointer or a reader callback; Apply later walks one element and writes
 * through them. Nested records re-enter Apply through their callbacks, so the targets must outlive
 * that walk.
 */
#include "vt_cluster_daemon/vt_cluster_components/vt_tevra/xml_binder.hpp"

namespace vt_tevra::xml {

// Cuts at the last colon, so "a:b" gives "b". The result is a view into `name` and lives no longer
// than it.
std::string_view LocalName(const char* name) {
  std::string_view full(name);
  const auto colon = full.rfind(':');
  return colon == std::string_view::npos ? full : full.substr(colon + 1);
}

std::string CharData(const pugi::xml_node& element) {
  std::string text;
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    }
  }
  return text;
}

void Binder::Text(std::string_view name, std::string& out) {
  Element(name, [&out](const pugi::xml_node& e) -> toolchains::Status {
    out = CharData(e);
    return {};
  });
}

void Binder::Texts(std::string_view name, std::vector<std::string>& out) {
  Element(name, [&out](const pugi::xml_node& e) -> toolchains::Status {
    out.push_back(CharData(e));
    return {};
  });
}

void Binder::Attr(std::string_view name, std::string& out) { attrs_.emplace_back(name, &out); }

void Binder::Presence(std::string_view name, std::string& out, std::string_view marker) {
  Element(name, [&out, marker](const pugi::xml_node&) -> toolchains::Status {
    out = std::string(marker);
    return {};
  });
}

toolchains::Status Binder::Apply(const pugi::xml_node& element) const {
  for (const pugi::xml_attribute& attr : element.attributes()) {
    const std::string_view name = LocalName(attr.name());
    for (const auto& [key, out] : attrs_) {
      // No break here: each binding of this name receives the value.
      if (key == name) *out = attr.value();
    }
  }
  if (own_text_ != nullptr) *own_text_ = CharData(element);
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = LocalName(child.name());
    for (const auto& [key, read] : elements_) {
      if (key != name) continue;
      // The first failure ends the walk; targets already written keep their new values.
      if (auto status = read(child); !status) return status;
      // Only the first binding registered for an element name runs.
      break;
    }
  }
  return {};
}

}  // namespace vt_tevra::xml
