// Loading tevra.conf: read the file, cut the text after the first top-level
// element, parse that with pugixml, check the root name and decode.
#include "vt_cluster_daemon/vt_cluster_components/vt_tevra/tevra_config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <pugixml.hpp>
#include <utility>

#include "vt_cluster_daemon/vt_cluster_components/vt_tevra/decode_root.hpp"
#include "vt_cluster_daemon/vt_cluster_components/vt_tevra/first_element.hpp"
#include "vt_cluster_daemon/vt_cluster_components/vt_tevra/xml_binder.hpp"

namespace vt_tevra {
namespace {

constexpr const char* kRootName = "tevra_config";

// Keeps whitespace-only text and CDATA so element texts stay verbatim; line
// ends are normalised to "\n" as XML requires. Attribute values are kept as
// written (no whitespace folding).
constexpr unsigned kParseOptions =
    pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_ws_pcdata;

toolchains::Error SystemError(const char* op, const std::string& path, int err) {
  return toolchains::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

toolchains::Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SystemError("open", path, errno));
  std::string data;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(SystemError("read", path, err));
    }
    if (n == 0) break;
    data.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

toolchains::Error SyntaxError(std::string_view text, const pugi::xml_parse_result& result) {
  const auto offset = static_cast<std::size_t>(std::max<std::ptrdiff_t>(result.offset, 0));
  const std::string_view before = text.substr(0, std::min(offset, text.size()));
  const std::size_t line_start = before.rfind('\n');
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t column =
      1 + (line_start == std::string_view::npos ? before.size() : before.size() - line_start - 1);
  return toolchains::Error(fmt::format("XML syntax error on line {}, column {}: {}", line, column,
                                       result.description()));
}

}  // namespace

toolchains::Result<TVTevraConfig> ParseTevraConfig(std::string_view text) {
  // Only the first top-level element is parsed; when no complete one is found
  // the whole text goes to the parser, which then reports what is wrong.
  const std::string_view first = text.substr(0, xml::FirstElementEnd(text).value_or(text.size()));
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(first.data(), first.size(), kParseOptions, pugi::encoding_utf8);
  if (!parsed) return std::unexpected(SyntaxError(text, parsed));
  const pugi::xml_node root = doc.document_element();
  if (xml::LocalName(root.name()) != kRootName) {
    return toolchains::Fail(
        fmt::format("expected element type <{}> but have <{}>", kRootName, root.name()));
  }
  TVTevraConfig config;
  if (auto status = DecodeTevraConfigElement(root, config); !status) {
    return std::unexpected(status.error());
  }
  return config;
}

toolchains::Status TVTevraConfig::FromFile(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) return std::unexpected(text.error());
  auto config = ParseTevraConfig(*text);
  if (!config) return std::unexpected(config.error());
  *this = std::move(*config);
  return {};
}

}  // namespace vt_tevra
