#include "vt_cluster_daemon/vt_cluster_components/vt_tevra/first_element.hpp"

namespace vt_tevra::xml {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// Offset just past `terminator`, searched from `from`; npos when missing.
std::size_t PastTerminator(std::string_view text, std::size_t from, std::string_view terminator) {
  const std::size_t at = text.find(terminator, from);
  return at == npos ? npos : at + terminator.size();
}

// Offset of the '>' closing a tag that starts at `from`, skipping quoted
// attribute values; npos when missing.
std::size_t TagClose(std::string_view text, std::size_t from) {
  char quote = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return npos;
}

// Offset just past a "<!...>" declaration such as DOCTYPE, whose internal
// subset in square brackets may itself hold '>' characters; npos when missing.
std::size_t PastDeclaration(std::string_view text, std::size_t from) {
  char quote = 0;
  int brackets = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']') {
      --brackets;
    } else if (c == '>' && brackets <= 0) {
      return i + 1;
    }
  }
  return npos;
}

}  // namespace

std::optional<std::size_t> FirstElementEnd(std::string_view text) {
  int depth = 0;
  std::size_t i = 0;
  while ((i = text.find('<', i)) != npos) {
    const std::string_view rest = text.substr(i);
    std::size_t next = npos;
    if (rest.starts_with("<!--")) {
      next = PastTerminator(text, i + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      next = PastTerminator(text, i + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      next = PastTerminator(text, i + 2, "?>");
    } else if (rest.starts_with("<!")) {
      next = PastDeclaration(text, i + 2);
    } else if (rest.starts_with("</")) {
      const std::size_t close = TagClose(text, i + 2);
      if (close == npos || --depth < 0) return std::nullopt;
      if (depth == 0) return close + 1;
      next = close + 1;
    } else {
      const std::size_t close = TagClose(text, i + 1);
      if (close == npos) return std::nullopt;
      if (text[close - 1] != '/') ++depth;
      if (depth == 0) return close + 1;
      next = close + 1;
    }
    if (next == npos) return std::nullopt;
    i = next;
  }
  return std::nullopt;
}

}  // namespace vt_tevra::xml
