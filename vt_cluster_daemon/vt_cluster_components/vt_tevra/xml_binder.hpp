// Internal to vt_tevra: the small binding layer that turns a pugixml element
// into one of the configuration records without bespoke code per record.
//
// Each record type R has a function `void Bind(Binder&, R&)` (found by
// argument-dependent lookup) that names its children: Text for a leaf,
// Texts for a repeated leaf, Attr for an attribute, OwnText for the element's
// own character data, Record/Optional/Records for nested records, Presence for
// a marker element, Element for a custom reader. Binder::Apply then walks the
// element once: attributes, own text, then child elements in document order.
// Names are compared by local name (the part after a namespace prefix);
// unknown attributes and elements are skipped. Decoding into a record that
// already holds values overwrites the leaves that occur and appends to lists.
//
// A Binder holds pointers into the record it was bound to; use it at once.
#pragma once

#include <functional>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "toolchains/base/result.hpp"

namespace vt_tevra::xml {

// The part of an XML name after its namespace prefix, if any.
[[nodiscard]] std::string_view LocalName(const char* name);

// The character data directly inside `element` (text and CDATA sections,
// concatenated; nested elements and comments left out), verbatim.
[[nodiscard]] std::string CharData(const pugi::xml_node& element);

class Binder {
 public:
  using ElementFn = std::function<toolchains::Status(const pugi::xml_node&)>;

  void Text(std::string_view name, std::string& out);
  void Texts(std::string_view name, std::vector<std::string>& out);
  void Attr(std::string_view name, std::string& out);
  void OwnText(std::string& out) { own_text_ = &out; }
  // Sets `out` to `marker` when the element occurs, whatever its content.
  void Presence(std::string_view name, std::string& out, std::string_view marker);
  void Element(std::string_view name, ElementFn fn) { elements_.emplace_back(name, std::move(fn)); }

  template <class R>
  void Record(std::string_view name, R& out);
  template <class R>
  void Optional(std::string_view name, std::optional<R>& out);
  template <class R>
  void Records(std::string_view name, std::vector<R>& out);

  [[nodiscard]] toolchains::Status Apply(const pugi::xml_node& element) const;

 private:
  std::vector<std::pair<std::string_view, ElementFn>> elements_;
  std::vector<std::pair<std::string_view, std::string*>> attrs_;
  std::string* own_text_ = nullptr;
};

// Decodes `element` into `out` through out's Bind function.
template <class R>
[[nodiscard]] toolchains::Status Decode(const pugi::xml_node& element, R& out) {
  Binder binder;
  Bind(binder, out);
  return binder.Apply(element);
}

template <class R>
void Binder::Record(std::string_view name, R& out) {
  Element(name, [&out](const pugi::xml_node& e) { return Decode(e, out); });
}

template <class R>
void Binder::Optional(std::string_view name, std::optional<R>& out) {
  Element(name, [&out](const pugi::xml_node& e) {
    if (!out) out.emplace();
    return Decode(e, *out);
  });
}

template <class R>
void Binder::Records(std::string_view name, std::vector<R>& out) {
  Element(name, [&out](const pugi::xml_node& e) { return Decode(e, out.emplace_back()); });
}

}  // namespace vt_tevra::xml
