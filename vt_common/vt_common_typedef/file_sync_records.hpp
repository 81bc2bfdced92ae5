// Records of the two file transfers (shared agent configuration and
// integrity-listed files) and their JSON codecs.
//
// Writing: the members in the order below, byte fields as standard Base64.
// Reading (the Decode* functions) takes an already parsed JSON object:
// members are matched by their exact names; a missing member or a JSON
// null leaves the field at its zero value; a member of the wrong kind (a
// number for a text, a text that is not Base64 for bytes, a mode word that
// is not a whole number within 32 bits) fails the record. Values; any
// thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "toolchains/base/result.hpp"

namespace vt_common_typedef {

// One announced file of the master's shared configuration tree.
struct TVTSharedConfigHash {
  std::string Directory;
  std::string FileName;
  std::string Hash;  // MD5, 16 bytes
  bool operator==(const TVTSharedConfigHash&) const = default;
};

struct TVTSharedConfigFileRequest {
  std::string Directory;
  std::string FileName;
  bool operator==(const TVTSharedConfigFileRequest&) const = default;
};

struct TVTSharedConfigFileFragment {
  std::string FileName;
  std::string Directory;
  uint32_t Perms = 0;  // the master file's whole mode word
  std::string Owner;
  std::string Group;
  std::string FragmentNumber;
  std::string TotalFragments;
  bool IsLastFragment = false;
  std::string InternalData;
  bool operator==(const TVTSharedConfigFileFragment&) const = default;
};

// A worker's digest of one listed file.
struct TVTIntegrityHash {
  std::string Path;  // "path"
  std::string Hash;  // "hash"
  bool operator==(const TVTIntegrityHash&) const = default;
};

struct TVTFileFragmentRequest {
  std::string Path;         // "path"
  std::string FragmentNum;  // "fragment_num"
  bool operator==(const TVTFileFragmentRequest&) const = default;
};

struct TVTFileFragment {
  std::string FilePath;
  std::string Perms;  // four octal digits, "0640"
  std::string Owner;
  std::string Group;
  bool IsFragment = false;
  bool IsCRCFragment = false;
  std::string FragmentNumber;
  std::string TotalFragments;
  bool IsLastFragment = false;
  std::string InternalData;
  bool operator==(const TVTFileFragment&) const = default;
};

[[nodiscard]] std::string EncodeJson(const TVTSharedConfigHash& record);
[[nodiscard]] std::string EncodeJson(const TVTSharedConfigFileRequest& record);
[[nodiscard]] std::string EncodeJson(const TVTSharedConfigFileFragment& record);
[[nodiscard]] std::string EncodeJson(const TVTIntegrityHash& record);
[[nodiscard]] std::string EncodeJson(const TVTFileFragmentRequest& record);
[[nodiscard]] std::string EncodeJson(const TVTFileFragment& record);

[[nodiscard]] toolchains::Status Decode(const nlohmann::json& in, TVTSharedConfigHash& out);
[[nodiscard]] toolchains::Status Decode(const nlohmann::json& in, TVTSharedConfigFileRequest& out);
[[nodiscard]] toolchains::Status Decode(const nlohmann::json& in, TVTSharedConfigFileFragment& out);
[[nodiscard]] toolchains::Status Decode(const nlohmann::json& in, TVTIntegrityHash& out);
[[nodiscard]] toolchains::Status Decode(const nlohmann::json& in, TVTFileFragmentRequest& out);
[[nodiscard]] toolchains::Status Decode(const nlohmann::json& in, TVTFileFragment& out);

}  // namespace vt_common_typedef
