/*
 * Turns the transfer records into JSON text and back. Each EncodeJson lists its members in an
 * ordered object and dumps it. Each Decode runs a Reader over a parsed object, with one chained
 * call per member and Done at the end, which returns the first failure or success. Values go
 * straight into out as they are read, so after a failure it can hold the members that came before
 * the bad one.
 */
#include "vt_common/vt_common_typedef/file_sync_records.hpp"

#include "toolchains/base/base64.hpp"
#include "vt_common/vt_common_typedef/record_json.hpp"

namespace vt_common_typedef {
namespace {

namespace b64 = toolchains::base64;
using Ordered = nlohmann::ordered_json;

// Raw digests and file contents need not be valid UTF-8, which a JSON text must be, so they travel
// as Base64. A 16-byte hash becomes 24 characters.
std::string Bytes(const std::string& bytes) { return b64::Encode(bytes); }

// Reads the members of one object; the first failure sticks.
class Reader {
 public:
  // Keeps only a reference, so the parsed JSON must outlive the Reader. If the value is not an
  // object, the failure set here turns each later call in the chain into a no-op, and Done reports
  // it.
  explicit Reader(const nlohmann::json& in) : in_(in) {
    if (!in.is_object()) status_ = toolchains::Fail("record is not a JSON object");
  }
  // When Find gives nothing, out keeps what it held before. A field therefore ends up at its zero
  // value only if the caller passed a fresh record.
  Reader& Text(const char* key, std::string& out) {
    if (const auto* v = Find(key)) {
      if (!v->is_string()) return Failed(key, "not a text");
      out = v->get<std::string>();
    }
    return *this;
  }
  // There is no conversion: 0, 1 and "true" are refused.
  Reader& Flag(const char* key, bool& out) {
    if (const auto* v = Find(key)) {
      if (!v->is_boolean()) return Failed(key, "not a bool");
      out = v->get<bool>();
    }
    return *this;
  }
  Reader& BytesOf(const char* key, std::string& out) {
    if (const auto* v = Find(key)) {
      if (!v->is_string()) return Failed(key, "not a text");
      // Decoding goes into a separate value, so a text that is not Base64 leaves out as it was.
      auto decoded = b64::Decode(v->get_ref<const std::string&>());
      if (!decoded) return Failed(key, decoded.error().message());
      out = std::move(*decoded);
    }
    return *this;
  }
  Reader& Word(const char* key, uint32_t& out) {
    if (const auto* v = Find(key)) {
      // The parser stores -1 as a signed number and 1.0 as a float, so the first test refuses
      // both. The value is then compared at 64 bits, before the cast: 4294967296 fails here, where
      // the cast alone would turn it into 0. Permission bits 0640 arrive as the decimal number
      // 416.
      if (!v->is_number_unsigned() || v->get<uint64_t>() > UINT32_MAX) {
        return Failed(key, "not a 32-bit mode word");
      }
      out = static_cast<uint32_t>(v->get<uint64_t>());
    }
    return *this;
  }
  // Moves the status out, so it must be the last call on a Reader.
  toolchains::Status Done() { return std::move(status_); }

 private:
  const nlohmann::json* Find(const char* key) {
    // This is what makes the first failure stick: after it no member is found, so no later call
    // can write a field or replace the error.
    if (!status_) return nullptr;
    const auto it = in_.find(key);
    return it == in_.end() || it->is_null() ? nullptr : &*it;
  }
  // Puts the key in front of the reason, as in "Perms: not a 32-bit mode word".
  Reader& Failed(const char* key, const std::string& why) {
    status_ = toolchains::Fail(std::string(key) + ": " + why);
    return *this;
  }
  const nlohmann::json& in_;
  toolchains::Status status_;
};

}  // namespace

std::string EncodeJson(const TVTSharedConfigHash& r) {
  // The ordered type keeps the members as listed; plain nlohmann::json would sort them by key.
  return DumpJson(
      Ordered{{"Directory", r.Directory}, {"FileName", r.FileName}, {"Hash", Bytes(r.Hash)}});
}
std::string EncodeJson(const TVTSharedConfigFileRequest& r) {
  return DumpJson(Ordered{{"Directory", r.Directory}, {"FileName", r.FileName}});
}
// Perms is a JSON number in this record but a text in TVTFileFragment, while the fragment counters
// are texts in both. The matching Decode has to use Word here and Text there, or it would refuse
// what is written.
std::string EncodeJson(const TVTSharedConfigFileFragment& r) {
  return DumpJson(Ordered{{"FileName", r.FileName},
                          {"Directory", r.Directory},
                          {"Perms", r.Perms},
                          {"Owner", r.Owner},
                          {"Group", r.Group},
                          {"FragmentNumber", r.FragmentNumber},
                          {"TotalFragments", r.TotalFragments},
                          {"IsLastFragment", r.IsLastFragment},
                          {"InternalData", Bytes(r.InternalData)}});
}
std::string EncodeJson(const TVTIntegrityHash& r) {
  return DumpJson(Ordered{{"path", r.Path}, {"hash", Bytes(r.Hash)}});
}
std::string EncodeJson(const TVTFileFragmentRequest& r) {
  return DumpJson(Ordered{{"path", r.Path}, {"fragment_num", r.FragmentNum}});
}
std::string EncodeJson(const TVTFileFragment& r) {
  return DumpJson(Ordered{{"FilePath", r.FilePath},
                          {"Perms", r.Perms},
                          {"Owner", r.Owner},
                          {"Group", r.Group},
                          {"IsFragment", r.IsFragment},
                          {"IsCRCFragment", r.IsCRCFragment},
                          {"FragmentNumber", r.FragmentNumber},
                          {"TotalFragments", r.TotalFragments},
                          {"IsLastFragment", r.IsLastFragment},
                          {"InternalData", Bytes(r.InternalData)}});
}

// The order of the calls does not change what is read, only which error is reported when several
// members are wrong.
toolchains::Status Decode(const nlohmann::json& in, TVTSharedConfigHash& out) {
  return Reader(in)
      .Text("Directory", out.Directory)
      .Text("FileName", out.FileName)
      .BytesOf("Hash", out.Hash)
      .Done();
}
toolchains::Status Decode(const nlohmann::json& in, TVTSharedConfigFileRequest& out) {
  return Reader(in).Text("Directory", out.Directory).Text("FileName", out.FileName).Done();
}
toolchains::Status Decode(const nlohmann::json& in, TVTSharedConfigFileFragment& out) {
  return Reader(in)
      .Text("FileName", out.FileName)
      .Text("Directory", out.Directory)
      .Word("Perms", out.Perms)
      .Text("Owner", out.Owner)
      .Text("Group", out.Group)
      .Text("FragmentNumber", out.FragmentNumber)
      .Text("TotalFragments", out.TotalFragments)
      .Flag("IsLastFragment", out.IsLastFragment)
      .BytesOf("InternalData", out.InternalData)
      .Done();
}
toolchains::Status Decode(const nlohmann::json& in, TVTIntegrityHash& out) {
  return Reader(in).Text("path", out.Path).BytesOf("hash", out.Hash).Done();
}
toolchains::Status Decode(const nlohmann::json& in, TVTFileFragmentRequest& out) {
  return Reader(in).Text("path", out.Path).Text("fragment_num", out.FragmentNum).Done();
}
toolchains::Status Decode(const nlohmann::json& in, TVTFileFragment& out) {
  return Reader(in)
      .Text("FilePath", out.FilePath)
      .Text("Perms", out.Perms)
      .Text("Owner", out.Owner)
      .Text("Group", out.Group)
      .Flag("IsFragment", out.IsFragment)
      .Flag("IsCRCFragment", out.IsCRCFragment)
      .Text("FragmentNumber", out.FragmentNumber)
      .Text("TotalFragments", out.TotalFragments)
      .Flag("IsLastFragment", out.IsLastFragment)
      .BytesOf("InternalData", out.InternalData)
      .Done();
}

}  // namespace vt_common_typedef
