// The registration daemon stand-in's view of client.keys: a list of lines,
// each "ID NAME IP KEY" (the name may hold blanks; ID is the first word,
// address and key the last two). Lines it cannot read that way are kept as
// they are. Not thread-safe: the stand-in serialises its requests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "toolchains/base/result.hpp"

namespace testbed {

class ClientKeysFile {
 public:
  // A missing file reads as empty.
  [[nodiscard]] static toolchains::Result<ClientKeysFile> Load(const std::string& path);

  [[nodiscard]] bool HasID(std::string_view id) const;
  [[nodiscard]] bool HasName(std::string_view name) const;
  void Add(std::string_view id, std::string_view name, std::string_view ip, std::string_view key);
  // Removes every line with this ID; false when there was none.
  bool Remove(std::string_view id);

  // Writes a temporary file beside `path`, flushes it and renames it over
  // `path`, so readers see the old or the new file, never a part. The new
  // file keeps the old one's mode and owner (mode 0640 when there was none).
  [[nodiscard]] toolchains::Status Save(const std::string& path) const;

  [[nodiscard]] const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

}  // namespace testbed
