// Internal to vt_tevra: finds where the first top-level element of an XML
// text ends, so that only that element is handed to the XML parser and
// whatever follows it (another top-level block, trailing bytes) is never read.
//
// The scan skips the prolog (declaration, processing instructions, comments,
// DOCTYPE with its internal subset) and counts start and end tags, honouring
// quoted attribute values, comments, CDATA sections and processing
// instructions inside the element. It does not check well-formedness: the
// parser does that on the returned prefix, so malformed XML inside the first
// element still fails. Stateless; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vt_tevra::xml {

// Offset just past the end tag (or "/>") of the first top-level element, or
// nullopt when the text holds no complete top-level element.
[[nodiscard]] std::optional<std::size_t> FirstElementEnd(std::string_view text);

}  // namespace vt_tevra::xml
